// The row operators (Filter, Transform, Distinct, Limit, Reverse, Unnest) over every kind of
// source: boxed rows of values, encoded rows, a queue of upstreams, a port, an in-memory select
// and a record scan. For each pair, stepping and running to completion give the same rows, and a
// sink that stops or fails at any position never sees a row after its answer. Then the cases
// particular to each operator, the scalar input, and the queue of upstreams on its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "linker_test_support.h"
#include "oskel/queries/exec/in_memory_select.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/queries/linker/counted_rows.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/linker/queued_streams.h"
#include "oskel/queries/records/record_select.h"
#include "oskel/runtime/cancellation_token.h"
#include "oskel/runtime/channel/registry.h"
#include "oskel/runtime/errors.h"
#include "oskel/testing/reduction_cases.h"
#include "oskel/value/value/decimal.h"
#include "records_support.h"

namespace oskel::queries {
namespace {

using testing::Collect;
using testing::EncodedRows;
using testing::ex;
using testing::FixedRows;
using testing::test_runtime;
using value::RowAnswer;
using value::StreamStep;
using Rows = std::vector<std::string>;
using Input = std::vector<std::vector<std::string>>;
using Stream = std::unique_ptr<value::RowStream>;

// Two columns, "-" for absent: keys with repeats, a null and an absent key, and arrays.
const Input kInput = {{"1", "[1,2]"},   {"2", "[]"},   {"1", "\"x\""}, {"3", "[3]"},
                      {"2", "[4,5,6]"}, {"null", "-"}, {"-", "7"}};

Value cell(const std::string& text) {
  return text == "-" ? Value::absent() : expr::testing::json(text);
}

// The record scan side: one document per input row, ids 1, 2, ...; counts its checks of the
// status word.
struct ScanState {
  std::vector<std::string> texts;
  std::size_t next = 0;
  std::uint64_t status = 0;
  int status_reads = 0;
  std::optional<std::size_t> fail_at;
};
struct ScanSource {
  ScanState* s;
  template <class F>
  Result<bool> next(F&& consumer) {
    if (s->next >= s->texts.size()) return false;
    if (s->fail_at && *s->fail_at == s->next) return fail(Error::generic("read failed"));
    const std::string& t = s->texts[s->next];
    RecordInput record{u128(++s->next), std::nullopt};
    if (!t.empty()) record.payload = t;
    OSKEL_TRY(consumer(record));
    return true;
  }
  Result<std::optional<u128>> next_id() {
    if (s->next >= s->texts.size()) return std::optional<u128>();
    if (s->fail_at && *s->fail_at == s->next) return fail(Error::generic("read failed"));
    return std::optional<u128>(u128(++s->next));
  }
  Result<void> close() { return {}; }
  std::uint64_t status_word() {
    ++s->status_reads;
    return s->status;
  }
};

std::string document(const std::vector<std::string>& row) {
  std::string doc = "{";
  const char* names[] = {"a", "b"};
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == "-") continue;
    if (doc.size() > 1) doc += ",";
    doc += "\"" + std::string(names[i]) + "\":" + row[i];
  }
  return doc + "}";
}

// A sink that stops or fails at one position (counting from 0) and counts what reaches it after.
struct Probe final : value::RowSink {
  Result<RowAnswer> push_row(std::span<const Value> row) override {
    if (answered) {
      ++after_answer;
      return RowAnswer::Stop;
    }
    auto a = rows.push_row(row);
    const std::size_t at = rows.rows.size() - 1;
    if (fail_at && at == *fail_at) {
      answered = true;
      return fail(Error::generic("sink failed"));
    }
    if (stop_at && at == *stop_at) {
      answered = true;
      return RowAnswer::Stop;
    }
    return a;
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    // Decoded through the collector's own decoder, then judged as a row of values.
    Collect decoded;
    OSKEL_TRY(decoded.push_encoded_row(std::move(row)));
    std::vector<Value> values;
    for (const std::string& t : split(decoded.rows.back())) values.push_back(cell(t));
    return push_row(values);
  }
  static std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
      if (c == ' ') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    out.push_back(cur);
    return out;
  }
  Collect rows;
  std::optional<std::size_t> stop_at;
  std::optional<std::size_t> fail_at;
  bool answered = false;
  int after_answer = 0;
};

class RowOperators : public ::testing::Test {
 protected:
  Stream link(Stream source, std::deque<Block> blocks) {
    auto s =
        link_select_source(std::move(source), std::move(blocks), runtime::TaskDescriptor{}, rt);
    EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
    return s ? std::move(*s) : nullptr;
  }
  static Input part(const Input& in, std::size_t from, std::size_t to) {
    return Input(in.begin() + static_cast<std::ptrdiff_t>(std::min(from, in.size())),
                 in.begin() + static_cast<std::ptrdiff_t>(std::min(to, in.size())));
  }
  static std::vector<std::string> encoded(const Input& in) {
    std::vector<std::string> out;
    for (const auto& r : in) out.push_back(EncodedRows::encode(r));
    return out;
  }
  Stream values(const Input& in, std::deque<Block> b) {
    return link(std::make_unique<FixedRows>(in), std::move(b));
  }
  Stream encoded_rows(const Input& in, std::deque<Block> b) {
    return link(std::make_unique<EncodedRows>(encoded(in)), std::move(b));
  }
  // Two rows, an empty stream, then the rest as encoded rows.
  Stream queued(const Input& in, std::deque<Block> b) {
    auto q = std::make_unique<QueuedStreams>(
        runtime::TaskExecutionContext(rt.context, runtime::TaskDescriptor{}));
    q->push(std::make_unique<FixedRows>(part(in, 0, 2)));
    q->push(std::make_unique<FixedRows>(Input{}));
    q->push(std::make_unique<EncodedRows>(encoded(part(in, 2, in.size()))));
    return link(std::move(q), std::move(b));
  }
  Stream port(const Input& in, std::deque<Block> b) {
    static u128 next_id = 500;
    const u128 id = next_id++;
    EXPECT_TRUE(runtime::ChannelRegistry::register_channel<PortRow>(rt.context, id, false, 64, 1));
    auto sender = runtime::ChannelRegistry::lookup_sender<PortRow>(rt.context, id, 0);
    EXPECT_TRUE(sender);
    for (const auto& r : in) {
      PortRow row;
      for (const auto& t : r) row.push_back(cell(t));
      EXPECT_TRUE(sender->send(std::move(row), 32));
    }
    EXPECT_TRUE(sender->complete());
    auto receiver = runtime::ChannelRegistry::lookup_receiver<PortRow>(rt.context, id);
    EXPECT_TRUE(receiver);
    auto s = compile_vertex_input(
        VertexInputRequest{PortVertexInput{}, std::move(b), rt, {}, std::move(*receiver), nullptr});
    EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
    return s ? std::move(*s) : nullptr;
  }
  Stream in_memory(const Input& in, std::deque<Block> b) {
    auto table = std::make_shared<std::vector<InMemoryRow>>();
    for (std::size_t i = 0; i < in.size(); ++i)
      table->push_back(InMemoryRow{u128(i + 1), expr::testing::json(document(in[i]))});
    SelectRequest r;
    r.projection.push_back(ex("a"));
    r.projection.push_back(ex("b"));
    auto s = in_memory_select(std::make_unique<SharedArrayRecords>(std::move(table)), std::nullopt,
                              runtime::TaskDescriptor{}, rt, std::move(b), std::move(r));
    EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
    return s ? std::move(*s) : nullptr;
  }
  // The read of members a and b as columns 0 and 1.
  static SelectRequest scan_request(std::optional<std::uint32_t> bookmark = std::nullopt,
                                    std::optional<std::string> condition = std::nullopt) {
    SelectRequest q;
    q.sparse_accessors = std::vector<std::vector<std::string>>{{"a"}, {"b"}};
    q.projection.push_back(testing::parse("col(0)"));
    q.projection.push_back(testing::parse("col(1)"));
    if (condition) q.condition = testing::parse(*condition);
    if (bookmark) q.args.push_back(BookmarkPlanDirective{*bookmark});
    return q;
  }
  // The same read linked with its first block composed into the producer where it can be.
  Stream fused_scan(const Input& in, std::deque<Block> b, ScanState& state) {
    for (const auto& r : in) state.texts.push_back(document(r));
    auto s = link_record_pipeline(ScanSource{&state}, scan_request(), std::move(b),
                                  runtime::TaskDescriptor{}, rt, std::nullopt, FirstStage::Fused);
    EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
    return s ? std::move(*s) : nullptr;
  }
  Stream scan(const Input& in, std::deque<Block> b, ScanState& state,
              std::optional<std::uint32_t> bookmark = std::nullopt,
              std::optional<std::string> condition = std::nullopt) {
    for (const auto& r : in) state.texts.push_back(document(r));
    auto read = compile_record_read(scan_request(bookmark, condition));
    EXPECT_TRUE(read) << (read ? "" : read.error().message());
    auto stream = make_record_stream(
        ScanSource{&state}, std::move(*read),
        std::make_unique<runtime::TaskExecutionContext>(rt.context, runtime::TaskDescriptor{}),
        std::nullopt);
    EXPECT_TRUE(stream);
    if (b.empty()) return std::move(*stream);
    return link(std::move(*stream), std::move(b));
  }

