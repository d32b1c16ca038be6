/*
 * Checks the pieces that let readers keep old state while newer state is published: a value with a
 * generation number, a set that tracks which generations are still in use, and a queue of release
 * actions filed under generations. Each piece is tested alone. Misuse and overflow are expected to
 * panic, and the tests also check that the object is unchanged afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "oskel/bytes/store/kernel/generations/generation_set.h"
#include "oskel/bytes/store/kernel/generations/generational.h"
#include "oskel/bytes/store/kernel/generations/pending_releases.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

// Turns a panic into its text so it can be compared. The marker means the call returned normally,
// and other exceptions pass through.
std::string panic_message(auto&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "<no stop>";
}

TEST(Generational, EverySetRaisesTheGenerationByOneAndOldReadersKeepTheirValue) {
  Generational<std::vector<int>> g(std::vector<int>{1}, 7);
  // Taken before the updates, this pointer keeps the first vector alive. A set publishes a new
  // object and must not write into the shared one.
  std::shared_ptr<const std::vector<int>> reader = g.value();
  g.set(std::vector<int>{2});
  EXPECT_EQ(g.generation(), 8u);
  g.set(std::vector<int>{3});
  EXPECT_EQ(g.generation(), 9u);
  EXPECT_EQ(*reader, std::vector<int>{1});
  EXPECT_EQ(*g.value(), std::vector<int>{3});
}

TEST(Generational, SettingAtTheLargestGenerationStops) {
  Generational<int> g(1, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(panic_message([&] { g.set(2); }), "overflowing generation number");
  EXPECT_EQ(*g.value(), 1);
  // One below the limit there is room for exactly one more set, so the check refuses only the step
  // that would wrap to 0.
  Generational<int> h(1, std::numeric_limits<std::uint64_t>::max() - 1);
  h.set(2);
  EXPECT_EQ(h.generation(), std::numeric_limits<std::uint64_t>::max());
}

TEST(GenerationSet, OldestFollowsTheRegistrations) {
  GenerationSet set;
  EXPECT_EQ(set.oldest(), std::nullopt);
  // The arguments are value and generation. Two values share generation 5, so it stays the oldest
  // until both are gone.
  set.register_value(1, 5);
  set.register_value(2, 5);
  set.register_value(3, 6);
  EXPECT_EQ(set.oldest(), 5u);
  EXPECT_EQ(set.count_at(5), 2u);
  set.unregister(1);
  EXPECT_EQ(set.oldest(), 5u);
  set.unregister(2);
  EXPECT_EQ(set.oldest(), 6u);
  EXPECT_EQ(set.count_at(5), 0u);
  set.unregister(3);
  EXPECT_TRUE(set.empty());
  // With nothing registered any generation may be registered again.
  set.register_value(4, 2);
  EXPECT_EQ(set.oldest(), 2u);
}

TEST(GenerationSet, MisuseStopsWithItsMessage) {
  struct Case {
    const char* name;
    void (*run)(GenerationSet&);
    const char* message;
  };
  const Case cases[] = {
      {"value twice", [](GenerationSet& s) { s.register_value(1, 6); },
       "value is already registered"},
      {"below the oldest", [](GenerationSet& s) { s.register_value(9, 4); },
       "the generation must be alive"},
      {"unknown value", [](GenerationSet& s) { s.unregister(42); }, "value is not registered"},
  };
  for (const Case& c : cases) {
    GenerationSet set;
    set.register_value(1, 5);
    EXPECT_EQ(panic_message([&] { c.run(set); }), c.message) << c.name;
    // Nothing changed.
    EXPECT_EQ(set.size(), 1u) << c.name;
    EXPECT_EQ(set.oldest(), 5u) << c.name;
  }
}

// The log is held by reference and must outlive the action.
class Recording final : public ReleaseAction {
 public:
  Recording(std::vector<int>& log, int tag) : log_(log), tag_(tag) {}
  void run(LiveSet&) override { log_.push_back(tag_); }
  int tag() const { return tag_; }

 private:
  std::vector<int>& log_;
  int tag_;
};

TEST(PendingReleases, DueActionsComeOutInGenerationThenFilingOrder) {
  std::vector<int> log;
  PendingReleases p;
  p.file(7, std::make_unique<Recording>(log, 71));
  p.file(5, std::make_unique<Recording>(log, 51));
  p.file(7, std::make_unique<Recording>(log, 72));
  p.file(6, std::make_unique<Recording>(log, 61));
  p.file(9, std::make_unique<Recording>(log, 91));
  // The bound is inclusive, so both actions at 7 are due and only 9 stays. The order is read from
  // the tags, without running the actions.
  auto due = p.take_due(7);
  std::vector<int> order;
  for (const auto& a : due) order.push_back(dynamic_cast<const Recording&>(*a).tag());
  EXPECT_EQ(order, (std::vector<int>{51, 61, 71, 72}));
  EXPECT_EQ(p.generations(), std::vector<std::uint64_t>{9});
  EXPECT_TRUE(p.take_due(8).empty());
  EXPECT_EQ(p.take_due(9).size(), 1u);
  EXPECT_TRUE(p.empty());
}

}  // namespace
}  // namespace oskel::bytes
