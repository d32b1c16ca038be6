#include "oskel/runtime/channel/primitive.h"
#include "oskel/runtime/channel/receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "oskel/runtime/alloc.h"
#include "oskel/runtime/cancellation_token.h"
#include "oskel/runtime/errors.h"

namespace oskel::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Receives until the end or an error; returns the items and the final result.
template <class T>
std::pair<std::vector<T>, Result<void>> drain(PrimitiveReceiver<T>& r) {
  std::vector<T> items;
  for (;;) {
    auto next = r.receive();
    if (!next) return {std::move(items), fail(next.error())};
    if (!*next) return {std::move(items), Result<void>()};
    items.push_back(std::move(**next));
  }
}

bool is_abandoned(const Result<void>& r) {
  return !r && is_channel_error(r.error(), ChannelErrc::kAbandoned);
}

TEST(PrimitiveChannelTest, ChannelWithoutSendersOrReceiversStartsCompleted) {
  auto no_senders = PrimitiveChannel<int>::create(4, 0, 1, CancellationToken());
  EXPECT_EQ(no_senders.status(), ChannelStatus::kCompleted);
  auto r = no_senders.take_receiver();
  ASSERT_TRUE(r.has_value());
  auto first = r->receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());

  // Without receivers, items fit into the batch; the sender is told once it has to wait.
  auto no_receivers = PrimitiveChannel<int>::create(1, 1, 0, CancellationToken());
  auto s = no_receivers.take_sender(0);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->send(1, 0).has_value());  // handed over into the free slot
  auto second = s->send(2, 0);             // batch full, slot occupied: must wait
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "the channel has been completed");
}

TEST(PrimitiveChannelTest, QuietlyAppendedItemsTravelWithTheNextSendInOrder) {
  auto ch = PrimitiveChannel<int>::create(4, 1, 1, CancellationToken());
  auto s = *ch.take_sender(0);
  auto r = *ch.take_receiver();
  int one = 1, two = 2, three = 3, four = 4;
  EXPECT_TRUE(s.append_if_room(one, 0));
  EXPECT_TRUE(s.append_if_room(two, 0));
  EXPECT_TRUE(s.append_if_room(three, 0));
  // The batch keeps its last place for a send, which hands the batch over.
  EXPECT_FALSE(s.append_if_room(four, 0));
  EXPECT_EQ(four, 4);
  auto nothing = r.try_receive();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->is_pending());
  ASSERT_TRUE(s.send(four, 0));
  for (int want = 1; want <= 4; ++want) {
    auto got = r.receive();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, want);
  }
  int five = 5, six = 6;
  EXPECT_TRUE(s.append_if_room(five, 0));
  ASSERT_TRUE(s.complete());
  // A completed sender takes nothing more; what it held went out with the completion.
  EXPECT_FALSE(s.append_if_room(six, 0));
  auto [rest, end] = drain(r);
  EXPECT_TRUE(end);
  EXPECT_EQ(rest, std::vector<int>{5});
}

TEST(PrimitiveChannelTest, HeldItemsArePeekedAtAndTakenWithoutTheChannel) {
  auto ch = PrimitiveChannel<int>::create(8, 1, 1, CancellationToken());
  auto s = *ch.take_sender(0);
  auto r = *ch.take_receiver();
  // Nothing taken from the channel yet: nothing is held, even with items in the slot.
  EXPECT_EQ(r.peek_held(0), nullptr);
  for (int v = 1; v <= 3; ++v) {
    int item = v;
    ASSERT_TRUE(v < 3 ? s.append_if_room(item, 0) : s.send(item, 0).has_value());
  }
  EXPECT_EQ(r.peek_held(0), nullptr);
  auto first = r.receive();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);
  // The batch came whole: its other items are held, the next one at distance 0.
  ASSERT_NE(r.peek_held(0), nullptr);
  EXPECT_EQ(*r.peek_held(0), 2);
  ASSERT_NE(r.peek_held(1), nullptr);
  EXPECT_EQ(*r.peek_held(1), 3);
  EXPECT_EQ(r.peek_held(2), nullptr);
  EXPECT_EQ(r.peek_held(1000), nullptr);
  // Peeking took nothing: the held items are taken in order, then none is held; the channel is
  // looked at only by a receive, which sees the end once the sender completes.
  int held = 0;
  ASSERT_TRUE(r.take_held(held));
  EXPECT_EQ(held, 2);
  ASSERT_NE(r.peek_held(0), nullptr);
  EXPECT_EQ(*r.peek_held(0), 3);
  ASSERT_TRUE(r.take_held(held));
  EXPECT_EQ(held, 3);
  EXPECT_FALSE(r.take_held(held));
  EXPECT_EQ(held, 3);
  EXPECT_EQ(r.peek_held(0), nullptr);
  int four = 4;
  ASSERT_TRUE(s.send(four, 0));
  EXPECT_FALSE(r.take_held(held));  // in the slot, not held yet
  ASSERT_TRUE(s.complete());
  auto [rest, end] = drain(r);
  EXPECT_TRUE(end);
  EXPECT_EQ(rest, (std::vector<int>{4}));
  EXPECT_EQ(r.peek_held(0), nullptr);

  // The handle kinds: a primitive receiver's held items show; the other kinds show none.
  auto ch2 = PrimitiveChannel<int>::create(8, 1, 1, CancellationToken());
  auto s2 = *ch2.take_sender(0);
  ChannelReceiver<int> handle(*ch2.take_receiver());
  int a = 7, b = 8;
  ASSERT_TRUE(s2.append_if_room(a, 0));
  ASSERT_TRUE(s2.send(b, 0));
  auto got = handle.poll_next();
  ASSERT_TRUE(got && *got);
  ASSERT_NE(handle.peek_held(0), nullptr);
  EXPECT_EQ(*handle.peek_held(0), 8);
  int taken = 0;
  ASSERT_TRUE(handle.take_held(taken));
  EXPECT_EQ(taken, 8);
  auto empty = ChannelReceiver<int>::empty();
  EXPECT_EQ(empty.peek_held(0), nullptr);
  EXPECT_FALSE(empty.take_held(taken));
}

