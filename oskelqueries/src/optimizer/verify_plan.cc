/*
 * Checks that the row widths and column references of one plan level fit together. It starts from
 * the width the input produces, walks the blocks in order, holds the column references of a block
 * against the width coming in, and carries the block's output width on to the next. A mismatch
 * ends in a panic that quotes the explain text, not in a returned error. A nested layer
 * contributes only its output width; its own blocks are not walked here.
 */
#include "oskel/queries/optimizer/verify_plan.h"

#include <string>
#include <utility>

#include "oskel/queries/plan/explain.h"
#include "oskel/queries/plan/intermediate_plan.h"
#include "oskel/std/panic.h"

namespace oskel::queries {

namespace {

// The set drops repeated columns and iterates in ascending order, so verify_plan reports the
// lowest column that is out of range.
void expression_column_refs(const Expression& e, std::set<uint64_t>& out) {
  for_each_node(e, [&](const Expression& node) {
    if (const auto* v = node.get_if<expr::Variable>(); v != nullptr && v->is_column()) {
      out.insert(v->number());
    }
    return true;
  });
}

void list_column_refs(const std::vector<Expression>& list, std::set<uint64_t>& out) {
  for (const Expression& e : list) expression_column_refs(e, out);
}

void sort_key_column_refs(const std::vector<SortKey>& keys, std::set<uint64_t>& out) {
  for (const SortKey& k : keys) expression_column_refs(k.expression, out);
}

void reduction_column_refs(const std::vector<Reduction>& reductions, std::set<uint64_t>& out) {
  for (const Reduction& r : reductions) list_column_refs(r.arguments, out);
}

// The result points into `input` and must not outlive it. Null means the input kind is neither a
// read nor a delete, so there are no directives to count.
const std::vector<PlanDirective>* producer_arguments(const PlanInput& input) {
  if (const auto* read = std::get_if<ReadInput>(&input)) return &read->directives;
  if (const auto* del = std::get_if<DeleteInput>(&input)) return &del->directives;
  return nullptr;
}

// The blocks that pass their rows on as they are, and must record the width they receive.
bool keeps_width(const Block& block) {
  switch (block.kind()) {
    case BlockKind::Filter:
    case BlockKind::Sort:
    case BlockKind::Distinct:
    case BlockKind::WindowedSort:
    case BlockKind::Limit:
    case BlockKind::Reverse:
    case BlockKind::Fill:
    case BlockKind::WindowedFill:
    case BlockKind::Memoize: return true;
    // Transforms, reducers, groupings and grouped limits set their own width. An unnest lands here
    // too, because verify_plan holds it to width + 1 instead.
    default: return false;
  }
}

[[noreturn]] void width_assertion_failed(const Block& block, uint64_t left, uint64_t right) {
  panic("assertion `left == right` failed: " + block_explain_text(block) +
        "\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right));
}

}  // namespace

// Gives the width of the rows that enter the first block of `level`; the level's own blocks play
// no part. A layer over a plan ending in a two-column transform gives 2.
uint64_t producer_width(const QueryPlan& level) {
  const QueryPlan* p = &level;
  while (true) {
    if (const auto* read = std::get_if<ReadInput>(&p->input)) return read->projection.size();
    if (const auto* exec = std::get_if<ExecInput>(&p->input)) return exec->output_cols;
    const auto* layer = std::get_if<LayerInput>(&p->input);
    if (layer == nullptr) return 0;  // a delete, or no source
    if (!layer->plan) panic("a nested plan level without its plan");
    p = layer->plan.get();
    // The last block of the nested plan decides what it sends up. Without blocks its input rows
    // pass through unchanged, so the loop goes one level deeper.
    if (!p->blocks.empty()) return block_output_width(p->blocks.back());
  }
}

uint64_t block_output_width(const Block& block) {
  // A grouping's width adds its keys to its group's; groups nest, so the chain is summed.
  uint64_t width = 0;
  const Block* b = &block;
  while (true) {
    if (const auto* g = std::get_if<GroupingBlock>(&b->node)) {
      // Two keys over a reducer with three reductions give 2 + 3 = 5 columns.
      width += g->key.size();
      b = &*g->group;
      continue;
    }
    if (const auto* w = std::get_if<WindowedGroupingBlock>(&b->node)) {
      // The extra one is the windowed key, which is held apart from the other keys.
      width += w->other_key.size() + 1;
      b = &*w->group;
      continue;
    }
    return width + std::visit(
                       [](const auto& x) -> uint64_t {
                         using T = std::decay_t<decltype(x)>;
                         if constexpr (std::is_same_v<T, TransformBlock>) {
                           return x.columns.size();
                         } else if constexpr (std::is_same_v<T, ReducerBlock> ||
                                              std::is_same_v<T, ShortCircuitingReducerBlock>) {
                           return x.reductions.size();
                         } else if constexpr (std::is_same_v<T, UnnestBlock>) {
                           return x.incoming_cols + 1;
                         } else if constexpr (std::is_same_v<T, FillBlock> ||
                                              std::is_same_v<T, WindowedFillBlock>) {
                           // One column of a filled row has no entry in the fill values, hence the
                           // extra one. As verify_plan requires a fill to keep its width, three
                           // incoming columns call for two fill values.
                           return x.fill_values.size() + 1;
                         } else if constexpr (std::is_same_v<T, GroupedLimitBlock>) {
                           return x.key.size() + x.value.size();
                         } else if constexpr (std::is_same_v<T, GroupingBlock> ||
                                              std::is_same_v<T, WindowedGroupingBlock>) {
                           return 0;  // handled above
                         } else {
                           // These blocks carry a recorded width instead of deriving one. A
                           // rewrite that changes the rows below them has to update it, or the
                           // comparison in verify_plan panics.
                           return x.propagated_cols;
                         }
                       },
                       b->node);
  }
}

// Keys and the nested group's expressions go into the same set, since both are checked against the
// rows coming into the grouping. The set is added to, not cleared; that is up to the caller.
void block_column_refs(const Block& block, std::set<uint64_t>& out) {
  const Block* b = &block;
  while (b != nullptr) {
    const Block* group = nullptr;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, FilterBlock>) {
            expression_column_refs(x.condition, out);
          } else if constexpr (std::is_same_v<T, UnnestBlock>) {
            expression_column_refs(x.elements, out);
          } else if constexpr (std::is_same_v<T, TransformBlock>) {
            list_column_refs(x.columns, out);
          } else if constexpr (std::is_same_v<T, SortBlock>) {
            sort_key_column_refs(x.key, out);
          } else if constexpr (std::is_same_v<T, ReducerBlock> ||
                               std::is_same_v<T, ShortCircuitingReducerBlock>) {
            reduction_column_refs(x.reductions, out);
          } else if constexpr (std::is_same_v<T, DistinctBlock>) {
            list_column_refs(x.on, out);
          } else if constexpr (std::is_same_v<T, GroupingBlock>) {
            list_column_refs(x.key, out);
            // Handing the group to the outer loop walks nested groupings without recursion.
            group = &*x.group;
          } else if constexpr (std::is_same_v<T, WindowedGroupingBlock>) {
            expression_column_refs(x.windowed_key, out);
            list_column_refs(x.other_key, out);
            group = &*x.group;
          } else if constexpr (std::is_same_v<T, WindowedSortBlock>) {
            expression_column_refs(x.windowed_key, out);
            sort_key_column_refs(x.other_key, out);
          } else if constexpr (std::is_same_v<T, GroupedLimitBlock>) {
            list_column_refs(x.key, out);
            list_column_refs(x.value, out);
          }
          // Limit, Reverse, Fill, WindowedFill and Memoize hold no expression.
        },
        b->node);
    b = group;
  }
}

