/*
 * Name tables and lookups for the block, reduction, sort and short-circuiting enums, together with
 * the copy, move and compare operations of BlockBox. The name functions use an enum's numeric
 * value as an index into a table, so table order and enumerator order have to agree. A BlockBox
 * owns one heap Block, and copying or comparing boxes works on the block inside, not on the
 * pointer.
 */
#include "oskel/queries/plan/plan_block.h"

#include <array>

namespace oskel::queries {

namespace {

// The position is the BlockKind value: "Sort" at index 2 names the kind numbered 2. Too many
// entries fail to compile, but a missing one only leaves an empty name at the end.
constexpr std::array<std::string_view, kBlockKindCount> kBlockNames = {
    "Filter",
    "Transform",
    "Sort",
    "Reducer",
    "Distinct",
    "Grouping",
    "WindowedGrouping",
    "WindowedSort",
    "ShortCircuitingReducer",
    "Limit",
    "Unnest",
    "GroupedLimit",
    "Reverse",
    "Fill",
    "WindowedFill",
    "Memoize",
};

constexpr std::array<std::string_view, kBlockKindCount> kRecordNames = {
    "FilterBlock",
    "TransformBlock",
    "SortBlock",
    "ReducerBlock",
    "DistinctBlock",
    "GroupingBlock",
    "WindowedGroupingBlock",
    "WindowedSortBlock",
    "ShortCircuitingReducerBlock",
    "LimitBlock",
    "UnnestBlock",
    "GroupedLimitBlock",
    "ReverseBlock",
    "FillBlock",
    "WindowedFillBlock",
    "MemoizeBlock",
};

constexpr std::array<std::string_view, ReductionOperation::kKindCount> kReductionNames = {
    "Count", "CountDistinct", "KivCountDistinct", "Sum",  "Min",
    "Max",   "Mean",          "Percentile",       "Last", "ShortCircuiting",
};

}  // namespace

std::span<const std::string_view> block_kind_names() { return kBlockNames; }
std::span<const std::string_view> reduction_kind_names() { return kReductionNames; }

std::string_view sort_direction_name(SortDirection d) {
  return d == SortDirection::Ascending ? "Ascending" : "Descending";
}

std::string_view short_circuiting_operation_name(ShortCircuitingOperation op) {
  switch (op) {
    case ShortCircuitingOperation::First: return "First";
    case ShortCircuitingOperation::All: return "All";
    case ShortCircuitingOperation::Any: return "Any";
  }
  return "?";
}

std::string_view reduction_kind_name(ReductionOperation::Kind kind) {
  const auto i = static_cast<size_t>(kind);
  // A value outside the table gives "?" and not a read past its end.
  return i < kReductionNames.size() ? kReductionNames[i] : std::string_view("?");
}

std::string_view block_kind_name(BlockKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kBlockNames.size() ? kBlockNames[i] : std::string_view("?");
}

std::string_view block_record_name(BlockKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kRecordNames.size() ? kRecordNames[i] : std::string_view("?");
}

BlockBox::BlockBox() : p_(std::make_unique<Block>()) {}
BlockBox::BlockBox(Block block) : p_(std::make_unique<Block>(std::move(block))) {}
// Dereferences the source unchecked, so a box that was moved from must not be copied.
BlockBox::BlockBox(const BlockBox& other) : p_(std::make_unique<Block>(*other.p_)) {}
// A moved-from box is empty: it may only be assigned to or released.
BlockBox::BlockBox(BlockBox&& other) noexcept : p_(std::move(other.p_)) {}
BlockBox& BlockBox::operator=(const BlockBox& other) {
  // The new block is complete before the old one is released, so a source that sits inside the
  // current block can still be read.
  if (this != &other) p_ = std::make_unique<Block>(*other.p_);
  return *this;
}
BlockBox& BlockBox::operator=(BlockBox&& other) noexcept {
  if (this != &other) p_ = std::move(other.p_);
  return *this;
}
BlockBox::~BlockBox() = default;

bool operator==(const BlockBox& a, const BlockBox& b) {
  // Two empty boxes are equal and an empty one differs from a full one; past this line both
  // pointers can be dereferenced.
  if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
  return *a.p_ == *b.p_;
}

}  // namespace oskel::queries
