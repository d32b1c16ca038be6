// Every plan block's reader answers a sweep of texts near the block's form (members left out,
// repeated, of another type, unknown ones, array forms, cuts, the same inside nested values)
// exactly as fixed here: the block it reads written back, or its error with its position. Plan
// blocks travel between nodes, so each of those answers is part of what peers rely on.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/queries/plan/plan_block_json.h"
#include "oskel/testing/json_record_mutations.h"

namespace oskel::queries {
namespace {

std::string answer(std::string_view text) {
  Result<Block> block = block_from_json(text);
  if (!block) return "err " + std::to_string(block.error().code()) + " " + block.error().message();
  return "ok " + block_to_json(*block);
}

TEST(PlanBlockJsonAnswers, EveryBlockAnswersItsSweepAsFixed) {
  static constexpr std::pair<std::string_view, std::uint64_t> kCases[] = {
      {R"({"Limit":{"propagated_cols":2,"limit":10}})", 11079457357530717929u},
      {R"({"Sort":{"propagated_cols":1,"key":[[{"Variable":{"Column":0}},"Descending"]],)"
       R"("limit":null}})",
       15145686878334723672u},
      {R"({"WindowedSort":{"propagated_cols":1,"windowed_key":{"Constant":"Null"},)"
       R"("other_key":[],"limit":3}})",
       10599967841965978169u},
      {R"({"Fill":{"range":[10,null],"origin":0,"interval":5,"fill_values":[null,"Null"]}})",
       6427422454525076898u},
      {R"({"Reducer":{"reductions":[{"arguments":[],"operation":"Count"},)"
       R"({"arguments":[{"Variable":{"Column":0}}],"operation":{"ShortCircuiting":"Any"}}]}})",
       3231820028334621962u},
      {R"({"Grouping":{"key":[{"Variable":{"Column":0}}],"group":{"Reducer":{"reductions":[]}}}})",
       3596913219362711715u},
      {R"({"GroupedLimit":{"key":[],"value":[{"Variable":{"Column":0}}],"limit":1,)"
       R"("direction":"Ascending"}})",
       15851599350034651496u},
      {R"({"Memoize":{"propagated_cols":0,"computation_key":"a\"\n"}})", 5360885870202347787u},
  };
  for (const auto& [text, fingerprint] : kCases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(answer(text), "ok " + std::string(text));
    const std::uint64_t got = testing::json_answer_fingerprint(text, answer);
    EXPECT_EQ(got, fingerprint) << got << "u";
  }
}

}  // namespace
}  // namespace oskel::queries
