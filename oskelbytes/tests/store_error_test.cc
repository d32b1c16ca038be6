/*
 * Pins down the number, name, sentence and debug form of each StoreError variant, and what
 * survives conversion to the engine's general Error. One function builds a table of rows, and the
 * first test walks it by index, so a row's position doubles as the expected enum value, as the
 * index into StoreError::kVariants and as the code in the store domain. Two smaller tests cover
 * what the table cannot show clearly: variants that share a sentence but must stay
 * distinguishable, and variants that carry a piece of text instead of a cause.
 */
#include "oskel/bytes/store/store_error.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace oskel::bytes {
namespace {

using K = StoreError::Kind;

// One expected variant. The views refer to string literals, which live for the whole program, so
// rows stay valid after every_variant() returns; a view of a temporary std::string placed here
// would dangle.
struct Row {
  StoreError error;
  std::string_view name;
  // The variant's own sentence. For a text variant it includes the text, as in "unknown param
  // tick_interval"; for a wrapping one it leaves the cause out.
  std::string_view message;
  // Three shapes occur: Name(Error("...")) for a wrapped cause, Name { field: "..." } for a text,
  // and the bare name for a variant with neither.
  std::string_view debug;
};

// Every variant, in its order, with its sentence and debug form. A wrapping variant carries the
// cause "inner: root"; its sentence must not repeat it and its debug form must show it.
std::vector<Row> every_variant() {
  // Two levels deep on purpose: with "inner" over "root", the test can tell the direct cause from
  // the deepest one, which a single-level error could not show.
  const Error cause = Error::wrap(kGenericDomain, 1, "inner", Error::generic("root"));
  auto wrap = [&](K k) { return StoreError(k, cause); };
  // Position matters: row 0 is Open, row 1 OpenFileSet, row 7 MaintenanceAlreadyRunning. A new
  // variant needs its row at the same place as in the enum, since one inserted elsewhere shifts
  // the index of the rows after it and makes them fail too. Four rows use named factories instead
  // of wrap because they have no cause: Open, UnknownParam and the two "already running" variants.
  return {
      {StoreError::open("no tick interval"), "Open",
       "the store has an invalid stream and cannot be opened: no tick interval",
       R"(Open { msg: "no tick interval" })"},
      {wrap(K::OpenFileSet), "OpenFileSet", "error opening the store file set",
       R"(OpenFileSet(Error("inner: root")))"},
      {wrap(K::Lock), "Lock", "error attempting to lock the store",
       R"(Lock(Error("inner: root")))"},
      {wrap(K::OpenMetadataStore), "OpenMetadataStore", "error attempting to open a metadata store",
       R"(OpenMetadataStore(Error("inner: root")))"},
      {wrap(K::CreateMetadataStore), "CreateMetadataStore",
       "error attempting to create a metadata store",
       R"(CreateMetadataStore(Error("inner: root")))"},
      {wrap(K::CheckpointMetadataStore), "CheckpointMetadataStore",
       "error attempting to checkpoint a metadata store",
       R"(CheckpointMetadataStore(Error("inner: root")))"},
      {wrap(K::InitMetadataStore), "InitMetadataStore",
       "error attempting to initialize a metadata store",
       R"(InitMetadataStore(Error("inner: root")))"},
      {StoreError::maintenance_already_running(), "MaintenanceAlreadyRunning",
       "maintenance is already running", "MaintenanceAlreadyRunning"},
      {wrap(K::Close), "Close", "error closing a store", R"(Close(Error("inner: root")))"},
      {wrap(K::ReadStream), "ReadStream", "error reading from a store",
       R"(ReadStream(Error("inner: root")))"},
      {wrap(K::WriteStream), "WriteStream", "error writing to a store",
       R"(WriteStream(Error("inner: root")))"},
      {wrap(K::IndexStream), "IndexStream", "error indexing a store",
       R"(IndexStream(Error("inner: root")))"},
      {wrap(K::DeleteStream), "DeleteStream", "error deleting from a store",
       R"(DeleteStream(Error("inner: root")))"},
      {wrap(K::CoalesceStream), "CoalesceStream", "error attempting to coalesce ingest buffers",
       R"(CoalesceStream(Error("inner: root")))"},
      {wrap(K::TruncateStream), "TruncateStream", "error attempting to truncate",
       R"(TruncateStream(Error("inner: root")))"},
      {wrap(K::ReadSeries), "ReadSeries", "error reading from a store",
       R"(ReadSeries(Error("inner: root")))"},
      {wrap(K::WriteSeries), "WriteSeries", "error writing to a store",
       R"(WriteSeries(Error("inner: root")))"},
      {wrap(K::CoalesceSeries), "CoalesceSeries", "error attempting to coalesce ingest buffers",
       R"(CoalesceSeries(Error("inner: root")))"},
      {wrap(K::TruncateSeries), "TruncateSeries", "error attempting to truncate",
       R"(TruncateSeries(Error("inner: root")))"},
      {wrap(K::InvalidUtf8), "InvalidUtf8", "a parameter value contains invalid UTF-8 text",
       R"(InvalidUtf8(Error("inner: root")))"},
      {wrap(K::Migrate), "Migrate", "failed to apply metadata migration",
       R"(Migrate(Error("inner: root")))"},
      {wrap(K::BeginTransaction), "BeginTransaction", "error beginning a transaction",
       R"(BeginTransaction(Error("inner: root")))"},
      {wrap(K::ReplicationRead), "ReplicationRead", "error reading store state for replication",
       R"(ReplicationRead(Error("inner: root")))"},
      {wrap(K::ReplicationWrite), "ReplicationWrite", "error writing store state for replication",
       R"(ReplicationWrite(Error("inner: root")))"},
      {StoreError::replication_follower_already_running(), "ReplicationFollowerAlreadyRunning",
       "replication writer is already running", "ReplicationFollowerAlreadyRunning"},
      {wrap(K::ReadTicks), "ReadTicks", "error reading ticks from a store",
       R"(ReadTicks(Error("inner: root")))"},
      {wrap(K::ReadIndexChunks), "ReadIndexChunks", "failed to read index chunks",
       R"(ReadIndexChunks(Error("inner: root")))"},
      {wrap(K::ReadLeaderState), "ReadLeaderState", "error reading leader state",
       R"(ReadLeaderState(Error("inner: root")))"},
      {wrap(K::NextClusterGeneration), "NextClusterGeneration",
       "failed to get the next cluster generation",
       R"(NextClusterGeneration(Error("inner: root")))"},
      {wrap(K::BeginDrain), "BeginDrain", "failed to begin store draining",
       R"(BeginDrain(Error("inner: root")))"},
      {wrap(K::TryCompleteDrain), "TryCompleteDrain", "failed to complete store draining",
       R"(TryCompleteDrain(Error("inner: root")))"},
      {wrap(K::MakeWritable), "MakeWritable", "failed to make the store writable",
       R"(MakeWritable(Error("inner: root")))"},
      {wrap(K::BecomeFollower), "BecomeFollower",
       "failed to transition store to the follower state",
       R"(BecomeFollower(Error("inner: root")))"},
      {wrap(K::Follow), "Follow", "failed to follow a leader", R"(Follow(Error("inner: root")))"},
      {wrap(K::BecomeLeader), "BecomeLeader", "failed to transition store to the leader state",
       R"(BecomeLeader(Error("inner: root")))"},
      {wrap(K::CreateDocumentCollection), "CreateDocumentCollection",
       "failed to create a document collection",
       R"(CreateDocumentCollection(Error("inner: root")))"},
      {wrap(K::DeleteDocumentCollection), "DeleteDocumentCollection",
       "failed to delete a document collection",
       R"(DeleteDocumentCollection(Error("inner: root")))"},
      {wrap(K::ReadDocumentCollection), "ReadDocumentCollection",
       "failed to read a document collection", R"(ReadDocumentCollection(Error("inner: root")))"},
      {wrap(K::WriteDocumentCollection), "WriteDocumentCollection",
       "failed to write a document collection", R"(WriteDocumentCollection(Error("inner: root")))"},
      {wrap(K::IO), "IO", "error attempting to perform IO", R"(IO(Error("inner: root")))"},
      {wrap(K::Callback), "Callback", "a callback failed", R"(Callback(Error("inner: root")))"},
      {StoreError::unknown_param("tick_interval"), "UnknownParam", "unknown param tick_interval",
       R"(UnknownParam { name: "tick_interval" })"},
      {wrap(K::SetParam), "SetParam", "error setting a store parameter",
       R"(SetParam(Error("inner: root")))"},
      {wrap(K::GetStreamSizeOnDisk), "GetStreamSizeOnDisk",
       "error getting the size of the stream on disk",
       R"(GetStreamSizeOnDisk(Error("inner: root")))"},
      {wrap(K::BuildFileSet), "BuildFileSet", "error attempting to build a file set",
       R"(BuildFileSet(Error("inner: root")))"},
  };
}

TEST(StoreError, EveryVariantInOrderWithItsTexts) {
  const std::vector<Row> rows = every_variant();
  // Has to stop the test, not just record a failure: the loop indexes kVariants with the row
  // number, so a surplus row would read past the end of that array. It also catches a variant
  // added to kVariants without a row here.
  ASSERT_EQ(rows.size(), std::size(StoreError::kVariants));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // Adds the variant's name to failures inside the loop, which would otherwise show only values
    // and no hint of the row.
    SCOPED_TRACE(std::string(r.name));
    // Ties the enum's numeric value to the row. Because to_error() uses the same number as its
    // code, reordering the enum changes the codes that callers see.
    EXPECT_EQ(static_cast<std::size_t>(r.error.kind()), i);
    EXPECT_EQ(StoreError::kVariants[i].name, r.name);
    EXPECT_EQ(r.error.message(), r.message);
    EXPECT_EQ(r.error.debug(), r.debug);

    // As an engine error: the variant's number in the store domain, its own sentence only, the
    // lower error kept as the cause, and the typed error reachable again.
    const Error e = r.error.to_error();
    // Domain and number are checked together, since a number identifies a variant only within its
    // domain: Lock is 2 in the store domain.
    EXPECT_TRUE(e.is(kStoreDomain, static_cast<int>(i)));
    EXPECT_EQ(e.message(), r.message);
    // The has-cause flag must agree with the table's wraps(), so a variant cannot be declared as
    // wrapping and then lose its cause in the conversion, or the reverse.
    EXPECT_EQ(e.has_cause(), StoreError::kVariants[i].wraps());
    if (e.has_cause()) {
      // The full message joins the levels with ": ", so Lock gives "error attempting to lock the
      // store: inner: root". If the variant's own sentence repeated the cause, "inner: root" would
      // appear twice here.
      EXPECT_EQ(e.full_message(), std::string(r.message) + ": inner: root");
      // Goes from the direct cause "inner" down to the deepest error, which shows that the chain
      // below the variant was kept and not flattened into one text.
      EXPECT_EQ(e.cause().root().message(), "root");
    }
    // The pointer is dereferenced right after, so a null one must end the test here.
    ASSERT_NE(e.detail<StoreError>(), nullptr);
    // Compares by value: the typed error held by the engine error equals the one it was made from.
    EXPECT_EQ(*e.detail<StoreError>(), r.error);
  }
}

