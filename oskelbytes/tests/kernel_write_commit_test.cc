/*
 * Commits freshly written ingest buffers through a kernel write transaction and checks what
 * reaches the stored metadata, the model, the write states and the live set. WrittenBuf puts a
 * real buffer file on disk and hands it over as one movable entry, which a test then commits or
 * breaks. The largest ordering number is read and set directly in the locked metadata, so a test
 * can pick the start value and see how far a commit moved it. The last test fills a model and
 * write states by hand to check how the next number for a range is found.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/endian.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;

std::optional<std::uint64_t> stored_max(Kernel& kernel) {
  return get_metadata_u64(kernel.lock()->metadata, "store-maxbufordering");
}

// ASSERT_TRUE returns only from this helper; the calling test is marked failed but goes on.
void store_max(Kernel& kernel, std::uint64_t v) {
  ASSERT_TRUE(put_metadata_u64(kernel.lock()->metadata, "store-maxbufordering", v));
}

// A buffer file with one durable, not yet published block of one record.
struct WrittenBuf {
  IngestBufModel entry;
  std::optional<IngestBuf> buf;
  // Declared after buf, so it is destroyed before the buffer it came from.
  std::optional<IngestBlock> block;

  // The path is made absolute before the file is created, so entry and file agree. Setup failures
  // abort the whole binary, since a constructor cannot use ASSERT macros.
  WrittenBuf(const std::filesystem::path& dir, unsigned id, Schema schema, u128 start, u128 end) {
    entry = kerneltest::buf(id, schema, start, end);
    entry.path = dir / entry.path;
    auto created = IngestBuf::create(entry.path, {});
    if (!created) std::abort();
    buf.emplace(std::move(*created));
    write_block();
  }
  // commit_page makes the record durable, but the block itself stays uncommitted in the member.
  // Publishing it is left to the kernel commit or to an explicit block->commit().
  void write_block() {
    auto b = buf->begin_write();
    if (!b) std::abort();
    block.emplace(std::move(*b));
    const std::string payload = "record";
    if (!block->write_record(
            {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, 1))
      std::abort();
    if (!block->commit_page(IngestBlockMarker::commit())) std::abort();
  }
  // Works once per object: the block and the buffer are moved out, and a second call would
  // dereference empty optionals. The entry is copied, so its path stays readable afterwards.
  NewIngestBufEntry as_new() {
    NewIngestBufEntry e{entry, std::move(*block), NewIngestBufGuard(std::move(*buf))};
    // A moved-from optional still holds a value, so both are emptied explicitly.
    block.reset();
    buf.reset();
    return e;
  }
};

TEST(KernelWriteCommit, NewBuffersTakeTheNextOrderingNumbers) {
  KernelFixture f;
  store_max(*f.kernel, 41);
  WrittenBuf a(f.dir.path, 1, Schema::Series, 0, 10);
  WrittenBuf b(f.dir.path, 2, Schema::Series, 10, 20);
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  std::vector<NewIngestBufEntry> created;
  created.push_back(a.as_new());
  created.push_back(b.as_new());
  ASSERT_TRUE(w->commit_ingest_bufs(std::move(created), {}, std::nullopt));
  // Two new buffers on top of 41 take 42 and 43, and the largest one is stored.
  EXPECT_EQ(stored_max(*f.kernel), 43u);

  // Both are in the model with their published lengths, and writable in the live set.
  auto r = f.kernel->read();
  ASSERT_TRUE(r);
  const auto& groups = r->model().series.ticks().by_range();
  // The ranges 0 to 10 and 10 to 20 differ, so each buffer forms a group of its own.
  ASSERT_EQ(groups.size(), 2u);
  const FileId first = groups.begin()->second.front().file_id;
  ASSERT_NE(r->write_states().find(first), nullptr);
  EXPECT_GT(r->write_states().find(first)->committed_length(), 0u);
  EXPECT_EQ(r->write_states().size(), 2u);
  {
    auto guard = f.live_set->lock_ingest();
    EXPECT_TRUE(f.live_set->find_entry(guard, {0, 10}, Schema::Series));
  }
  r->complete();

  // A commit without new buffers leaves the largest ordering number as it is; the collection it
  // carries moves to its new file.
  w->complete();
  // The first write transaction is completed above, so this one starts with no other open.
  auto w2 = f.kernel->begin_write();
  ASSERT_TRUE(w2);
  DocumentCollectionModel coll{FileId::from_u128(9), f.dir.path / "c9.docc", Schema::Docs, "c9"};
  // The collection is set up in three places before the update: its file, its record in the kernel
  // and its open entry in the live set.
  ASSERT_TRUE(KeyValueStore::create(coll.path));
  {
    Operations create;
    create.add_create_document_collection(coll);
    ASSERT_TRUE(f.kernel->execute(std::move(create)));
  }
  ASSERT_TRUE(f.live_set->open_collection(coll));
  ASSERT_TRUE(w2->commit_ingest_bufs(
      {}, {}, CollectionUpdate{coll, f.dir.path / "c9.2.docc", Schema::Docs}));
  EXPECT_EQ(stored_max(*f.kernel), 43u);
  // The record stays under the same file id; only the name in it changes, and it holds the bare
  // file name without the directory.
  const Bytes* record = f.kernel->lock()->metadata.get_committed(
      MetadataKey::record(metadata_prefix::kCollection, coll.file_id));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(DocumentCollectionMetadata::decode(*record)->file_name, "c9.2.docc");
  w2->complete();
}

// Has a type id of its own, so a Tracked value made from it does not pass for an ingest buffer
// length.
struct OtherToken {
  static constexpr u128 kTypeId = 7;
};

// One transaction serves all cases, so each panic must leave it usable for the next call and for
// complete() at the end.
TEST(KernelWriteCommit, BrokenInputsStop) {
  KernelFixture f;
  auto w = f.kernel->begin_write();
  ASSERT_TRUE(w);
  {
    WrittenBuf a(f.dir.path, 1, Schema::Stream, 0, 10);
    // Taking the buffer out of the guard leaves an entry that has a block but no buffer.
    NewIngestBufEntry e = a.as_new();
    (void)e.guard.take();
    std::vector<NewIngestBufEntry> created;
    created.push_back(std::move(e));
    EXPECT_EQ(
        panic_message([&] { (void)w->commit_ingest_bufs(std::move(created), {}, std::nullopt); }),
        "missing ingest buf");
  }
  {
    WrittenBuf d(f.dir.path, 2, Schema::Docs, 0, 10);
    std::vector<NewIngestBufEntry> created;
    created.push_back(d.as_new());
    EXPECT_EQ(
        panic_message([&] { (void)w->commit_ingest_bufs(std::move(created), {}, std::nullopt); }),
        "ingest buffers are not part of the `docs` schema");
  }
  std::vector<IngestBufUpdateEntry> docs{
      {buf(3, Schema::Docs, 0, 1), Tracked::ingest_buf_length(5)}};
  EXPECT_EQ(panic_message([&] { (void)w->prepare_ingest_bufs(docs); }),
            "ingest buffers are not part of the `docs` schema");
  EXPECT_EQ(panic_message([&] {
              (void)KernelWriteTransaction::find_ingest_buf(*f.kernel, 0, 1, Schema::Docs);
            }),
            "ingest buffers are not part of the `docs` schema");
  // The schema is a valid one here, so the call gets as far as the type of the tracked operation.
  std::vector<IngestBufUpdateEntry> wrong{
      {buf(4, Schema::Stream, 0, 1), Tracked::make(OtherToken{})}};
  EXPECT_EQ(panic_message([&] { (void)w->prepare_ingest_bufs(wrong); }),
            "attempt to use a tracked operation for a different type");
  // An empty update list applies nothing and takes no sync lock.
  const auto syncs = StoreMetrics::get().kernel_sync_lock_acquired.get();
  EXPECT_TRUE(w->prepare_ingest_bufs({}));
  EXPECT_TRUE(w->finish_ingest_bufs({}));
  EXPECT_EQ(StoreMetrics::get().kernel_sync_lock_acquired.get(), syncs);
  w->complete();
}

TEST(KernelWriteCommit, AnUncommittedNewBufferIsRemovedWithItsGuard) {
  KernelFixture f;
  std::filesystem::path path;
  {
    WrittenBuf a(f.dir.path, 1, Schema::Stream, 0, 10);
    path = a.entry.path;
    (void)a.block->commit();  // publish it in the file, then drop everything uncommitted
    a.block.reset();
    // The guard now owns the buffer and is never released, so the end of this scope removes the
    // file although its block was published.
    NewIngestBufGuard guard(std::move(*a.buf));
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(KernelWriteCommit, FindIngestBufAnswers) {
  KernelModel model;
  IngestBufModel known = buf(1, Schema::Stream, 100, 200);
  known.order_within_tick = 5;
  model.stream.add_ingest_buf(known);
  IngestBufModel with_next = buf(2, Schema::Series, 0, 50);
  model.series.add_series_buf(with_next);
  IngestBufModel overflowing = buf(3, Schema::Series, 500, 600);
  // With the largest 64-bit order, adding even the committed length of 1 overflows.
  overflowing.order_within_tick = ~std::uint64_t{0};
  model.series.add_series_buf(overflowing);
  KernelFixture f(std::move(model));
  {
    // The scope ends the kernel lock before find_ingest_buf is called.
    auto locked = f.kernel->lock();
    WriteStates states;
    // Committed lengths published by appends; a writer's next number wins over them.
    states.insert_or_assign(known.file_id, {IngestBufCommit(60), nullptr});
    states.insert_or_assign(overflowing.file_id, {IngestBufCommit(1), nullptr});
    states.insert_or_assign(
        with_next.file_id,
        {IngestBufCommit(3), std::make_shared<const IngestBufWriterPart>(IngestBufWriterPart{77})});
    locked->write_states.set(std::move(states));
  }
  // The second number is a length, not an end; an empty answer means the call must fail.
  struct Case {
    const char* name;
    u128 start, length;
    Schema schema;
    std::optional<std::uint64_t> answer;
  };
  // Known covers 100 to 200 with order 5 and length 60, giving 65. The range 0 to 100 only touches
  // its start and 50 to 150 only touches the end of the first series buffer, so neither overlaps
  // and both answer 1.
  const Case cases[] = {
      {"no stream buffer overlaps", 0, 100, Schema::Stream, 1},
      {"order plus known length", 150, 10, Schema::Stream, 65},
      {"empty range at the start", 100, 0, Schema::Stream, 65},
      {"the writer's next number", 10, 5, Schema::Series, 77},
      {"no series buffer overlaps", 50, 100, Schema::Series, 1},
      {"overflow", 550, 1, Schema::Series, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = KernelWriteTransaction::find_ingest_buf(*f.kernel, c.start, c.length, c.schema);
    if (c.answer) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.answer) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
