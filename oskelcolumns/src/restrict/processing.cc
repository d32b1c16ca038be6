/*
 * Computes which rows of a column span satisfy a condition, as a row mask. compute_restriction
 * checks the row count, normalizes and optimizes the condition, and turns it into a tree of groups
 * and Or nodes whose masks are narrowed in place. A first pass costs the restrictions and applies
 * those that take constant time; restrict_process_data then repeatedly picks the cheapest
 * remaining step, applies it, and lets evaluate_row_mask combine the masks and drop finished work.
 * apply_restriction_plan is the eager alternative, which applies restrictions in their listed
 * order.
 */
#include "oskel/columns/restrict/processing.h"

#include <algorithm>
#include <string>
#include <utility>

#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/eval/compiled_column_expression.h"
#include "oskel/columns/project/row_expression.h"
#include "oskel/columns/read/chunk/evaluation_fallback.h"
#include "oskel/columns/read/descriptor/column_data_error.h"
#include "oskel/columns/read/descriptor/descriptor_reader.h"
#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/columns/restrict/optimize.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::columns {

using Kind = ProcessingNode::Kind;
using CKind = ProcessingChoice::Kind;
using RTag = RestrictionNode::Tag;

// A state can be applied once, and only after it was costed. The payload is kept, since prune
// still reads what kind of cost an applied restriction had.
template <class T>
void CostState<T>::apply() {
  if (kind == Kind::Uncosted) panic("uncosted restriction cannot be applied");
  if (kind == Kind::Applied) panic("restriction already applied");
  kind = Kind::Applied;
}
template struct CostState<Costing>;
template struct CostState<std::optional<std::uint64_t>>;