  struct Source {
    std::string name;
    std::function<Stream(const Input&, std::deque<Block>)> make;
  };
  std::vector<Source> sources() {
    return {
        {"values",
         [this](const Input& in, std::deque<Block> b) { return values(in, std::move(b)); }},
        {"encoded",
         [this](const Input& in, std::deque<Block> b) { return encoded_rows(in, std::move(b)); }},
        {"queued",
         [this](const Input& in, std::deque<Block> b) { return queued(in, std::move(b)); }},
        {"port", [this](const Input& in, std::deque<Block> b) { return port(in, std::move(b)); }},
        {"in-memory",
         [this](const Input& in, std::deque<Block> b) { return in_memory(in, std::move(b)); }},
        {"record scan",
         [this](const Input& in, std::deque<Block> b) {
           scans.emplace_back(std::make_unique<ScanState>());
           return scan(in, std::move(b), *scans.back());
         }},
        {"fused record scan",
         [this](const Input& in, std::deque<Block> b) {
           scans.emplace_back(std::make_unique<ScanState>());
           return fused_scan(in, std::move(b), *scans.back());
         }},
    };
  }

  QueryRuntime rt = test_runtime();
  std::vector<std::unique_ptr<ScanState>> scans;
};

struct OperatorCase {
  std::string name;
  std::function<std::deque<Block>()> blocks;
  Rows rows;
};

std::vector<OperatorCase> operator_cases() {
  return {
      {"Filter",
       [] { return std::deque<Block>{testing::filter("col(0) >= 2")}; },
       {"2 []", "3 [3]", "2 [4,5,6]"}},
      {"Transform",
       [] { return std::deque<Block>{testing::transform({"col(0)"})}; },
       {"1", "2", "1", "3", "2", "null", "-"}},
      {"Distinct",
       [] {
         DistinctBlock d{2, {}};
         d.on.push_back(ex("col(0)"));
         return std::deque<Block>{std::move(d)};
       },
       {"1 [1,2]", "2 []", "3 [3]", "null -", "- 7"}},
      {"Limit",
       [] { return std::deque<Block>{testing::limit(3)}; },
       {"1 [1,2]", "2 []", "1 \"x\""}},
      {"Reverse",
       [] { return std::deque<Block>{ReverseBlock{2}}; },
       {"- 7", "null -", "2 [4,5,6]", "3 [3]", "1 \"x\"", "2 []", "1 [1,2]"}},
      {"Unnest",
       [] {
         return std::deque<Block>{UnnestBlock{2, ex("col(1)")}};
       },
       {"1 [1,2] 1", "1 [1,2] 2", "3 [3] 3", "2 [4,5,6] 4", "2 [4,5,6] 5", "2 [4,5,6] 6"}},
  };
}

