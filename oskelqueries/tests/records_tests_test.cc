// Record tests of delete statements, the collection delete step and the collection name lookup.

#include <gtest/gtest.h>

#include <map>

#include "oskel/queries/records/record_delete.h"
#include "oskel/queries/records/record_tests.h"
#include "records_support.h"

namespace oskel::queries {
namespace {

using testing::parse;
using testing::TaskFixture;

TEST(RecordTest, FormsAndTruth) {
  TaskFixture f;
  // Gives col(0) its meaning in the column cases: the member a of the record.
  const std::vector<std::vector<std::string>> sparse = {{"a"}};
  struct Case {
    const char* name;
    std::optional<std::string> condition;
    RecordTestForm form;
    RecordInput record;
    bool matches;
  };
  const std::string_view one = R"({"a":1})";
  const std::string_view null = R"({"a":null})";
  const Case cases[] = {
      {"no condition, no text looked at",
       std::nullopt,
       RecordTestForm::Id,
       {5, std::nullopt},
       true},
      {"id form", "id() = 5", RecordTestForm::Id, {5, std::nullopt}, true},
      {"id form, other id", "id() = 5", RecordTestForm::Id, {6, one}, false},
      {"columns", "col(0) = 1", RecordTestForm::Columns, {1, one}, true},
      {"columns without text", "col(0) = 1", RecordTestForm::Columns, {1, std::nullopt}, false},
      {"a null condition leaves the record", "col(0)", RecordTestForm::Columns, {1, null}, false},
      {"a number is not true", "col(0)", RecordTestForm::Columns, {1, one}, false},
      {"document", "this().a = 1 and id() = 1", RecordTestForm::Document, {1, one}, true},
      {"document without text", "this().a = 1", RecordTestForm::Document, {1, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    std::optional<Expression> condition;
    if (c.condition) condition = parse(*c.condition);
    // The form follows from the condition: ids alone need no record text, col(0) reads a listed
    // member, and this() needs the document. In the last two forms a record without text does not
    // match, so a delete would leave it.
    auto test = compile_record_test(condition, sparse, f.task());
    ASSERT_TRUE(test) << c.name;
    EXPECT_EQ(test->form(), c.form) << c.name;
    EXPECT_EQ(test->matches(c.record), c.matches) << c.name;
    // The row is cleared after every record: the same test answers the same again.
    EXPECT_EQ(test->matches(c.record), c.matches) << c.name;
  }
  auto deleter = compile_record_test(parse("this().a = 1"), {}, f.task());
  ASSERT_TRUE(deleter);
  EXPECT_TRUE(deleter_record_matches(*deleter, 1, R"({"a":1})"));
  EXPECT_FALSE(deleter_record_matches(*deleter, 1, R"({"a":2})"));
}

struct Ids {
  std::vector<u128> ids;
  std::size_t next = 0;
  // An empty optional marks the end and is no error; asking again after it gives the same answer.
  Result<std::optional<u128>> next_id() {
    if (next >= ids.size()) return std::optional<u128>();
    return std::optional<u128>(ids[next++]);
  }
};

TEST(DocumentDeleteStep, WalksEveryDocumentAndRemovesWhatMatches) {
  TaskFixture f;
  auto even = compile_record_test(parse("id() % 2 = 0"), {}, f.task());
  auto never = compile_record_test(parse("id() > 100"), {}, f.task());
  ASSERT_TRUE(even && never);
  // Pointers, so that the expected removals can be picked below by which test is running.
  for (auto* test : {&*even, &*never}) {
    Ids reader{{1, 2, 3, 4}};
    std::vector<u128> removed;
    int steps = 0;
    while (true) {
      auto more = document_delete_step(reader, *test, [&](u128 id) -> Result<void> {
        removed.push_back(id);
        return {};
      });
      ASSERT_TRUE(more);
      // false comes only when the reader has run out. A document that does not match still counts
      // as a step, so both tests take 4 steps, one with removals 2 and 4, the other with none.
      if (!*more) break;
      ++steps;
    }
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(removed, (test == &*even ? std::vector<u128>{2, 4} : std::vector<u128>{}));
  }
  // A removal that fails (a completed transaction) ends the step with its error.
  Ids reader{{2}};
  // Id 2 passes the even test, so the failing removal is reached on the first step.
  auto failed = document_delete_step(reader, *even, [](u128) -> Result<void> {
    return fail(Error::generic("the write transaction is already complete"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the write transaction is already complete");
}

// A deleter over ids 1..count, one record per call, that cancels `token` during call `cancel_at`.
class CancellingDeleter final : public QueryDeleteOperations {
 public:
  // The deleter keeps the token so that it can cancel the task from inside a call, at a moment the
  // test chooses.
  CancellingDeleter(int count, int cancel_at, runtime::CancellationToken token)
      : count_(count), cancel_at_(cancel_at), token_(std::move(token)) {}
  Result<bool> delete_records(RecordTest& test) override {
    // calls is raised before the comparison, so 1 means the first call and 0 never matches. The
    // cancelling call goes on and handles its record.
    if (++calls == cancel_at_) token_.cancel();
    // The end is reported by one extra call that handles nothing, which is why a full walk takes
    // count + 1 calls.
    if (next_ > count_) return false;
    // a is 1 for odd ids and 0 for even ones, so the condition col(0) = 1 deletes the odd records.
    const std::string text = "{\"a\":" + std::to_string(next_ % 2) + "}";
    if (test.matches(RecordInput{u128(next_), std::string_view(text)})) ++deleted;
    ++next_;
    return true;
  }
  Result<bool> delete_keys(RecordTest& test) override { return delete_records(test); }
  Result<void> finish_deletion() override {
    ++finishes;
    return {};
  }
  int calls = 0;
  int deleted = 0;
  int finishes = 0;

 private:
  int count_;
  int cancel_at_;
  int next_ = 1;
  runtime::CancellationToken token_;
};

// The delete stage checks its budget before the walk: a cancelled task deletes nothing. Once
// the walk has begun a cancellation no longer stops it part way: it runs to its end and finishes.
TEST(DeleteStage, ACancellationStopsTheDeletionOnlyBeforeItsWalk) {
  struct Case {
    const char* name;
    bool cancelled_before;
    int cancel_at;  // the deleter call during which the task is cancelled; 0 for none
    bool finished;
  };
  const Case cases[] = {
      {"cancelled before the first step", true, 0, false},
      {"cancelled during the first call", false, 1, true},
      {"cancelled part way", false, 20, true},
      {"not cancelled", false, 0, true},
  };
  // An even number, so that the odd ids 1 to 4999 are exactly half of it, 2500.
  constexpr int kRecords = 5000;
  for (const Case& c : cases) {
    // Each case has its own runtime, so a token cancelled in one case does not affect the next.
    runtime::RuntimeExecutionContext rt = runtime::RuntimeExecutionContext::standalone();
    if (c.cancelled_before) rt.token().cancel();
    auto task = std::make_unique<runtime::TaskExecutionContext>(rt, runtime::TaskDescriptor{});
    // RecordTask holds a plain pointer to the context. The context is on the heap, so the pointer
    // stays good when task moves into the stage below.
    auto test = compile_record_test(parse("col(0) = 1"), {{"a"}}, RecordTask{task.get(), {}});
    ASSERT_TRUE(test) << c.name;
    auto owned = std::make_unique<CancellingDeleter>(kRecords, c.cancel_at, rt.token());
    // Taken before ownership goes to the stage; the counters can be read through it for as long as
    // the stage keeps the deleter.
    CancellingDeleter& deleter = *owned;
    auto stage = make_delete_stage(std::move(owned), std::move(*test), std::move(task));
    testing::CollectSink sink;
    // One step does the whole walk: 5000 records and the call that finds the end make 5001 calls,
    // even with the token cancelled at call 1 or 20.
    auto step = stage->run_step(sink);
    if (c.finished) {
      ASSERT_TRUE(step) << c.name << ": " << step.error().message();
      EXPECT_EQ(*step, value::StreamStep::Finished) << c.name;
      EXPECT_EQ(deleter.calls, kRecords + 1) << c.name;
      EXPECT_EQ(deleter.deleted, kRecords / 2) << c.name;
      EXPECT_EQ(deleter.finishes, 1) << c.name;
      // A later step answers finished without asking the deleter again.
      auto again = stage->run_step(sink);
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(*again, value::StreamStep::Finished) << c.name;
      EXPECT_EQ(deleter.calls, kRecords + 1) << c.name;
      EXPECT_EQ(deleter.finishes, 1) << c.name;
    } else {
      ASSERT_FALSE(step) << c.name;
      EXPECT_EQ(step.error().message(), "an operation was canceled") << c.name;
      EXPECT_EQ(deleter.calls, 0) << c.name;
      EXPECT_EQ(deleter.finishes, 0) << c.name;
    }
    // A delete gives no rows to the sink, whether it finishes or fails.
    EXPECT_TRUE(sink.rows.empty()) << c.name;
  }
}

TEST(CollectionNames, EqualBytesOnly) {
  // Letter case matters and a prefix is no match: logs and Log both find nothing beside Logs.
  const std::map<std::string, int> collections = {{"Logs", 1}, {"metrics", 2}};
  EXPECT_EQ(collection_names_equal_to(collections, "Logs"), std::vector<std::string>{"Logs"});
  EXPECT_TRUE(collection_names_equal_to(collections, "logs").empty());
  EXPECT_TRUE(collection_names_equal_to(collections, "Log").empty());
}

}  // namespace
}  // namespace oskel::queries