namespace {

constexpr std::string_view kRestrictTarget = "oskelcolumns::restrict";
constexpr std::string_view kConstantTimeTarget = "oskelcolumns::restrict::constant_time";

// The diagnostic span of one restriction computation. Its fields are the condition's text and the
// two bounds; the span reaches the engine's diagnostics through the columnar span seam.
TracedColumnSpan open_restriction_span(const std::string& condition, const IdBound& start,
                                       const IdBound& end) {
  (void)start;
  (void)end;
  return TracedColumnSpan("compute restriction on " + condition, kRestrictTarget, "condition",
                          condition);
}

// A settled node: its mask is the answer, and next_choice and apply_choice find nothing to do in
// it.
ProcessingNode resolved(RowMask mask) {
  ProcessingNode n;
  n.kind = Kind::Resolved;
  n.mask = std::move(mask);
  return n;
}

GroupItem leaf_item(RestrictionLeaf leaf) {
  GroupItem item;
  item.leaf.fallback = std::move(leaf.fallback);
  for (LeafRestriction& r : leaf.restrictions)
    item.leaf.restrictions.push_back({std::move(r), {}, std::nullopt});
  return item;
}

// A mask of another kind than Empty can also have lost all its rows, so the count is checked as
// well.
bool selects_no_row(const RowMask& m) { return m.kind() == RowMask::Kind::Empty || m.count() == 0; }

// leaf_choice puts this rank into a choice and apply_leaf compares against it to find the
// restriction again, so both must use this function. Exact restrictions get 0, inexact type tests
// 1 and the rest 2.
std::uint8_t rank_of(const LeafRestriction& r) {
  if (r.exact) return 0;
  return r.restriction.tag == Restriction::Tag::Type ? 1 : 2;
}

// Each costed restriction must be Costed(Data) once the constant-time pass and the row mask
// evaluation have run.
void check_data_costed(const CostedRestriction& r) {
  switch (r.state.kind) {
    case CostState<Costing>::Kind::Uncosted:
      panic("restrictions should be costed before data restriction");
    case CostState<Costing>::Kind::Applied:
      panic("applied costings should be removed in row mask evaluation");
    case CostState<Costing>::Kind::Costed: break;
  }
  if (r.state.payload.kind == Costing::Kind::ConstantTime)
    panic("constant time restrictions must be removed in row mask evaluation");
  if (r.state.payload.kind == Costing::Kind::Unsupported)
    panic("unsupported restrictions must be removed in row mask evaluation");
}

// Costs the restrictions of a leaf and applies the constant-time ones to the group's mask on the
// way. Costs that are Data or Unsupported are only recorded; prune later keeps the former and
// drops the latter.
Result<void> constant_time_leaf(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                                LeafItem& leaf, RowMask& mask) {
  for (CostedRestriction& r : leaf.restrictions) {
    OSKEL_TRY(task.check_budget());
    // The restrictions after an applied exact one stay uncosted. They are never looked at, because
    // evaluate_row_mask drops a leaf that is done.
    if (leaf.done) break;
    SharedLogicalColumn column = OSKEL_TRY(context.resolve_logical_column(r.restriction.column));
    const Costing cost = cost_logical_restriction(*column, r.restriction.restriction);
    r.state = {CostState<Costing>::Kind::Costed, cost};
    if (cost.kind == Costing::Kind::ConstantTime) {
      OSKEL_TRY(restrict_encoded_column(*column, r.restriction.restriction, context.span(), mask));
      r.state.apply();
      if (r.restriction.exact) leaf.done = true;
    }
  }
  const std::uint64_t cost = OSKEL_TRY(fallback_cost(context, leaf.fallback.input));
  leaf.state = {CostState<std::optional<std::uint64_t>>::Kind::Costed, cost};
  return {};
}

// The walk of a plan shared by the constant-time pass and the eager application: groups go item
// by item while their mask selects a row, nested plans and the children of an `Or` after a
// budget check; `leaf_step` settles one leaf item against its group's mask.
template <class LeafStep>
Result<void> walk_plan(runtime::TaskExecutionContext& task, ProcessingNode& node,
                       LeafStep& leaf_step) {
  switch (node.kind) {
    case Kind::Group:
      for (GroupItem& item : node.items) {
        // The items after this point stay uncosted, which leaf_choice would answer with a panic.
        // It does not come to that, because evaluate_row_mask resolves a group without rows and
        // discards its items.
        if (selects_no_row(node.mask)) break;
        if (item.nested) {
          OSKEL_TRY(task.check_budget());
          // A nested plan narrows its own mask, not the one of this group. The two meet only in
          // evaluate_row_mask.
          OSKEL_TRY(walk_plan(task, *item.nested, leaf_step));
        } else {
          OSKEL_TRY(leaf_step(item.leaf, node.mask));
        }
      }
      break;
    case Kind::Or:
      for (ProcessingNode& child : node.children) {
        OSKEL_TRY(task.check_budget());
        OSKEL_TRY(walk_plan(task, child, leaf_step));
      }
      break;
    case Kind::Resolved: break;
  }
  return {};
}

Result<void> constant_time(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                           ProcessingNode& node) {
  auto step = [&](LeafItem& leaf, RowMask& mask) {
    return constant_time_leaf(task, context, leaf, mask);
  };
  return walk_plan(task, node, step);
}

// Applies the restrictions of a leaf one after another, whatever they cost, until an exact one has
// settled it. The fallback is costed but not run, so a leaf that is not done still needs
// restrict_process_data for its final answer.
Result<void> apply_plan_leaf(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                             LeafItem& leaf, RowMask& mask) {
  for (CostedRestriction& r : leaf.restrictions) {
    if (leaf.done) break;
    OSKEL_TRY(task.check_budget());
    SharedLogicalColumn column = OSKEL_TRY(context.resolve_logical_column(r.restriction.column));
    const ColumnRestriction& restriction = r.restriction.restriction;
    // No answer means that the column's data has to be read. Otherwise the answer covers the whole
    // column: true keeps the mask as it is, false empties it.
    if (const std::optional<bool> keeps = restrict_in_constant_time(*column, restriction)) {
      r.state = {CostState<Costing>::Kind::Applied, Costing::constant_time()};
      r.constant_time_result = *keeps;
      // A restriction that keeps no row holds for no row of the group, exact or not.
      if (!*keeps) mask = RowMask::empty(mask.row_count());
      if (r.restriction.exact) leaf.done = true;
      continue;
    }
    OSKEL_TRY(restrict_encoded_column(*column, restriction, context.span(), mask));
    // The cost is recorded although the work is done, because prune drops presence tests only for
    // a type test whose cost was Data.
    r.state = {CostState<Costing>::Kind::Applied, cost_logical_restriction(*column, restriction)};
    if (r.restriction.exact) leaf.done = true;
  }
  const std::uint64_t cost = OSKEL_TRY(fallback_cost(context, leaf.fallback.input));
  leaf.state = {CostState<std::optional<std::uint64_t>>::Kind::Costed, cost};
  return {};
}

// Drops every restriction that is no longer Costed(Data); an applied type test also drops the
// inexact presence tests of its column, which it implies.
void prune(LeafItem& leaf) {
  // What remains is what check_data_costed demands. Uncosted, unsupported and applied restrictions
  // all go, so this must run between applying a restriction and asking for the next choice.
  std::vector<CostedRestriction> kept;
  const LeafRestriction* applied_type = nullptr;
  for (CostedRestriction& r : leaf.restrictions) {
    if (r.state.costed() && r.state.payload.kind == Costing::Kind::Data) {
      kept.push_back(std::move(r));
      continue;
    }
    if (r.state.kind == CostState<Costing>::Kind::Applied &&
        r.state.payload.kind == Costing::Kind::Data &&
        r.restriction.restriction.tag == Restriction::Tag::Type)
      applied_type = &r.restriction;
  }
  if (applied_type) {
    // The comparison includes the exact flag and the column, so an exact presence test stays, and
    // so do the tests of the other column in a two-column leaf. The column is copied here because
    // applied_type points into leaf.restrictions, which is replaced below.
    const LeafRestriction implied{applied_type->column, Restriction::presence(), false};
    std::erase_if(kept, [&](const CostedRestriction& r) {
      return leaf_restrictions_equal(r.restriction, implied);
    });
  }
  leaf.restrictions = std::move(kept);
}

// Weighs the restrictions of a leaf against evaluating its fallback and returns the cheapest.
// `done` has to be checked first, since a leaf that is done may still hold restrictions that were
// applied or never costed.
ProcessingChoice leaf_choice(const LeafItem& leaf) {
  if (leaf.done) return ProcessingChoice::nothing();
  if (!leaf.state.costed()) panic("fallbacks should be costed before data restriction");
  // A fallback without a known cost is offered as a restriction of cost 0 and rank 0. apply_leaf
  // recognizes exactly this combination and runs the fallback for it.
  const ProcessingChoice fallback = leaf.state.payload
                                        ? ProcessingChoice{*leaf.state.payload, 0, CKind::Fallback}
                                        : ProcessingChoice{0, 0, CKind::Restriction};
  if (leaf.restrictions.empty()) return fallback;
  std::optional<ProcessingChoice> best;
  for (const CostedRestriction& r : leaf.restrictions) {
    check_data_costed(r);
    const ProcessingChoice c{r.state.payload.bytes, rank_of(r.restriction), CKind::Restriction};
    if (!best || c < *best) best = c;
  }
  // The restriction is taken when neither compares as less.
  return fallback < *best ? fallback : *best;
}

Result<void> apply_fallback(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                            LeafItem& leaf, RowMask& mask) {
  leaf.state.apply();
  // The fallback evaluates the leaf's full expression, so nothing is left to decide afterwards,
  // whatever restrictions are still listed.
  leaf.done = true;
  return restrict_eval_fallback(task, context, leaf.fallback, mask);
}

// A choice names no item, only cost, rank and kind, so the leaf checks whether one of its
// restrictions or its fallback fits. False sends apply_choice on to the next item. A different
// leaf with the same figures may be hit first, which costs the same by those figures.
Result<bool> apply_leaf(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                        LeafItem& leaf, RowMask& mask, const ProcessingChoice& choice) {
  if (choice.kind == CKind::Restriction) {
    for (CostedRestriction& r : leaf.restrictions) {
      check_data_costed(r);
      if (r.state.payload.bytes != choice.cost || rank_of(r.restriction) != choice.rank) continue;
      // Marked as applied before the column is read. The next call of evaluate_row_mask then
      // prunes it, so it cannot be chosen twice.
      r.state.apply();
      if (r.restriction.exact) leaf.done = true;
      SharedLogicalColumn column = OSKEL_TRY(context.resolve_logical_column(r.restriction.column));
      OSKEL_TRY(restrict_encoded_column(*column, r.restriction.restriction, context.span(), mask));
      return true;
    }
    if (!leaf.state.costed()) panic("fallbacks should be costed before data restriction");
    // The counterpart of the cost 0 choice that leaf_choice makes for a fallback without a known
    // cost.
    if (!leaf.state.payload && choice.cost == 0 && choice.rank == 0) {
      OSKEL_TRY(apply_fallback(task, context, leaf, mask));
      return true;
    }
    return false;
  }
  if (choice.kind == CKind::Fallback && choice.rank == 0) {
    for (const CostedRestriction& r : leaf.restrictions) check_data_costed(r);
    if (!leaf.state.costed()) panic("fallbacks should be costed before data restriction");
    if (leaf.state.payload && *leaf.state.payload == choice.cost) {
      OSKEL_TRY(apply_fallback(task, context, leaf, mask));
      return true;
    }
    return false;
  }
  for (const CostedRestriction& r : leaf.restrictions) check_data_costed(r);
  return false;
}

// Serves the diagnostic span alone, so a condition that cannot be written out becomes "?" and does
// not stop the restriction.
std::string condition_text(const std::optional<expr::Expression>& condition) {
  if (!condition) return "none";
  std::string out;
  if (!expr::display_source(*condition, out)) return "?";
  return out;
}

}  // namespace