TEST_F(RowOperators, EveryOperatorOverEverySource) {
  for (const Source& source : sources()) {
    for (const OperatorCase& op : operator_cases()) {
      SCOPED_TRACE(source.name + " / " + op.name);
      // Stepped: the same rows, and the last step finished.
      Stream stepped = source.make(kInput, op.blocks());
      ASSERT_NE(stepped, nullptr);
      Probe by_steps;
      std::vector<StreamStep> answers;
      for (int i = 0; i < 100; ++i) {
        auto s = stepped->run_step(by_steps);
        ASSERT_TRUE(s) << s.error().full_message();
        answers.push_back(*s);
        if (*s != StreamStep::Continue) break;
      }
      EXPECT_EQ(by_steps.rows.rows, op.rows);
      ASSERT_FALSE(answers.empty());
      EXPECT_NE(answers.back(), StreamStep::Continue);

      Stream completed = source.make(kInput, op.blocks());
      Probe all;
      ASSERT_TRUE(completed->run_to_completion(all));
      EXPECT_EQ(all.rows.rows, op.rows);

      // A stop or a failure at every position: the rows up to it, none after it.
      for (std::size_t at = 0; at < op.rows.size(); ++at) {
        const Rows upto(op.rows.begin(), op.rows.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        for (bool failing : {false, true}) {
          for (bool by_step : {false, true}) {
            SCOPED_TRACE((failing ? "fail at " : "stop at ") + std::to_string(at) +
                         (by_step ? " stepped" : " completed"));
            Stream s = source.make(kInput, op.blocks());
            Probe probe;
            (failing ? probe.fail_at : probe.stop_at) = at;
            bool failed = false;
            if (by_step) {
              for (int i = 0; i < 100; ++i) {
                auto r = s->run_step(probe);
                if (!r) {
                  failed = true;
                  EXPECT_EQ(r.error().message(), "sink failed");
                  break;
                }
                // The step that met the stop answers finished.
                if (probe.answered) {
                  EXPECT_NE(*r, StreamStep::Continue);
                }
                if (*r != StreamStep::Continue) break;
              }
            } else {
              auto r = s->run_to_completion(probe);
              failed = !r;
            }
            EXPECT_EQ(failed, failing);
            EXPECT_EQ(probe.rows.rows, upto);
            EXPECT_EQ(probe.after_answer, 0);
          }
        }
      }
    }
  }
}

// The record scan reports its status once, when it finishes (also by a stop), never on a
// failure.
TEST_F(RowOperators, ARecordScanReportsItsStatusOnceWhenItFinishes) {
  auto flag = [&](runtime::TaskDescriptor d = {}) {
    return rt.context->task_stats(d.task_id).status_flag;
  };
  struct Case {
    std::string name;
    std::function<std::deque<Block>()> blocks;
    std::uint64_t status;
    std::optional<std::size_t> stop_at;
    std::optional<std::size_t> fail_at;  // of the scan
    std::optional<bool> reported;
  };
  const std::vector<Case> cases = {
      {"bare, to the end", [] { return std::deque<Block>{}; }, 1, {}, {}, true},
      {"bare, status word 0", [] { return std::deque<Block>{}; }, 0, {}, {}, false},
      {"filter, stopped",
       [] { return std::deque<Block>{testing::filter("true")}; },
       2,
       1,
       {},
       true},
      {"reverse", [] { return std::deque<Block>{ReverseBlock{2}}; }, 3, {}, {}, true},
      {"a failing read", [] { return std::deque<Block>{}; }, 1, {}, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt = test_runtime();
    ScanState state;
    state.status = c.status;
    state.fail_at = c.fail_at;
    Stream s = scan(kInput, c.blocks(), state);
    Probe probe;
    probe.stop_at = c.stop_at;
    for (int i = 0; i < 20; ++i) {
      auto r = s->run_step(probe);
      if (!r || *r != StreamStep::Continue) break;
    }
    EXPECT_EQ(flag(), c.reported);
    EXPECT_EQ(state.status_reads, c.reported ? 1 : 0);
  }
  // Sources other than event-stream scans report nothing.
  rt = test_runtime();
  Collect rows;
  ASSERT_TRUE(in_memory(kInput, {testing::filter("true")})->run_to_completion(rows));
  EXPECT_EQ(rows.rows.size(), kInput.size());
  EXPECT_EQ(flag(), std::nullopt);
}

// A record scan run to completion ends at the sink's stop: no row follows it.
TEST_F(RowOperators, ARecordScanRunToCompletionEndsAtAStop) {
  for (std::optional<std::string> condition :
       {std::optional<std::string>(), std::optional<std::string>("id() > 0")}) {
    ScanState state;
    Stream s = scan(kInput, {}, state, std::nullopt, condition);
    Probe probe;
    probe.stop_at = 1;
    ASSERT_TRUE(s->run_to_completion(probe));
    EXPECT_EQ(probe.rows.rows, (Rows{"1 [1,2]", "2 []"}));
    EXPECT_EQ(probe.after_answer, 0);
    EXPECT_EQ(state.next, 2u);
  }
}

// The pump: an empty scan and a stopped scan answer finished without a check of the task (the
// context here is cancelled, so a check would fail); a cancellation met after a passing record
// is the step's error, with the row delivered; progress rows every third rejected record. (A
// condition on the id alone makes the record stage one that checks nothing itself.)
TEST_F(RowOperators, TheSourcePumpChecksAfterEveryRecordRead) {
  runtime::CancellationToken token;
  runtime::RuntimeContextOptions options;
  options.token = token;
  options.max_check_interval = 1;
  rt.context = runtime::RuntimeExecutionContext::standalone(options);
  token.cancel();

  ScanState empty;
  Stream none = scan({}, {}, empty);
  Probe nothing;
  auto first = none->run_step(nothing);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, StreamStep::Finished);
  EXPECT_TRUE(nothing.rows.rows.empty());

  ScanState stopping;
  Stream stopped = scan(kInput, {}, stopping, std::nullopt, "id() > 0");
  Probe stop;
  stop.stop_at = 0;
  auto s = stopped->run_step(stop);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, StreamStep::Stop);
  EXPECT_EQ(stop.rows.rows, (Rows{"1 [1,2]"}));

  ScanState passing;
  Stream cancelled = scan(kInput, {}, passing, std::nullopt, "id() > 0");
  Probe delivered;
  auto c = cancelled->run_step(delivered);
  ASSERT_FALSE(c);
  EXPECT_EQ(delivered.rows.rows, (Rows{"1 [1,2]"}));

  rt = test_runtime();
  Input seven(7, {"0", "-"});
  ScanState rejected;
  Stream progress = scan(seven, {}, rejected, 3, "col(0) > 5");
  Collect bookmarks;
  auto p = progress->run_step(bookmarks);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, StreamStep::Finished);
  // A progress row holds the record's id alone (ids count from 1).
  EXPECT_EQ(bookmarks.rows, (Rows{"- -", "- -"}));
  ScanState all_rejected;
  Stream plain = scan(seven, {}, all_rejected, std::nullopt, "col(0) > 5");
  Collect no_rows;
  auto q = plain->run_step(no_rows);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, StreamStep::Finished);
  EXPECT_TRUE(no_rows.rows.empty());
  EXPECT_EQ(all_rejected.next, 7u);
}

TEST_F(RowOperators, DistinctKeys) {
  auto distinct = [](std::vector<std::string_view> keys) {
    DistinctBlock d{4, {}};
    for (auto k : keys) d.on.push_back(ex(k));
    return std::deque<Block>{std::move(d)};
  };
  const Input rows = {{"1", "2", "3", "4"},   {"1", "2", "3", "5"}, {"1", "2", "3", "4"},
                      {"1.0", "2", "3", "4"}, {"1", "2", "3", "-"}, {"1", "2", "3", "null"}};
  Collect none;
  ASSERT_TRUE(values(rows, distinct({}))->run_to_completion(none));
  EXPECT_EQ(none.rows, (Rows{"1 2 3 4"}));
  Collect four;
  ASSERT_TRUE(
      values(rows, distinct({"col(0)", "col(1)", "col(2)", "col(3)"}))->run_to_completion(four));
  // 1.0 is the key 1; an absent fourth value and a null one are two keys.
  EXPECT_EQ(four.rows, (Rows{"1 2 3 4", "1 2 3 5", "1 2 3 -", "1 2 3 null"}));
}

