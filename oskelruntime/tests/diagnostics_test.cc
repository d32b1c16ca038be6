/*
 * Exercises the runtime's metrics, its analyzer buffer slot, the attaching of allocation accounts
 * to threads, and traceparent handling. Metric cells are shared by the whole process, so their
 * values are checked as differences, after a direct store, or in a newly started process. Account
 * bytes are charged on short-lived threads that are joined before the saved totals are read. Tests
 * that fill the buffer slot, the ambient traceparent or its hooks empty them again, because later
 * tests rely on a clean start.
 */
#include "oskel/runtime/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "oskel/runtime/alloc.h"
#include "oskel/runtime/job_account.h"
#include "oskel/runtime/metrics.h"
#include "oskel/std/panic.h"

namespace oskel::runtime {
namespace {

TEST(RuntimeMetrics, FreshProcessListsAllMetricsInOrder) {
  struct Expected {
    std::string_view name;
    std::string_view kind;
  };
  // The order is part of what is checked: this program's tests also address descriptors by
  // position, such as 2 for THREAD_POOL_RUN_ENQUEUE and 9 for MEMORY_PLATFORM_TOTAL_BYTES.
  const Expected expected[] = {
      {"THREAD_POOL_THREAD_START", "counter"},       {"THREAD_POOL_THREAD_DEPRIORITIZE", "counter"},
      {"THREAD_POOL_RUN_ENQUEUE", "counter"},        {"THREAD_POOL_ITEM_PANIC", "counter"},
      {"THREAD_POOL_ITEM_FAILED", "counter"},        {"THREAD_POOL_ITEM_COMPLETE", "counter"},
      {"THREAD_POOL_IDLE_RUN_IMMEDIATE", "counter"}, {"TASK_SAMPLE_CANCELED", "counter"},
      {"MEMORY_PLATFORM_LIMIT_BYTES", "point"},      {"MEMORY_PLATFORM_TOTAL_BYTES", "point"},
      {"MEMORY_PLATFORM_SAMPLE_FAILED", "counter"},
  };
  const auto list = RuntimeMetrics::descriptors();
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, expected[i].name) << i;
    EXPECT_EQ(metric_kind_name(list[i].kind), expected[i].kind) << i;
    EXPECT_FALSE(list[i].description.empty());
    EXPECT_NE(list[i].description.back(), ' ');
  }
  EXPECT_EQ(list[7].description, "A worker thread observed a cancellation.");
  // No descriptor in the table has these two kinds, so their names are checked directly.
  EXPECT_EQ(metric_kind_name(MetricKind::kGauge), "gauge");
  EXPECT_EQ(metric_kind_name(MetricKind::kMax), "max");

  // Every value is 0 in a fresh process. Other tests of this program count, so this is looked at
  // in a newly started copy of the program (the "threadsafe" style re-executes it) that has run
  // nothing else.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reports through its exit code, 0 when every value is 0 and 1 otherwise,
  // after naming the nonzero metrics on stderr. It leaves by _Exit, which skips exit handlers and
  // static destructors, so stderr is flushed explicitly first.
  EXPECT_EXIT(
      {
        int nonzero = 0;
        for (const MetricDescriptor& d : RuntimeMetrics::descriptors()) {
          if (d.value != 0) {
            // A string_view need not end in a null character, so its length is passed as the
            // precision.
            std::fprintf(stderr, "%.*s is %llu\n", static_cast<int>(d.name.size()), d.name.data(),
                         static_cast<unsigned long long>(d.value));
            ++nonzero;
          }
        }
        std::fflush(stderr);
        std::_Exit(nonzero == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Other tests of this program count on the same process-wide cells, so the counter is checked
// by what these threads added to it.
TEST(RuntimeMetrics, CountersAndPointsFromManyThreads) {
  RuntimeMetrics& m = RuntimeMetrics::get();
  // Taken before the threads start, so that earlier counts drop out of the difference: 4 threads
  // times 1000 increments must give exactly 4000, with none lost to races.
  const std::uint64_t before = RuntimeMetrics::descriptors()[2].value;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) m.thread_pool_run_enqueue.increment();
    });
  }
  for (auto& t : threads) t.join();
  m.memory_platform_total_bytes.store(123);
  // A point metric keeps the last stored value and does not add up: 123 followed by 456 reads as
  // 456.
  m.memory_platform_total_bytes.store(456);
  const auto list = RuntimeMetrics::descriptors();
  EXPECT_EQ(list[2].value - before, 4000u);
  EXPECT_EQ(list[9].value, 456u);
}