TEST(PrimitiveChannelTest, FlushHandsTheGatheredItemsOverWithoutWaiting) {
  auto ch = PrimitiveChannel<int>::create(4, 2, 1, CancellationToken());
  auto a = *ch.take_sender(0);
  auto b = *ch.take_sender(1);
  auto r = *ch.take_receiver();
  // Nothing gathered: nothing happens, and the receiver still has nothing.
  ASSERT_TRUE(a.flush());
  auto nothing = r.try_receive();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->is_pending());
  // Into the free slot, then after what the occupied slot holds (no waiting for room, even
  // past the batch capacity), each sender's items in its order.
  int one = 1, two = 2, three = 3, ten = 10, eleven = 11;
  ASSERT_TRUE(a.append_if_room(one, 0));
  ASSERT_TRUE(a.append_if_room(two, 0));
  ASSERT_TRUE(a.flush());
  ASSERT_TRUE(b.append_if_room(ten, 0));
  ASSERT_TRUE(b.append_if_room(eleven, 0));
  ASSERT_TRUE(b.flush());
  ASSERT_TRUE(a.append_if_room(three, 0));
  ASSERT_TRUE(a.flush());
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) {
    auto next = r.try_receive();
    ASSERT_TRUE(next && next->is_ready() && next->value()) << i;
    got.push_back(*next->value());
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 10, 11, 3}));
  ASSERT_TRUE(a.complete());
  // A completed sender has nothing to flush.
  EXPECT_TRUE(a.flush());
  // Once the receiver is gone the flush fails (the consumer wants nothing more).
  r = PrimitiveReceiver<int>();
  int twelve = 12;
  ASSERT_TRUE(b.append_if_room(twelve, 0));
  auto ended = b.flush();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "the channel has been completed");
}

TEST(PrimitiveChannelTest, SendersSeeWhetherAReceiverWaits) {
  auto ch = PrimitiveChannel<int>::create(4, 1, 1, CancellationToken());
  auto s = *ch.take_sender(0);
  auto r = *ch.take_receiver();
  EXPECT_FALSE(s.receiver_waiting());
  std::thread blocked([&] {
    auto got = r.receive();
    EXPECT_TRUE(got && *got);
  });
  const auto limit = Clock::now() + 10s;
  while (!s.receiver_waiting() && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(s.receiver_waiting());
  ASSERT_TRUE(s.send(1, 0));
  // A send that finds the receiver holding the lock (between two parks) leaves the item in the
  // sender's batch, so it is flushed: the receiver must get it before the thread can end.
  ASSERT_TRUE(s.flush());
  blocked.join();
  EXPECT_FALSE(s.receiver_waiting());
  // An asynchronous receiver waits while its waker is queued, until a hand-over wakes it.
  int task = 0;
  const Waker waker(&task, [] {});
  EXPECT_TRUE(r.poll_item(waker).is_pending());
  EXPECT_TRUE(s.receiver_waiting());
  ASSERT_TRUE(s.send(2, 0));
  EXPECT_FALSE(s.receiver_waiting());
  auto got = r.poll_item(waker);
  ASSERT_TRUE(got.is_ready() && got.value() && *got.value());
  EXPECT_EQ((*got.value())->value, 2);
}

TEST(PrimitiveChannelTest, CompleteFlushesThePartialBatchInSendOrder) {
  auto ch = PrimitiveChannel<std::string>::create(3, 1, 1, CancellationToken());
  auto s = *ch.take_sender(0);
  auto r = *ch.take_receiver();
  ASSERT_TRUE(s.send("first", 5).has_value());
  ASSERT_TRUE(s.send("second", 6).has_value());
  ASSERT_TRUE(s.complete().has_value());
  auto [items, end] = drain(r);
  EXPECT_TRUE(end.has_value());
  EXPECT_EQ(items, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ch.status(), ChannelStatus::kCompleted);

  // Completing twice.
  auto again = s.complete();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "the channel has been completed");
}