// Returns the row count from the statistics column after checking it against the timestamp column.
// A count of 0 is returned without that check, as no mask of any size follows from it.
Result<std::uint64_t> column_span_row_count(const bytes::ColumnSpanHandle& span) {
  const auto values = OSKEL_TRY(
      bytes::read_supplemental_column(span, ColumnPathBuf::system(std::string(kStatisticsColumn))));
  const std::uint64_t rows = values.first;
  if (rows == 0) return rows;
  // Masks and bin sets are sized by this count: it must be the rows the span's columns hold.
  // Every row has a timestamp, and a value stream holds at most one long repeat run (2,066
  // values) per two bytes, so the timestamp column's count is bounded by its bytes.
  auto found = bytes::ColumnSpanReader::read_column_by_path(span, ColumnPathBuf::system("timestamp"));
  if (!found) return fail(found.error().to_error());
  std::optional<bytes::ColumnSpanReader> reader = std::move(*found);
  std::uint64_t held = 0;
  if (reader) {
    const ColumnDescriptor d = OSKEL_TRY(read_column_descriptor(StreamCursor(std::move(*reader))));
    // A timestamp column with a presence stream, or of a kind not handled here, leaves `held` at 0
    // and ends in the error below.
    if (const NumericDescriptor* n = d.numeric(); n != nullptr && !n->presence) {
      // With 10 bytes of values the limit is (10 / 2 + 1) * 2066 = 12396. A column that claims
      // 20000 values in those bytes is held to 12396, and a row count of 20000 then fails.
      const std::uint64_t per_two_bytes = kMaxLongRepeat;
      const std::uint64_t limit =
          n->values.len / 2 > UINT64_MAX / per_two_bytes ? UINT64_MAX
                                                          : (n->values.len / 2 + 1) * per_two_bytes;
      held = std::min(n->count, limit);
    }
    // A span of one row keeps its one timestamp as a single value.
    if (const SplitDescriptor* split = d.split(); split != nullptr && split->single())
      held = std::min<std::uint64_t>(split->single()->count, 1);
  }
  if (held != rows) return fail(ColumnDataError::rows_beyond_columns(rows, held).to_error());
  return rows;
}