struct Buffer : AnalyzerBuffer {
  int id;
  explicit Buffer(int i) : id(i) {}
};

// The slot holds one reference and is not a stack: a second set() replaces the first buffer, and
// clear() does not bring it back. Code that nests bindings must restore the outer one itself.
TEST(AnalyzerBufferSlot, ClearAfterNestedSetLeavesTheSlotEmpty) {
  EXPECT_EQ(analyzer_buffer::current(), nullptr);
  auto outer = std::make_shared<Buffer>(1);
  auto inner = std::make_shared<Buffer>(2);
  analyzer_buffer::set(outer);
  analyzer_buffer::set(inner);
  EXPECT_EQ(analyzer_buffer::current(), inner);
  EXPECT_EQ(outer.use_count(), 1);  // the replaced reference was released
  analyzer_buffer::clear();
  EXPECT_EQ(analyzer_buffer::current(), nullptr);
  // Slots are per thread.
  analyzer_buffer::set(outer);
  std::thread([&] { EXPECT_EQ(analyzer_buffer::current(), nullptr); }).join();
  analyzer_buffer::clear();
}

TEST(RunOnBehalf, InstallsAndRemovesTheOwnersAccountAndBuffer) {
  ThreadAllocationAccount account(77);
  auto buffer = std::make_shared<Buffer>(3);
  // A new thread starts with no account and no buffer, so the marker 0 and null buffer seen after
  // the call show that run_on_behalf() removed what it installed. The callable's return value is
  // passed through.
  std::thread([&] {
    const int r = run_on_behalf(account, buffer, [&] {
      EXPECT_EQ(current_account_marker(), 77u);
      EXPECT_EQ(analyzer_buffer::current(), buffer);
      account_charge(1000);
      return 5;
    });
    EXPECT_EQ(r, 5);
    EXPECT_EQ(current_account_marker(), 0u);
    EXPECT_EQ(analyzer_buffer::current(), nullptr);
  }).join();
  // A lower bound, which leaves room for other bytes charged to the account while it was attached.
  EXPECT_GE(account.saved_bytes(), 1000u);

  // Without a buffer, and when the work panics: the account still comes back.
  std::thread([&] {
    EXPECT_THROW(run_on_behalf(account, nullptr,
                               [&] {
                                 EXPECT_EQ(analyzer_buffer::current(), nullptr);
                                 account_credit(400);
                                 panic("work failed");
                               }),
                 Panic);
    EXPECT_EQ(current_account_marker(), 0u);
  }).join();
  // The saved marker shows that the account was handed back although the work threw.
  EXPECT_EQ(account.saved_marker(), 77u);
  // The earlier 1000 bytes less the credit of 400 give at least 600. Staying below 1000 proves
  // that the credit made before the panic was saved and not lost in unwinding.
  EXPECT_GE(account.saved_bytes(), 600u);
  EXPECT_LT(account.saved_bytes(), 1000u);
}

TEST(RunJobWithAccount, DetachesAndCancelsTheJobWhenTheBodyEnds) {
  ThreadAllocationAccount account;
  auto job = RuntimeExecutionContext::standalone();
  std::thread([&] {
    run_job_with_account(account, job, [&] {
      EXPECT_EQ(current_account_marker(), account.marker());
      EXPECT_FALSE(job.token().is_cancelled());
      account_charge(10);
    });
    EXPECT_EQ(current_account_marker(), 0u);
  }).join();
  // The test still holds the context through job, so the token was cancelled by
  // run_job_with_account() itself and not by the context ending.
  EXPECT_TRUE(job.token().is_cancelled());
  EXPECT_GE(account.saved_bytes(), 10u);

  auto job2 = RuntimeExecutionContext::standalone();
  // The panic must reach the caller, but only after the account is detached and the job cancelled,
  // as the next two checks require.
  EXPECT_THROW(run_job_with_account(account, job2, [] { panic("job panicked"); }), Panic);
  EXPECT_TRUE(job2.token().is_cancelled());
  EXPECT_EQ(account.saved_marker(), account.marker());  // detached: it can be attached again
}