TEST(PrimitiveChannelTest, EndsOfAChannel) {
  // How a stream of items 1..3 ends for the receiver, by what happened to the sender.
  enum class End { kComplete, kDropSender, kAbandonContext };
  struct Case {
    End end;
    std::vector<int> delivered;
    bool abandoned;
  };
  // Capacity 3: item 1 is handed over at once (free slot), items 2 and 3 wait in the batch.
  const std::vector<Case> cases = {
      {End::kComplete, {1, 2, 3}, false},
      {End::kDropSender, {1}, true},
      {End::kAbandonContext, {1}, true},
  };
  for (const Case& c : cases) {
    auto ch = PrimitiveChannel<int>::create(3, 1, 1, CancellationToken());
    auto r = *ch.take_receiver();
    {
      auto s = *ch.take_sender(0);
      ASSERT_TRUE(s.send(1, 0).has_value());
      ASSERT_TRUE(s.send(2, 0).has_value());
      ASSERT_TRUE(s.send(3, 0).has_value());
      if (c.end == End::kComplete) {
        ASSERT_TRUE(s.complete().has_value());
      }
      if (c.end == End::kAbandonContext) {
        ch.abandon();
        auto late = s.complete();
        ASSERT_FALSE(late.has_value());  // the last sender of an abandoned channel hears of it
        EXPECT_EQ(late.error().message(), "a channel was abandoned");
      }
    }
    auto [items, end] = drain(r);
    EXPECT_EQ(items, c.delivered) << static_cast<int>(c.end);
    EXPECT_EQ(is_abandoned(end), c.abandoned) << static_cast<int>(c.end);
    if (c.abandoned) {
      EXPECT_EQ(end.error().message(), "a channel was abandoned");
    }
  }

  // A captured place of abandonment is part of the message.
  auto ch = PrimitiveChannel<int>::create(2, 1, 1, CancellationToken());
  auto r = *ch.take_receiver();
  ch.abandon("frame 0\nframe 1");
  auto got = r.receive();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "a channel was abandoned at:\nframe 0\nframe 1");
}

TEST(PrimitiveChannelTest, DroppingReceivers) {
  // The last receiver going completes the channel: a sender that has to wait is told.
  {
    auto ch = PrimitiveChannel<int>::create(1, 1, 1, CancellationToken());
    auto s = *ch.take_sender(0);
    { auto r = *ch.take_receiver(); }
    EXPECT_EQ(ch.status(), ChannelStatus::kCompleted);
    EXPECT_TRUE(s.send(1, 0).has_value());
    auto blocked = s.send(2, 0);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().message(), "the channel has been completed");
  }
  // One of two receivers going gives its undelivered items to the other.
  {
    auto ch = PrimitiveChannel<int>::create(3, 1, 2, CancellationToken());
    auto s = *ch.take_sender(0);
    auto keeper = *ch.take_receiver();
    {
      auto leaver = *ch.take_receiver();
      for (int i = 1; i <= 3; ++i) ASSERT_TRUE(s.send(i, 0).has_value());
      // Item 1 went into the free slot; completing appends the batch {2, 3} to it.
      ASSERT_TRUE(s.complete().has_value());
      auto first = leaver.receive();  // takes the whole slot {1, 2, 3}
      ASSERT_TRUE(first.has_value() && first->has_value());
      EXPECT_EQ(**first, 1);
    }
    auto [items, end] = drain(keeper);
    EXPECT_TRUE(end.has_value());
    EXPECT_EQ(items, (std::vector<int>{2, 3}));
  }
}

TEST(PrimitiveChannelTest, BoundedChannelBlocksTheSenderUntilTheBatchIsTaken) {
  auto ch = PrimitiveChannel<int>::create(1, 1, 1, CancellationToken());
  auto s = *ch.take_sender(0);
  auto r = *ch.take_receiver();
  ASSERT_TRUE(s.send(1, 0).has_value());  // into the free slot
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(s.send(2, 0).has_value());  // slot occupied, batch full: blocks
    sent = true;
    EXPECT_TRUE(s.complete().has_value());
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  auto first = r.receive();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, 1);
  const auto deadline = Clock::now() + 5s;
  while (!sent.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sent.load());
  sender.join();
  auto [rest, end] = drain(r);
  EXPECT_TRUE(end.has_value());
  EXPECT_EQ(rest, std::vector<int>{2});
}

// A sender's last item goes with its completion without waiting for room: with capacity 1
// and the slot taken by another sender's batch, `send` would block, `complete_with` does not.
// The items come in the order given, the channel completes with its last sender, and a completed
// sender is refused.
TEST(PrimitiveChannelTest, CompleteWithNeverWaitsForRoom) {
  auto ch = PrimitiveChannel<int>::create(1, 3, 1, CancellationToken());
  auto a = *ch.take_sender(0);
  auto b = *ch.take_sender(1);
  auto c = *ch.take_sender(2);
  auto r = *ch.take_receiver();
  ASSERT_TRUE(a.send(1, 4).has_value());  // into the free slot
  const auto t0 = Clock::now();
  ASSERT_TRUE(b.complete_with(2, 4).has_value());  // a plain send would wait here
  ASSERT_TRUE(c.complete_with(3, 4).has_value());
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(ch.status(), ChannelStatus::kOpen);  // a has not completed
  auto again = b.complete_with(9, 1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "the channel has been completed");
  ASSERT_TRUE(a.complete().has_value());
  auto [items, end] = drain(r);
  EXPECT_TRUE(end.has_value());
  EXPECT_EQ(items, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ch.status(), ChannelStatus::kCompleted);
}

