/*
 * Builds the stream read error variants and renders them as a sentence, as a debug string or as a
 * generic error. The factories fill only the fields their variant uses, and the renderers switch
 * on the kind to read those same fields back. Variants without placeholders take their name and
 * sentence from one table indexed by kind.
 */
#include "oskel/bytes/persistent/stream_read_error.h"

#include <string_view>

#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

struct VariantText {
  std::string_view name;
  std::string_view message;  // empty for the variants whose sentence has placeholders
  // True for the variants that carry an inner error; wrapping() panics for the others.
  bool wraps;
};

// Rows are looked up by the numeric value of the kind, so they must stay in the order of the enum:
// a misplaced row would give a variant another one's text and wrap flag.
constexpr VariantText kVariants[] = {
    {"PlanRead", "error planning a read", true},
    {"BeginReadStableSpan", "error attempting to open a file to read", true},
    {"BeginReadTick", "error attempting to open a tick to read", true},
    {"ReadStableSpanFileMeta", "error attempting to get stable span file metadata", true},
    {"ReadStableSpanMeta", "error reading stable span metadata", true},
    {"ReadTickRecord", "error attempting to read from a tick", true},
    {"ReadStableSpanRecord", "error attempting to read from a stable span", true},
    {"DecompressEvent", "error attempting to decompress an event", true},
    {"ReadRecordPayload", "error attempting to read an event payload", true},
    {"Eval", "error evaluating the next record to read", true},
    {"FindIngestBuf", "", false},
    {"FindStableSpan", "", false},
    {"InvalidReadRange", "", false},
    {"InvalidFileSet", "the file set couldn't be fully applied to the planned read", false},
    {"BuildFileSet", "error attempting to build a file set", true},
    {"ToData", "failed to convert into data", true},
    {"AlreadyComplete", "the read transaction is already complete", false},
};

const VariantText& text_of(StreamReadError::Kind kind) { return kVariants[static_cast<int>(kind)]; }

}  // namespace

std::string StreamReadError::Tick::debug() const {
  return "TickRange { start: " + format_u128(start) +
         ", tick_interval: " + format_u128(tick_interval) + " }";
}

std::string StreamReadError::Bound::debug() const {
  switch (kind) {
    case Kind::Included: return "Included(" + format_u128(value) + ")";
    case Kind::Excluded: return "Excluded(" + format_u128(value) + ")";
    case Kind::Unbounded: return "Unbounded";
  }
  // Reached only when kind holds none of the values handled above.
  return {};
}

// The table decides which kinds may come through here: PlanRead is accepted, while AlreadyComplete
// panics before an error is built.
StreamReadError StreamReadError::wrapping(Kind kind, Error inner) {
  if (!text_of(kind).wraps) panic("stream read error variant does not wrap an error");
  StreamReadError e(kind);
  e.cause_ = std::move(inner);
  return e;
}

StreamReadError StreamReadError::find_ingest_buf(u128 file_id, Tick tick_range) {
  StreamReadError e(Kind::FindIngestBuf);
  e.file_id_ = file_id;
  e.tick_ = tick_range;
  return e;
}

StreamReadError StreamReadError::find_stable_span(u128 file_id) {
  StreamReadError e(Kind::FindStableSpan);
  e.file_id_ = file_id;
  return e;
}

StreamReadError StreamReadError::invalid_read_range(Bound start, Bound end) {
  StreamReadError e(Kind::InvalidReadRange);
  e.start_ = start;
  e.end_ = end;
  return e;
}

// The cause is left out of the sentence even for wrapping variants; to_error() passes it on
// separately.
std::string StreamReadError::message() const {
  switch (kind_) {
    case Kind::FindIngestBuf:
      return "failed to find an ingest buffer with id " + format_u128(file_id_) + " in tick " +
             tick_.debug();
    case Kind::FindStableSpan:
      return "failed to find a stable span with id " + format_u128(file_id_);
    case Kind::InvalidReadRange:
      return "range bounds " + start_.debug() + ".." + end_.debug() + " are invalid";
    default: return std::string(text_of(kind_).message);
  }
}

std::string StreamReadError::debug() const {
  switch (kind_) {
    case Kind::FindIngestBuf:
      return "FindIngestBuf { file_id: " + format_u128(file_id_) +
             ", tick_range: " + tick_.debug() + " }";
    case Kind::FindStableSpan: return "FindStableSpan { file_id: " + format_u128(file_id_) + " }";
    case Kind::InvalidReadRange:
      return "InvalidReadRange { start: " + start_.debug() + ", end: " + end_.debug() + " }";
    default: {
      std::string out(text_of(kind_).name);
      // A cause is nested in parentheses after the variant name, as in PlanRead(...);
      // AlreadyComplete has none and prints as the bare name.
      if (cause_) out += "(" + error_debug(*cause_) + ")";
      return out;
    }
  }
}

// The numeric kind becomes the error code, so reordering the enum changes the codes as well as the
// table lookup. The whole value goes along as detail, which keeps fields such as the file id
// available in typed form and not just inside the message.
Error StreamReadError::to_error() const {
  const int code = static_cast<int>(kind_);
  if (cause_) return Error(kStreamReadDomain, code, message(), *cause_).with_detail(*this);
  return Error(kStreamReadDomain, code, message()).with_detail(*this);
}

}  // namespace oskel::bytes
