// A vertex's output hands its rows to the port's channel in groups: every row arrives once, in
// order, whatever the row count against the group and the channel's batch; rows never wait for a
// group that cannot fill (the port stream hands them over before the vertex waits for its input);
// a consumer that stops early, a vertex that fails mid-group and a slow consumer behave as with
// one hand-over per row.

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oskel/queries/exec/vertex_input.h"
#include "oskel/runtime/alloc.h"
#include "oskel/runtime/cancellation_token.h"
#include "oskel/runtime/channel/primitive.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/task_context.h"

namespace oskel::queries {
namespace {

using value::Value;
using namespace std::chrono_literals;

// Long enough to be held outside the value (the owned copy a port row makes).
std::string label(int i) { return "a row of the port, number " + std::to_string(i); }

Result<value::RowAnswer> push(PortSenderSink& sink, int i) {
  const Value row[] = {Value::string(label(i))};
  return sink.push_row(row);
}

struct Port {
  explicit Port(std::size_t capacity)
      : channel(runtime::PrimitiveChannel<PortRow>::create(capacity, 1, 1, token)),
        sender(*channel.take_sender(0)),
        receiver(*channel.take_receiver()) {}
  runtime::CancellationToken token;
  runtime::PrimitiveChannel<PortRow> channel;
  PortSender sender;
  runtime::PrimitiveReceiver<PortRow> receiver;
};

// Receives to the end: the labels in arrival order, and whether it ended without error.
std::pair<std::vector<std::string>, bool> drain(runtime::PrimitiveReceiver<PortRow>& r) {
  std::vector<std::string> out;
  for (;;) {
    auto next = r.receive();
    if (!next) return {out, false};
    if (!*next) return {out, true};
    out.emplace_back((**next).at(0).as_str());
  }
}

std::vector<std::string> labels(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(label(i));
  return out;
}

TEST(PortHandOver, EveryRowArrivesOnceInOrderAcrossGroupAndBatchEdges) {
  struct Case {
    int rows;
    std::size_t capacity;
    bool hold_last;
  };
  const int g = static_cast<int>(kPortGroupRows);
  const std::vector<Case> cases = {
      {0, 1000, false},     {1, 1000, false},   {g - 1, 1000, false}, {g, 1000, false},
      {g + 1, 1000, false}, {999, 1000, false}, {1000, 1000, false},  {1001, 1000, false},
      {2500, 1000, false},  {0, 7, false},      {6, 7, false},        {7, 7, false},
      {8, 7, false},        {200, 7, false},    {0, 1, true},         {1, 1, true},
      {2, 1, true},         {100, 1, true},     {g + 1, 1000, true},  {2 * g, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, capacity " + std::to_string(c.capacity) +
                 (c.hold_last ? ", holding the last" : ""));
    Port port(c.capacity);
    std::pair<std::vector<std::string>, bool> got;
    std::thread consumer([&] { got = drain(port.receiver); });
    {
      PortSenderSink sink(port.sender, c.hold_last);
      for (int i = 0; i < c.rows; ++i) ASSERT_EQ(push(sink, i).value(), value::RowAnswer::Continue);
      ASSERT_TRUE(sink.complete());
    }
    consumer.join();
    EXPECT_TRUE(got.second);
    EXPECT_EQ(got.first, labels(0, c.rows));
  }
}

TEST(PortHandOver, AHandOverDeliversAnUnfilledGroupAtOnce) {
  Port port(1000);
  PortSenderSink sink(port.sender, false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(push(sink, i));
  // The rows wait in the unfilled group.
  auto none = port.receiver.try_receive();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_pending());
  sink.hand_over();
  std::vector<std::string> seen;
  for (;;) {
    auto next = port.receiver.try_receive();
    ASSERT_TRUE(next);
    if (next->is_pending()) break;
    seen.emplace_back(next->value()->at(0).as_str());
  }
  EXPECT_EQ(seen, labels(0, 3));
  // Nothing gathered: a hand-over is harmless; the completion still ends the stream.
  sink.hand_over();
  ASSERT_TRUE(sink.complete());
  auto [rest, ended] = drain(port.receiver);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(rest.empty());
}

TEST(PortHandOver, AConsumerWaitingForRowsGetsARowAtOnce) {
  Port port(1000);
  PortSenderSink sink(port.sender, false);
  std::atomic<bool> got{false};
  std::thread consumer([&] {
    auto next = port.receiver.receive();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((**next).at(0).as_str(), label(0));
    got = true;
  });
  const auto wait_for = [](auto&& done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  };
  wait_for([&] { return port.sender.receiver_waiting(); });
  // One row, far from a full group, with no hand-over and no completion: it reaches the consumer
  // (a vertex that finds a rare row under a limit is not held back by its group).
  ASSERT_EQ(push(sink, 0).value(), value::RowAnswer::Continue);
  wait_for([&] { return got.load(); });
  EXPECT_TRUE(got.load());
  ASSERT_TRUE(sink.complete());
  consumer.join();
}

TEST(PortHandOver, AWaitingConsumerGetsARareRowAtOnceAfterABurst) {
  Port port(1000);
  PortSenderSink sink(port.sender, false);
  std::atomic<int> received{0};
  std::thread consumer([&] {
    for (;;) {
      auto next = port.receiver.receive();
      ASSERT_TRUE(next);
      if (!*next) return;
      received.fetch_add(1);
    }
  });
  const auto wait_for = [](auto&& done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  };
  int sent = 0;
  // A burst of rows, fewer than a group: they go at least with a hand-over.
  for (; sent < 40; ++sent) ASSERT_EQ(push(sink, sent).value(), value::RowAnswer::Continue);
  sink.hand_over();
  wait_for([&] { return received.load() == sent && port.sender.receiver_waiting(); });
  ASSERT_EQ(received.load(), sent);
  // Then rare rows, each long after the one before: each reaches the waiting consumer alone,
  // without a hand-over or a completion.
  for (int rare = 0; rare < 3; ++rare) {
    std::this_thread::sleep_for(2ms);
    wait_for([&] { return port.sender.receiver_waiting(); });
    ASSERT_EQ(push(sink, sent++).value(), value::RowAnswer::Continue);
    wait_for([&] { return received.load() == sent; });
    EXPECT_EQ(received.load(), sent);
  }
  ASSERT_TRUE(sink.complete());
  consumer.join();
  EXPECT_EQ(received.load(), sent);
}

// A row given back is taken again by the next sender on the thread as empty storage, whatever
// it held: short owned texts (left for the taker to release), long ones, views, nested values.
TEST(PortHandOver, RowsGivenBackAreTakenAgainEmpty) {
  const std::string long_text(200, 'x');
  const std::string view_text = label(7);
  struct Case {
    std::string name;
    std::vector<Value> values;
  };
  std::vector<Case> cases;
  cases.push_back({"short owned texts", {}});
  cases.back().values.push_back(port_value(Value::string(label(1))));
  cases.back().values.push_back(port_value(Value::string("inline")));
  cases.back().values.push_back(Value::null());
  cases.back().values.push_back(Value::decimal(value::Decimal::from_u64(5)));
  cases.push_back({"a long text", {}});
  cases.back().values.push_back(port_value(Value::string(label(2))));
  cases.back().values.push_back(port_value(Value::string(long_text)));
  cases.push_back({"a view", {}});
  cases.back().values.push_back(Value::str_view(view_text, false));
  cases.push_back({"an array", {}});
  {
    std::vector<Value> inner;
    inner.push_back(Value::string(label(3)));
    cases.back().values.push_back(Value::array(std::move(inner)));
  }
  cases.push_back({"nothing", {}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortRow row = take_port_row(4);
    for (Value& v : c.values) row.push_back(std::move(v));
    const Value* storage = row.data();
    recycle_port_row(std::move(row));
    PortRow again = take_port_row(2);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.data(), storage);  // the storage given back last on this thread
    EXPECT_GE(again.capacity(), 4u);
    again.push_back(port_value(Value::string(label(9))));
    EXPECT_EQ(again[0].as_str(), label(9));
    recycle_port_row(std::move(again));
  }
}

// Across threads: the consumer's account drops by the texts it leaves in the rows it gives back,
// as if it had released them, and a sender that takes those rows and releases the texts ends
// where it started.
TEST(PortHandOver, TextsLeftInRowsGivenBackCountAsReleasedByTheConsumer) {
  constexpr int kRows = 600;  // more than one bundle of rows goes to the shared stash
  int exact = 0;  // rows given back whose text's usable size left the account, and no more
  std::thread consumer([&] {
    runtime::set_current_account_bytes(std::uint64_t{1} << 30);
    std::vector<PortRow> rows;
    for (int i = 0; i < kRows; ++i) {
      PortRow row = take_port_row(2);
      row.push_back(port_value(Value::string(label(i))));
      row.push_back(Value::decimal(value::Decimal::from_u64(static_cast<std::uint64_t>(i))));
      rows.push_back(std::move(row));
    }
    for (PortRow& row : rows) {
      const std::uint64_t text = malloc_usable_size(const_cast<char*>(row[0].as_str().data()));
      const std::uint64_t before = runtime::current_account_bytes();
      recycle_port_row(std::move(row));
      // (The few calls that make the thread's store of rows, or hand a bundle on, count that.)
      if (before - runtime::current_account_bytes() == text) ++exact;
    }
  });
  consumer.join();
  EXPECT_GE(exact, kRows - 3);
  std::thread sender([&] {
    runtime::set_current_account_bytes(std::uint64_t{1} << 30);
    std::vector<PortRow> taken;
    taken.reserve(kRows);
    int reused = 0;
    for (int i = 0; i < kRows; ++i) {
      // Each take leaves the account as it was (a reused row: its texts made again and released)
      // or larger by a new row's storage.
      const std::uint64_t before = runtime::current_account_bytes();
      taken.push_back(take_port_row(2));
      const std::uint64_t after = runtime::current_account_bytes();
      EXPECT_TRUE(taken.back().empty());
      if (after == before) {
        ++reused;
      } else {
        EXPECT_EQ(after - before, malloc_usable_size(taken.back().data())) << "row " << i;
      }
    }
    EXPECT_GT(reused, 0);
    for (PortRow& row : taken) recycle_port_row(std::move(row));
  });
  sender.join();
}

// Texts too long for their values travel in the row's own storage when they fit a reused row,
// and as blocks of their own otherwise: either way every value arrives as it was sent, with its
// escape mark, while consumers give rows back and senders reuse their storage.
TEST(PortHandOver, LongTextsArriveWholeWhateverTheRowsStorageHolds) {
  const auto text = [](std::size_t n, char c) { return std::string(n, c); };
  const std::string quoted = "a \"quoted\" text of the row";
  // Each row: texts (a number where empty), sent as owned values or as views.
  struct Case {
    std::vector<std::string> texts;
    bool views;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{text(15, 'a')}, false},
      {{text(16, 'b')}, false},
      {{text(16, 'c'), "", text(40, 'd')}, true},
      {{text(224, 'e')}, false},  // fills a reused row's storage exactly
      {{text(225, 'f')}, true},   // one byte more than that
      {std::vector<std::string>(7, text(17, 'g')), false},
      {{"", quoted, "", text(100, 'h')}, true},
  };
  const auto make = [&](const Case& c, int i) {
    std::vector<Value> row;
    for (const std::string& t : c.texts) {
      if (t.empty()) {
        row.push_back(Value::decimal(value::Decimal::from_u64(static_cast<std::uint64_t>(i))));
      } else {
        const bool escape = Value::text_needs_escape(t);
        row.push_back(c.views ? Value::str_view(t, escape) : Value::string(t, escape));
      }
    }
    return row;
  };
  constexpr int kRows = 3000;  // several bundles of rows given back and taken again
  for (const bool hold_last : {false, true}) {
    SCOPED_TRACE(hold_last ? "holding the last" : "not holding");
    Port port(100);
    int mismatches = 0;
    int received = 0;
    std::thread consumer([&] {
      for (;; ++received) {
        auto next = port.receiver.receive();
        ASSERT_TRUE(next);
        if (!*next) return;
        PortRow row = std::move(**next);
        const std::vector<Value> want = make(cases[received % cases.size()], received);
        bool same = row.size() == want.size();
        for (std::size_t k = 0; same && k < want.size(); ++k) {
          same = Value::eq(row[k], want[k]) && row[k].needs_escape() == want[k].needs_escape();
        }
        if (!same) ++mismatches;
        recycle_port_row(std::move(row));
      }
    });
    {
      PortSenderSink sink(port.sender, hold_last);
      for (int i = 0; i < kRows; ++i) {
        const std::vector<Value> row = make(cases[i % cases.size()], i);
        ASSERT_EQ(sink.push_row(row).value(), value::RowAnswer::Continue);
      }
      ASSERT_TRUE(sink.complete());
    }
    consumer.join();
    EXPECT_EQ(received, kRows);
    EXPECT_EQ(mismatches, 0);
  }
}

// What a port stream hands over before it waits, for the vertex running on the thread.
struct CountingRows final : GatheredPortRows {
  void hand_over() override { ++calls; }
  std::atomic<int> calls{0};
};

TEST(PortHandOver, APortStreamHandsTheThreadsRowsOverOnlyBeforeItWaits) {
  Port input(1000);
  runtime::RuntimeContextOptions options;
  options.token = input.token;
  runtime::TaskExecutionContext task(runtime::RuntimeExecutionContext::standalone(options),
                                     runtime::TaskDescriptor{});
  std::unique_ptr<value::RowStream> stream =
      port_row_stream(PortReceiver(std::move(input.receiver)), std::move(task));
  struct Labels final : value::RowSink {
    Result<value::RowAnswer> push_row(std::span<const Value> row) override {
      got.emplace_back(row[0].as_str());
      return value::RowAnswer::Continue;
    }
    Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
      return value::RowAnswer::Stop;
    }
    std::vector<std::string> got;
  } sink;
  CountingRows gathered;
  const GatheredPortRowsScope scope(&gathered);
  // Rows that are there already: no hand-over.
  for (int i = 0; i < 3; ++i) {
    PortRow row;
    row.push_back(Value::string(label(i)));
    ASSERT_TRUE(input.sender.send(std::move(row), 0));
  }
  ASSERT_TRUE(input.sender.flush());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(stream->run_step(sink).value(), value::StreamStep::Continue);
  }
  EXPECT_EQ(gathered.calls.load(), 0);
  // The next row comes later: the stream hands over before it waits for it.
  std::thread later([&] {
    // Bounded, so that a stream that never hands over fails below instead of hanging.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (gathered.calls.load() == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    PortRow row;
    row.push_back(Value::string(label(3)));
    EXPECT_TRUE(input.sender.complete_with(std::move(row), 0));
  });
  ASSERT_EQ(stream->run_step(sink).value(), value::StreamStep::Continue);
  later.join();
  EXPECT_GE(gathered.calls.load(), 1);
  EXPECT_EQ(stream->run_step(sink).value(), value::StreamStep::Finished);
  EXPECT_EQ(sink.got, labels(0, 4));
}