TEST(PrimitiveChannelTest, WaitingEndsReturnCanceledSoonAfterTheTokenIsSet) {
  CancellationToken token;
  auto ch = PrimitiveChannel<int>::create(1, 1, 1, token);
  auto r = *ch.take_receiver();
  auto s = *ch.take_sender(0);

  // Past its yielding phase the receiver parks; the sender waits with a full batch in front of
  // an occupied slot.
  Result<std::optional<int>> received = std::optional<int>();
  Result<void> sent;
  Clock::time_point receiver_back, sender_back;
  std::thread receiver_thread([&] {
    received = r.receive();
    receiver_back = Clock::now();
  });
  ASSERT_TRUE(s.send(1, 0).has_value());
  std::this_thread::sleep_for(50ms);      // the receiver takes item 1 and waits again
  ASSERT_TRUE(s.send(2, 0).has_value());  // into the free slot or the batch
  std::thread sender_thread([&] {
    sent = s.send(3, 0);
    if (sent) sent = s.send(4, 0);
    sender_back = Clock::now();
  });
  std::this_thread::sleep_for(100ms);
  const auto cancelled_at = Clock::now();
  token.cancel();
  receiver_thread.join();
  sender_thread.join();
  // The receiver got item 1 first; afterwards it waits (nobody takes items 2.. in between).
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, 1);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(is_canceled(sent.error()));
  EXPECT_LT(sender_back - cancelled_at, 200ms);

  auto waiting = PrimitiveChannel<int>::create(1, 1, 1, token = CancellationToken());
  auto wr = *waiting.take_receiver();
  auto ws = *waiting.take_sender(0);
  std::thread blocked([&] {
    received = wr.receive();
    receiver_back = Clock::now();
  });
  std::this_thread::sleep_for(150ms);
  const auto second_cancel = Clock::now();
  token.cancel();
  blocked.join();
  ASSERT_FALSE(received.has_value());
  EXPECT_TRUE(is_canceled(received.error()));
  EXPECT_EQ(received.error().message(), "an operation was canceled");
  EXPECT_LT(receiver_back - second_cancel, 200ms);
}

TEST(PrimitiveChannelTest, BatchBytesMoveFromTheSenderToTheReceiverAccount) {
  constexpr std::uint64_t kSize = std::uint64_t{1} << 40;  // far above any allocation noise
  constexpr std::uint64_t kNoise = 1 << 20;
  auto ch = PrimitiveChannel<int>::create(8, 1, 1, CancellationToken());
  auto s = *ch.take_sender(0);
  auto r = *ch.take_receiver();

  std::uint64_t sender_after = 0;
  std::thread sender([&] {
    set_current_account({0, 3 * kSize});
    ASSERT_TRUE(s.send(7, kSize).has_value());  // free slot: handed over at once
    sender_after = current_account_bytes();
    ASSERT_TRUE(s.complete().has_value());
  });
  sender.join();
  EXPECT_GE(sender_after, 2 * kSize);
  EXPECT_LT(sender_after, 2 * kSize + kNoise);

  std::uint64_t receiver_after = 0;
  std::thread receiver([&] {
    set_current_account({0, 0});
    auto got = r.receive_item();
    receiver_after = current_account_bytes();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->bytes, kSize);
    EXPECT_EQ((*got)->value, 7);
  });
  receiver.join();
  EXPECT_GE(receiver_after, kSize);
  EXPECT_LT(receiver_after, kSize + kNoise);
}

