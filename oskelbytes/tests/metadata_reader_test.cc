// The metadata reader lists every data file of one model generation in its fixed order and keeps
// that snapshot while the kernel moves on.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/kernel/model/metadata_conversions.h"
#include "oskel/bytes/store/kernel/model/metadata_reader.h"
#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/bytes/store/store.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;

// Serves both as the tick interval of the two models and as the length of a buffer's range in
// tick_buf, which keeps the buffers aligned with the models.
constexpr u128 kTick = 10;

KernelModel empty_model() {
  return {StreamModel(TickInterval(kTick)), SeriesModel(TickInterval(kTick)), DocsModel()};
}

// The path gets a directory in front, so the listing can show that records carry the bare file
// name.
IngestBufModel tick_buf(u128 id, Schema schema, u128 tick, std::uint64_t order) {
  IngestBufModel b = buf(id, schema, tick, tick + kTick);
  b.path = "/store/" + b.path.string();
  b.order_within_tick = order;
  return b;
}

// The index set's id is the span's id plus 1000, so span 11 has index set 1011. That keeps the two
// apart in a listing.
StableSpanModel stream_span(u128 id, u128 start, u128 end, bool indexed) {
  StableSpanModel s = span(id, start, end);
  s.path = "/store/" + s.path.string();
  if (indexed) {
    IndexSetModel ix;
    ix.file_id = FileId::from_u128(id + 1000);
    ix.path = "/store/ix-" + format_u128(id) + ".index";
    s.index_set = ix;
  }
  return s;
}

ColumnSpanModel column_span(u128 id, u128 start, u128 end) {
  ColumnSpanModel c;
  c.file_id = FileId::from_u128(id);
  c.path = "/store/c-" + format_u128(id) + ".cols";
  c.logical_range = {start, end};
  c.physical_range = {start, end};
  c.file_size = 8;
  return c;
}

DocumentCollectionModel collection(u128 id, std::string name) {
  DocumentCollectionModel c;
  c.file_id = FileId::from_u128(id);
  c.path = "/store/" + name + ".docs";
  // The move comes last because the path above is still built from the name.
  c.name = std::move(name);
  return c;
}

// "type id name" for every record the reader yields.
std::vector<std::string> listing(MetadataReader& reader) {
  std::vector<std::string> out;
  // The reader starts before the first record, so advance has to return true before current can be
  // dereferenced. The fields needed are copied into the output line before the next advance.
  while (reader.advance()) {
    const MetadataReaderRecord& r = *reader.current();
    std::string name = std::visit(
        [](const auto& rec) -> std::string {
          using T = std::decay_t<decltype(rec)>;
          // An index set's record is a plain string, its file name. Collections show their
          // collection name instead of a file name, and the remaining record types share a
          // file_name field.
          if constexpr (std::is_same_v<T, std::string>) {
            return rec;
          } else if constexpr (std::is_same_v<T, DocumentCollectionMetadata>) {
            return rec.collection_name;
          } else {
            return rec.file_name;
          }
        },
        r.record);
    out.push_back(std::string(r.type()) + " " + format_u128(r.file_id.to_u128()) + " " + name);
  }
  return out;
}

TEST(MetadataReader, ListsEveryFileInItsFixedOrder) {
  // Ids are chosen to rise in the expected order within a kind, while the files are added in
  // another order. Buffers 1 and 2 share the tick at 10 and are told apart by their order within
  // it, 1 and 5.
  KernelModel model = empty_model();
  // Added out of order: the listing follows tick range, then order within the tick.
  model.stream.add_ingest_buf(tick_buf(3, Schema::Stream, 20, 0));
  model.stream.add_ingest_buf(tick_buf(2, Schema::Stream, 10, 5));
  model.stream.add_ingest_buf(tick_buf(1, Schema::Stream, 10, 1));
  model.stream.add_stable_span(stream_span(11, 100, 200, true));
  model.stream.add_stable_span(stream_span(10, 0, 100, false));
  model.series.add_column_span(column_span(31, 50, 60));
  model.series.add_column_span(column_span(30, 0, 50));
  model.series.add_series_buf(tick_buf(21, Schema::Series, 60, 0));
  model.docs.add_collection(collection(40, "users"));
  KernelFixture f(std::move(model));
  Store store(f.kernel);

  auto reader = store.read_metadata();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->label(), "MetadataReader");
  EXPECT_EQ(reader->current(), nullptr);
  // Stream files come before series files and collections last; within the first two, buffers come
  // before spans. An index set follows directly after the span that owns it, so 1011 comes right
  // after 11.
  const std::vector<std::string> want = {
      "stream_buf 1 buf-1.tick",     "stream_buf 2 buf-2.tick",
      "stream_buf 3 buf-3.tick",     "stream_span 10 span-10.span",
      "stream_span 11 span-11.span", "stream_index_set 1011 ix-11.index",
      "series_buf 21 buf-21.tick",   "series_span 30 c-30.cols",
      "series_span 31 c-31.cols",    "docs 40 users",
  };
  EXPECT_EQ(listing(*reader), want);
  // Past the end it stays at the end.
  EXPECT_EQ(reader->current(), nullptr);
  EXPECT_FALSE(reader->advance());
}