// The length is fixed: 2 version digits, 32 for the trace id, 16 for the span id, 2 for the flags
// and 3 separators make 55 bytes.
constexpr std::string_view kTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

TEST(Traceparent, ParsesAndRejectsWithItsMessages) {
  auto frame = parse_traceparent(kTraceparent);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(frame->trace_id.has_value());
  // Id bytes keep the order of the text: the trace id starts with "0a" and ends with "9c", and the
  // span id's last byte is "31".
  EXPECT_EQ((*frame->trace_id)[0], 0x0a);
  EXPECT_EQ((*frame->trace_id)[15], 0x9c);
  EXPECT_EQ((*frame->span_id)[7], 0x31);
  EXPECT_EQ(frame->flags, 1);

  // Ids made of zeros are no parse error. The frame is returned with those ids absent, so callers
  // must test each id before using it.
  auto zero = parse_traceparent("00-00000000000000000000000000000000-0000000000000000-00");
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->trace_id.has_value());
  EXPECT_FALSE(zero->span_id.has_value());

  struct Case {
    std::string text;
    std::string_view message;
  };
  // Each text departs from the valid one in a single way, so the message names the check that
  // caught it. Lengths 54 and 56 test both sides of 55, the separators are broken at the first and
  // last position, and bad hex has one message for ids and another for flags.
  const Case cases[] = {
      {std::string(kTraceparent.substr(0, 54)), "traceparent headers must be 55 bytes"},
      {std::string(kTraceparent) + "0", "traceparent headers must be 55 bytes"},
      {"", "traceparent headers must be 55 bytes"},
      {"00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
       "traceparent contains invalid field separators"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331_01",
       "traceparent contains invalid field separators"},
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
       "unexpected non '00' traceparent version"},
      {"00-0af7651916cd43dd8448eb211c80319x-b7ad6b7169203331-01", "the input was not a valid id"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b716920333g-01", "the input was not a valid id"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0z", "invalid hex character"},
  };
  for (const Case& c : cases) {
    auto r = parse_traceparent(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

std::vector<std::string> g_events;
// The flags tell the frames apart in the log, since the test's two valid headers differ only
// there.
void record_enter(const TraceContextFrame& f) {
  g_events.push_back("enter " + std::to_string(f.flags));
}
void record_leave(const TraceContextFrame& f) {
  g_events.push_back("leave " + std::to_string(f.flags));
}

TEST(AmbientTraceparent, ReplacesLeavesAndKeepsTheSlotOnError) {
  g_events.clear();
  set_trace_context_hooks({record_enter, record_leave});
  EXPECT_FALSE(ambient_traceparent::current().has_value());
  ASSERT_TRUE(ambient_traceparent::set(kTraceparent).has_value());
  // A header that fails to parse must leave the slot as it was and call neither hook, so the first
  // frame is still current with flags 1.
  auto bad = ambient_traceparent::set(kTraceparent.substr(0, 54));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "traceparent headers must be 55 bytes");
  ASSERT_TRUE(ambient_traceparent::current().has_value());
  EXPECT_EQ(ambient_traceparent::current()->flags, 1);

  // Setting over a filled slot leaves the old frame before entering the new one, which puts "leave
  // 1" ahead of "enter 2" in the log.
  ASSERT_TRUE(ambient_traceparent::set("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-02")
                  .has_value());
  ambient_traceparent::clear();
  ambient_traceparent::clear();  // clearing an empty slot does nothing
  EXPECT_FALSE(ambient_traceparent::current().has_value());
  EXPECT_EQ(g_events, (std::vector<std::string>{"enter 1", "leave 1", "enter 2", "leave 2"}));
  // Removes the hooks so that later use of the ambient slot no longer appends to g_events.
  set_trace_context_hooks({});
}

}  // namespace
}  // namespace oskel::runtime
