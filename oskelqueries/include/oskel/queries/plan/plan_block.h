#pragma once

// Plan blocks: the row operations a plan vertex applies, in list order, to the rows of its
// input. `Block` is the tagged union of the sixteen block records. Blocks are plain values: a
// block owns every expression, list and nested block in it, copies are deep and equality is
// field by field.
//
// (A let-block inside an expression is a different thing that shares the name.)

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/value/expr/constant.h"
#include "oskel/value/expr/tree.h"

namespace oskel::queries {

using expr::Expression;

enum class SortDirection : uint8_t { Ascending = 0, Descending = 1 };
// "Ascending", "Descending".
std::string_view sort_direction_name(SortDirection d);

struct SortKey {
  Expression expression;
  SortDirection direction = SortDirection::Ascending;
  friend bool operator==(const SortKey&, const SortKey&) = default;
};

enum class ShortCircuitingOperation : uint8_t { First = 0, All = 1, Any = 2 };
std::string_view short_circuiting_operation_name(ShortCircuitingOperation op);

// What a reduction computes. Every kind but `ShortCircuiting` is without payload;
// `ShortCircuiting` carries the operation that may stop its input early.
class ReductionOperation {
 public:
  enum class Kind : uint8_t {
    Count = 0,
    CountDistinct = 1,
    KivCountDistinct = 2,
    Sum = 3,
    Min = 4,
    Max = 5,
    Mean = 6,
    Percentile = 7,
    Last = 8,
    ShortCircuiting = 9,
  };
  static constexpr int kKindCount = 10;

  // A kind without payload; `ShortCircuiting` given this way is short_circuiting(First).
  constexpr ReductionOperation(Kind kind = Kind::Count)
      : kind_(kind) {}  // NOLINT: implicit by design
  static constexpr ReductionOperation short_circuiting(ShortCircuitingOperation op) {
    ReductionOperation r;
    r.kind_ = Kind::ShortCircuiting;
    r.op_ = op;
    return r;
  }

  Kind kind() const { return kind_; }
  // The payload of `ShortCircuiting` (First for every other kind).
  ShortCircuitingOperation operation() const { return op_; }

  friend bool operator==(const ReductionOperation&, const ReductionOperation&) = default;

 private:
  Kind kind_ = Kind::Count;
  ShortCircuitingOperation op_ = ShortCircuitingOperation::First;
};
// "Count", ..., "ShortCircuiting"; all ten in kind order.
std::string_view reduction_kind_name(ReductionOperation::Kind kind);
std::span<const std::string_view> reduction_kind_names();

struct Reduction {
  std::vector<Expression> arguments;
  ReductionOperation operation;
  friend bool operator==(const Reduction&, const Reduction&) = default;
};

// The timestamps a gap filler covers: a start and, unless it is open-ended, an end.
struct TimestampRange {
  uint64_t start = 0;
  std::optional<uint64_t> end;
  friend bool operator==(const TimestampRange&, const TimestampRange&) = default;
};

// One value per column after the timestamp of a synthesized row; an absent element leaves the
// column without a value (unlike the constant null, which is a value).
using FillValues = std::vector<std::optional<expr::Constant>>;

struct Block;

// An owned nested block (the `group` of a grouping): holds a block unless moved from; copies
// are deep, equality is by value.
class BlockBox {
 public:
  BlockBox();             // holds a default block
  BlockBox(Block block);  // NOLINT: implicit by design
  BlockBox(const BlockBox& other);
  BlockBox(BlockBox&&) noexcept;
  BlockBox& operator=(const BlockBox& other);
  BlockBox& operator=(BlockBox&&) noexcept;
  ~BlockBox();

  Block& operator*() { return *p_; }
  const Block& operator*() const { return *p_; }
  Block* operator->() { return p_.get(); }
  const Block* operator->() const { return p_.get(); }

  friend bool operator==(const BlockBox& a, const BlockBox& b);

