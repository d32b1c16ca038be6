/*
 * Exercises typed channels that are registered in an execution context under a 128-bit id and then
 * handed out piecemeal, one sender or receiver per request. The registration arguments are the id,
 * whether the channel is partitioned, the capacity and the number of senders or partitions. Items
 * go through send, a channel ends for its reader once its senders have completed, and a failing
 * context abandons what is still registered. The receiver can be read whole or split into
 * partitions that share one channel and pass rows to each other. Tests that would otherwise block
 * put senders or receivers on their own threads and join them before looking at shared results.
 */
#include "oskel/runtime/channel/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "oskel/runtime/context.h"
#include "oskel/runtime/errors.h"
#include "oskel/std/panic.h"

namespace oskel::runtime {
namespace {

using namespace std::chrono_literals;

// An item that remembers who sent it.
struct Row {
  std::uint32_t from = 0;
  int seq = 0;
};

// Waits for items until the stream ends or fails, and returns what arrived up to that point even
// on an error. The error goes to end only when the caller passed one; without it, a failed stream
// looks the same as a finished one. On a normal end the variable is left untouched, so callers
// start with a default Result, which counts as success.
template <class T>
std::vector<T> drain(ChannelReceiver<T>& r, Result<void>* end = nullptr) {
  std::vector<T> items;
  for (;;) {
    auto next = r.poll_next();
    if (!next) {
      if (end) *end = fail(next.error());
      return items;
    }
    // The result has two layers: the outer one says whether polling failed, the inner one is empty
    // at the end of the stream. The item is moved out below so that types that cannot be copied
    // work too.
    if (!*next) return items;
    items.push_back(std::move(**next));
  }
}

class ChannelRegistryTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // context and channel ids can be reused between tests.
  RuntimeExecutionContext ctx = RuntimeExecutionContext::standalone();
};

TEST_F(ChannelRegistryTest, RegistrationAndHandOutErrors) {
  ASSERT_TRUE((ChannelRegistry::register_channel<int>(ctx, 1, false, 10, 3).has_value()));
  // The id alone decides: the second registration is refused although it asks for the other
  // channel kind. The first entry stays as it was, which is_primitive() on the first receiver
  // confirms below.
  auto dup = ChannelRegistry::register_channel<int>(ctx, 1, true, 10, 3);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "a channel with the provided id already exists");
  ASSERT_TRUE((ChannelRegistry::register_channel<int>(ctx, 2, true, 10, 4).has_value()));
  EXPECT_EQ(ChannelRegistry::size(ctx), 2u);

  struct Case {
    u128 id;
    int sender;         // -1: the receiver
    const char* error;  // nullptr: handed out
  };
  // The rows run in order and build on each other, since a repeated request fails only because an
  // earlier row took that end. In channel 2 each partition has a single sender numbered 0, so
  // asking twice for partition 3 reports "the sender for 0". The id built from 7 and 1 must not be
  // taken for channel 1.
  const std::vector<Case> cases = {
      {1, 2, nullptr},
      {1, 0, nullptr},
      {1, 3, "3 is not a valid partition for this channel"},
      {1, 1, nullptr},
      {1, 1, "the sender for 1 has already been taken"},
      {1, -1, nullptr},
      {1, -1, "all channel senders have already been taken"},
      {2, 3, nullptr},
      {2, 4, "invalid partition"},
      {2, 3, "the sender for 0 has already been taken"},
      {2, -1, nullptr},
      {2, -1, "the receiver has already been taken"},
      {3, 0, "the channel is not registered"},
      {3, -1, "the channel is not registered"},
      {make_u128(7, 1), -1, "the channel is not registered"},
  };
  // The handles are kept until the end of the test, so no taken end is destroyed while later rows
  // still ask for the same channel.
  std::vector<ChannelSender<int>> senders;
  std::vector<ChannelReceiver<int>> receivers;
  for (const Case& c : cases) {
    std::optional<Error> err;
    if (c.sender < 0) {
      auto r = ChannelRegistry::lookup_receiver<int>(ctx, c.id);
      if (r)
        receivers.push_back(std::move(*r));
      else
        err = r.error();
    } else {
      auto s = ChannelRegistry::lookup_sender<int>(ctx, c.id, static_cast<std::uint32_t>(c.sender));
      if (s)
        senders.push_back(std::move(*s));
      else
        err = s.error();
    }
    // std::to_string has no overload for 128-bit values, so the label shows only the low bits of
    // the id.
    const std::string where =
        std::to_string(static_cast<unsigned>(c.id)) + "/" + std::to_string(c.sender);
    if (c.error) {
      ASSERT_TRUE(err.has_value()) << where;
      EXPECT_EQ(err->message(), c.error) << where;
      EXPECT_TRUE(err->is(kChannelDomain)) << where;
    } else {
      // GoogleTest evaluates the streamed text only when the expectation fails, and that is
      // exactly when err holds a value to read.
      EXPECT_FALSE(err.has_value()) << where << ": " << err->message();
    }
  }
  // Entries stay registered after their handles were handed out.
  EXPECT_EQ(ChannelRegistry::size(ctx), 2u);
  // Receivers were stored in the order of the rows: index 0 belongs to channel 1, index 1 to
  // channel 2.
  EXPECT_TRUE(receivers[0].is_primitive());
  EXPECT_TRUE(receivers[1].is_sequential());
  for (auto& s : senders) ASSERT_TRUE(s.complete().has_value());
}