TEST(PrimitiveChannelTest, TheReceiverMovesWaitingBatchesIntoTheSlotItself) {
  // Three senders wait with a full one-item batch in front of an occupied slot. Each receive
  // empties the slot and moves the oldest waiting batch in, so the receiver takes one item after
  // another without waiting for any sender's thread to run first.
  auto ch = PrimitiveChannel<int>::create(1, 4, 1, CancellationToken());
  auto first = *ch.take_sender(0);
  auto r = *ch.take_receiver();
  ASSERT_TRUE(first.send(0, 0).has_value());  // into the free slot
  std::atomic<int> returned{0};
  std::vector<std::thread> senders;
  for (std::uint32_t n = 1; n < 4; ++n) {
    senders.emplace_back([&, s = *ch.take_sender(n)]() mutable {
      EXPECT_TRUE(s.send(static_cast<int>(s.number()), 0).has_value());
      returned.fetch_add(1);
      EXPECT_TRUE(s.complete().has_value());
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned.load(), 0);  // all three are waiting
  std::vector<int> got;
  for (int k = 0; k < 4; ++k) {
    auto item = r.try_receive();
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->is_ready()) << "receive " << k << " found the slot empty";
    ASSERT_TRUE(item->value().has_value());
    got.push_back(*item->value());
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(returned.load(), 3);
  ASSERT_TRUE(first.complete().has_value());
  auto [rest, end] = drain(r);
  EXPECT_TRUE(end.has_value());
  EXPECT_TRUE(rest.empty());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(PrimitiveChannelTest, AWaitingSendEndsWithTheChannelAndKeepsItsBatch) {
  // A sender waits with a full batch while the slot is occupied; then the wait ends without the
  // batch being taken. The send reports why, the batch is back on the sender's account (it is
  // dropped with the sender) and the receiver never gets it.
  constexpr std::uint64_t kSize = std::uint64_t{1} << 40;  // far above any allocation noise
  constexpr std::uint64_t kNoise = 1 << 20;
  enum class End { kCancel, kDropReceiver, kAbandon };
  struct Case {
    End end;
    const char* message;
  };
  const Case cases[] = {
      {End::kCancel, "an operation was canceled"},
      {End::kDropReceiver, "the channel has been completed"},
      {End::kAbandon, "a channel was abandoned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CancellationToken token;
    auto ch = PrimitiveChannel<int>::create(1, 2, 1, token);
    auto occupant = *ch.take_sender(0);
    auto waiting = *ch.take_sender(1);
    std::optional<PrimitiveReceiver<int>> r = *ch.take_receiver();
    ASSERT_TRUE(occupant.send(1, 0).has_value());
    Result<void> sent;
    std::uint64_t account_after = 0;
    std::thread sender([&] {
      set_current_account({0, 3 * kSize});
      sent = waiting.send(2, kSize);
      account_after = current_account_bytes();
    });
    std::this_thread::sleep_for(30ms);
    switch (c.end) {
      case End::kCancel: token.cancel(); break;
      case End::kDropReceiver: r.reset(); break;
      case End::kAbandon: ch.abandon(); break;
    }
    sender.join();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), c.message);
    EXPECT_GE(account_after, 3 * kSize);
    EXPECT_LT(account_after, 3 * kSize + kNoise);
    if (r) {
      auto got = r->receive();  // the occupant's item, never the waiting batch
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ(**got, 1);
      EXPECT_FALSE(r->receive().has_value());  // cancelled or abandoned
    }
  }
}

TEST(PrimitiveChannelTest, WaitingAsynchronousSendsAreMovedInByTheReceiver) {
  // Three tasks send into an occupied slot with a full one-item batch each. Their batches wait in
  // the channel, so one receiver takes every item in a row without any sending task being polled
  // again; each task is woken once, when its batch was moved in, and its next poll is ready.
  auto ch = PrimitiveChannel<int>::create(1, 4, 1, CancellationToken());
  auto first = *ch.take_sender(0);
  auto r = *ch.take_receiver();
  ASSERT_TRUE(first.send(0, 0).has_value());  // into the free slot
  std::vector<PrimitiveSender<int>> senders;
  for (std::uint32_t n = 1; n < 4; ++n) senders.push_back(*ch.take_sender(n));
  int wakes[3] = {0, 0, 0};
  std::vector<Waker> tasks;
  for (int& w : wakes) tasks.emplace_back(&w, [&w] { ++w; });
  std::vector<std::unique_ptr<PrimitiveSender<int>::SendFuture>> sends;
  for (std::size_t i = 0; i < 3; ++i) {
    sends.push_back(std::make_unique<PrimitiveSender<int>::SendFuture>(
        senders[i].send_async(static_cast<int>(i) + 1, 0)));
    EXPECT_TRUE(sends[i]->poll(tasks[i]).is_pending());
    EXPECT_TRUE(sends[i]->poll(tasks[i]).is_pending());  // polled again: still queued once
  }
  std::vector<int> got;
  for (int k = 0; k < 4; ++k) {
    auto item = r.try_receive();
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->is_ready()) << "receive " << k << " found the slot empty";
    ASSERT_TRUE(item->value().has_value());
    got.push_back(*item->value());
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));  // in queue order
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(wakes[i], 1) << "task " << i;
    auto done = sends[i]->poll(tasks[i]);
    ASSERT_TRUE(done.is_ready());
    EXPECT_TRUE(done.value().has_value());
  }
  sends.clear();
  ASSERT_TRUE(first.complete().has_value());
  for (auto& s : senders) ASSERT_TRUE(s.complete().has_value());
  auto [rest, end] = drain(r);
  EXPECT_TRUE(end.has_value());
  EXPECT_TRUE(rest.empty());
}

// How a send's wait for room can end without its batch being taken, and what the send's next
// poll then says (nothing, when the future itself is dropped).
enum class WaitEnd { kCancel, kDropReceiver, kAbandon, kDropFuture };
struct WaitEndCase {
  WaitEnd end;
  const char* message;
};
constexpr WaitEndCase kWaitEnds[] = {
    {WaitEnd::kCancel, "an operation was canceled"},
    {WaitEnd::kDropReceiver, "the channel has been completed"},
    {WaitEnd::kAbandon, "a channel was abandoned"},
    {WaitEnd::kDropFuture, ""},
};

template <class Channel, class Receiver, class Future>
void end_wait(WaitEnd end, CancellationToken& token, std::optional<Receiver>& r, Channel& ch,
              std::unique_ptr<Future>& send) {
  switch (end) {
    case WaitEnd::kCancel: token.cancel(); break;
    case WaitEnd::kDropReceiver: r.reset(); break;
    case WaitEnd::kAbandon: ch.abandon(); break;
    case WaitEnd::kDropFuture: send.reset(); break;
  }
}