TEST_F(RowOperators, LimitsAndTheirCounts) {
  const Input three = part(kInput, 0, 3);
  int handed_out = 0;
  Stream zero = link(std::make_unique<FixedRows>(three, &handed_out), {testing::limit(0)});
  Collect none;
  ASSERT_TRUE(zero->run_to_completion(none));
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(handed_out, 0);
  for (std::size_t n : {3u, 2u}) {
    Collect got;
    ASSERT_TRUE(values(three, {testing::limit(n)})->run_to_completion(got));
    EXPECT_EQ(got.rows.size(), n);
  }
  // A sink that stops before the limit stops the source there: a run reads no further, a step
  // answers the sink's stop. The row that reaches the limit answers continue, the next step
  // finished, whatever the rows before it answered.
  for (const bool run : {true, false}) {
    int read = 0;
    Stream s = link(std::make_unique<FixedRows>(three, &read), {testing::limit(3)});
    Collect stopping;
    stopping.stop_after = 2;
    if (run) {
      ASSERT_TRUE(s->run_to_completion(stopping));
    } else {
      EXPECT_EQ(*s->run_step(stopping), StreamStep::Continue);
      EXPECT_EQ(*s->run_step(stopping), StreamStep::Stop);
    }
    EXPECT_EQ(stopping.rows.size(), 2u) << run;
    EXPECT_EQ(read, 2) << run;
    // The same with encoded rows, which Limit hands on undecoded.
    int encoded_read = 0;
    Stream e =
        link(std::make_unique<EncodedRows>(
                 std::vector<std::string>{EncodedRows::encode({"1"}), EncodedRows::encode({"2"}),
                                          EncodedRows::encode({"3"})},
                 &encoded_read),
             {testing::limit(3)});
    Collect encoded_stopping;
    encoded_stopping.stop_after = 2;
    if (run) {
      ASSERT_TRUE(e->run_to_completion(encoded_stopping));
    } else {
      EXPECT_EQ(*e->run_step(encoded_stopping), StreamStep::Continue);
      EXPECT_EQ(*e->run_step(encoded_stopping), StreamStep::Stop);
    }
    EXPECT_EQ(encoded_stopping.rows, (Rows{"1", "2"})) << run;
    EXPECT_EQ(encoded_stopping.encoded, 2) << run;
    EXPECT_EQ(encoded_read, 2) << run;
  }
  {
    int read = 0;
    Stream s = link(std::make_unique<FixedRows>(three, &read), {testing::limit(2)});
    Collect got;
    EXPECT_EQ(*s->run_step(got), StreamStep::Continue);
    EXPECT_EQ(*s->run_step(got), StreamStep::Continue);
    EXPECT_EQ(*s->run_step(got), StreamStep::Finished);
    EXPECT_EQ(got.rows.size(), 2u);
    EXPECT_EQ(read, 2);
    // A run after the limit was reached reads nothing more.
    ASSERT_TRUE(s->run_to_completion(got));
    EXPECT_EQ(read, 2);
  }
  // The count spans the queued upstreams: two rows come from the first, one from the third.
  Collect spanning;
  ASSERT_TRUE(queued(kInput, {testing::limit(3)})->run_to_completion(spanning));
  EXPECT_EQ(spanning.rows, (Rows{"1 [1,2]", "2 []", "1 \"x\""}));
}

// A source whose own loop counts its rows: Limit runs it straight into the sink.
class CountingRows final : public value::RowStream, public CountedRowSource {
 public:
  CountingRows(const Input& rows, int* read, std::vector<uint64_t>* asked)
      : rows_(rows, read), asked_(asked) {}
  Result<StreamStep> run_step(value::RowSink& sink) override { return rows_.run_step(sink); }
  Result<void> run_to_completion(value::RowSink& sink) override {
    return rows_.run_to_completion(sink);
  }
  Result<uint64_t> run_counted(value::RowSink& sink, uint64_t limit) override {
    asked_->push_back(limit);
    uint64_t pushed = 0;
    while (pushed < limit) {
      const StreamStep s = OSKEL_TRY(rows_.run_step(sink));
      if (s == StreamStep::Finished) break;
      ++pushed;
      if (s == StreamStep::Stop) break;
    }
    return pushed;
  }

 private:
  FixedRows rows_;
  std::vector<uint64_t>* asked_;
};

TEST_F(RowOperators, LimitOverACountingUpstreamReadsWhatItsOwnCountReads) {
  const Input three = part(kInput, 0, 3);
  // Every limit against every sink: the counted run delivers the same rows and reads the same
  // number of upstream rows as the limit's own count over an upstream that cannot count.
  for (const uint64_t n : {0u, 1u, 2u, 3u, 5u}) {
    for (const std::optional<size_t> stop :
         {std::optional<size_t>(), std::optional<size_t>(1), std::optional<size_t>(2)}) {
      const std::string where = "limit " + std::to_string(n) + " stop " +
                                (stop ? std::to_string(*stop) : std::string("none"));
      int plain_read = 0;
      Stream plain = link(std::make_unique<FixedRows>(three, &plain_read), {testing::limit(n)});
      Collect plain_got;
      plain_got.stop_after = stop;
      ASSERT_TRUE(plain->run_to_completion(plain_got)) << where;

      int read = 0;
      std::vector<uint64_t> asked;
      Stream counted =
          link(std::make_unique<CountingRows>(three, &read, &asked), {testing::limit(n)});
      Collect got;
      got.stop_after = stop;
      ASSERT_TRUE(counted->run_to_completion(got)) << where;
      EXPECT_EQ(got.rows, plain_got.rows) << where;
      const size_t expected = std::min<size_t>({n, stop.value_or(3), 3});
      EXPECT_EQ(got.rows.size(), expected) << where;
      // Limit 0 runs nothing; any other limit asks the upstream once, for all of it.
      EXPECT_EQ(asked, n == 0 ? std::vector<uint64_t>{} : std::vector<uint64_t>{n}) << where;
      EXPECT_EQ(read, static_cast<int>(expected)) << where;
      EXPECT_EQ(plain_read, read) << where;
      // Once the limit is reached a step finishes and a run reads nothing more.
      if (expected == n) {
        Collect after;
        EXPECT_EQ(*counted->run_step(after), StreamStep::Finished) << where;
        ASSERT_TRUE(counted->run_to_completion(after)) << where;
        EXPECT_TRUE(after.rows.empty()) << where;
        EXPECT_EQ(asked.size(), n == 0 ? 0u : 1u) << where;
      }
    }
  }
  // Steps before the run count against the limit: two stepped rows leave one for the run.
  int read = 0;
  std::vector<uint64_t> asked;
  Stream s = link(std::make_unique<CountingRows>(kInput, &read, &asked), {testing::limit(3)});
  Collect got;
  EXPECT_EQ(*s->run_step(got), StreamStep::Continue);
  EXPECT_EQ(*s->run_step(got), StreamStep::Continue);
  ASSERT_TRUE(s->run_to_completion(got));
  EXPECT_EQ(asked, std::vector<uint64_t>{1});
  EXPECT_EQ(got.rows, (Rows{"1 [1,2]", "2 []", "1 \"x\""}));
}