// `mask` is the set of rows the node starts from. Leaves live only in groups, so a single leaf
// becomes a group of one item, and the leaves of an And share the mask of their group.
ProcessingNode build_processing_tree(RestrictionNode node, RowMask mask) {
  switch (node.tag()) {
    case RTag::True: return resolved(std::move(mask));
    case RTag::False: return resolved(RowMask::empty(mask.row_count()));
    case RTag::Leaf: {
      ProcessingNode g;
      g.kind = Kind::Group;
      g.items.push_back(leaf_item(std::move(node.leaf())));
      g.mask = std::move(mask);
      return g;
    }
    case RTag::And: {
      ProcessingNode g;
      g.kind = Kind::Group;
      for (RestrictionNode& child : node.children()) {
        if (child.is(RTag::Leaf)) {
          g.items.push_back(leaf_item(std::move(child.leaf())));
        } else {
          GroupItem item;
          // The nested plan gets its own copy of the starting mask. The original is moved into the
          // group only after the loop, since later children need it too.
          item.nested =
              std::make_unique<ProcessingNode>(build_processing_tree(std::move(child), mask));
          g.items.push_back(std::move(item));
        }
      }
      g.mask = std::move(mask);
      return g;
    }
    case RTag::Or: {
      ProcessingNode o;
      o.kind = Kind::Or;
      for (RestrictionNode& child : node.children())
        o.children.push_back(build_processing_tree(std::move(child), mask));
      return o;
    }
  }
  return resolved(std::move(mask));
}