TEST(PrimitiveChannelTest, AWaitingAsynchronousSendEndsWithTheChannelOrItsFuture) {
  // A task's batch waits in front of an occupied slot; then the wait ends without the batch being
  // taken: the channel is cancelled, completed by its receiver or abandoned (the next poll says
  // why), or the future is dropped. The batch goes back to the sender and the receiver never
  // gets it.
  for (const WaitEndCase& c : kWaitEnds) {
    SCOPED_TRACE(static_cast<int>(c.end));
    CancellationToken token;
    auto ch = PrimitiveChannel<int>::create(1, 2, 1, token);
    auto occupant = *ch.take_sender(0);
    auto waiting = *ch.take_sender(1);
    std::optional<PrimitiveReceiver<int>> r = *ch.take_receiver();
    ASSERT_TRUE(occupant.send(1, 0).has_value());
    int wakes = 0;
    const Waker task(&wakes, [&wakes] { ++wakes; });
    auto send = std::make_unique<PrimitiveSender<int>::SendFuture>(waiting.send_async(2, 0));
    ASSERT_TRUE(send->poll(task).is_pending());
    end_wait(c.end, token, r, ch, send);
    if (send) {
      auto ended = send->poll(task);
      ASSERT_TRUE(ended.is_ready());
      ASSERT_FALSE(ended.value().has_value());
      EXPECT_EQ(ended.value().error().message(), c.message);
    }
    if (!r) continue;
    auto got = r->try_receive();  // the occupant's item, never the waiting batch
    ASSERT_TRUE(got.has_value() && got->is_ready() && got->value().has_value());
    EXPECT_EQ(*got->value(), 1);
    auto after = r->try_receive();
    if (c.end == WaitEnd::kAbandon) {
      EXPECT_FALSE(after.has_value());
    } else {
      ASSERT_TRUE(after.has_value());
      EXPECT_TRUE(after->is_pending());
    }
    if (c.end == WaitEnd::kDropFuture) EXPECT_EQ(wakes, 0);
  }
}

TEST(PrimitiveChannelTest, NonBlockingReceive) {
  auto ch = PrimitiveChannel<int>::create(1, 1, 1, CancellationToken());
  auto s = *ch.take_sender(0);
  auto r = *ch.take_receiver();
  auto empty = r.try_receive();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_pending());
  ASSERT_TRUE(s.send(5, 0).has_value());
  auto item = r.try_receive();
  ASSERT_TRUE(item.has_value() && item->is_ready());
  EXPECT_EQ(item->value(), 5);
  ASSERT_TRUE(s.complete().has_value());
  auto end = r.try_receive();
  ASSERT_TRUE(end.has_value() && end->is_ready());
  EXPECT_FALSE(end->value().has_value());
}

TEST(PrimitiveChannelTest, AsynchronousEndsWakeTheirTaskAndArePoisonedAfterwards) {
  auto ch = PrimitiveChannel<int>::create(1, 1, 1, CancellationToken());
  auto s = *ch.take_sender(0);
  auto r = *ch.take_receiver();
  int receiver_wakes = 0, sender_wakes = 0;
  const Waker receiver_task(&receiver_wakes, [&] { ++receiver_wakes; });
  const Waker sender_task(&sender_wakes, [&] { ++sender_wakes; });

  auto recv = r.receive_async();
  EXPECT_TRUE(recv.poll(receiver_task).is_pending());
  EXPECT_TRUE(recv.poll(receiver_task).is_pending());  // the same task is queued once

  auto send1 = s.send_async(1, 0);
  auto sent1 = send1.poll(sender_task);
  ASSERT_TRUE(sent1.is_ready());
  EXPECT_TRUE(sent1.value().has_value());
  EXPECT_EQ(receiver_wakes, 1);
  auto repoll = send1.poll(sender_task);
  ASSERT_TRUE(repoll.is_ready());
  EXPECT_EQ(repoll.value().error().message(), "the enqueue future is poisoned");

  // The slot is occupied and the batch of one is full: the send waits for the receiver.
  auto send2 = s.send_async(2, 0);
  EXPECT_TRUE(send2.poll(sender_task).is_pending());

  auto got = recv.poll(receiver_task);
  ASSERT_TRUE(got.is_ready());
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(*got.value().value(), 1);
  EXPECT_EQ(sender_wakes, 1);
  EXPECT_EQ(recv.poll(receiver_task).value().error().message(), "the dequeue future is poisoned");

  auto sent2 = send2.poll(sender_task);
  ASSERT_TRUE(sent2.is_ready());
  EXPECT_TRUE(sent2.value().has_value());
  ASSERT_TRUE(s.complete().has_value());

  auto recv2 = r.receive_async();
  auto two = recv2.poll(receiver_task);
  ASSERT_TRUE(two.is_ready() && two.value().has_value());
  EXPECT_EQ(*two.value().value(), 2);
  auto recv3 = r.receive_async();
  auto end = recv3.poll(receiver_task);
  ASSERT_TRUE(end.is_ready() && end.value().has_value());
  EXPECT_FALSE(end.value().value().has_value());

  // A send that fails part-way is poisoned as well.
  auto closed = PrimitiveChannel<int>::create(1, 1, 0, CancellationToken());
  auto cs = *closed.take_sender(0);
  auto ok = cs.send_async(1, 0);
  EXPECT_TRUE(ok.poll(sender_task).value().has_value());
  auto refused = cs.send_async(2, 0);
  EXPECT_EQ(refused.poll(sender_task).value().error().message(), "the channel has been completed");
  EXPECT_EQ(refused.poll(sender_task).value().error().message(), "the enqueue future is poisoned");
}