// A partitioned channel's sender comes with the partition it feeds; a primitive channel's with
// none. A failed hand-out leaves the end in place for the next valid request.
TEST_F(ChannelRegistryTest, HandedOutSendersNameTheirPartition) {
  ASSERT_TRUE((ChannelRegistry::register_channel<Row>(ctx, 1, false, 10, 3).has_value()));
  ASSERT_TRUE((ChannelRegistry::register_channel<Row>(ctx, 2, true, 10, 3).has_value()));
  // For a partitioned channel the requested number selects the partition, while the item reports
  // the sender within that partition. Row {2, 2, 2, 0} therefore asks for number 2, gets partition
  // 2 and delivers its item as sender 0.
  struct Case {
    u128 id;
    std::uint32_t number;
    std::optional<std::uint32_t> partition;
    std::uint32_t item_sender;  // the sender number the receiver sees on the item
  };
  const std::vector<Case> cases = {
      {1, 2, std::nullopt, 2},
      {1, 0, std::nullopt, 0},
      {2, 2, 2, 0},
      {2, 1, 1, 0},
  };
  for (const Case& c : cases) {
    const std::string where =
        std::to_string(static_cast<unsigned>(c.id)) + "/" + std::to_string(c.number);
    // With three senders the valid numbers are 0 to 2, so 3 fails for both channels. It is asked
    // before each valid request to show that the refusal uses nothing up.
    ASSERT_FALSE(ChannelRegistry::lookup_sender<Row>(ctx, c.id, 3).has_value()) << where;
    auto s = ChannelRegistry::lookup_sender<Row>(ctx, c.id, c.number);
    ASSERT_TRUE(s.has_value()) << where;
    EXPECT_EQ(s->partition(), c.partition) << where;
    ASSERT_TRUE(s->send(Row{c.number, 0}, 1).has_value()) << where;
    ASSERT_TRUE(s->complete().has_value()) << where;
    // Completing a sender does not give its place back: the number still counts as taken.
    auto again = ChannelRegistry::lookup_sender<Row>(ctx, c.id, c.number);
    ASSERT_FALSE(again.has_value()) << where;
    EXPECT_EQ(
        again.error().message(),
        "the sender for " + std::to_string(c.partition ? 0 : c.number) + " has already been taken")
        << where;
  }
  // The one sender (primitive) or partition (partitioned) not taken yet is completed so that
  // the receiver ends.
  for (auto [id, rest] : {std::pair<u128, std::uint32_t>{1, 1}, {2, 0}}) {
    // The receiver is fetched only after the items were sent, so they have to wait in the channel
    // until someone reads.
    auto r = ChannelRegistry::lookup_receiver<Row>(ctx, id);
    ASSERT_TRUE(r.has_value());
    // This last sender completes without sending, so it adds nothing to the numbers collected
    // below.
    ASSERT_TRUE((*ChannelRegistry::lookup_sender<Row>(ctx, id, rest)).complete().has_value());
    std::vector<std::uint32_t> seen;
    for (;;) {
      auto item = r->poll_next_item();
      ASSERT_TRUE(item.has_value());
      if (!*item) break;
      seen.push_back((*item)->sender);
    }
    // binary_search needs sorted input, and the order of arrival is not part of this test. Channel
    // 1 yields 0 and 2, channel 2 yields 0 twice.
    std::sort(seen.begin(), seen.end());
    for (const Case& c : cases) {
      if (c.id != id) continue;
      EXPECT_TRUE(std::binary_search(seen.begin(), seen.end(), c.item_sender)) << c.number;
    }
  }
}