// Must run before restrict_process_data on a freshly built tree, because choosing a step panics on
// a fallback that was not costed.
Result<void> restrict_constant_time(runtime::TaskExecutionContext& task,
                                    ColumnSpanReadContext& context, ProcessingNode& root) {
  TracedColumnSpan span("restrict constant time", kConstantTimeTarget, "", "");
  return span.finish(constant_time(task, context, root));
}

// Returns the rows the node still allows and tidies the node on the way: finished leaves and
// resolved nested plans are removed, and a node without rows or work becomes Resolved. It has to
// run after each applied choice, or the next choice meets restrictions that are already applied.
Result<RowMask> evaluate_row_mask(runtime::TaskExecutionContext& task, ProcessingNode& node) {
  OSKEL_TRY(task.check_budget());
  switch (node.kind) {
    case Kind::Resolved: return node.mask;
    case Kind::Or: {
      if (node.children.empty()) panic("`Or` nodes must not be empty");
      std::optional<RowMask> all;
      for (ProcessingNode& child : node.children) {
        RowMask m = OSKEL_TRY(evaluate_row_mask(task, child));
        if (!all)
          all = std::move(m);
        else
          all->or_assign(m);
      }
      // An Or that still has rows stays an Or, even if its children are all resolved; next_choice
      // then finds nothing in it.
      if (selects_no_row(*all)) node = resolved(*all);
      return std::move(*all);
    }
    case Kind::Group: break;
  }
  RowMask m = node.mask;
  // The items are taken out and only the unfinished ones are put back. An error in a nested plan
  // returns in between and leaves the group without items, so a plan cannot be resumed after a
  // failure.
  std::vector<GroupItem> items = std::move(node.items);
  node.items.clear();
  std::vector<GroupItem> kept;
  for (GroupItem& item : items) {
    if (item.nested) {
      RowMask inner = OSKEL_TRY(evaluate_row_mask(task, *item.nested));
      // The nested result is merged before the plan may be dropped, so its narrowing survives in
      // `m`. A plan that is kept gets merged again later, which is harmless because masks only
      // lose rows.
      m.and_assign(inner);
      if (item.nested->kind != Kind::Resolved) kept.push_back(std::move(item));
    } else if (!item.leaf.done) {
      prune(item.leaf);
      kept.push_back(std::move(item));
    }
  }
  if (m.kind() == RowMask::Kind::Empty) {
    node = resolved(m);
  } else if (m.count() > 0 && !kept.empty()) {
    // Rows and work are both left, so the group continues from the narrowed mask, and later
    // restrictions have fewer rows to look at.
    node.items = std::move(kept);
    node.mask = m;
  } else {
    node = resolved(m);
  }
  return m;
}

// Finds the cheapest step in the whole subtree without changing it. On a tie the earlier item
// stays, and apply_choice walks the tree in the same order.
ProcessingChoice next_choice(const ProcessingNode& node) {
  ProcessingChoice best = ProcessingChoice::nothing();
  auto consider = [&](const ProcessingChoice& c) {
    // Nothing is kept out of the comparison, so a finished leaf cannot win against real work.
    if (c.kind != CKind::Nothing && (best.kind == CKind::Nothing || c < best)) best = c;
  };
  switch (node.kind) {
    case Kind::Resolved: break;
    case Kind::Or:
      for (const ProcessingNode& child : node.children) consider(next_choice(child));
      break;
    case Kind::Group:
      for (const GroupItem& item : node.items)
        consider(item.nested ? next_choice(*item.nested) : leaf_choice(item.leaf));
      break;
  }
  return best;
}

