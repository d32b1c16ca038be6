// Record source columns: accessor paths of conditions and projections become numbered source
// columns, merged into a minimal set, and the expressions read those columns.

#include <gtest/gtest.h>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/queries/records/source_columns.h"
#include "oskel/runtime/capabilities/flags.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/text_form.h"
#include "records_support.h"

namespace oskel::queries {
namespace {

using runtime::testing::TestObject;
using testing::parse;

std::string source(const Expression& e) { return expr::to_source(e).value_or("?"); }

// Entry i is the path behind col(i), so the order of this list is the column numbering that the
// rewritten expressions rely on.
std::vector<std::string> texts(const AccessorPathList& list) {
  std::vector<std::string> out;
  for (const auto& p : list.paths) out.push_back(accessor_path_text(p));
  return out;
}

TEST(RecordSourceColumns, ConditionThenProjectionKeepsEarlierColumns) {
  AccessorPathList list;
  auto [cs, condition] = compile_source_expression(parse("this().a.b = 1"), list);
  // The two numbers are a range of columns with its end left out: the condition owns column 0
  // alone, and the projection below owns column 1.
  EXPECT_EQ(cs, (SourceStatus{SourceStatus::Kind::Columns, 0, 1}));
  std::vector<Expression> projection;
  projection.push_back(parse("this().a"));
  auto [ps, rewritten] = compile_source_projection(std::move(projection), list);
  // a now covers a.b, but a.b keeps its column for the condition compiled before.
  EXPECT_EQ(texts(list), (std::vector<std::string>{"a.b", "a"}));
  EXPECT_EQ(ps, (SourceStatus{SourceStatus::Kind::Columns, 1, 2}));
  EXPECT_EQ(source(*condition), "col(0) = 1");
  EXPECT_EQ(source(rewritten[0]), "col(1)");
}

TEST(RecordSourceColumns, AShorterPathCoversLongerOnesAndIndexesEndAPath) {
  AccessorPathList list;
  std::vector<Expression> projection;
  projection.push_back(parse("this().a"));
  projection.push_back(parse("this().a.b"));
  projection.push_back(parse("this().c[0].d"));
  // c[0].d stops at the index, so c becomes the column and the rest of the access is done on its
  // value. a.b needs no column of its own because a already holds it. Three expressions therefore
  // share two columns.
  auto [status, rewritten] = compile_source_projection(std::move(projection), list);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(status, (SourceStatus{SourceStatus::Kind::Columns, 0, 2}));
  EXPECT_EQ(source(rewritten[0]), "col(0)");
  EXPECT_EQ(source(rewritten[1]), "col(0).b");
  EXPECT_EQ(source(rewritten[2]), "col(1)[0].d");
}

TEST(RecordSourceColumns, NewPathsAreOrderedByDisplayText) {
  AccessorPathList list;
  std::vector<Expression> projection;
  for (const char* t : {"this().zeta", "this().b.y", "this().Alpha", "this().b.x", "this().a"}) {
    projection.push_back(parse(t));
  }
  // Numbers follow the sorted texts, not the order of the expressions: zeta comes first in the
  // projection yet gets col(4). Capitals sort before small letters, so Alpha is column 0 and a is
  // column 1.
  auto [status, rewritten] = compile_source_projection(std::move(projection), list);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"Alpha", "a", "b.x", "b.y", "zeta"}));
  EXPECT_EQ(source(rewritten[0]), "col(4)");
  EXPECT_EQ(source(rewritten[2]), "col(0)");
  // slice takes a start and an excluded end, so 2 and 4 give b.x and b.y. An end past the five
  // paths panics and is not cut down to fit.
  EXPECT_EQ(list.slice(2, 4).size(), 2u);
  EXPECT_EQ(accessor_path_text(list.slice(2, 4)[1]), "b.y");
  EXPECT_THROW((void)list.slice(3, 6), Panic);
}

TEST(RecordSourceColumns, WholeRecordAndNone) {
  AccessorPathList list;
  // One use of the bare this() makes the whole expression a whole-record read: even this().a
  // beside it adds no path.
  auto [whole, unchanged] =
      compile_source_expression(parse("contains(to_text(this()), 'x') and this().a = 1"), list);
  EXPECT_EQ(whole.kind, SourceStatus::Kind::WholeRecord);
  EXPECT_TRUE(list.paths.empty());
  auto [none, same] = compile_source_expression(parse("id() > 3"), list);
  EXPECT_EQ(none.kind, SourceStatus::Kind::None);
  EXPECT_EQ(source(*same), "id() > 3");
  auto [absent, nothing] = compile_source_expression(std::nullopt, list);
  EXPECT_EQ(absent.kind, SourceStatus::Kind::None);
  EXPECT_FALSE(nothing);
}

// The two objects differ in their metadata, which is what the pass goes by: stream provides the
// raw JSON aware kind, plain does not. The name missing, used below, is not registered.
runtime::NamespaceHandle sources() {
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("stream", [](runtime::CapabilityRequest& r) {
        runtime::provide_raw_json_aware_metadata(r);
      })));
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("plain")));
  return ns;
}