TEST(MetadataReader, RecordsAreTheConversionsOfTheModel) {
  KernelModel model = empty_model();
  IngestBufModel b = tick_buf(1, Schema::Stream, 10, 4);
  b.override_last_modified = kUnixEpochAsFileTime + 12'345'678;
  b.sequence_recover_min = 7;
  model.stream.add_ingest_buf(b);
  KernelFixture f(std::move(model));

  auto tx = f.kernel->read();
  ASSERT_TRUE(tx);
  // The reader takes over the read transaction, and with it the model generation it lists.
  MetadataReader reader(std::move(*tx));
  ASSERT_TRUE(reader.advance());
  const auto* rec = std::get_if<StreamBufMetadata>(&reader.current()->record);
  ASSERT_NE(rec, nullptr);
  // The record must equal what the conversion makes of the same model. The literal duration
  // checked next keeps the test from passing if both sides were wrong in the same way.
  EXPECT_EQ(*rec, ingest_buf_metadata(b));
  EXPECT_EQ(rec->last_modified_since_epoch, (MetadataDuration{1, 234'567'800}));
  EXPECT_EQ(rec->write_head, std::nullopt);
  EXPECT_FALSE(reader.advance());
}

TEST(MetadataReader, AnEmptyStoreListsNothing) {
  KernelFixture f(empty_model());
  Store store(f.kernel);
  auto reader = store.read_metadata();
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->advance());
  EXPECT_EQ(reader->current(), nullptr);
}

TEST(MetadataReader, KeepsItsSnapshotAndItsGenerationWhileTheModelMovesOn) {
  KernelModel model = empty_model();
  model.stream.add_stable_span(stream_span(10, 0, 100, false));
  KernelFixture f(std::move(model));
  Store store(f.kernel);
  auto reader = store.read_metadata();
  ASSERT_TRUE(reader);

  {
    // The maintenance transaction is held while the operations execute and ends with this block,
    // so it cannot be what keeps span 10 alive in the check below.
    auto m = f.kernel->begin_maintenance().take();
    Operations ops;
    // The deleted span is named by a freshly built model equal to the stored one. Its replacement
    // covers the same range 0..100 and is added in the same batch.
    ops.add_delete_stable_span(stream_span(10, 0, 100, false));
    ops.add_create_stable_span(stream_span(12, 0, 100, false));
    ASSERT_TRUE(f.kernel->execute(std::move(ops)));
  }
  // The removed span is not released while the reader lives.
  EXPECT_FALSE(f.releases->contains(10));
  EXPECT_EQ(listing(*reader), std::vector<std::string>{"stream_span 10 span-10.span"});
  { auto dropped = std::move(*reader); }
  // Moving the reader into a local that ends at once destroys the snapshot. That was the last hold
  // on span 10, so the release follows immediately.
  EXPECT_TRUE(f.releases->contains(10));

  // A reader opened now starts from the current generation and sees the replacement.
  auto now = store.read_metadata();
  ASSERT_TRUE(now);
  EXPECT_EQ(listing(*now), std::vector<std::string>{"stream_span 12 span-12.span"});
}

TEST(MetadataReader, AClosedKernelRefusesTheRead) {
  KernelFixture f(empty_model());
  // Closing the kernel comes first, and the store is built on it afterwards. The refusal arrives
  // as an error from read_metadata, before any reader exists.
  ASSERT_TRUE(f.kernel->close());
  Store store(f.kernel);
  auto reader = store.read_metadata();
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind(), StoreError::Kind::BeginTransaction);
}

}  // namespace
}  // namespace oskel::bytes