TEST_F(RowOperators, UnnestDeliversOneRowPerElement) {
  const Input rows = {{"[1,2,3]"}, {"[]"}, {"{\"a\":1}"}, {"\"abc\""}, {"-"}, {"null"}};
  Collect got;
  Stream s = values(rows, {UnnestBlock{1, ex("col(0)")}});
  auto step = s->run_step(got);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, StreamStep::Continue);
  EXPECT_EQ(got.rows, (Rows{"[1,2,3] 1", "[1,2,3] 2", "[1,2,3] 3"}));
  // The rows without arrays are read through within one step, which then finishes.
  step = s->run_step(got);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, StreamStep::Finished);
  EXPECT_EQ(got.rows.size(), 3u);

  // An array computed by the expression (owned) gives its elements up one by one.
  Collect computed;
  ASSERT_TRUE(
      values({{"1"}}, {UnnestBlock{1, ex("[col(0), col(0) + 1]")}})->run_to_completion(computed));
  EXPECT_EQ(computed.rows, (Rows{"1 1", "1 2"}));

  Collect stop;
  stop.stop_after = 2;
  auto stopped = values(rows, {UnnestBlock{1, ex("col(0)")}})->run_step(stop);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, StreamStep::Stop);
  EXPECT_EQ(stop.rows, (Rows{"[1,2,3] 1", "[1,2,3] 2"}));
}

TEST_F(RowOperators, ReverseOverQueuedUpstreams) {
  auto q = std::make_unique<QueuedStreams>(
      runtime::TaskExecutionContext(rt.context, runtime::TaskDescriptor{}));
  q->push(std::make_unique<FixedRows>(Input{{"\"a1\""}, {"\"a2\""}}));
  q->push(std::make_unique<FixedRows>(Input{{"\"b1\""}}));
  Stream s = link(std::move(q), {ReverseBlock{1}});
  Collect got;
  auto step = s->run_step(got);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, StreamStep::Finished);
  EXPECT_EQ(got.rows, (Rows{"\"b1\"", "\"a2\"", "\"a1\""}));
  // Nothing more: a later call finishes at once.
  step = s->run_step(got);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, StreamStep::Finished);
  EXPECT_EQ(got.rows.size(), 3u);

  Collect empty;
  auto e = values({}, {ReverseBlock{1}})->run_step(empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, StreamStep::Finished);
  EXPECT_TRUE(empty.rows.empty());
}

// The scalar input holds one row of no columns; every operator runs over it once.
TEST_F(RowOperators, OperatorsOverTheScalarInput) {
  auto scalar = [&](std::deque<Block> blocks) {
    auto s = compile_vertex_input(
        VertexInputRequest{ScalarVertexInput{}, std::move(blocks), rt, {}, std::nullopt, nullptr});
    EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
    return s ? std::move(*s) : nullptr;
  };
  struct Case {
    std::string name;
    std::function<std::deque<Block>()> blocks;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"unnest",
       [] {
         return std::deque<Block>{UnnestBlock{0, ex("[1,2]")}};
       },
       {"1", "2"}},
      {"distinct",
       [] {
         return std::deque<Block>{DistinctBlock{0, {}}};
       },
       {""}},
      {"reverse", [] { return std::deque<Block>{ReverseBlock{0}}; }, {""}},
      {"filter", [] { return std::deque<Block>{testing::filter("false")}; }, {}},
      {"limit 0", [] { return std::deque<Block>{testing::limit(0)}; }, {}},
      {"limit 5", [] { return std::deque<Block>{testing::limit(5)}; }, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collect stepped;
    auto rows = testing::drain_by_steps(*scalar(c.blocks()), stepped);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, c.rows);
    Collect completed;
    ASSERT_TRUE(scalar(c.blocks())->run_to_completion(completed));
    EXPECT_EQ(completed.rows, c.rows);
  }
}

// A stream that fails its first step.
class Failing final : public value::RowStream {
 public:
  Result<StreamStep> run_step(value::RowSink&) override {
    return fail(Error::generic("upstream failed"));
  }
  Result<void> run_to_completion(value::RowSink&) override {
    return fail(Error::generic("upstream failed"));
  }
};

TEST_F(RowOperators, TheQueueOfUpstreams) {
  auto queue = [&] {
    return QueuedStreams(runtime::TaskExecutionContext(rt.context, runtime::TaskDescriptor{}));
  };
  // Empty: finished at once, the sink untouched.
  QueuedStreams empty = queue();
  Collect none;
  auto e = empty.run_step(none);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, StreamStep::Finished);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_NE(empty.runtime_context_of(), nullptr);

  // Two streams of two rows and an empty one between them: the step in which a stream ends
  // answers not finished; only the step after the last one finishes.
  QueuedStreams two = queue();
  two.push(std::make_unique<FixedRows>(Input{{"1"}, {"2"}}));
  two.push(std::make_unique<FixedRows>(Input{}));
  two.push(std::make_unique<FixedRows>(Input{{"3"}, {"4"}}));
  Collect rows;
  std::vector<StreamStep> answers;
  for (int i = 0; i < 20; ++i) {
    auto s = two.run_step(rows);
    ASSERT_TRUE(s);
    answers.push_back(*s);
    if (*s != StreamStep::Continue) break;
  }
  EXPECT_EQ(rows.rows, (Rows{"1", "2", "3", "4"}));
  EXPECT_EQ(answers.size(), 8u);  // 2 rows + end, empty end, 2 rows + end, finished
  EXPECT_EQ(answers.back(), StreamStep::Finished);

  // An error behind a good stream comes after the good stream's rows; the entries behind it stay.
  int later = 0;
  QueuedStreams failing = queue();
  failing.push(std::make_unique<FixedRows>(Input{{"1"}}));
  failing.push(fail(Error::generic("part failed")));
  failing.push(std::make_unique<FixedRows>(Input{{"9"}}, &later));
  Collect before;
  auto r = failing.run_queued_streams(before);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "part failed");
  EXPECT_EQ(before.rows, (Rows{"1"}));
  EXPECT_EQ(later, 0);
  EXPECT_FALSE(failing.empty());

  // An upstream's error is the step's error.
  QueuedStreams bad = queue();
  bad.push(std::make_unique<Failing>());
  Collect unused;
  EXPECT_FALSE(bad.run_step(unused));

  // A stop leaves the later streams unrun, stepped or driven.
  for (bool stepped : {true, false}) {
    int second = 0;
    QueuedStreams stopping = queue();
    stopping.push(std::make_unique<FixedRows>(Input{{"1"}, {"2"}}));
    stopping.push(std::make_unique<FixedRows>(Input{{"3"}}, &second));
    Collect stop;
    stop.stop_after = 1;
    if (stepped) {
      auto s = stopping.run_step(stop);
      ASSERT_TRUE(s);
      EXPECT_NE(*s, StreamStep::Continue);
    } else {
      ASSERT_TRUE(stopping.run_to_completion(stop));
    }
    EXPECT_EQ(stop.rows, (Rows{"1"}));
    EXPECT_EQ(second, 0);
  }
}