QueryPlan read_level(std::string source, std::optional<std::string> condition,
                     std::vector<std::string> projection) {
  ReadInput r;
  r.source = std::move(source);
  if (condition) r.condition = parse(*condition);
  for (const auto& p : projection) r.projection.push_back(parse(p));
  QueryPlan plan;
  plan.input = std::move(r);
  return plan;
}

TEST(RecordSourceColumnsPass, RewritesRawJsonReadsOnceAndLeavesOthers) {
  runtime::NamespaceHandle ns = sources();
  const OptimizerPass& pass = record_source_columns_pass();
  EXPECT_EQ(pass.name(), "compute record source columns");

  QueryPlan once = pass.rewrite(read_level("stream", "this().a.b = 1", {"this().a", "id()"}), *ns);
  const auto& read = std::get<ReadInput>(once.input);
  ASSERT_TRUE(read.sparse_accessors);
  // The accessors keep each path as separate member names, while the two source lists checked
  // below name the same columns by their display text.
  EXPECT_EQ(*read.sparse_accessors, (std::vector<std::vector<std::string>>{{"a", "b"}, {"a"}}));
  EXPECT_EQ(source(*read.condition), "col(0) = 1");
  EXPECT_EQ(source(read.projection[0]), "col(1)");
  EXPECT_EQ(read.condition_source, (SourceColumns{{"a.b"}}));
  EXPECT_EQ(read.projection_source, (SourceColumns{{"a"}}));
  // Idempotent: a read whose list is present is never changed again.
  QueryPlan twice = pass.rewrite(once, *ns);
  EXPECT_EQ(twice, once);

  // A condition over the whole record leaves both untouched, with an empty list.
  QueryPlan whole = pass.rewrite(read_level("stream", "to_text(this()) = 'x'", {"this().a"}), *ns);
  const auto& w = std::get<ReadInput>(whole.input);
  EXPECT_EQ(w.projection[0], parse("this().a"));
  EXPECT_FALSE(w.condition_source);
  EXPECT_FALSE(w.projection_source);
  // The empty list has a meaning of its own: the pass has seen this read, and the list's presence
  // is what keeps a later run from changing it.
  ASSERT_TRUE(w.sparse_accessors);
  EXPECT_TRUE(w.sparse_accessors->empty());

  // Not optimized for raw JSON, or not resolvable: unchanged.
  for (const char* name : {"plain", "missing"}) {
    QueryPlan p = read_level(name, "this().a = 1", {"this().b"});
    EXPECT_EQ(pass.rewrite(p, *ns), p) << name;
  }

  // A delete: its condition only.
  QueryPlan del;
  DeleteInput d;
  d.source = "stream";
  d.condition = parse("this().x > 2");
  del.input = d;
  QueryPlan deleted = pass.rewrite(del, *ns);
  const auto& dd = std::get<DeleteInput>(deleted.input);
  EXPECT_EQ(source(*dd.condition), "col(0) > 2");
  // The outer list is the columns, the inner one the member names of a path: here one column whose
  // path is the single name x.
  EXPECT_EQ(dd.sparse_accessors, (std::optional<std::vector<std::vector<std::string>>>{{{"x"}}}));
}

// The read's request hands the source each column's path by its member names, so that the
// source reads this().a.b as the member b of the member a, not as a member named "a.b".
TEST(RecordSourceColumnsPass, TheSourceIsAskedForEachColumnsMemberNames) {
  runtime::NamespaceHandle ns = sources();
  QueryPlan level = record_source_columns_pass().rewrite(
      read_level("stream", "this().a.b = 1 and this()['x y'] = 2",
                 {"this().a", "this().c[0].d", "this().r.s.t"}),
      *ns);
  ReadInput read = std::get<ReadInput>(level.input);
  ASSERT_TRUE(read.sparse_accessors);
  // A copy, because read is moved into the request below and the comparison after it needs the
  // list.
  const std::vector<std::vector<std::string>> paths = *read.sparse_accessors;
  using Path = std::vector<std::string>;
  // The condition is compiled first, so its paths are the first two entries. The min keeps the
  // iterator inside a list that is shorter than expected, as the size is only asserted further
  // down.
  const std::set<Path> condition_paths(paths.begin(),
                                       paths.begin() + std::min<std::size_t>(2, paths.size()));
  EXPECT_EQ(condition_paths, (std::set<Path>{{"a", "b"}, {"x y"}}));
  EXPECT_EQ(std::set<Path>(paths.begin(), paths.end()),
            (std::set<Path>{{"a", "b"}, {"x y"}, {"a"}, {"c"}, {"r", "s", "t"}}));
  // The sets above would hide a path listed twice; the size rules that out.
  ASSERT_EQ(paths.size(), 5u);
  const SelectRequest request = select_request(std::move(read));
  EXPECT_EQ(request.sparse_accessors, paths);

  // A read over whole records hands no paths at all.
  QueryPlan whole = record_source_columns_pass().rewrite(
      read_level("stream", "to_text(this()) = 'x'", {"this().a.b"}), *ns);
  // The pass leaves an empty list in the plan for such a read, and the request turns it into a
  // missing one.
  EXPECT_FALSE(select_request(std::get<ReadInput>(whole.input)).sparse_accessors);
}

}  // namespace
}  // namespace oskel::queries