// A receiver woken by the abandonment that a failing task causes finds that task's failure, not
// only the abandoned channel: a query reports the first failure among its tasks.
TEST(ChannelAbandonedByFailure, TheWokenReceiverFindsTheFirstFailure) {
  // Which thread gets ahead after the failure depends on scheduling, so the race is repeated many
  // times. Each round needs its own context because the failure ends the previous one.
  for (int round = 0; round < 200; ++round) {
    auto ctx = RuntimeExecutionContext::standalone();
    ASSERT_TRUE((ChannelRegistry::register_channel<Row>(ctx, 1, false, 10, 1).has_value()));
    auto receiver = *ChannelRegistry::lookup_receiver<Row>(ctx, 1);
    auto sender = *ChannelRegistry::lookup_sender<Row>(ctx, 1, 0);
    // Written by the consumer thread and read only after join, so it needs no lock.
    std::optional<std::string> reported;
    std::thread consumer([&] {
      for (;;) {
        auto item = receiver.poll_next_item();
        // Skips the one row that is sent; the sender never completes, so after that row only the
        // failure can end the loop.
        if (item && *item) continue;
        if (item) {
          reported = "end of stream";
          return;
        }
        // The context is asked first and the channel's own error is just the fallback. If the
        // receiver were woken before the failure was recorded, the fallback would be reported and
        // the comparison after join would fail.
        auto cause = ctx->check_canceled();
        reported = cause ? cause->full_message() : item.error().full_message();
        return;
      }
    });
    ASSERT_TRUE(sender.send(Row{0, 0}, 1).has_value());
    (void)ctx.fail(Error::generic("reading a.span at offset 4096 failed"));
    consumer.join();
    ASSERT_EQ(reported, "the task failed: reading a.span at offset 4096 failed")
        << "round " << round;
  }
}

// A missing value means the maximum of 1000, smaller values pass through, and larger ones are cut:
// 1001 becomes 1000. The largest 64-bit number is included to catch a conversion that wraps before
// the limit is applied.
TEST_F(ChannelRegistryTest, CapacityIsClampedToAThousand) {
  EXPECT_EQ(channel_capacity(std::nullopt), 1000u);
  EXPECT_EQ(channel_capacity(5), 5u);
  EXPECT_EQ(channel_capacity(1000), 1000u);
  EXPECT_EQ(channel_capacity(1001), 1000u);
  EXPECT_EQ(channel_capacity(~std::uint64_t{0}), 1000u);
}

TEST_F(ChannelRegistryTest, PrimitiveChannelCarriesItemsFromAllSenders) {
  ASSERT_TRUE((ChannelRegistry::register_channel<Row>(ctx, 9, false, 4, 2).has_value()));
  auto r = *ChannelRegistry::lookup_receiver<Row>(ctx, 9);
  std::vector<std::thread> threads;
  for (std::uint32_t i = 0; i < 2; ++i) {
    // The sender is looked up on the test thread and moved into the lambda, which is mutable
    // because sending needs a non-const handle. A failed ASSERT in here leaves only the lambda,
    // not the test.
    threads.emplace_back([s = *ChannelRegistry::lookup_sender<Row>(ctx, 9, i)]() mutable {
      for (int k = 0; k < 1000; ++k) ASSERT_TRUE(s.send(Row{s.number(), k}, 8).has_value());
      ASSERT_TRUE(s.complete().has_value());
    });
  }
  Result<void> end;
  // Reading has to come before the joins: with a capacity of 4 the senders cannot finish 1000 rows
  // each unless someone makes room.
  auto rows = drain(r, &end);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(end.has_value());
  EXPECT_EQ(rows.size(), 2000u);
}