// A reducer of one reduction over queued upstreams: every stream runs into it, or, once a
// short-circuiting reduction is decided, the rest of the queue is left unrun; with no upstream
// the one row holds the empty result.
TEST_F(RowOperators, ASingleReducerOverQueuedUpstreams) {
  struct Case {
    const char* name;
    bool short_circuit;
    std::vector<Input> upstreams;
    std::string row;
    int rows_read;
  };
  const Case cases[] = {
      {"all queued streams", false, {{{"1"}, {"2"}}, {}, {{"3"}}}, "1", 3},
      {"a stop ends the queue", true, {{{"1"}, {"2"}}, {{"3"}}}, "1", 2},
      {"no upstream", true, {}, "-", 0},
  };
  for (const Case& c : cases) {
    int read = 0;
    auto q = std::make_unique<QueuedStreams>(
        runtime::TaskExecutionContext(rt.context, runtime::TaskDescriptor{}));
    for (const Input& rows : c.upstreams) q->push(std::make_unique<FixedRows>(rows, &read));
    std::vector<Reduction> first{
        testing::reduction(testing::sc(ShortCircuitingOperation::First), "col(0)")};
    Stream s = link(std::move(q), {c.short_circuit ? testing::short_circuit(std::move(first))
                                                   : testing::reducer(std::move(first))});
    ASSERT_NE(s, nullptr);
    Collect sink;
    ASSERT_TRUE(s->run_to_completion(sink)) << c.name;
    EXPECT_EQ(sink.rows, Rows{c.row}) << c.name;
    EXPECT_EQ(read, c.rows_read) << c.name;
    ASSERT_TRUE(s->run_step(sink));
    EXPECT_EQ(sink.rows.size(), 1u) << c.name;
  }
}

// A receive error of a port fails the whole query: the step answers the stored failure, which
// every other task of the query then meets at its checks.
// A port stream over channel `id`, whose producer sent the row "1" and went without completing
// it (the channel is abandoned after the row), after the step that took the row (as "2").
std::unique_ptr<value::RowStream> past_the_last_row_of_an_abandoned_port(QueryRuntime& rt,
                                                                         u128 id) {
  if (!runtime::ChannelRegistry::register_channel<PortRow>(rt.context, id, false, 8, 1)) {
    ADD_FAILURE() << "channel";
    return nullptr;
  }
  {
    auto sender = runtime::ChannelRegistry::lookup_sender<PortRow>(rt.context, id, 0);
    PortRow row;
    row.push_back(cell("1"));
    if (!sender || !sender->send(std::move(row), 32)) ADD_FAILURE() << "send";
  }
  auto receiver = runtime::ChannelRegistry::lookup_receiver<PortRow>(rt.context, id);
  if (!receiver) {
    ADD_FAILURE() << "receiver";
    return nullptr;
  }
  auto s = compile_vertex_input(VertexInputRequest{PortVertexInput{},
                                                   {testing::transform({"col(0) + 1"})},
                                                   rt,
                                                   {},
                                                   std::move(*receiver),
                                                   nullptr});
  if (!s) {
    ADD_FAILURE() << s.error().full_message();
    return nullptr;
  }
  Collect rows;
  if (!(*s)->run_step(rows)) ADD_FAILURE() << "first step";
  EXPECT_EQ(rows.rows, (Rows{"2"}));
  return std::move(*s);
}

TEST_F(RowOperators, APortReceiveErrorIsTheQuerysFailure) {
  auto s = past_the_last_row_of_an_abandoned_port(rt, 900);
  ASSERT_TRUE(s);
  Collect rows;
  auto second = s->run_step(rows);
  ASSERT_FALSE(second);
  const std::optional<Error> stored = rt.context->failure();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(second.error().message(), stored->message());
  EXPECT_TRUE(rt.context->check_canceled().has_value());
}

// A producer that stops for a cancellation leaves its port abandoned; the abandonment is then the
// cancellation's doing: the step answers the cancellation and records no failure of its own.
TEST_F(RowOperators, APortAbandonedUnderACancelledTokenAnswersTheCancellation) {
  auto s = past_the_last_row_of_an_abandoned_port(rt, 910);
  ASSERT_TRUE(s);
  Collect rows;
  // The host cancels; the next step's budget check is not due yet, so the receive meets the
  // abandoned channel first.
  runtime::CancellationToken token = rt.context.token();
  token.cancel();
  auto second = s->run_step(rows);
  ASSERT_FALSE(second);
  EXPECT_TRUE(runtime::is_canceled(second.error())) << second.error().full_message();
  EXPECT_FALSE(rt.context->failure().has_value());
}

// A producer that completes under a cancelled token drops the rows of its batch not yet handed
// over, so the end of the port is then no whole answer: the step answers the cancellation (a
// grouping above would otherwise emit the groups of the rows that came as the result).
TEST_F(RowOperators, APortEndedUnderACancelledTokenAnswersTheCancellation) {
  const u128 id = 911;
  ASSERT_TRUE(runtime::ChannelRegistry::register_channel<PortRow>(rt.context, id, false, 8, 1));
  auto sender = runtime::ChannelRegistry::lookup_sender<PortRow>(rt.context, id, 0);
  ASSERT_TRUE(sender);
  for (const char* v : {"1", "2"}) {
    PortRow row;
    row.push_back(cell(v));
    ASSERT_TRUE(sender->send(std::move(row), 32));  // the first fills the slot, the second waits
  }
  auto receiver = runtime::ChannelRegistry::lookup_receiver<PortRow>(rt.context, id);
  ASSERT_TRUE(receiver);
  auto s = compile_vertex_input(VertexInputRequest{PortVertexInput{},
                                                   {testing::transform({"col(0) + 1"})},
                                                   rt,
                                                   {},
                                                   std::move(*receiver),
                                                   nullptr});
  ASSERT_TRUE(s);
  Collect rows;
  ASSERT_TRUE((*s)->run_step(rows));
  EXPECT_EQ(rows.rows, (Rows{"2"}));
  runtime::CancellationToken token = rt.context.token();
  token.cancel();
  ASSERT_TRUE(sender->complete());  // the second row is dropped, the channel completed
  auto second = (*s)->run_step(rows);
  ASSERT_FALSE(second);
  EXPECT_TRUE(runtime::is_canceled(second.error())) << second.error().full_message();
  EXPECT_FALSE(rt.context->failure().has_value());
  EXPECT_EQ(rows.rows, (Rows{"2"}));
}