// Applies one step at most: the first item that fits ends the search, and the group's mask is
// narrowed in place. False means that no item in this subtree fits the choice.
Result<bool> apply_choice(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                          ProcessingNode& node, const ProcessingChoice& choice) {
  switch (node.kind) {
    case Kind::Resolved: return false;
    case Kind::Or:
      for (ProcessingNode& child : node.children)
        if (OSKEL_TRY(apply_choice(task, context, child, choice))) return true;
      return false;
    case Kind::Group:
      for (GroupItem& item : node.items) {
        const bool applied =
            item.nested ? OSKEL_TRY(apply_choice(task, context, *item.nested, choice))
                        : OSKEL_TRY(apply_leaf(task, context, item.leaf, node.mask, choice));
        if (applied) return true;
      }
      return false;
  }
  return false;
}

Result<RowMask> restrict_process_data(runtime::TaskExecutionContext& task,
                                      ColumnSpanReadContext& context, ProcessingNode& root) {
  TracedColumnSpan span("restrict process data", kRestrictProcessingTarget, "", "");
  auto run = [&]() -> Result<RowMask> {
    // Also needed before the first choice, to remove what the constant-time pass has applied or
    // found unsupported.
    RowMask m = OSKEL_TRY(evaluate_row_mask(task, root));
    // Each round uses up one restriction or one fallback, and none is added, so the loop ends. It
    // stops early once no row is left, which saves the remaining column reads.
    for (;;) {
      if (selects_no_row(m)) break;
      OSKEL_TRY(task.check_budget());
      const ProcessingChoice c = next_choice(root);
      if (c.kind == CKind::Nothing) break;
      // The choice was just computed from this same tree, so failing to find it again means that
      // next_choice and apply_choice disagree.
      if (!OSKEL_TRY(apply_choice(task, context, root, c))) panic("a costed item was identified");
      m = OSKEL_TRY(evaluate_row_mask(task, root));
    }
    return m;
  };
  return span.finish(run());
}

// Narrows the masks inside the plan and returns no result of its own. The rows are obtained by
// evaluating the plan afterwards.
Result<void> apply_restriction_plan(runtime::TaskExecutionContext& task,
                                    ColumnSpanReadContext& context, ProcessingNode& plan) {
  auto step = [&](LeafItem& leaf, RowMask& mask) {
    return apply_plan_leaf(task, context, leaf, mask);
  };
  return walk_plan(task, plan, step);
}

// Evaluates the leaf's expression against the rows still in the group's mask. The input columns
// are passed in their stored order, because the variables of the expression refer to them by
// position.
Result<void> restrict_eval_fallback(runtime::TaskExecutionContext& task,
                                    ColumnSpanReadContext& context, const EvalRestriction& fallback,
                                    RowMask& group_mask) {
  const std::string text = fallback.debug_text();
  expr::CompiledExpression program =
      OSKEL_TRY(expr::link_and_compile_block_expression(fallback.expr));
  const bool without_values = condition_reads_rows_without_values(fallback.expr);
  return restrict_by_evaluation(context, CompiledRowExpression(program, std::nullopt),
                                std::span<const ColumnPathBuf>(fallback.input), without_values,
                                group_mask, task, text);
}

Result<RowMask> compute_restriction(runtime::TaskExecutionContext& task,
                                    ColumnSpanReadContext& context,
                                    std::optional<expr::Expression> condition, IdBound start,
                                    IdBound end) {
  // The text is taken here because the condition is moved away inside `run`.
  TracedColumnSpan span = open_restriction_span(condition_text(condition), start, end);
  auto run = [&]() -> Result<RowMask> {
    const std::uint64_t rows = OSKEL_TRY(column_span_row_count(context.span()));
    // The id bounds become part of the condition, so they go through the same passes and
    // restrictions as the rest of it.
    std::optional<expr::Expression> full =
        condition_with_id_range(std::move(condition), start, end);
    // With neither a condition nor a bound to apply, every row is selected and no tree is built.
    if (!full) return RowMask::all(rows);
    RestrictionNode tree = OSKEL_TRY(normalize_restriction(std::move(*full)));
    tree = OSKEL_TRY(optimize_restriction(std::move(tree)));
    ProcessingNode root = build_processing_tree(std::move(tree), RowMask::all(rows));
    OSKEL_TRY(restrict_constant_time(task, context, root));
    return restrict_process_data(task, context, root);
  };
  return span.finish(run());
}

}  // namespace oskel::columns