TEST_F(ChannelRegistryTest, SequentialReceiverReadsPartitionAfterPartition) {
  ASSERT_TRUE((ChannelRegistry::register_channel<Row>(ctx, 5, true, 3, 2).has_value()));
  auto r = *ChannelRegistry::lookup_receiver<Row>(ctx, 5);
  auto p0 = *ChannelRegistry::lookup_sender<Row>(ctx, 5, 0);
  auto p1 = *ChannelRegistry::lookup_sender<Row>(ctx, 5, 1);
  // Partition 1 is written (and completed) before partition 0 starts.
  for (int k = 0; k < 2; ++k) ASSERT_TRUE(p1.send(Row{1, k}, 0).has_value());
  // Both rows fit into partition 1 before anybody reads, so sending and completing here on the
  // test thread does not block.
  ASSERT_TRUE(p1.complete().has_value());
  std::thread late([&] {
    // The delay makes it likely that the reader is already waiting for partition 0 while partition
    // 1 is ready. The expected order holds whatever the timing: all rows of partition 0, then
    // those of partition 1.
    std::this_thread::sleep_for(20ms);
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(p0.send(Row{0, k}, 0).has_value());
    ASSERT_TRUE(p0.complete().has_value());
  });
  auto rows = drain(r);
  late.join();
  std::vector<std::pair<std::uint32_t, int>> got;
  for (const Row& row : rows) got.emplace_back(row.from, row.seq);
  const std::vector<std::pair<std::uint32_t, int>> want = {{0, 0}, {0, 1}, {0, 2}, {0, 3},
                                                           {0, 4}, {1, 0}, {1, 1}};
  EXPECT_EQ(got, want);
}

// A receiver made without any channel reports the end in each way of reading: the waiting poll,
// the non-waiting poll, which must be ready rather than pending, and splitting, which gives an
// empty list and no error. The second poll also shows that the end can be read again.
TEST_F(ChannelRegistryTest, EmptyReceiverEndsAtOnce) {
  auto r = ChannelReceiver<int>::empty();
  auto first = r.poll_next();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  auto polled = r.try_poll_next();
  ASSERT_TRUE(polled.has_value() && polled->is_ready());
  EXPECT_FALSE(polled->value().has_value());
  auto parts = std::move(r).into_partitions();
  ASSERT_TRUE(parts.has_value());
  EXPECT_TRUE(parts->empty());
}

TEST_F(ChannelRegistryTest, ContextFailureAbandonsRegisteredChannels) {
  ASSERT_TRUE((ChannelRegistry::register_channel<int>(ctx, 1, false, 1, 1).has_value()));
  // No end of channel 2 is ever taken, so the last lookup shows that a failure also removes
  // entries nobody has used.
  ASSERT_TRUE((ChannelRegistry::register_channel<int>(ctx, 2, false, 1, 1).has_value()));
  auto r = *ChannelRegistry::lookup_receiver<int>(ctx, 1);
  auto s = *ChannelRegistry::lookup_sender<int>(ctx, 1, 0);
  ASSERT_TRUE(s.send(1, 0).has_value());
  Result<void> end;
  std::vector<int> rows;
  std::thread receiver([&] { rows = drain(r, &end); });
  // Gives the receiver thread time to take row 1 and wait for the next one, so that the failure
  // meets a blocked receiver.
  std::this_thread::sleep_for(30ms);
  ctx.fail(Error::generic("boom"));
  receiver.join();
  EXPECT_EQ(rows, std::vector<int>{1});
  ASSERT_FALSE(end.has_value());
  // The receiver may learn of the failure through the abandoned channel or through the canceled
  // context, so either error is accepted.
  EXPECT_TRUE(is_channel_error(end.error(), ChannelErrc::kAbandoned) || is_canceled(end.error()))
      << end.error().message();
  // The sender hears of it once it has to wait; the registry is empty.
  ASSERT_TRUE(s.send(2, 0).has_value());
  // The capacity is 1, so the send before this one could still store its row; this one would need
  // room and gets the error instead.
  auto refused = s.send(3, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ChannelRegistry::size(ctx), 0u);
  EXPECT_EQ(ChannelRegistry::lookup_receiver<int>(ctx, 2).error().message(),
            "the channel is not registered");
}