// Rows sent from another thread while the port's pipeline drains them, through a channel small
// enough that both sides wait for each other.
TEST_F(RowOperators, APortPipelineDrainsAnotherThreadsRows) {
  const u128 id = 901;
  ASSERT_TRUE(runtime::ChannelRegistry::register_channel<PortRow>(rt.context, id, false, 4, 1));
  auto sender = runtime::ChannelRegistry::lookup_sender<PortRow>(rt.context, id, 0);
  ASSERT_TRUE(sender);
  auto receiver = runtime::ChannelRegistry::lookup_receiver<PortRow>(rt.context, id);
  ASSERT_TRUE(receiver);
  constexpr int kRows = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kRows; ++i) {
      PortRow row;
      row.push_back(Value::decimal(value::Decimal::from_u64(static_cast<uint64_t>(i % 100))));
      if (!sender->send(std::move(row), 32)) return;
    }
    (void)sender->complete();
  });
  DistinctBlock d{1, {}};
  d.on.push_back(ex("col(0)"));
  auto s = compile_vertex_input(
      VertexInputRequest{PortVertexInput{}, {std::move(d)}, rt, {}, std::move(*receiver), nullptr});
  ASSERT_TRUE(s);
  Collect rows;
  auto all = testing::drain_by_steps(**s, rows);
  producer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100u);
  EXPECT_EQ(all->front(), "0");
  EXPECT_EQ(all->back(), "99");
}

// A consumer that stops early and drops its port: the sending thread's next send answers that
// nothing more is wanted, it stops there, and the query records no failure.
TEST_F(RowOperators, ADroppedPortStopsItsSenderWithoutFailingTheQuery) {
  const u128 id = 902;
  ASSERT_TRUE(runtime::ChannelRegistry::register_channel<PortRow>(rt.context, id, false, 4, 1));
  auto sender = runtime::ChannelRegistry::lookup_sender<PortRow>(rt.context, id, 0);
  ASSERT_TRUE(sender);
  auto receiver = runtime::ChannelRegistry::lookup_receiver<PortRow>(rt.context, id);
  ASSERT_TRUE(receiver);
  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  std::thread producer([&] {
    for (int i = 0; i < 100000; ++i) {
      PortRow row;
      row.push_back(Value::decimal(value::Decimal::from_u64(static_cast<uint64_t>(i))));
      if (!sender->send(std::move(row), 32)) {
        refused = true;
        return;
      }
      ++sent;
    }
    (void)sender->complete();
  });
  {
    auto s = compile_vertex_input(VertexInputRequest{
        PortVertexInput{}, {testing::limit(3)}, rt, {}, std::move(*receiver), nullptr});
    ASSERT_TRUE(s);
    Collect rows;
    auto all = testing::drain_by_steps(**s, rows);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (Rows{"0", "1", "2"}));
  }
  producer.join();
  EXPECT_TRUE(refused.load());
  EXPECT_LT(sent.load(), 100000);
  EXPECT_FALSE(rt.context->failure().has_value());
  EXPECT_FALSE(rt.context->check_canceled().has_value());
}

// `any` over a port: the first row decides it, the reducer answers at once and drops the port,
// so the sending thread is told nothing more is wanted instead of filling the channel to its end.
TEST_F(RowOperators, ADecidedAnyOverAPortStopsReadingTheChannel) {
  const u128 id = 903;
  ASSERT_TRUE(runtime::ChannelRegistry::register_channel<PortRow>(rt.context, id, false, 4, 1));
  auto sender = runtime::ChannelRegistry::lookup_sender<PortRow>(rt.context, id, 0);
  ASSERT_TRUE(sender);
  auto receiver = runtime::ChannelRegistry::lookup_receiver<PortRow>(rt.context, id);
  ASSERT_TRUE(receiver);
  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  std::thread producer([&] {
    for (int i = 0; i < 100000; ++i) {
      PortRow row;
      row.push_back(Value::decimal(value::Decimal::from_u64(static_cast<uint64_t>(i))));
      if (!sender->send(std::move(row), 32)) {
        refused = true;
        return;
      }
      ++sent;
    }
    (void)sender->complete();
  });
  {
    auto s = compile_vertex_input(VertexInputRequest{
        PortVertexInput{},
        {testing::short_circuit(
            {testing::reduction(testing::sc(ShortCircuitingOperation::Any), "col(0) = 0")})},
        rt,
        {},
        std::move(*receiver),
        nullptr});
    ASSERT_TRUE(s);
    Collect rows;
    auto all = testing::drain_by_steps(**s, rows);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (Rows{"true"}));
  }
  producer.join();
  EXPECT_TRUE(refused.load());
  EXPECT_LT(sent.load(), 100000);
  EXPECT_FALSE(rt.context->failure().has_value());
}

// The reduction case table shared with the accumulators, through the reducers the linker
// builds over every upstream kind: each kind alone (its single or short-circuiting form) and, for
// the general reducer, beside a count; every one gives the table's value. The scalar input
// reaches the rows through an unnest of the case's values (cases with an absent input cannot be
// written as an array and are left to the other upstreams).
TEST_F(RowOperators, TheReductionCaseTableOverEveryUpstream) {
  using K = ReductionOperation::Kind;
  using oskel::testing::reduction_json;
  auto operation = [](std::string_view kind) -> ReductionOperation {
    if (kind == "count") return K::Count;
    if (kind == "count_distinct") return K::CountDistinct;
    if (kind == "kiv_count_distinct") return K::KivCountDistinct;
    if (kind == "sum") return K::Sum;
    if (kind == "mean") return K::Mean;
    if (kind == "min") return K::Min;
    if (kind == "max") return K::Max;
    if (kind == "last") return K::Last;
    if (kind == "first") return testing::sc(ShortCircuitingOperation::First);
    if (kind == "all") return testing::sc(ShortCircuitingOperation::All);
    return testing::sc(ShortCircuitingOperation::Any);
  };
  auto shown = [](std::string_view expected) {
    return expected == "absent" ? std::string("-") : std::string(expected);
  };
  auto scalar = [&](std::deque<Block> blocks) {
    auto s = compile_vertex_input(
        VertexInputRequest{ScalarVertexInput{}, std::move(blocks), rt, {}, std::nullopt, nullptr});
    EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
    return s ? std::move(*s) : nullptr;
  };
  for (const oskel::testing::ReductionCase& c : oskel::testing::reduction_cases()) {
    const ReductionOperation op = operation(c.kind);
    const bool short_circuiting = op.kind() == K::ShortCircuiting;
    Input in;
    std::string array = "[";
    bool writable = true;
    for (std::string_view t : c.inputs) {
      in.push_back({t == "absent" ? std::string("-") : reduction_json(t)});
      writable &= t != "absent";
      array += (array.size() > 1 ? "," : "") + reduction_json(t);
    }
    array += "]";
    auto blocks = [&](bool beside_count) {
      std::vector<Reduction> list{testing::reduction(op, "col(0)")};
      if (beside_count) list.push_back(testing::reduction(K::Count, "1"));
      return std::deque<Block>{short_circuiting ? testing::short_circuit(std::move(list))
                                                : testing::reducer(std::move(list))};
    };
    const std::string count = std::to_string(c.inputs.size());
    std::vector<std::pair<std::string, std::function<Stream(std::deque<Block>)>>> upstreams;
    for (const Source& source : sources()) {
      upstreams.emplace_back(source.name, [&in, make = source.make](std::deque<Block> b) {
        return make(in, std::move(b));
      });
    }
    if (writable) {
      upstreams.emplace_back("scalar", [&](std::deque<Block> b) {
        b.push_front(UnnestBlock{0, ex("fromjson('" + array + "')")});
        return scalar(std::move(b));
      });
    }
    for (const auto& [name, make] : upstreams) {
      SCOPED_TRACE(std::string(c.kind) + " over " + oskel::testing::reduction_inputs(c) + "via " +
                   name);
      for (bool beside_count : {false, true}) {
        if (beside_count && short_circuiting) continue;
        Stream s = make(blocks(beside_count));
        ASSERT_NE(s, nullptr);
        Collect sink;
        auto r = s->run_to_completion(sink);
        ASSERT_TRUE(r) << r.error().full_message();
        EXPECT_EQ(sink.rows, Rows{shown(c.expected) + (beside_count ? " " + count : std::string())})
            << (beside_count ? "beside a count" : "alone");
      }
    }
  }
}

}  // namespace
}  // namespace oskel::queries

