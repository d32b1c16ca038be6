// Preparing a stand-alone predicate: how it reads the current document, and the failures of the
// link and compile stages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/testing/expr_eval_support.h"
#include "oskel/value/expr/optimizer/optimize.h"

namespace oskel::expr {
namespace {

using value::PredicateDocumentAccess;
using namespace testing;

TEST(PredicatePreparation, ThisAccessSummary) {
  struct Case {
    std::string_view text;
    PredicateDocumentAccess access;
    std::vector<std::pair<std::string_view, uint64_t>> members;  // name, index
  };
  // Members means that each use of this() reads a name fixed in the text; b.c needs only b, and
  // this()['a'] counts as a. A single use of the whole document, or of a computed key such as
  // this()[p], turns the answer to Whole even beside named members.
  const Case cases[] = {
      {"this().a + this().b.c > this().a", PredicateDocumentAccess::Members, {{"a", 0}, {"b", 1}}},
      {"a > 1 and b.c = 2", PredicateDocumentAccess::Members, {{"a", 0}, {"b", 1}}},
      {"this()['a'] = 1", PredicateDocumentAccess::Members, {{"a", 0}}},
      {"length(this()) > 2", PredicateDocumentAccess::Whole, {}},
      {"a = 1 and length(this()) > 2", PredicateDocumentAccess::Whole, {}},
      {"this()[id()] = 1", PredicateDocumentAccess::Whole, {}},
      {"some([1, 2], |p| this()[p] = 1)", PredicateDocumentAccess::Whole, {}},
      {"id() > 5", PredicateDocumentAccess::NotNeeded, {}},
  };
  for (const Case& c : cases) {
    auto prepared = prepare_predicate(intermediate(c.text));
    ASSERT_TRUE(prepared) << c.text;
    EXPECT_EQ(prepared->this_access.access(), c.access) << c.text;
    // The summary taken directly from the optimized tree must agree with the one stored by
    // prepare_predicate.
    EXPECT_EQ(this_access_summary(optimize_expression_tree(intermediate(c.text))).access(),
              c.access)
        << c.text;
    // A name seen again keeps its index; a new one gets the next.
    for (const auto& [name, index] : c.members) {
      EXPECT_EQ(prepared->this_access.member_of_this(name), index) << c.text << " " << name;
    }
    // The three slots are fixed, whether or not the predicate reads them: "id() > 5" still has a
    // slot for the document.
    EXPECT_EQ(prepared->id_slot, 0u);
    EXPECT_EQ(prepared->this_slot, 1u);
    EXPECT_EQ(prepared->now_slot, 2u);
  }
}

TEST(PredicatePreparation, ProgramAndFailures) {
  auto prepared = prepare_predicate(intermediate("a > -(-5)"));
  ASSERT_TRUE(prepared);
  value::ValueSlots slots;
  // Slot 1 is the document, as this_slot says above. -(-5) is 5, and 6 > 5 gives true.
  slots.set(1, json(R"({"a": 6})"));
  EXPECT_EQ(show(prepared->program.evaluate_with_slots(std::move(slots), std::nullopt, {})),
            "true");

  // An unknown function is found while linking and comes back as an error value, before any
  // evaluation.
  auto unknown = prepare_predicate(intermediate("nosuch(a)"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "error linking an expression");
}

}  // namespace
}  // namespace oskel::expr