// Items received until the channel holds none for now (an async receive would wait).
std::vector<int> take_ready(PrimitiveReceiver<int>& r) {
  std::vector<int> got;
  for (;;) {
    auto item = r.try_receive();
    if (!item || item->is_pending() || !item->value()) return got;
    got.push_back(*item->value());
  }
}

TEST(PrimitiveChannelTest, AGroupSendFillsBatchesInOrderAndWakesAWaitingReceiverOnce) {
  // Batches of four; an asynchronous receiver waits on the empty channel. A group that fits a
  // batch goes over at once with one wake-up, left for the caller to do; a larger group wakes the
  // receiver with its first batch, waits for it to be taken, and goes on when polled again.
  struct Case {
    int count;
    std::vector<int> first_take;  // what the receiver finds once woken
    bool waits;
  };
  const Case cases[] = {
      {3, {0, 1, 2}, false},     // one short of a batch
      {4, {0, 1, 2, 3}, false},  // exactly a batch
      {10, {0, 1, 2, 3, 4, 5, 6, 7}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    auto ch = PrimitiveChannel<int>::create(4, 1, 1, CancellationToken());
    auto s = *ch.take_sender(0);
    auto r = *ch.take_receiver();
    int receiver_wakes = 0, sender_wakes = 0;
    const Waker receiver_task(&receiver_wakes, [&] { ++receiver_wakes; });
    const Waker sender_task(&sender_wakes, [&] { ++sender_wakes; });
    auto waiting = r.receive_async();
    ASSERT_TRUE(waiting.poll(receiver_task).is_pending());

    std::vector<int> values(static_cast<std::size_t>(c.count));
    for (int i = 0; i < c.count; ++i) values[static_cast<std::size_t>(i)] = i;
    WakeList later;
    auto send = s.send_all_async(
        std::span(values), [](const int&) { return 8; }, &later);
    auto first = send.poll(sender_task);
    ASSERT_EQ(first.is_pending(), c.waits);
    // The receiver: not woken yet for a group that went over whole, at once for a first batch.
    EXPECT_EQ(receiver_wakes, c.waits ? 1 : 0);
    later.wake_all();
    EXPECT_EQ(receiver_wakes, 1);
    EXPECT_EQ(sender_wakes, 0);
    std::vector<int> got = take_ready(r);
    EXPECT_EQ(got, c.first_take);
    if (c.waits) {
      EXPECT_EQ(sender_wakes, 1);  // its waiting batch was moved into the slot
      auto rest = send.poll(sender_task);
      ASSERT_TRUE(rest.is_ready());
      EXPECT_TRUE(rest.value().has_value());
    }
    EXPECT_EQ(send.sent(), static_cast<std::size_t>(c.count));
    EXPECT_EQ(send.poll(sender_task).value().error().message(), "the enqueue future is poisoned");
    ASSERT_TRUE(s.complete().has_value());
    auto [tail, end] = drain(r);
    EXPECT_TRUE(end.has_value());
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, values);
    EXPECT_EQ(receiver_wakes, 1);
  }
}

