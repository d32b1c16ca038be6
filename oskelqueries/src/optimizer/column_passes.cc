// The passes that narrow the rows of a level: unreferenced columns dropped in front of the
// blocks that pass their rows on, and constant read columns written into the blocks that use them.

#include "oskel/queries/optimizer/column_passes.h"

#include <deque>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/queries/capabilities/object_metadata.h"
#include "oskel/queries/optimizer/plan_expressions.h"
#include "oskel/queries/optimizer/verify_plan.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::queries {

namespace {

// The width a block passes its rows on with, for the blocks that pass on exactly the columns they
// receive; null for every other block.
uint64_t* passed_width(Block& b) {
  return std::visit(
      [](auto& node) -> uint64_t* {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, FilterBlock> || std::is_same_v<T, SortBlock> ||
                      std::is_same_v<T, DistinctBlock> || std::is_same_v<T, WindowedSortBlock> ||
                      std::is_same_v<T, LimitBlock> || std::is_same_v<T, ReverseBlock>) {
          return &node.propagated_cols;
        } else {
          return nullptr;
        }
      },
      b.node);
}

bool passes_columns_on(Block& b) { return passed_width(b) != nullptr; }

// Phase one: every transform that directly follows a column-preserving block gets a narrowing
// transform in front of that block when the two together leave columns unused.
std::deque<Block> narrow_block_pairs(std::deque<Block> input) {
  std::deque<Block> output;
  while (!input.empty()) {
    Block later = std::move(input.back());
    input.pop_back();
    if (!later.is<TransformBlock>() || input.empty() || !passes_columns_on(input.back())) {
      output.push_front(std::move(later));
      continue;
    }
    Block earlier = std::move(input.back());
    input.pop_back();
    const uint64_t width = block_output_width(earlier);
    std::set<uint64_t> used;
    block_column_refs(later, used);
    block_column_refs(earlier, used);
    // Every column in use, or a reference past the row (a broken plan, which the verification
    // reports): nothing to narrow.
    if (used.size() >= width || (!used.empty() && *used.rbegin() >= width)) {
      output.push_front(std::move(later));
      output.push_front(std::move(earlier));
      continue;
    }
    std::vector<Expression> kept;
    std::map<uint64_t, uint64_t> renumbering;
    for (uint64_t k : used) {
      renumbering.emplace(k, kept.size());
      kept.push_back(Expression::variable(expr::Variable::column(k)));
    }
    input.push_back(TransformBlock{std::move(kept)});  // tried next against the block before it
    auto renumber = [&](Expression e) { return expr::map_columns(std::move(e), renumbering); };
    later = map_expressions(std::move(later), renumber);
    earlier = map_expressions(std::move(earlier), renumber);
    *passed_width(earlier) = used.size();
    output.push_front(std::move(later));
    output.push_front(std::move(earlier));
  }
  return output;
}

// Phase two: the read's last projected column goes when the transform that takes the read's rows
// does not use it. One column per run.
void drop_trailing_projection_column(QueryPlan& level) {
  auto* read = std::get_if<ReadInput>(&level.input);
  if (read == nullptr || level.blocks.empty()) return;
  const Block& first = level.blocks.front();
  if (!first.is<TransformBlock>()) return;
  std::set<uint64_t> used;
  block_column_refs(first, used);
  if (used.empty()) return;
  const uint64_t width = read->projection.size();
  if (width > 0 && *used.rbegin() < width - 1) read->projection.pop_back();
}

// Blocks that hand on the columns they receive (an unnest adds its element column after them).
bool passes_read_columns(const Block& b) {
  return b.is<FilterBlock>() || b.is<SortBlock>() || b.is<DistinctBlock>() ||
         b.is<WindowedSortBlock>() || b.is<LimitBlock>() || b.is<UnnestBlock>() ||
         b.is<ReverseBlock>();
}

class DropUnreferencedColumns final : public OptimizerPass {
 public:
  std::string_view name() const override { return "drop unreferenced columns"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    return drop_unreferenced_columns(std::move(level));
  }
};

class PropagateConstantColumns final : public OptimizerPass {
 public:
  std::string_view name() const override { return "propagate constant columns"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace& ns) const override {
    bool keep_one = false;
    if (const auto* read = std::get_if<ReadInput>(&level.input)) {
      Result<runtime::ObjectId> id = ns.resolve_name(read->source);
      keep_one = id && query_projected_rows_only_flag(ns, *id);
    }
    return propagate_constant_columns(std::move(level), keep_one);
  }
};

}  // namespace

QueryPlan drop_unreferenced_columns(QueryPlan level) {
  level.blocks = narrow_block_pairs(std::move(level.blocks));
  drop_trailing_projection_column(level);
  return level;
}

QueryPlan propagate_constant_columns(QueryPlan level, bool keep_one) {
  auto* read = std::get_if<ReadInput>(&level.input);
  if (read == nullptr) return level;

  size_t producing = 0;
  while (producing < level.blocks.size() && passes_read_columns(level.blocks[producing]))
    ++producing;
  if (producing == level.blocks.size()) return level;  // the level's output is the read's columns
  // A fill or a memoize hands on the columns it receives, so its width would have to shrink
  // with the read's and the blocks after it would have to be renumbered: leave such a level.
  const Block& boundary = level.blocks[producing];
  if (boundary.is<FillBlock>() || boundary.is<WindowedFillBlock>() || boundary.is<MemoizeBlock>())
    return level;

  // What each column of the read's rows becomes: its constant, or its place among the columns
  // that stay.
  std::vector<Expression> columns;
  std::vector<Expression> projection;
  columns.reserve(read->projection.size());
  // The constant kept for a source that hands on only the records with a projected value.
  bool kept = !keep_one;
  for (const Expression& e : read->projection) {
    const bool constant = e.get_if<expr::Constant>() != nullptr;
    if (constant && kept) {
      columns.push_back(e);
    } else {
      kept = kept || constant;
      columns.push_back(Expression::variable(expr::Variable::column(projection.size())));
      projection.push_back(e);
    }
  }
  const uint64_t removed = read->projection.size() - projection.size();
  if (removed == 0) return level;

  // The widths the passing blocks record must be the widths they receive, or the counts below
  // would not be theirs to lower (a broken plan, which the verification reports).
  uint64_t width = read->projection.size();
  for (size_t k = 0; k < producing; ++k) {
    Block& b = level.blocks[k];
    if (auto* u = std::get_if<UnnestBlock>(&b.node)) {
      if (u->incoming_cols != width) return level;
      ++width;
    } else if (*passed_width(b) != width) {
      return level;
    }
  }

  read->projection = std::move(projection);
  auto substitute = [&](Expression e) { return substitute_columns(std::move(e), columns); };
  for (size_t k = 0; k <= producing; ++k) {
    Block& b = level.blocks[k];
    b = map_expressions(std::move(b), substitute);
    if (k == producing) break;
    if (auto* u = std::get_if<UnnestBlock>(&b.node)) {
      u->incoming_cols -= removed;
      columns.push_back(Expression::variable(expr::Variable::column(u->incoming_cols)));
    } else {
      *passed_width(b) -= removed;
    }
  }
  return level;
}

const OptimizerPass& drop_unreferenced_columns_pass() {
  static const DropUnreferencedColumns pass;
  return pass;
}

const OptimizerPass& propagate_constant_columns_pass() {
  static const PropagateConstantColumns pass;
  return pass;
}

}  // namespace oskel::queries