// A wrong element type throws a Panic instead of returning an error as an unknown id does. The
// failed lookup must not use up the receiver, so the request with the right type still succeeds.
TEST_F(ChannelRegistryTest, LookingUpWithAnotherElementTypeStops) {
  ASSERT_TRUE((ChannelRegistry::register_channel<int>(ctx, 1, false, 1, 1).has_value()));
  EXPECT_THROW(ChannelRegistry::lookup_receiver<std::string>(ctx, 1), Panic);
  EXPECT_TRUE(ChannelRegistry::lookup_receiver<int>(ctx, 1).has_value());
}

TEST_F(ChannelRegistryTest, PartitionsOfAPartitionAreRefused) {
  ASSERT_TRUE((ChannelRegistry::register_channel<int>(ctx, 1, false, 1, 2).has_value()));
  auto r = *ChannelRegistry::lookup_receiver<int>(ctx, 1);
  // Splitting consumes the receiver, hence the std::move, and yields one partition per sender. A
  // partition is itself a receiver but refuses to be split again.
  auto parts = std::move(r).into_partitions();
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  auto again = std::move((*parts)[0]).into_partitions();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "cannot dynamically partition and already partitioned channel");

  // A channel without senders gives no partitions.
  ASSERT_TRUE((ChannelRegistry::register_channel<int>(ctx, 2, false, 1, 0).has_value()));
  auto none = std::move(*ChannelRegistry::lookup_receiver<int>(ctx, 2)).into_partitions();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ChannelRegistryTest, ADroppedPartitionPassesOnWhatItHeldForOthers) {
  ASSERT_TRUE((ChannelRegistry::register_channel<Row>(ctx, 6, false, 4, 2).has_value()));
  auto parts = *std::move(*ChannelRegistry::lookup_receiver<Row>(ctx, 6)).into_partitions();
  auto s0 = *ChannelRegistry::lookup_sender<Row>(ctx, 6, 0);
  auto s1 = *ChannelRegistry::lookup_sender<Row>(ctx, 6, 1);
  ASSERT_TRUE(s1.send(Row{1, 1}, 0).has_value());  // into the free slot
  ASSERT_TRUE(s0.send(Row{0, 1}, 0).has_value());  // waits in sender 0's batch
  ASSERT_TRUE(s0.complete().has_value());          // appended: the slot holds both rows
  // Both senders complete before the first poll, so all reading below can run on this one thread
  // without waiting for another.
  ASSERT_TRUE(s1.complete().has_value());
  {
    // Partition 1 takes the slot, returns its own row and still holds partition 0's.
    ChannelReceiver<Row> p1 = std::move(parts[1]);
    auto own = p1.poll_next();
    ASSERT_TRUE(own.has_value() && own->has_value());
    EXPECT_EQ((*own)->from, 1u);
  }
  // The row can only come from the partition destroyed at the end of the block above. Had its
  // destructor discarded the row, this list would be empty.
  auto rows = drain(parts[0]);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from, 0u);
}

TEST_F(ChannelRegistryTest, PartitionsOfASequentialChannelLoseNothing) {
  // Each member has a single sender, number 0: every row belongs to partition 0, which ends
  // only after the other partitions have passed on what they read.
  ASSERT_TRUE((ChannelRegistry::register_channel<Row>(ctx, 4, true, 2, 3).has_value()));
  auto parts = *std::move(*ChannelRegistry::lookup_receiver<Row>(ctx, 4)).into_partitions();
  ASSERT_EQ(parts.size(), 3u);
  std::vector<std::thread> threads;
  for (std::uint32_t p = 0; p < 3; ++p) {
    // The row's from field holds the partition it was sent to, whereas routing goes by the sender
    // number inside the channel, which is 0 for all three.
    threads.emplace_back([s = *ChannelRegistry::lookup_sender<Row>(ctx, 4, p), p]() mutable {
      for (int k = 0; k < 500; ++k) ASSERT_TRUE(s.send(Row{p, k}, 0).has_value());
      ASSERT_TRUE(s.complete().has_value());
    });
  }
  std::vector<std::vector<Row>> got(3);
  for (std::uint32_t p = 0; p < 3; ++p) {
    // Every partition needs a thread of its own: partition 0 waits for the others to pass on their
    // rows, so reading them one after another would hang. Each thread writes to a different
    // element of a vector that is already sized, so no lock is needed.
    threads.emplace_back([&, p] { got[p] = drain(parts[p]); });
  }
  for (auto& t : threads) t.join();
  // Three partitions with 500 rows each make 1500, all delivered to partition 0.
  EXPECT_EQ(got[0].size(), 1500u);
  EXPECT_TRUE(got[1].empty());
  EXPECT_TRUE(got[2].empty());
}