 private:
  std::unique_ptr<Block> p_;
};

// Every `propagated_cols` is the number of columns of the rows the block receives and passes on.
struct FilterBlock {
  uint64_t propagated_cols = 0;
  Expression condition;
  friend bool operator==(const FilterBlock&, const FilterBlock&) = default;
};

struct TransformBlock {
  std::vector<Expression> columns;  // one per output column, in column order
  friend bool operator==(const TransformBlock&, const TransformBlock&) = default;
};

struct SortBlock {
  uint64_t propagated_cols = 0;
  std::vector<SortKey> key;  // most significant first
  std::optional<uint64_t> limit;
  friend bool operator==(const SortBlock&, const SortBlock&) = default;
};

struct ReducerBlock {
  std::vector<Reduction> reductions;  // in output column order
  friend bool operator==(const ReducerBlock&, const ReducerBlock&) = default;
};

struct DistinctBlock {
  uint64_t propagated_cols = 0;
  std::vector<Expression> on;
  friend bool operator==(const DistinctBlock&, const DistinctBlock&) = default;
};

struct GroupingBlock {
  std::vector<Expression> key;
  BlockBox group;  // applied to the rows of each group
  friend bool operator==(const GroupingBlock&, const GroupingBlock&) = default;
};

struct WindowedGroupingBlock {
  Expression windowed_key;
  std::vector<Expression> other_key;
  BlockBox group;
  friend bool operator==(const WindowedGroupingBlock&, const WindowedGroupingBlock&) = default;
};

struct WindowedSortBlock {
  uint64_t propagated_cols = 0;
  Expression windowed_key;
  std::vector<SortKey> other_key;
  std::optional<uint64_t> limit;
  friend bool operator==(const WindowedSortBlock&, const WindowedSortBlock&) = default;
};

struct ShortCircuitingReducerBlock {
  std::vector<Reduction> reductions;
  friend bool operator==(const ShortCircuitingReducerBlock&,
                         const ShortCircuitingReducerBlock&) = default;
};

struct LimitBlock {
  uint64_t propagated_cols = 0;
  uint64_t limit = 0;
  friend bool operator==(const LimitBlock&, const LimitBlock&) = default;
};

struct UnnestBlock {
  uint64_t incoming_cols = 0;
  Expression elements;
  friend bool operator==(const UnnestBlock&, const UnnestBlock&) = default;
};

struct GroupedLimitBlock {
  std::vector<Expression> key;
  std::vector<Expression> value;
  uint64_t limit = 0;
  SortDirection direction = SortDirection::Ascending;
  friend bool operator==(const GroupedLimitBlock&, const GroupedLimitBlock&) = default;
};

struct ReverseBlock {
  uint64_t propagated_cols = 0;
  friend bool operator==(const ReverseBlock&, const ReverseBlock&) = default;
};

struct FillBlock {
  TimestampRange range;
  uint64_t origin = 0;
  uint64_t interval = 0;
  FillValues fill_values;
  friend bool operator==(const FillBlock&, const FillBlock&) = default;
};

struct WindowedFillBlock {
  TimestampRange range;
  uint64_t origin = 0;
  uint64_t interval = 0;
  FillValues fill_values;
  SortDirection sort_direction = SortDirection::Ascending;
  friend bool operator==(const WindowedFillBlock&, const WindowedFillBlock&) = default;
};

struct MemoizeBlock {
  uint64_t propagated_cols = 0;
  std::string computation_key;  // the rowset cache key of the upstream rows
  friend bool operator==(const MemoizeBlock&, const MemoizeBlock&) = default;
};

enum class BlockKind : uint8_t {
  Filter = 0,
  Transform = 1,
  Sort = 2,
  Reducer = 3,
  Distinct = 4,
  Grouping = 5,
  WindowedGrouping = 6,
  WindowedSort = 7,
  ShortCircuitingReducer = 8,
  Limit = 9,
  Unnest = 10,
  GroupedLimit = 11,
  Reverse = 12,
  Fill = 13,
  WindowedFill = 14,
  Memoize = 15,
};
inline constexpr int kBlockKindCount = 16;
// The variant name ("Filter", ...) and the record name ("FilterBlock", ...).
std::string_view block_kind_name(BlockKind kind);
std::string_view block_record_name(BlockKind kind);
// The sixteen variant names in kind order.
std::span<const std::string_view> block_kind_names();

struct Block {
  // In BlockKind order.
  using Variant =
      std::variant<FilterBlock, TransformBlock, SortBlock, ReducerBlock, DistinctBlock,
                   GroupingBlock, WindowedGroupingBlock, WindowedSortBlock,
                   ShortCircuitingReducerBlock, LimitBlock, UnnestBlock, GroupedLimitBlock,
                   ReverseBlock, FillBlock, WindowedFillBlock, MemoizeBlock>;
  Variant node;

  Block() = default;  // a Filter of 0 columns whose condition is the null constant
  template <class R>
  requires std::is_constructible_v<Variant, R&&> &&
      (!std::is_same_v<std::decay_t<R>, Block>)Block(R&& record)
      : node(std::forward<R>(record)) {}  // NOLINT: implicit by design

  BlockKind kind() const { return static_cast<BlockKind>(node.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  template <class T>
  T& as() {
    return std::get<T>(node);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(node);
  }

  friend bool operator==(const Block&, const Block&) = default;
};

}  // namespace oskel::queries