TEST(PrimitiveChannelTest, AGroupSendEndsOnlyOnceItsLastValueIsInTheChannel) {
  // Batches of four, the slot occupied: a group of two would fit the private batch, but waits
  // behind the slot, so that nothing of it is left for a later send to hand over.
  auto ch = PrimitiveChannel<int>::create(4, 1, 1, CancellationToken());
  auto s = *ch.take_sender(0);
  auto r = *ch.take_receiver();
  ASSERT_TRUE(s.send(0, 0).has_value());  // into the free slot
  int wakes = 0;
  const Waker task(&wakes, [&wakes] { ++wakes; });
  std::vector<int> values{1, 2};
  auto send = s.send_all_async(std::span(values), [](const int&) { return 0; });
  ASSERT_TRUE(send.poll(task).is_pending());
  EXPECT_EQ(send.sent(), 2u);
  EXPECT_EQ(take_ready(r), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(wakes, 1);
  auto done = send.poll(task);
  ASSERT_TRUE(done.is_ready());
  EXPECT_TRUE(done.value().has_value());
  ASSERT_TRUE(s.complete().has_value());
  auto [rest, end] = drain(r);
  EXPECT_TRUE(end.has_value());
  EXPECT_TRUE(rest.empty());
}

TEST(PrimitiveChannelTest, AWaitingGroupSendEndsWithTheChannelOrItsFuture) {
  // A group of two full batches: the first goes into the free slot, the second waits for it to
  // be taken. Then the channel ends, or the future goes: the waiting batch returns to the sender
  // and never reaches the receiver; the future tells how many values had been taken.
  for (const WaitEndCase& c : kWaitEnds) {
    SCOPED_TRACE(static_cast<int>(c.end));
    CancellationToken token;
    auto ch = PrimitiveChannel<int>::create(2, 1, 1, token);
    auto s = *ch.take_sender(0);
    std::optional<PrimitiveReceiver<int>> r = *ch.take_receiver();
    int wakes = 0;
    const Waker task(&wakes, [&wakes] { ++wakes; });
    std::vector<int> values{1, 2, 3, 4};
    using Future = PrimitiveSender<int>::SendAllFuture<std::uint64_t (*)(const int&)>;
    auto send = std::make_unique<Future>(s.send_all_async(
        std::span(values), +[](const int&) -> std::uint64_t { return 0; }));
    ASSERT_TRUE(send->poll(task).is_pending());
    EXPECT_EQ(send->sent(), 3u);  // the fourth is in the waiting batch
    end_wait(c.end, token, r, ch, send);
    if (send) {
      auto ended = send->poll(task);
      ASSERT_TRUE(ended.is_ready());
      ASSERT_FALSE(ended.value().has_value());
      EXPECT_EQ(ended.value().error().message(), c.message);
      EXPECT_EQ(send->sent(), 3u);
    }
    if (!r) continue;
    if (c.end == WaitEnd::kAbandon) {
      EXPECT_EQ(take_ready(*r), (std::vector<int>{1, 2}));
      EXPECT_FALSE(r->try_receive().has_value());
      continue;
    }
    EXPECT_EQ(take_ready(*r), (std::vector<int>{1, 2}));
    if (c.end == WaitEnd::kDropFuture) {
      EXPECT_EQ(wakes, 0);
      // The sender got its batch back: completing delivers it after the first.
      ASSERT_TRUE(s.complete().has_value());
      auto [rest, end] = drain(*r);
      EXPECT_TRUE(end.has_value());
      EXPECT_EQ(rest, (std::vector<int>{3, 4}));
    }
  }
}

TEST(PrimitiveChannelTest, SendersAreHandedOutOnceByNumber) {
  auto ch = PrimitiveChannel<int>::create(1, 2, 1, CancellationToken());
  EXPECT_EQ(ch.sender_count(), 2u);
  auto one = ch.take_sender(1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->number(), 1u);
  EXPECT_EQ(ch.take_sender(1).error().message(), "the sender for 1 has already been taken");
  EXPECT_EQ(ch.take_sender(2).error().message(), "2 is not a valid partition for this channel");
  EXPECT_TRUE(ch.take_receiver().has_value());
  EXPECT_FALSE(ch.take_receiver().has_value());
}

// Items need neither a default constructor nor a copy.
struct Owned {
  explicit Owned(int v) : p(std::make_unique<int>(v)) {}
  std::unique_ptr<int> p;
};

TEST(PrimitiveChannelTest, CarriesMoveOnlyItems) {
  auto ch = PrimitiveChannel<Owned>::create(8, 1, 1, CancellationToken());
  auto s = *ch.take_sender(0);
  auto r = *ch.take_receiver();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.send(Owned(i), sizeof(int)).has_value());
  ASSERT_TRUE(s.complete().has_value());
  for (int i = 0; i < 5; ++i) {
    auto got = r.receive();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(*(*got)->p, i);
  }
  auto end = r.receive();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// Several senders, each sending `per_sender` numbered items, and `receivers` receivers: every
// item arrives exactly once, each sender's items in send order.
void stress(std::uint32_t senders, std::uint32_t receivers, std::size_t capacity, int per_sender) {
  auto ch = PrimitiveChannel<std::pair<std::uint32_t, int>>::create(capacity, senders, receivers,
                                                                    CancellationToken());
  std::vector<std::thread> threads;
  for (std::uint32_t i = 0; i < senders; ++i) {
    threads.emplace_back([s = *ch.take_sender(i), per_sender]() mutable {
      for (int k = 0; k < per_sender; ++k) {
        ASSERT_TRUE(s.send({s.number(), k}, 16).has_value());
      }
      ASSERT_TRUE(s.complete().has_value());
    });
  }
  std::vector<std::vector<std::vector<int>>> seen(receivers,
                                                  std::vector<std::vector<int>>(senders));
  for (std::uint32_t j = 0; j < receivers; ++j) {
    threads.emplace_back([r = *ch.take_receiver(), &mine = seen[j]]() mutable {
      for (;;) {
        auto next = r.receive();
        ASSERT_TRUE(next.has_value()) << next.error().message();
        if (!*next) return;
        mine[(*next)->first].push_back((*next)->second);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::uint32_t i = 0; i < senders; ++i) {
    std::vector<int> all;
    for (std::uint32_t j = 0; j < receivers; ++j) {
      const auto& part = seen[j][i];
      for (std::size_t k = 1; k < part.size(); ++k) ASSERT_LT(part[k - 1], part[k]);
      all.insert(all.end(), part.begin(), part.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(per_sender)) << "sender " << i;
    for (int k = 0; k < per_sender; ++k) ASSERT_EQ(all[k], k);
  }
  EXPECT_EQ(ch.status(), ChannelStatus::kCompleted);
}

TEST(PrimitiveChannelStressTest, OneSender) { stress(1, 1, 16, 200'000); }
TEST(PrimitiveChannelStressTest, FourSenders) { stress(4, 1, 16, 50'000); }
TEST(PrimitiveChannelStressTest, FourSendersTwoReceiversSmallBatches) { stress(4, 2, 1, 20'000); }

}  // namespace
}  // namespace oskel::runtime
