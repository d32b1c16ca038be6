/*
 * Pins the texts a StreamReadError shows and what survives its conversion to the general Error.
 * Values come either from wrapping(), which pairs a kind with an inner error, or from a named
 * factory that takes the fields of its variant. The first two tests run tables over message() and
 * debug(); the later ones follow to_error() and a wrapping() call that must panic. Texts are
 * compared in full, so a change of wording fails here.
 */
#include "oskel/bytes/store/stream/read/stream_read_error.h"

#include <gtest/gtest.h>

#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using K = StreamReadError::Kind;
using Bound = StreamReadError::Bound;

TEST(StreamReadError, EveryVariantDisplaysItsSentence) {
  const Error inner = Error::generic("disk on fire");
  struct Case {
    StreamReadError err;
    std::string text;
  } cases[] = {
      {StreamReadError::wrapping(K::PlanRead, inner), "error planning a read"},
      {StreamReadError::wrapping(K::BeginReadStableSpan, inner),
       "error attempting to open a file to read"},
      {StreamReadError::wrapping(K::BeginReadTick, inner),
       "error attempting to open a tick to read"},
      {StreamReadError::wrapping(K::ReadStableSpanFileMeta, inner),
       "error attempting to get stable span file metadata"},
      {StreamReadError::wrapping(K::ReadStableSpanMeta, inner),
       "error reading stable span metadata"},
      {StreamReadError::wrapping(K::ReadTickRecord, inner), "error attempting to read from a tick"},
      {StreamReadError::wrapping(K::ReadStableSpanRecord, inner),
       "error attempting to read from a stable span"},
      {StreamReadError::wrapping(K::DecompressEvent, inner),
       "error attempting to decompress an event"},
      {StreamReadError::wrapping(K::ReadRecordPayload, inner),
       "error attempting to read an event payload"},
      {StreamReadError::wrapping(K::Eval, inner), "error evaluating the next record to read"},
      {StreamReadError::find_ingest_buf(make_u128(1, 0), {40, 10}),
       "failed to find an ingest buffer with id 18446744073709551616 in tick "
       "TickRange { start: 40, tick_interval: 10 }"},
      {StreamReadError::find_stable_span(5), "failed to find a stable span with id 5"},
      {StreamReadError::invalid_read_range(Bound::included(10), Bound::excluded(4)),
       "range bounds Included(10)..Excluded(4) are invalid"},
      {StreamReadError::invalid_file_set(),
       "the file set couldn't be fully applied to the planned read"},
      {StreamReadError::wrapping(K::BuildFileSet, inner), "error attempting to build a file set"},
      {StreamReadError::wrapping(K::ToData, inner), "failed to convert into data"},
      {StreamReadError::already_complete(), "the read transaction is already complete"},
  };
  // Goes up by one per row, so the rows must stand in the numeric order of Kind without a gap:
  // PlanRead is 0, FindIngestBuf 10, AlreadyComplete 16. A kind inserted in the middle needs its
  // row at the same place.
  int expected_code = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.message(), c.text);
    // The sentence never repeats the wrapped error's text.
    EXPECT_EQ(c.err.message().find("disk on fire"), std::string::npos);
    EXPECT_EQ(static_cast<int>(c.err.kind()), expected_code++);
  }
  // An unbounded side prints bare, without parentheses, and the largest id prints with its full 39
  // digits.
  EXPECT_EQ(
      StreamReadError::invalid_read_range(Bound::unbounded(), Bound::included(kU128Max)).message(),
      "range bounds Unbounded..Included(340282366920938463463374607431768211455) are invalid");
}

// Unlike message(), debug() does show the wrapped error, nested in parentheses. Variants with
// fields print them by name in braces; those without print the bare name.
TEST(StreamReadError, DebugFormsNameTheVariantAndItsFields) {
  const Error inner = Error::generic("bad crc");
  struct Case {
    StreamReadError err;
    std::string debug;
  } cases[] = {
      {StreamReadError::wrapping(K::DecompressEvent, inner), "DecompressEvent(Error(\"bad crc\"))"},
      {StreamReadError::find_ingest_buf(7, {0, 100}),
       "FindIngestBuf { file_id: 7, tick_range: TickRange { start: 0, tick_interval: 100 } }"},
      {StreamReadError::find_stable_span(5), "FindStableSpan { file_id: 5 }"},
      {StreamReadError::invalid_read_range(Bound::included(10), Bound::excluded(4)),
       "InvalidReadRange { start: Included(10), end: Excluded(4) }"},
      {StreamReadError::invalid_file_set(), "InvalidFileSet"},
      {StreamReadError::already_complete(), "AlreadyComplete"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.debug(), c.debug);
}

TEST(StreamReadError, ConvertsKeepingTheCauseAndTheValue) {
  const Error inner = Error::generic("short read");
  const Error e = StreamReadError::wrapping(K::ReadTickRecord, inner).to_error();
  // The code within the domain is the integer value of the kind, so renumbering Kind changes the
  // codes too.
  EXPECT_TRUE(e.is(kStreamReadDomain, static_cast<int>(K::ReadTickRecord)));
  EXPECT_EQ(e.message(), "error attempting to read from a tick");
  ASSERT_TRUE(e.has_cause());
  EXPECT_EQ(e.cause().message(), "short read");
  EXPECT_EQ(e.full_message(), "error attempting to read from a tick: short read");
  // The typed value travels along as the detail, which lets a caller get back to the kind. ASSERT
  // stops the test before the next line would dereference null.
  ASSERT_NE(e.detail<StreamReadError>(), nullptr);
  EXPECT_EQ(e.detail<StreamReadError>()->kind(), K::ReadTickRecord);

  // A variant without an inner error converts to an Error without a cause, and its fields stay
  // reachable through the detail.
  const Error plain = StreamReadError::find_stable_span(9).to_error();
  EXPECT_FALSE(plain.has_cause());
  EXPECT_EQ(plain.detail<StreamReadError>()->file_id(), 9u);
}

// wrapping() accepts only kinds that carry an inner error; another kind is a programming mistake
// and throws Panic instead of giving an error value.
TEST(StreamReadError, AVariantWithoutInnerErrorCannotWrapOne) {
  EXPECT_THROW((void)StreamReadError::wrapping(K::InvalidFileSet, Error::generic("x")), Panic);
}

}  // namespace
}  // namespace oskel::bytes