TEST(PortHandOver, AConsumerThatStopsEarlyStopsTheSender) {
  Port port(1000);
  PortSenderSink sink(port.sender, false);
  std::vector<std::string> got;
  std::thread consumer([&] {
    for (int i = 0; i < 5; ++i) {
      auto next = port.receiver.receive();
      ASSERT_TRUE(next && *next);
      got.emplace_back((**next).at(0).as_str());
    }
    port.receiver = runtime::PrimitiveReceiver<PortRow>();  // the consumer goes
  });
  // The sender learns of it at a hand-over: within a batch and a group of rows.
  int sent = 0;
  while (sent < 100'000) {
    const value::RowAnswer answer = push(sink, sent).value();
    if (answer == value::RowAnswer::Stop) break;
    ++sent;
  }
  consumer.join();
  EXPECT_LT(sent, 100'000);
  EXPECT_TRUE(sink.closed());
  // Once stopped it stays stopped.
  EXPECT_EQ(push(sink, sent).value(), value::RowAnswer::Stop);
  EXPECT_EQ(got, labels(0, 5));
}

TEST(PortHandOver, AVertexFailingMidGroupLeavesOnlyWholeHandOversAndTheAbandonment) {
  const int g = static_cast<int>(kPortGroupRows);
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "failed");
    Port port(1000);
    {
      PortSenderSink sink(port.sender, false);
      for (int i = 0; i < g + 5; ++i) ASSERT_TRUE(push(sink, i));
      if (cancelled) port.token.cancel();
      // The vertex ends without completing its output: the sender is dropped.
      PortSender gone = std::move(port.sender);
    }
    auto [got, ended] = drain(port.receiver);
    EXPECT_FALSE(ended);
    // Only rows handed over before the failure arrive, a prefix of what was sent; never a row
    // of the unfinished group.
    EXPECT_LE(got.size(), static_cast<std::size_t>(g));
    EXPECT_EQ(got, labels(0, static_cast<int>(got.size())));
  }
}

