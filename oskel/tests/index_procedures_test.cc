// The index procedures over an opened store: declarations written into "sys_indexes" (refusals
// write nothing, a second declaration of an id replaces the first), serial and partitioned
// updates of the stable spans' index sets, the partition count, and partition rows that arrive
// damaged from another node.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/bytes/store/docs/document_collection_reader.h"
#include "oskel/oskel/procedures/index_procedures.h"
#include "oskel/oskel/procedures/reclaim_storage.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/base64.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/decimal.h"
#include "procedure_store_fixture.h"

namespace oskel::procedures {
namespace {

using bytes::StoreFeature;
using testing::call_procedure;
using testing::ProcedureStore;
using Rows = std::vector<std::vector<Value>>;

// Turns a success into the text "<no error>", so a table test that expects a refusal fails with a
// readable mismatch instead of asking a successful result for its error.
std::string message_of(const Result<Rows>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

// A store with the declarations collection, as the assembly creates it on a leader.
struct IndexStore : ProcedureStore {
  IndexStore() {
    auto created = store->create_document_collection("sys_indexes");
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
  }

  // The stored documents of "sys_indexes" as (id, text).
  std::vector<std::pair<u128, std::string>> documents() {
    // The default range sets no id bounds of its own. Documents come back by ascending id, not by
    // time of writing: declaring 26 and then 3 lists 3 first, and the expected lists below rely on
    // that.
    auto reader = store->read_document_collection("sys_indexes", bytes::DocumentIdRange{}, false);
    EXPECT_TRUE(reader);
    std::vector<std::pair<u128, std::string>> out;
    for (;;) {
      auto d = reader->next_document();
      EXPECT_TRUE(d);
      // Two exits share this line: a failed read, already recorded by the expectation above, and
      // an empty optional, which is the normal end of the collection.
      if (!d || !*d) break;
      out.emplace_back((*d)->id, std::string((*d)->document));
    }
    (void)reader->complete();
    return out;
  }

  // Whether every stable span has an index set, and how many spans there are.
  std::pair<bool, std::size_t> spans_indexed() {
    // `all` starts as true, so a store without spans answers {true, 0}; a caller that wants proof
    // of indexing must also check the count. The test is only for the presence of an index set,
    // not for whether that set covers the newest declarations.
    auto read = store->kernel().read();
    EXPECT_TRUE(read);
    bool all = true;
    std::size_t n = 0;
    for (const auto& [range, span] : read->model().stream.spans().by_range()) {
      ++n;
      all = all && span.index_set.has_value();
    }
    read->complete();
    return {all, n};
  }
};

// Accepts one row with one boolean column and gives nullopt for anything else. An empty optional
// equals neither true nor false, so a malformed answer ends the `== true` loops and fails the
// `EXPECT_EQ` checks.
std::optional<bool> update_answer(const Result<Rows>& r) {
  EXPECT_TRUE(r) << r.error().full_message();
  if (!r || r->size() != 1 || (*r)[0].size() != 1 || !(*r)[0][0].is_bool()) return std::nullopt;
  return (*r)[0][0].as_bool();
}

TEST(DeclareIndex, RefusalsWriteNothing) {
  IndexStore s;
  auto object = make_sp_declare_index(s.store);
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // Arguments are expression source, so the inner quotes make string literals: `'1a'` is a string
  // and `-1` a number, and both are refused as ids. Kinds and encodings match by exact case, hence
  // `'Bitmap'` and `'True'` fail. The last case hides `now()` in an object inside an array, so the
  // purity check has to descend into nested values.
  const Case cases[] = {
      {{"'1a'", "'stream'", "'bitmap'", "'true'", "'a'"}, "invalid index id"},
      {{"-1", "'stream'", "'bitmap'", "'true'", "'a'"}, "invalid index id"},
      {{"1", "2", "'bitmap'", "'true'", "'a'"},
       "the second argument to `sp_declare_index` must be an object name"},
      {{"1", "'series'", "'bitmap'", "'true'", "'a'"},
       "indexes can only be declared on the `stream` object"},
      {{"1", "'stream'", "'Bitmap'", "'true'", "'a'"}, "invalid index kind"},
      {{"1", "'stream'", "null", "'true'", "'a'"}, "invalid index kind"},
      {{"1", "'stream'", "'btree4'", "'True'", "'a'"}, "invalid index encoding"},
      {{"1", "'stream'", "'btree4'", "'murmur3'", "null"}, "invalid index expression"},
      {{"1", "'stream'", "'btree4'", "'murmur3'", "'now() > a'"},
       "index declarations cannot use temporal or impure clauses, for example `now()`"},
      {{"1", "'stream'", "'btree4'", "'murmur3'", "'[1, {b: a + now()}]'"},
       "index declarations cannot use temporal or impure clauses, for example `now()`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message_of(call_procedure(*object, c.args)), c.message);
  }
  // A syntax error is the parser's own.
  auto syntax = call_procedure(*object, {"1", "'stream'", "'bitmap'", "'true'", "'a +'"});
  // `a +` lacks its right operand. Only the error's domain is checked, which keeps this test
  // independent of the parser's wording.
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(syntax.error().is(kIndexProcedureDomain));
  // The cases share one store, so a single look at the end catches a document written by any of
  // the refused calls.
  EXPECT_TRUE(s.documents().empty());
}

TEST(DeclareIndex, WritesTheDocumentAndRedeclaringReplacesIt) {
  IndexStore s;
  auto object = make_sp_declare_index(s.store);
  auto first = call_procedure(*object, {"26", "'stream'", "'bitmap'", "'true'", "'a = 2'"});
  ASSERT_TRUE(first) << first.error().full_message();
  ASSERT_EQ(first->size(), 1u);
  // A successful declaration answers with one row that has no columns, not with an empty result.
  EXPECT_TRUE((*first)[0].empty());
  using Docs = std::vector<std::pair<u128, std::string>>;
  // The id is the document's key and does not appear in its text; the text lists its fields in
  // alphabetical order.
  EXPECT_EQ(
      s.documents(),
      (Docs{{26, R"({"encoding":"true","expr":"a = 2","kind":"bitmap","object":"stream"})"}}));
  // Reusing id 26 changes kind, encoding and expression together, so a merge with the old document
  // would show up as a leftover field.
  ASSERT_TRUE(call_procedure(*object, {"26", "'stream'", "'hashmap4'", "'murmur3'", "'b'"}));
  ASSERT_TRUE(call_procedure(*object, {"3", "'stream'", "'btree4'", "'boolean'", "'c > 1'"}));
  EXPECT_EQ(
      s.documents(),
      (Docs{{3, R"({"encoding":"boolean","expr":"c > 1","kind":"btree4","object":"stream"})"},
            {26, R"({"encoding":"murmur3","expr":"b","kind":"hashmap4","object":"stream"})"}}));
  auto declarations = read_index_declarations(*s.store);
  ASSERT_TRUE(declarations);
  ASSERT_EQ(declarations->size(), 2u);
  EXPECT_EQ((*declarations)[1].id, 26u);
  EXPECT_EQ((*declarations)[1].kind, value::IndexKind::Hashmap4);
  EXPECT_EQ((*declarations)[1].encoding, value::IndexEncoding::Murmur3);
  EXPECT_EQ((*declarations)[1].expr_text, "b");
  // The form a partition call receives.
  std::string json;
  // Here the id moves into each object, because an array has no document key to carry it. It lands
  // between `expr` and `kind`, keeping the alphabetical order.
  value::write_json_value(index_declarations_to_json(*declarations), json);
  EXPECT_EQ(json,
            R"([{"encoding":"boolean","expr":"c > 1","id":3,"kind":"btree4","object":"stream"},)"
            R"({"encoding":"murmur3","expr":"b","id":26,"kind":"hashmap4","object":"stream"}])");
}

TEST(UpdateNextIndex, PartitionCounts) {
  struct Case {
    std::uint64_t parallelism;
    bool new_span;
    std::uint64_t expected;
  };
  // A new span divides the parallelism by 2.5 and an outdated one by 5; the quotient is cut down
  // and never goes below 1. So 12 gives 4 (from 4.8) for a new span and 2 (from 2.4) for an
  // outdated one, while 0 gives 1. The largest input tells the two paths apart: division by 5
  // stays exact in integers, whereas 2^64 / 2.5 is rounded to a nearby double, a multiple of 1024.
  const Case cases[] = {
      {4, true, 1},
      {12, false, 2},
      {0, true, 1},
      {0, false, 1},
      {5, true, 2},
      {12, true, 4},
      {4, false, 1},
      {10, false, 2},
      {UINT64_MAX, false, UINT64_MAX / 5},
      // 2^64 - 1 reads as the double 2^64 before the division.
      {UINT64_MAX, true, 7378697629483821056u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_partition_count(c.parallelism, c.new_span), c.expected)
        << c.parallelism << (c.new_span ? " new" : " outdated");
  }
}

// Writes events in three ticks, coalesces them into spans and declares index 0x1a (a = 2).
void fill(IndexStore& s) {
  // Two of the five events have a = 2, at 600 and 2500, so a correct filtered deletion leaves
  // three. Tests that call this helper count on that number.
  s.write(StoreFeature::Stream, {{500, R"({"a":1})"},
                                 {600, R"({"a":2})"},
                                 {1500, R"({"a":3})"},
                                 {2500, R"({"a":2})"},
                                 {2600, R"({"a":5})"}});
  // Has to run before an update: index sets belong to spans, and without a span there is nothing
  // to index.
  s.coalesce();
  auto declare = make_sp_declare_index(s.store);
  // A fatal assertion in a helper returns from the helper alone; the calling test carries on, with
  // the failure recorded.
  ASSERT_TRUE(call_procedure(*declare, {"26", "'stream'", "'bitmap'", "'true'", "'a = 2'"}));
}

TEST(UpdateNextIndex, SerialUpdatesSpanBySpanThenReportsUpToDate) {
  IndexStore s;
  auto update = make_sp_update_next_index(s.store);
  EXPECT_EQ(update_answer(call_procedure(*update, {})), false);  // nothing at all
  fill(s);
  // Without this check the later "all indexed" result could hold for an empty set of spans.
  ASSERT_GT(s.spans_indexed().second, 0u);
  // The counter is reached through a static accessor, so other tests in the process may have moved
  // it. The test therefore compares the difference from this starting value.
  auto& serial = runtime::EngineMetrics::cell(runtime::EngineMetric::kIndexerExecuteSerial);
  const std::uint64_t serial_before = serial.load();
  // Counts the calls that answered true; the cap of 100 ends the loop if updates never report that
  // they are done.
  int updates = 0;
  while (update_answer(call_procedure(*update, {})) == true) ASSERT_LT(++updates, 100);
  // Each true answer stands for exactly one span, so the number of calls must match the number of
  // spans.
  EXPECT_EQ(static_cast<std::size_t>(updates), s.spans_indexed().second);
  EXPECT_TRUE(s.spans_indexed().first);
  EXPECT_EQ(serial.load() - serial_before, static_cast<std::uint64_t>(updates));
  // A new declaration makes every span outdated again.
  auto declare = make_sp_declare_index(s.store);
  ASSERT_TRUE(call_procedure(*declare, {"27", "'stream'", "'hashmap4'", "'murmur3'", "'a'"}));
  // Every span already has an index set at this point, so a true answer shows that the update
  // compares sets with the declarations and does not merely look for missing ones.
  EXPECT_EQ(update_answer(call_procedure(*update, {})), true);

  // The index sets now steer a filtered deletion; every event with a = 2 goes.
  auto reclaim = make_sp_reclaim_storage(s.store);
  // The reclaim call names the index in hexadecimal: `1a` is 1 * 16 + 10 = 26, the id that `fill`
  // declared in decimal.
  ASSERT_TRUE(call_procedure(*reclaim, {"'stream'", "null", "null", "'a = 2'", "'1a'"}));
  for (const auto& e : s.events()) EXPECT_EQ(e.text.find("\"a\":2"), std::string::npos) << e.text;
  // The loop above shows that no match survived; the count shows that nothing else was deleted, 5
  // - 2 = 3.
  EXPECT_EQ(s.events().size(), 3u);
}

// Runs each partition call in this process, as the job pile would on a worker, and hands the
// rows back; `tamper` may replace them before the parent sees them.
class InProcessRunner final : public IndexJobRunner {
 public:
  InProcessRunner(std::shared_ptr<bytes::Store> store, std::uint64_t parallelism)
      : store_(std::move(store)), parallelism_(parallelism) {}

  // This value decides how many jobs the update hands to `run_jobs`; 12 leads to at most 4 for a
  // new span and 2 for an outdated one.
  std::optional<std::uint64_t> available_parallelism() const override { return parallelism_; }

  Result<std::unique_ptr<IndexPartitionRows>> run_jobs(
      std::vector<IndexPartitionJob> jobs) override {
    // Overwritten on each call, not summed, so a test must read it before the next update that
    // runs jobs.
    jobs_run = jobs.size();
    std::vector<std::vector<Value>> rows;
    for (IndexPartitionJob& job : jobs) {
      EXPECT_EQ(job.procedure, "sp_compute_index_partition");
      auto target = OSKEL_TRY(span_partition_target(*store_, job.span, job.range));
      // Goes through the general preparation with the job's own arguments, so the declarations
      // make the same round trip through JSON as in a real partition call. An error in any job
      // leaves `run_jobs` at once and discards the rows gathered so far.
      auto source = OSKEL_TRY(
          bytes::prepare_index_partition(runtime::RuntimeExecutionContext::standalone(),
                                         runtime::TaskDescriptor{}, *target, job.arguments));
      testing::CollectingSink sink;
      OSKEL_TRY(source->run_to_completion(sink));
      // Rows are appended in job order. Column 0 holds the partition number and column 1 the index
      // state as Base64, the layout that the damage cases below edit.
      for (auto& row : sink.rows) rows.push_back(std::move(row));
    }
    // An unset `std::function` throws when called, so runs without damage must skip it.
    if (tamper) tamper(rows);
    struct Queue final : IndexPartitionRows {
      std::vector<std::vector<Value>> rows;
      std::size_t next_row = 0;
      Result<std::optional<std::vector<Value>>> next() override {
        // The end is a success holding an empty optional, which keeps it distinct from an error.
        // Rows are moved out, so each can be read once.
        if (next_row == rows.size()) return std::optional<std::vector<Value>>();
        return std::optional<std::vector<Value>>(std::move(rows[next_row++]));
      }
    };
    auto queue = std::make_unique<Queue>();
    queue->rows = std::move(rows);
    return std::unique_ptr<IndexPartitionRows>(std::move(queue));
  }

  std::function<void(std::vector<std::vector<Value>>&)> tamper;
  std::size_t jobs_run = 0;

 private:
  std::shared_ptr<bytes::Store> store_;
  std::uint64_t parallelism_;
};

TEST(UpdateNextIndex, ParallelUpdateMergesEveryPartition) {
  IndexStore s;
  fill(s);
  // A parallelism of 12 gives different counts for the two kinds of span, 4 and 2, so the test can
  // tell which divisor was used.
  auto runner = std::make_shared<InProcessRunner>(s.store, 12);
  auto update = make_sp_update_next_index(s.store, runner);
  int updates = 0;
  while (update_answer(call_procedure(*update, {})) == true) {
    ASSERT_LT(++updates, 100);
    // A span without an index set: 12 / 2.5 partitions, fewer only when the span is that short.
    EXPECT_GE(runner->jobs_run, 1u);
    EXPECT_LE(runner->jobs_run, 4u);
  }
  // Keeps the checks inside the loop from passing merely because the loop never ran.
  EXPECT_GT(updates, 0);
  EXPECT_TRUE(s.spans_indexed().first);
  // A second declaration makes the span outdated: 12 / 5 partitions.
  auto declare = make_sp_declare_index(s.store);
  ASSERT_TRUE(call_procedure(*declare, {"27", "'stream'", "'hashmap4'", "'murmur3'", "'a'"}));
  EXPECT_EQ(update_answer(call_procedure(*update, {})), true);
  EXPECT_EQ(runner->jobs_run, 2u);
  // One true answer and then false: the five events lie in a single span, and one merged update
  // brings it fully up to date.
  EXPECT_EQ(update_answer(call_procedure(*update, {})), false);
  auto reclaim = make_sp_reclaim_storage(s.store);
  ASSERT_TRUE(call_procedure(*reclaim, {"'stream'", "null", "null", "'a = 2'", "'1a'"}));
  // The same count as after serial updates, so an index merged from partitions steers the deletion
  // to the same result.
  EXPECT_EQ(s.events().size(), 3u);
}

// Rows come from other nodes: a damaged one is an error value, the update is abandoned and the
// next update starts over.
TEST(UpdateNextIndex, DamagedPartitionRowsAreErrors) {
  using Tamper = std::function<void(std::vector<std::vector<Value>>&)>;
  auto payload = [](std::vector<std::vector<Value>>& rows) -> std::vector<std::uint8_t> {
    // `at` throws if the run produced no row, which is clearer than reading past the end. The
    // lambda returns a value, so it can't use a fatal assertion and falls back to empty bytes.
    auto bytes = base64_decode(rows.at(0).at(1).as_str());
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  };
  auto set_payload = [](std::vector<std::vector<Value>>& rows, std::vector<std::uint8_t> bytes) {
    // Encodes the changed bytes again, so the damage sits beneath valid Base64 and reaches the
    // decoder of the index state.
    rows[0][1] = Value::string(base64_encode(bytes));
  };
  struct Case {
    const char* what;
    Tamper tamper;
    std::string message;  // empty: any error
  };
  const Case cases[] = {
      {"three columns", [](auto& rows) { rows[0].push_back(Value::null()); },
       "expected an index with 2 columns"},
      {"no partition number", [](auto& rows) { rows[0][0] = Value::string("0"); },
       "the received index partition doesn't contain an index"},
      {"fractional partition number",
       [](auto& rows) { rows[0][0] = Value::decimal(*value::Decimal::from_parts(5, 1, false)); },
       "the received index partition doesn't contain an index"},
      {"no payload", [](auto& rows) { rows[0][1] = Value::boolean(true); },
       "the received index partition doesn't contain a payload"},
      {"not Base64", [](auto& rows) { rows[0][1] = Value::string("!!!!"); }, ""},
      {"truncated state",
       [&](auto& rows) {
         auto bytes = payload(rows);
         bytes.resize(bytes.size() / 2);
         set_payload(rows, bytes);
       },
       ""},
      {"state cut to one byte",
       [&](auto& rows) {
         auto bytes = payload(rows);
         bytes.resize(1);
         set_payload(rows, bytes);
       },
       ""},
      {"corrupted state",
       [&](auto& rows) {
         auto bytes = payload(rows);
         // Flips bits in every third byte but keeps the length, so the damage has to be noticed
         // from the content and not from running out of input. XOR with a nonzero value changes
         // each byte it touches; 0x00 becomes 0xA5, for example.
         for (std::size_t i = 0; i < bytes.size(); i += 3) bytes[i] ^= 0xA5;
         set_payload(rows, bytes);
       },
       ""},
      {"a partition never handed out", [](auto& rows) { rows[0][0] = number_result(99); }, ""},
      {"a partition sent twice",
       [](auto& rows) {
         // Repeats the first row under the same partition number, with intact content, so the
         // repetition itself is what must be refused.
         std::vector<Value> again;
         for (const Value& v : rows[0]) again.push_back(v.to_owned());
         rows.push_back(std::move(again));
       },
       ""},
      {"a partition missing", [](auto& rows) { rows.pop_back(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store for each case, since a case ends with a successful serial update that would
    // leave the next one nothing to index.
    IndexStore s;
    fill(s);
    auto runner = std::make_shared<InProcessRunner>(s.store, 4);
    // Captures `c` by reference, which holds because the runner is used only within this
    // iteration.
    runner->tamper = [&](std::vector<std::vector<Value>>& rows) {
      for (auto& row : rows) {
        for (auto& v : row) v = v.to_owned();
      }
      c.tamper(rows);
    };
    auto update = make_sp_update_next_index(s.store, runner);
    auto r = call_procedure(*update, {});
    // A new span with a parallelism of 4 is one partition (4 / 2.5).
    EXPECT_EQ(runner->jobs_run, 1u);
    ASSERT_FALSE(r);
    if (!c.message.empty()) {
      // Cases with an empty message fail somewhere in decoding or merging, where the test asks for
      // an error but not for a particular text.
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_FALSE(s.spans_indexed().first);
    // Nothing was kept: a serial update indexes the same span afterwards.
    auto serial = make_sp_update_next_index(s.store);
    // True means the span still counted as not indexed, so the failed update left no partial
    // result or claim that blocks the next one.
    EXPECT_EQ(update_answer(call_procedure(*serial, {})), true);
  }
}

// A target standing for what the executor's snapshot holds.
class FakeTarget final : public bytes::IndexPartitionTarget {
 public:
  FakeTarget(bool source, std::size_t files) : source_(source), files_(files) {}
  bool has_stream_source() const override { return source_; }
  std::size_t file_count() const override { return files_; }
  Result<std::unique_ptr<value::RowStream>> start(
      value::PreparedIndexDefinitions definitions,
      std::unique_ptr<runtime::TaskExecutionContext>) override {
    // Records how many definitions passed the filter, then fails on purpose. The good call thus
    // ends in an error like the others, and the loop can treat all cases alike.
    started_with = definitions.entries.size();
    return fail(Error::generic("started"));
  }
  // Stays empty until `start` is called, which separates "never started" from "started with zero
  // definitions".
  std::optional<std::size_t> started_with;

 private:
  bool source_;
  std::size_t files_;
};

TEST(ComputeIndexPartition, ChecksItsSourceAndArgumentsInOrder) {
  IndexStore s;
  auto object = make_sp_compute_index_partition(s.store);
  struct Case {
    bool source;
    std::size_t files;
    std::vector<std::string_view> args;
    std::string message;
  };
  // Three entries of which one survives. Entry 27 has an unknown kind and is dropped here,
  // although declaring it would be refused; the `series` entry is skipped without complaint about
  // its missing id.
  const std::string_view good =
      "[{id: 26, kind: 'bitmap', encoding: 'true', object: 'stream', "
      "expr: 'a = 2'}, {id: 27, kind: 'Bitmap', encoding: 'true', "
      "object: 'stream', expr: 'a'}, {object: 'series'}]";
  // An entry's object is examined before its id: `{id: 1}` is refused for lacking an object, and
  // the id `'x'` is refused only because its object is `stream`. The partition number -1 gets the
  // same message as a value that is not a number.
  const Case cases[] = {
      {false, 1, {"0", good}, "the snapshot doesn't include a source for the event stream"},
      {true, 2, {"0", good}, "index partitions must operate over a single file"},
      {true, 1, {"0"}, "unexpected number of input arguments"},
      {true, 1, {"-1", good}, "the partition argument must be a number"},
      {true, 1, {"0", "{}"}, "the indexes argument must be an array"},
      {true, 1, {"0", "[1]"}, "the index Dec(1) is not an object"},
      {true, 1, {"0", "[{id: 1}]"}, "the index object None is not a string"},
      {true,
       1,
       {"0", "[{object: 'stream', id: 'x'}]"},
       "the index id Some(Str(\"x\")) is not a number"},
      {true, 1, {"0", good}, "started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto conversion = runtime::take_capability<runtime::PartitionExecuteCapability>(*object);
    ASSERT_TRUE(conversion.has_value());
    // Casting to the concrete conversion lets the test pass its own target and compiled arguments
    // straight to `convert`.
    auto* partition = dynamic_cast<IndexPartitionConversion*>(conversion->get());
    ASSERT_NE(partition, nullptr);
    std::vector<expr::CompiledExpression> args;
    for (std::string_view a : c.args) args.push_back(testing::compiled(a));
    FakeTarget target(c.source, c.files);
    auto r = partition->convert(runtime::RuntimeExecutionContext::standalone(),
                                runtime::TaskDescriptor{}, target, args, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The good call reaches the start with the one valid stream declaration.
    if (c.message == "started") {
      // An empty optional is unequal to 1, so this also fails if `start` was never reached.
      EXPECT_EQ(target.started_with, 1u);
    }
  }
}

}  // namespace
}  // namespace oskel::procedures