namespace oskel::queries {
namespace {

// The line `Collect` keeps for a row.
std::string row_line(std::span<const Value> row) {
  std::string line;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line += ' ';
    line += row[i].is_absent() ? "-" : value::write_json_string(row[i]);
  }
  return line;
}

// Rows copied for a port from views into a buffer that is overwritten after each send, sent by
// two threads whose row storage is taken from what the consumer gave back (and from rows wider
// than what is kept), come out as they were made: every text with its escapes and length
// (inline or not), decimals in their own form, numbers as text, nulls, booleans, nested arrays,
// absent cells. Run to the end, and stopped early by the consumer (the senders then stop; what
// arrived is each sender's first rows, none lost or overwritten while still read).
TEST_F(RowOperators, PortRowsArriveAsMadeWhileTheirStorageIsReused) {
  for (const std::optional<size_t> stop_after :
       {std::optional<size_t>(), std::optional<size_t>(777)}) {
    static u128 next_id = 950;
    const u128 id = next_id++;
    constexpr uint32_t kSenders = 2;
    constexpr int kRows = 3000;
    ASSERT_TRUE(
        runtime::ChannelRegistry::register_channel<PortRow>(rt.context, id, false, 16, kSenders));
    std::vector<std::vector<std::string>> made(kSenders);
    std::vector<std::optional<PortSender>> senders;
    for (uint32_t s = 0; s < kSenders; ++s) {
      auto sender = runtime::ChannelRegistry::lookup_sender<PortRow>(rt.context, id, s);
      ASSERT_TRUE(sender);
      senders.emplace_back(std::move(*sender));
    }
    std::vector<std::thread> producers;
    for (uint32_t s = 0; s < kSenders; ++s) {
      producers.emplace_back([&, s] {
        std::mt19937_64 rng(41 + s);
        std::string buffer;
        std::vector<Value> views;
        for (int i = 0; i < kRows; ++i) {
          // The sender and the row's number, then 0 to 12 cells (past the widths kept for reuse).
          const size_t width = 2 + rng() % 13;
          buffer.clear();
          std::vector<std::pair<size_t, size_t>> texts;
          for (size_t c = 0; c < width; ++c) {
            const size_t len = rng() % 41;  // inline up to 15 bytes, allocated above
            texts.emplace_back(buffer.size(), len);
            for (size_t k = 0; k < len; ++k) buffer += "ab\"c\\d\n/9x\x01z"[rng() % 12];
          }
          views.clear();
          views.push_back(Value::decimal(value::Decimal::from_u64(s)));
          views.push_back(Value::decimal(value::Decimal::from_u64(static_cast<uint64_t>(i))));
          for (size_t c = 2; c < width; ++c) {
            const std::string_view text(buffer.data() + texts[c].first, texts[c].second);
            const bool escape = Value::text_needs_escape(text);
            switch (rng() % 8) {
              case 0: views.push_back(Value::str_view(text, escape)); break;
              case 1: views.push_back(Value::string(text)); break;
              case 2:
                views.push_back(Value::decimal(value::Decimal::from_u64_parts(
                    rng() % 100000, static_cast<uint32_t>(rng() % 5), rng() % 2 == 0)));
                break;
              case 3: views.push_back(Value::number_text_view("12.500e3")); break;
              case 4: views.push_back(rng() % 2 ? Value::null() : Value::boolean(rng() % 2)); break;
              case 5: views.push_back(Value::absent()); break;
              case 6: {
                std::vector<Value> inner;
                inner.push_back(Value::str_view(text, escape));
                inner.push_back(Value::null());
                views.push_back(Value::array(std::move(inner)));
                break;
              }
              default: views.push_back(Value::str(text, escape));
            }
          }
          made[s].push_back(row_line(views));
          PortRow row = take_port_row(views.size());
          for (const Value& v : views) row.push_back(port_value(v));
          // The row sent depends on nothing of the sender's.
          std::fill(buffer.begin(), buffer.end(), '#');
          if (!senders[s]->send(std::move(row), 32)) return;
        }
        (void)senders[s]->complete();
      });
    }
    std::vector<std::vector<std::string>> got(kSenders);
    size_t rows = 0;
    {
      auto receiver = runtime::ChannelRegistry::lookup_receiver<PortRow>(rt.context, id);
      ASSERT_TRUE(receiver);
      Stream stream =
          port_row_stream(std::move(*receiver),
                          runtime::TaskExecutionContext(rt.context, runtime::TaskDescriptor{}));
      Collect sink;
      sink.stop_after = stop_after;
      for (;;) {
        Result<StreamStep> step = stream->run_step(sink);
        ASSERT_TRUE(step) << step.error().full_message();
        if (*step != StreamStep::Continue) break;
      }
      rows = sink.rows.size();
      for (const std::string& line : sink.rows) got[line[0] - '0'].push_back(line);
      // The stream and its receiver go here: the senders' next sends answer that nothing more
      // is wanted.
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(rows, stop_after.value_or(kSenders * kRows));
    for (uint32_t s = 0; s < kSenders; ++s) {
      ASSERT_LE(got[s].size(), made[s].size());
      EXPECT_TRUE(std::equal(got[s].begin(), got[s].end(), made[s].begin())) << "sender " << s;
    }
  }
}

}  // namespace
}  // namespace oskel::queries