// Covers variants whose sentence alone is ambiguous: a failed stream read and a failed series read
// both say "error reading from a store". Code that must tell them apart has to use the kind, the
// code or the debug form.
TEST(StoreError, StreamAndSeriesPairsShareSentencesNotNames) {
  const Error cause = Error::generic("inner");
  const std::pair<K, K> pairs[] = {{K::ReadStream, K::ReadSeries},
                                   {K::WriteStream, K::WriteSeries},
                                   {K::CoalesceStream, K::CoalesceSeries},
                                   {K::TruncateStream, K::TruncateSeries}};
  for (const auto& [stream, series] : pairs) {
    // Both get the same cause, so any difference between them comes from the kind alone.
    const StoreError a(stream, cause), b(series, cause);
    EXPECT_EQ(a.message(), b.message());
    EXPECT_NE(a.debug(), b.debug());
    // ReadStream converts to code 9 and ReadSeries to 15, following their rows in the table above.
    EXPECT_NE(a.to_error().code(), b.to_error().code());
  }
}

TEST(StoreError, TextVariantsEndWithTheirTextAndCarryNoCause) {
  // The text is expected verbatim, both at the end of the sentence and from text(). "a b: {c}" has
  // a space, a colon and braces to show that they are not treated as separators or format fields.
  struct Case {
    StoreError error;
    std::string want_message, want_text;
  } cases[] = {
      {StoreError::open("x"), "the store has an invalid stream and cannot be opened: x", "x"},
      {StoreError::open(""), "the store has an invalid stream and cannot be opened: ", ""},
      {StoreError::unknown_param("a b: {c}"), "unknown param a b: {c}", "a b: {c}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.want_message);
    EXPECT_EQ(c.error.text(), c.want_text);
    EXPECT_FALSE(c.error.cause().has_value());
    // With no cause to append, the full message is the variant's own sentence, with nothing after
    // the text.
    EXPECT_EQ(c.error.to_error().full_message(), c.want_message);
  }
  EXPECT_EQ(StoreError(K::Close, Error::generic("inner")).text(), "");
}

}  // namespace
}  // namespace oskel::bytes