QueryPlan verify_plan(QueryPlan level) {
  if (const auto* args = producer_arguments(level.input)) {
    // Other directive kinds may repeat; a second index directive panics.
    size_t index_args = 0;
    for (const PlanDirective& d : *args)
      index_args += std::holds_alternative<IndexPlanDirective>(d) ? 1 : 0;
    if (index_args > 1)
      panic("Expected less than 2 index args but found " + std::to_string(index_args));
  }
  uint64_t width = producer_width(level);
  std::set<uint64_t> refs;
  for (const Block& block : level.blocks) {
    refs.clear();
    block_column_refs(block, refs);
    for (uint64_t col : refs) {
      // Columns count from zero, so a width of 3 admits columns 0 to 2, and a width of 0 admits
      // none.
      if (col >= width) {
        panic("col " + std::to_string(col) + " >= incoming " + std::to_string(width) +
              ", layer: " + explain_text(level) + ", block: " + block_explain_text(block));
      }
    }
    const uint64_t output = block_output_width(block);
    if (keeps_width(block) && width != output) width_assertion_failed(block, width, output);
    // An unnest over two columns must come out as three, which means its recorded incoming_cols
    // has to equal the width that reaches it.
    if (block.is<UnnestBlock>() && width + 1 != output)
      width_assertion_failed(block, width + 1, output);
    // Later blocks see only what this one puts out: after a transform from five columns to two, a
    // reference to column 2 panics.
    width = output;
  }
  return level;
}

}  // namespace oskel::queries
