// The sparse accessor set, its builder and the record bindings: widths over the id column and
// the set's highest column (or `this`), an empty builder's set, and two builders of one pass
// merged into two passes that one scan serves.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/queries/records/record_bindings.h"
#include "oskel/value/json/write.h"

namespace oskel::queries {
namespace {

SparseAccessorSetBuilder builder_of(
    std::initializer_list<std::pair<std::string_view, uint64_t>> paths) {
  SparseAccessorSetBuilder b;
  for (const auto& [name, column] : paths) {
    const std::string_view path[] = {name};
    value::JsonColumnAccessors::include(b, path, column);
  }
  return b;
}

// The values a pass list fills in a row of `width` slots, as text ("1 absent 3").
std::string read_passes(SparseAccessorSet& set, std::string_view doc, std::vector<size_t> passes,
                        size_t width) {
  json::JsonScanner scanner;
  std::vector<value::Value> slots;
  for (size_t i = 0; i < width; ++i) slots.push_back(value::Value::absent());
  const json::ScannedJsonText scanned = set.scan(doc, scanner);
  for (size_t p : passes) set.read_column(p, scanned, slots);
  std::string out;
  for (const value::Value& v : slots) {
    if (!out.empty()) out += ' ';
    if (v.is_absent()) {
      out += "absent";
    } else {
      value::write_json_value(v, out);
    }
  }
  return out;
}

TEST(RecordBindings, WidthsCoverEveryColumnTheBindingNames) {
  const SparseAccessorSet highest_5 = build_sparse_accessor_set(builder_of({{"a", 5}}));
  const SparseAccessorSet highest_0 = build_sparse_accessor_set(builder_of({{"a", 0}}));
  const SparseAccessorSet empty = build_sparse_accessor_set(SparseAccessorSetBuilder{});
  struct Case {
    const char* name;
    std::uint64_t width;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"sparse: id 2, highest 5", SparseRecordBinding(2, highest_5, 0).width, 6},
      {"sparse: id 7, highest 5", SparseRecordBinding(7, highest_5, 0).width, 8},
      {"sparse: no id, highest 0", SparseRecordBinding(std::nullopt, highest_0, 0).width, 1},
      {"sparse: id 3 over an empty set", SparseRecordBinding(3, empty, 0).width, 4},
      {"sparse: nothing", SparseRecordBinding(std::nullopt, empty, 0).width, 0},
      {"whole record: id 0, this 1", WholeRecordBinding(0, 1).width, 2},
      {"whole record: no id, this 4", WholeRecordBinding(std::nullopt, 4).width, 5},
      {"id only: id 3", IdRecordBinding(3).width, 4},
      {"id only: no id", IdRecordBinding(std::nullopt).width, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.width, c.want) << c.name;

  const RecordBinding whole = WholeRecordBinding(0, 1);
  EXPECT_EQ(std::get<WholeRecordBinding>(whole).this_col, 1u);
  EXPECT_EQ(std::get<SparseRecordBinding>(RecordBinding(SparseRecordBinding(2, highest_5, 1))).pass,
            1u);
}

TEST(RecordBindings, AnEmptyBuilderBuildsASetWithoutNodesOrColumns) {
  SparseAccessorSetBuilder b;
  EXPECT_EQ(max_pass(b), 0u);
  SparseAccessorSet set = build_sparse_accessor_set(b);
  EXPECT_TRUE(set.nodes().empty());
  EXPECT_EQ(set.column_count(), 1u);  // max_pass + 1 pass lists, all empty
  EXPECT_FALSE(set.max_slot().has_value());
  EXPECT_EQ(set.root_range(), std::make_pair(0u, 0u));
  EXPECT_EQ(read_passes(set, R"({"a":1})", {0}, 2), "absent absent");
}

// Two builders of pass 0 merge into one of pass 1: the first's paths in pass 0, the second's
// own paths in pass 1, a path both name (in the same column) in pass 0 only.
TEST(RecordBindings, MergingTwoSinglePassBuildersGivesTwoPasses) {
  SparseAccessorSetBuilder condition = builder_of({{"a", 0}, {"b", 1}});
  SparseAccessorSetBuilder projection = builder_of({{"b", 1}, {"c", 2}});
  ASSERT_EQ(max_pass(condition), 0u);
  ASSERT_EQ(max_pass(projection), 0u);
  SparseAccessorSetBuilder merged = merge_next_pass(std::move(condition), projection);
  EXPECT_EQ(max_pass(merged), 1u);
  EXPECT_EQ(merged.children.at("b").target->column, 0u);
  EXPECT_EQ(merged.children.at("c").target->column, 1u);

  SparseAccessorSet set = build_sparse_accessor_set(merged);
  EXPECT_EQ(set.column_count(), 2u);
  EXPECT_EQ(set.max_slot(), 2u);
  const std::string_view doc = R"({"c":3,"b":2,"a":1})";
  EXPECT_EQ(read_passes(set, doc, {0}, 3), "1 2 absent");
  EXPECT_EQ(read_passes(set, doc, {1}, 3), "absent absent 3");
  EXPECT_EQ(read_passes(set, doc, {0, 1}, 3), "1 2 3");

  // The bindings of the two sides share the id column; the projection's reads the next pass.
  const SparseRecordBinding first(3, set, 0);
  const SparseRecordBinding second(3, set, max_pass(merged));
  EXPECT_EQ(first.width, 4u);
  EXPECT_EQ(second.width, 4u);
  EXPECT_EQ(second.pass, 1u);
}

}  // namespace
}  // namespace oskel::queries