TEST_F(ChannelRegistryTest, EveryReceiverKindCarriesMoveOnlyItems) {
  using Owned = std::unique_ptr<int>;
  // Capacity 3: both senders' rows fit into their batches while nobody receives yet.
  ASSERT_TRUE((ChannelRegistry::register_channel<Owned>(ctx, 1, false, 3, 2).has_value()));
  ASSERT_TRUE((ChannelRegistry::register_channel<Owned>(ctx, 2, true, 3, 2).has_value()));
  auto parts = *std::move(*ChannelRegistry::lookup_receiver<Owned>(ctx, 1)).into_partitions();
  auto seq = *ChannelRegistry::lookup_receiver<Owned>(ctx, 2);
  for (u128 id : {u128{1}, u128{2}}) {
    for (std::uint32_t n = 0; n < 2; ++n) {
      auto s = *ChannelRegistry::lookup_sender<Owned>(ctx, id, n);
      // Sender 0 sends 1 and 2, sender 1 sends 11 and 12, so a value tells which sender it came
      // from. The sequential receiver must return them in exactly that order.
      ASSERT_TRUE(s.send(std::make_unique<int>(static_cast<int>(10 * n + 1)), 4).has_value());
      ASSERT_TRUE(s.send(std::make_unique<int>(static_cast<int>(10 * n + 2)), 4).has_value());
      ASSERT_TRUE(s.complete().has_value());
    }
  }
  std::vector<int> from_seq;
  for (auto& item : drain(seq)) from_seq.push_back(*item);
  EXPECT_EQ(from_seq, (std::vector<int>{1, 2, 11, 12}));
  for (std::uint32_t p = 0; p < 2; ++p) {
    std::vector<int> got;
    for (auto& item : drain(parts[p])) got.push_back(*item);
    // For the split channel only the set of values counts: partition 0 gets 1 and 2, partition 1
    // gets 11 and 12.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{static_cast<int>(10 * p + 1), static_cast<int>(10 * p + 2)}));
  }
}

TEST_F(ChannelRegistryTest, AsynchronousPartitionIsWokenWhenASiblingDispatchesToIt) {
  ASSERT_TRUE((ChannelRegistry::register_channel<Row>(ctx, 3, false, 1, 2).has_value()));
  auto parts = *std::move(*ChannelRegistry::lookup_receiver<Row>(ctx, 3)).into_partitions();
  auto s0 = *ChannelRegistry::lookup_sender<Row>(ctx, 3, 0);
  auto s1 = *ChannelRegistry::lookup_sender<Row>(ctx, 3, 1);
  // Plain integers suffice because all polls, sends and wake-ups in this test happen on one
  // thread, which also makes the counts exact.
  int wakes0 = 0, wakes1 = 0;
  const Waker task0(&wakes0, [&] { ++wakes0; });
  const Waker task1(&wakes1, [&] { ++wakes1; });

  // Nothing has been sent yet, so the poll is pending and leaves task1 behind as the waker to
  // call.
  EXPECT_TRUE(parts[1].poll_next_async(task1).is_pending());
  ASSERT_TRUE(s1.send(Row{1, 7}, 0).has_value());  // the handover wakes the channel's waiters
  EXPECT_EQ(wakes1, 1);
  // Partition 0 takes sender 1's batch and moves the row to partition 1, waking it again.
  EXPECT_TRUE(parts[0].poll_next_async(task0).is_pending());
  // Partition 1 has not polled since its first wake-up, so its waker must still be in place to be
  // called by the sibling.
  EXPECT_EQ(wakes1, 2);
  auto got = parts[1].poll_next_async(task1);
  ASSERT_TRUE(got.is_ready() && got.value().has_value() && got.value()->has_value());
  EXPECT_EQ(got.value()->value().seq, 7);

  // Both partitions end once both senders completed, each having seen only its own rows.
  ASSERT_TRUE(s0.send(Row{0, 1}, 0).has_value());
  ASSERT_TRUE(s0.complete().has_value());
  ASSERT_TRUE(s1.complete().has_value());
  std::vector<std::vector<int>> seen(2);
  std::vector<bool> ended(2, false);
  // The limit on rounds turns a lost end into a failed expectation instead of an endless loop. The
  // partitions are polled in turn because either one may depend on the other passing something on.
  for (int round = 0; round < 1000 && !(ended[0] && ended[1]); ++round) {
    for (std::uint32_t p = 0; p < 2; ++p) {
      if (ended[p]) continue;
      auto next = parts[p].poll_next_async(p == 0 ? task0 : task1);
      if (next.is_pending()) continue;
      ASSERT_TRUE(next.value().has_value());
      if (!next.value()->has_value()) {
        ended[p] = true;
        continue;
      }
      EXPECT_EQ(next.value()->value().from, p);
      seen[p].push_back(next.value()->value().seq);
    }
  }
  EXPECT_TRUE(ended[0] && ended[1]);
  EXPECT_EQ(seen[0], std::vector<int>{1});
  // Partition 1 already took its only row, number 7, before this loop.
  EXPECT_TRUE(seen[1].empty());
}