TEST(PortHandOver, ASlowConsumerHoldsTheSenderBackAndGetsEveryRow) {
  constexpr std::size_t kCapacity = 8;
  constexpr int kRows = 400;
  Port port(kCapacity);
  std::atomic<int> consumed{0};
  std::atomic<int> most_ahead{0};
  std::vector<std::string> got;
  std::thread consumer([&] {
    for (;;) {
      auto next = port.receiver.receive();
      ASSERT_TRUE(next);
      if (!*next) return;
      got.emplace_back((**next).at(0).as_str());
      consumed.fetch_add(1);
      std::this_thread::sleep_for(50us);
    }
  });
  {
    PortSenderSink sink(port.sender, false);
    for (int i = 0; i < kRows; ++i) {
      ASSERT_EQ(push(sink, i).value(), value::RowAnswer::Continue);
      const int ahead = i + 1 - consumed.load();
      if (ahead > most_ahead.load()) most_ahead.store(ahead);
    }
    ASSERT_TRUE(sink.complete());
  }
  consumer.join();
  EXPECT_EQ(got, labels(0, kRows));
  // The sender's batch, the slot and the consumer's queue hold at most a batch each.
  EXPECT_LE(most_ahead.load(), static_cast<int>(3 * kCapacity + 1));
}

}  // namespace
}  // namespace oskel::queries
