// Read plans leave out the files the live set holds in quarantine (a count of 3 or more), keep
// the order of the rest, and give no plan at all when nothing is left to read.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/store/stream/read/unquarantined_read_plan.h"

namespace oskel::bytes {
namespace {

// An explicit path lets a test build spans that share an id but not a path, or the reverse.
// Without one the path follows from the id, so two calls with the same id describe the same file.
StableSpanModel span(std::uint64_t id, std::string path = "") {
  StableSpanModel s;
  s.file_id = FileId::from_u128(id);
  s.path = path.empty() ? "span" + std::to_string(id) + ".span" : path;
  return s;
}

ColumnSpanModel column(std::uint64_t id) {
  ColumnSpanModel c;
  c.file_id = FileId::from_u128(id);
  c.path = "col" + std::to_string(id) + ".cols";
  return c;
}

// Also checks that no kept item carries a shared object.
std::vector<std::string> paths(const std::vector<ReadPlanItem<StableSpanModel>>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.push_back(i.region.path.string());
    EXPECT_EQ(i.shared, nullptr);
  }
  return out;
}

using Source = PlannedReadSource<StableSpanModel, ColumnSpanModel, int>;

TEST(UnquarantinedReadPlan, FilesAreLeftOutFromTheThirdFailure) {
  for (int failures : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(failures);
    const bool left_out = failures >= 3;
    // A fresh live set for each round, so the count starts at zero and equals `failures`.
    LiveSet live;
    for (int i = 0; i < failures; ++i) {
      Quarantine::add_stable_span(live, span(2));
      Quarantine::add_column_span(live, column(9));
    }
    {
      // The guard is needed for the direct query only and is released at the end of this block,
      // before the live set is passed on to the planning calls.
      LiveSet::StableSpanGuard guard = live.lock_stable_spans();
      EXPECT_EQ(Quarantine::is_region_quarantined(guard, live, planned_region_key(span(2))),
                left_out);
    }
    // With two failures all three spans stay; with three, span 2 goes and spans 1 and 3 keep their
    // order.
    auto kept = drop_quarantined_regions(std::vector{span(1), span(2), span(3)}, live);
    const std::vector<std::string> want =
        left_out ? std::vector<std::string>{"span1.span", "span3.span"}
                 : std::vector<std::string>{"span1.span", "span2.span", "span3.span"};
    EXPECT_EQ(paths(kept), want);
    // The single column span is the whole source here, so leaving it out leaves no plan.
    auto single = plan_unquarantined_read(live, Source::of_single(column(9), 7));
    EXPECT_EQ(single.has_value(), !left_out);
  }
}

TEST(UnquarantinedReadPlan, KeysTellFilesApartByIdPathAndKind) {
  LiveSet live;
  const StableSpanModel bad = span(5, "a.span");
  for (int i = 0; i < 3; ++i) Quarantine::add_stable_span(live, bad);
  // Same id and same path as the quarantined span; only the schema differs.
  StableSpanModel other_kind = bad;
  other_kind.schema = Schema::Series;
  // Of the four, only `bad` matches in id, path and schema together. The first differs in path,
  // the third in schema, the last in id.
  auto kept = drop_quarantined_regions(
      std::vector{span(5, "b.span"), bad, other_kind, span(6, "a.span")}, live);
  // Two of the kept paths are equal, so the schema check that follows is what proves that the
  // second item is the Series span.
  EXPECT_EQ(paths(kept), (std::vector<std::string>{"b.span", "a.span", "a.span"}));
  EXPECT_EQ(kept[1].region.schema, Schema::Series);
}

TEST(UnquarantinedReadPlan, FormsOfSourceAndWhenNoPlanIsLeft) {
  LiveSet live;
  // Three failures each put spans 1 and 2 and column 8 in quarantine; spans 3 and 4 and column 9
  // have none and stay readable.
  for (int i = 0; i < 3; ++i) {
    Quarantine::add_stable_span(live, span(1));
    Quarantine::add_stable_span(live, span(2));
    Quarantine::add_column_span(live, column(8));
  }
  struct Case {
    const char* name;
    Source source;
    bool planned;
    std::vector<std::string> items;
    bool single;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"regions, all quarantined", Source::of_regions({span(1), span(2)}, 7), false, {}, false});
  // An empty list counts as nothing to read, just like a list whose regions were all dropped.
  cases.push_back({"regions, empty", Source::of_regions({}, 7), false, {}, false});
  cases.push_back({"regions, one kept",
                   Source::of_regions({span(1), span(3)}, 7),
                   true,
                   {"span3.span"},
                   false});
  cases.push_back({"single quarantined", Source::of_single(column(8), 7), false, {}, false});
  cases.push_back({"single kept", Source::of_single(column(9), 7), true, {}, true});
  cases.push_back({"both, single quarantined, one region kept",
                   Source::of_both({span(1), span(4)}, column(8), 7),
                   true,
                   {"span4.span"},
                   false});
  // The plan exists with an empty item list, because the single alone is enough to keep it.
  cases.push_back({"both, regions all quarantined, single kept",
                   Source::of_both({span(2)}, column(9), 7),
                   true,
                   {},
                   true});
  cases.push_back(
      {"both quarantined", Source::of_both({span(1), span(2)}, column(8), 7), false, {}, false});
  // Taken by non-const reference because the source is moved into the call; each case can be
  // planned only once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_unquarantined_read(live, std::move(c.source));
    ASSERT_EQ(plan.has_value(), c.planned);
    if (!plan) continue;
    EXPECT_EQ(paths(plan->items), c.items);
    EXPECT_EQ(plan->single.has_value(), c.single);
    // The caller's value, 7 in every case, comes through unchanged whatever was dropped.
    EXPECT_EQ(plan->caller, 7);
  }
}

}  // namespace
}  // namespace oskel::bytes
