// Ingest buffers in the live set: the one writable buffer per tick range and schema, making
// buffers read-only, closing and removing them.

#include <gtest/gtest.h>

#include "live_set_test_support.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"

namespace oskel::bytes {
namespace {

using namespace testing;

// Creates the buffer file and moves the result out with its writer, which
// insert_writable_ingest_buf then takes over.
IngestBuf new_buf(const std::filesystem::path& p) {
  auto b = IngestBuf::create(p, FileMetaValues{});
  if (!b) throw std::runtime_error(b.error().debug());
  return std::move(*b);
}

// Null means either that the range has no entry or that its entry has no writer. The result is a
// strong reference, and holding it prevents the buffer from being made read-only, so tests that
// expect that step to succeed keep only a weak_ptr.
std::shared_ptr<IngestBufWriter> writer_of(LiveSet& live, TickRange ticks) {
  auto g = live.lock_ingest();
  auto found = live.find_entry(g, ticks, Schema::Stream);
  return found ? found->writer : nullptr;
}

TEST(LiveSetIngest, LaterWritableBufferMakesTheEarlierReadOnly) {
  LiveDir dir;
  LiveSet live;
  auto ea = ingest_entry(1, dir / "a.tick", {0, 100}, 1);
  auto eb = ingest_entry(2, dir / "b.tick", {0, 100}, 2);
  IngestBuf a = new_buf(ea.path);
  live.insert_writable_ingest_buf(ea, a);
  EXPECT_EQ(a.writer(), nullptr);  // taken out
  // The temporary strong reference ends with this statement, leaving the live set's own reference
  // to decide when the writer expires.
  std::weak_ptr<IngestBufWriter> a_writer = writer_of(live, {0, 100});
  ASSERT_FALSE(a_writer.expired());

  IngestBuf b = new_buf(eb.path);
  // Both entries cover the same ticks and schema. Order 2 is above order 1, so b takes over as the
  // writable buffer and a loses its writer.
  live.insert_writable_ingest_buf(eb, b);
  EXPECT_TRUE(a_writer.expired());  // dropped: a is read-only
  auto g = live.lock_ingest();
  auto found = live.find_entry(g, {0, 100}, Schema::Stream);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->entry.file_id, eb.file_id);
  // Both buffers stay readable through the table.
  EXPECT_TRUE(live.get_ingest_buf(g, QuarantineKey::from_ingest_buf(ea)));
  EXPECT_TRUE(live.get_ingest_buf(g, QuarantineKey::from_ingest_buf(eb)));
}

TEST(LiveSetIngest, EveryOpenBufferIsMadeReadOnlyWithoutAList) {
  // A drain makes read-only what the live set holds open, whatever model the caller has.
  LiveDir dir;
  LiveSet live;
  auto ea = ingest_entry(1, dir / "a.tick", {0, 100}, 1);
  auto eb = ingest_entry(2, dir / "b.tick", {100, 100}, 1);
  IngestBuf a = new_buf(ea.path);
  IngestBuf b = new_buf(eb.path);
  live.insert_writable_ingest_buf(ea, a);
  live.insert_writable_ingest_buf(eb, b);
  std::weak_ptr<IngestBufWriter> wa = writer_of(live, {0, 100});
  std::weak_ptr<IngestBufWriter> wb = writer_of(live, {100, 100});
  // Checked before the drain, since a weak_ptr that was empty from the start would also report
  // expired afterwards.
  ASSERT_FALSE(wa.expired());
  ASSERT_FALSE(wb.expired());
  // No entries are passed, unlike make_ingest_bufs_read_only; buffers of both tick ranges are
  // found from the live set's own tables.
  live.make_open_ingest_bufs_read_only();
  EXPECT_TRUE(wa.expired());
  EXPECT_TRUE(wb.expired());
  EXPECT_EQ(writer_of(live, {0, 100}), nullptr);
  EXPECT_EQ(writer_of(live, {100, 100}), nullptr);
  auto g = live.lock_ingest();
  EXPECT_TRUE(live.get_ingest_buf(g, QuarantineKey::from_ingest_buf(ea)));  // still readable
}

// The first buffer has id 1 and order 5, and each case breaks one registration rule. The duplicate
// case also has order 5 but reports the duplicate, so identity is checked before order. Order 6
// passes the order check and reaches the step that must drop the earlier writer.
TEST(LiveSetIngest, WritableRegistrationsThatStop) {
  struct Case {
    const char* name;
    unsigned second_id;
    std::uint64_t second_order;
    bool hold_first_writer;
    const char* message;
  };
  const Case cases[] = {
      {"same buffer twice", 1, 5, false, "attempt to insert a duplicate writable ingest buffer"},
      {"equal order", 2, 5, false,
       "attempt to insert a writable ingest buf before the currently writable one"},
      {"smaller order", 2, 4, false,
       "attempt to insert a writable ingest buf before the currently writable one"},
      {"earlier writer still held", 2, 6, true,
       "could not make previous ingest buffer readonly: there are active references to it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new directory and live set, so nothing registered before a panic carries
    // over to the next case.
    LiveDir dir;
    LiveSet live;
    auto first = ingest_entry(1, dir / "a.tick", {0, 100}, 5);
    IngestBuf a = new_buf(first.path);
    live.insert_writable_ingest_buf(first, a);
    std::shared_ptr<IngestBufWriter> held;
    // This strong reference keeps the first writer alive, so the live set cannot make that buffer
    // read-only.
    if (c.hold_first_writer) held = writer_of(live, {0, 100});
    auto second = ingest_entry(c.second_id, dir / "a.tick", {0, 100}, c.second_order);
    if (c.second_id != 1) second.path = dir / "b.tick";
    // In the duplicate case the model repeats id 1 and path a.tick, while the actual buffer is
    // created at a2.tick because a.tick already exists. In the other cases both model and buffer
    // use b.tick.
    IngestBuf b = new_buf(c.second_id == 1 ? dir / "a2.tick" : second.path);
    if (c.second_id == 1) second.path = first.path;
    EXPECT_EQ(panic_message([&] { live.insert_writable_ingest_buf(second, b); }), c.message);
  }
}

TEST(LiveSetIngest, ReadOnlyAfterCommitAndRemoval) {
  LiveDir dir;
  LiveSet live;
  auto e = ingest_entry(1, dir / "a.tick");
  IngestBuf a = new_buf(e.path);
  // Kept so that the closed state can still be observed once the table has let the buffer go. This
  // reference does not block removal, whereas a shared_ptr to the IngestBuf itself does, as the
  // next test shows.
  std::shared_ptr<IngestBufShared> shared = a.shared;
  live.insert_writable_ingest_buf(e, a);
  {
    auto g = live.lock_ingest();
    // A buffer with a writer must first be made read-only. The refusal leaves it in the table,
    // still readable.
    EXPECT_EQ(panic_message([&] { live.remove_ingest_buf(g, e); }),
              "attempt to remove a writable ingest buffer");
    EXPECT_TRUE(live.get_ingest_buf(g, QuarantineKey::from_ingest_buf(e)));
  }
  live.make_ingest_bufs_read_only({e});
  EXPECT_EQ(writer_of(live, {0, 100}), nullptr);
  {
    auto g = live.lock_ingest();
    live.remove_ingest_buf(g, e);
    EXPECT_FALSE(live.get_ingest_buf(g, QuarantineKey::from_ingest_buf(e)));
  }
  // Removal closes the buffer as well as dropping its table entry.
  EXPECT_TRUE(shared->closed());
}

TEST(LiveSetIngest, RemovingABufferStillHeldStopsAndKeepsIt) {
  LiveDir dir;
  LiveSet live;
  auto e = ingest_entry(1, dir / "a.tick");
  std::shared_ptr<IngestBuf> held;
  {
    auto g = live.lock_ingest();
    // The null writer makes this a read-only buffer, so removal passes the writable check and
    // reaches the one for references. The returned pointer is the table's own and counts as such a
    // reference.
    held =
        live.insert_ingest_buf(g, e, IngestBuf{std::make_shared<IngestBufShared>(e.path), nullptr});
    EXPECT_EQ(panic_message([&] { live.remove_ingest_buf(g, e); }),
              "attempt to remove ingest buf with active references");
    EXPECT_EQ(live.get_ingest_buf(g, QuarantineKey::from_ingest_buf(e)), held);
  }
}

TEST(LiveSetIngest, CloseWithAnActiveWriteFailsAndKeepsTheTables) {
  LiveDir dir;
  LiveSet live;
  auto e = ingest_entry(1, dir / "a.tick");
  IngestBuf a = new_buf(e.path);
  live.insert_writable_ingest_buf(e, a);
  {
    auto writer = writer_of(live, {0, 100});
    // The open block is the one active write named in the cause message below; no read is open,
    // hence the 0.
    auto block = IngestBlock::begin(*writer);
    ASSERT_TRUE(block);
    auto closed = live.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "could not close ingest buf");
    EXPECT_EQ(closed.error().to_error().cause().message(),
              "attempted to close ingest buffer " + e.path.string() +
                  " with 0 active reads and 1 active writes");
    // The failed close must leave both lookups intact: the buffer by its key, and the writable
    // entry by ticks and schema.
    auto g = live.lock_ingest();
    EXPECT_TRUE(live.get_ingest_buf(g, QuarantineKey::from_ingest_buf(e)));
    EXPECT_TRUE(live.find_entry(g, {0, 100}, Schema::Stream));
  }
  // The block, the writer and the guard ended with the scope above, so the retry succeeds and
  // empties both tables.
  ASSERT_TRUE(live.close());
  auto g = live.lock_ingest();
  EXPECT_FALSE(live.get_ingest_buf(g, QuarantineKey::from_ingest_buf(e)));
  EXPECT_FALSE(live.find_entry(g, {0, 100}, Schema::Stream));
}

TEST(LiveSetIngest, QuarantineRecordEndsWhenTheBufferIsRegisteredAgain) {
  LiveDir dir;
  LiveSet live;
  auto e = ingest_entry(1, dir / "a.tick");
  // Three failures reach the quarantine threshold even though the buffer was never registered
  // here.
  for (int i = 0; i < 3; ++i) Quarantine::add_ingest_buf(live, e);
  EXPECT_TRUE(Quarantine::is_ingest_buf_quarantined(live, e));
  {
    auto g = live.lock_ingest();
    EXPECT_FALSE(live.get_ingest_buf(g, QuarantineKey::from_ingest_buf(e)));  // a record only
  }
  IngestBuf a = new_buf(e.path);
  live.insert_writable_ingest_buf(e, a);
  // Registering a writable buffer resets the count from 3 to 0. Opening a stable span, by
  // contrast, keeps its earlier failures.
  EXPECT_EQ(live.ingest_buf_failures(e), 0);
  EXPECT_FALSE(Quarantine::is_ingest_buf_quarantined(live, e));
}

}  // namespace
}  // namespace oskel::bytes