// Senders each send `per_sender` rows; one partition receiver per sender, each on its own
// thread, must see exactly the rows of its own sender, in send order.
void partition_stress(RuntimeExecutionContext& ctx, std::uint32_t senders, std::size_t capacity,
                      int per_sender) {
  // ASSERT returns only from this helper, which is why it has to be void; a failed setup then
  // stops before any thread is started.
  ASSERT_TRUE(
      (ChannelRegistry::register_channel<Row>(ctx, 77, false, capacity, senders).has_value()));
  auto parts = std::move(*ChannelRegistry::lookup_receiver<Row>(ctx, 77)).into_partitions();
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), senders);
  std::vector<std::thread> threads;
  for (std::uint32_t i = 0; i < senders; ++i) {
    threads.emplace_back(
        [s = *ChannelRegistry::lookup_sender<Row>(ctx, 77, i), per_sender]() mutable {
          for (int k = 0; k < per_sender; ++k)
            ASSERT_TRUE(s.send(Row{s.number(), k}, 8).has_value());
          ASSERT_TRUE(s.complete().has_value());
        });
  }
  std::vector<std::vector<Row>> got(senders);
  for (std::uint32_t p = 0; p < senders; ++p) {
    // The thread takes over its receiver and copies p, which changes with the loop, while got is
    // shared by reference and each thread writes only its own element.
    threads.emplace_back([&, p, r = std::move((*parts)[p])]() mutable {
      Result<void> end;
      got[p] = drain(r, &end);
      EXPECT_TRUE(end.has_value());
    });
  }
  for (auto& t : threads) t.join();
  for (std::uint32_t p = 0; p < senders; ++p) {
    // The count is checked first, so that seqs[k] below stays within range.
    ASSERT_EQ(got[p].size(), static_cast<std::size_t>(per_sender)) << "partition " << p;
    std::vector<int> seqs;
    for (const Row& row : got[p]) {
      ASSERT_EQ(row.from, p);
      seqs.push_back(row.seq);
    }
    // The numbers are sorted before they are compared with 0 to per_sender - 1. This finds lost,
    // repeated and misrouted rows, but does not look at the order in which they arrived.
    std::sort(seqs.begin(), seqs.end());
    for (int k = 0; k < per_sender; ++k) ASSERT_EQ(seqs[k], k);
  }
}

TEST_F(ChannelRegistryTest, EachItemReachesThePartitionOfItsSender) {
  partition_stress(ctx, 2, 4, 2'000);
}

// Four senders with 25,000 rows each push 100,000 rows through one channel.
TEST_F(ChannelRegistryTest, PartitionStressFourSenders) { partition_stress(ctx, 4, 8, 25'000); }

// A capacity of 1 leaves hardly any room to collect rows, so senders and partitions have to hand
// over far more often per row.
TEST_F(ChannelRegistryTest, PartitionStressTinyBatches) { partition_stress(ctx, 4, 1, 5'000); }

}  // namespace
}  // namespace oskel::runtime
