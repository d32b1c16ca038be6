/*
 * Compiles a select request into a record read: which columns, document or id the condition and
 * projection use, and from that the row layout, the producer variant and the accessors to scan.
 * The take_ functions then look at the first block after the read and, where they can fuse it,
 * move its contents out and erase it from the list. read_slot_first adjusts an already compiled
 * read so that one column is scanned ahead of the rest.
 */
#include "oskel/queries/records/record_select.h"

#include <string_view>
#include <utility>

#include "oskel/queries/records/record_bindings.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::queries {

namespace {

struct UseVisitor {
  RecordUse* use;
  std::pair<Expression, bool> pre_visit(Expression node) {
    if (const auto* v = node.get_if<expr::Variable>()) {
      switch (v->form()) {
        case expr::Variable::Form::This: use->this_ = true; break;
        case expr::Variable::Form::Id: use->id = true; break;
        case expr::Variable::Form::Column: use->columns.insert(v->number()); break;
        default: break;
      }
    }
    // Each node goes back unchanged; the walk is used only to gather what the expression touches.
    return {std::move(node), true};
  }
};

// Paths of `columns` into the accessor trie's current column.
void include_columns(value::JsonColumnAccessorTrie& trie, const std::set<std::uint64_t>& columns,
                     const std::vector<std::vector<std::string>>& sparse) {
  for (std::uint64_t c : columns) {
    if (c >= sparse.size()) continue;  // the environment refuses such a column when linking
    std::vector<std::string_view> path(sparse[c].begin(), sparse[c].end());
    value::JsonColumnAccessors::include(trie, path, c);
  }
}

}  // namespace

RecordUse record_use(const Expression& e) {
  RecordUse use;
  UseVisitor visitor{&use};
  // The rewrite works in place, so it runs on a copy and the caller's expression stays as it was.
  Expression copy = e;
  expr::rewrite_in_place(copy, visitor);
  return use;
}

std::optional<std::uint32_t> bookmark_period(const std::vector<PlanDirective>& args) {
  std::optional<std::uint32_t> every;
  for (const PlanDirective& d : args) {
    // The last bookmark directive wins, and without one the result stays empty.
    if (const auto* b = std::get_if<BookmarkPlanDirective>(&d)) every = b->every;
  }
  return every;
}

Result<CompiledRecordRead> compile_record_read(const SelectRequest& request) {
  const std::vector<std::vector<std::string>> sparse =
      request.sparse_accessors.value_or(std::vector<std::vector<std::string>>{});
  const std::uint64_t n = sparse.size();
  RecordUse condition_use;
  if (request.condition) condition_use = record_use(*request.condition);
  RecordUse projection_use;
  for (const Expression& p : request.projection) projection_use.add(record_use(p));

  // An expression that reads even one column is compiled against the whole range 0 to n, not just
  // the columns it names.
  auto requirement = [&](const RecordUse& u) {
    return u.columns.empty() ? expr::EvalRequirements::value()
                             : expr::EvalRequirements::sparse(0, n);
  };
  // The condition and the projection share this state, so both number their slots in one row. The
  // layout below is complete only after both have been compiled.
  expr::RecordColumnState state(sparse);
  CompiledRecordRead out;
  if (request.condition) {
    out.plan.condition = OSKEL_TRY(
        expr::compile_record_condition(*request.condition, requirement(condition_use), state));
  }
  std::vector<expr::CompiledExpression> projection = OSKEL_TRY(
      expr::compile_record_projection(request.projection, requirement(projection_use), state));
  out.projection = Projection(std::move(projection));
  out.plan.layout = RecordLayout{state.next_column, state.id_col, state.this_col};
  out.plan.condition_reads_id = condition_use.id;
  out.bookmark = bookmark_period(request.args);

  const bool condition_doc = condition_use.needs_document();
  const bool projection_doc = projection_use.needs_document();
  out.id_only = !condition_doc && !projection_doc;
  // Nothing needs the document, so the read leaves here with no accessors and the variant as it
  // was initialised.
  if (out.id_only) return out;

  SparseAccessorSetBuilder trie;
  std::set<std::uint64_t> further;
  for (std::uint64_t c : projection_use.columns) {
    // Only columns the condition has not already read count as further. With condition columns {0,
    // 2} and projection columns {1, 2}, this leaves {1}.
    if (!condition_use.columns.contains(c)) further.insert(c);
  }
  ProducerVariant& variant = out.plan.variant;
  if (condition_use.this_ || projection_use.this_) {
    variant = ProducerVariant::WholeDocument;
    out.plan.condition_reads_document = condition_use.this_;
    std::set<std::uint64_t> all = condition_use.columns;
    // With the whole document in use there is no split into passes: condition and projection
    // columns go into one set of accessors.
    all.insert(further.begin(), further.end());
    if (!all.empty()) {
      include_columns(trie, all, sparse);
      out.plan.accessors = build_sparse_accessor_set(trie);
    }
    return out;
  }
  if (!request.condition) {
    variant = ProducerVariant::ProjectionOnly;
    include_columns(trie, projection_use.columns, sparse);
  } else if (condition_use.columns.empty()) {
    variant = ProducerVariant::IdCondition;
    include_columns(trie, projection_use.columns, sparse);
  } else {
    include_columns(trie, condition_use.columns, sparse);
    // If the projection adds nothing, as with condition {0, 1} and projection {1}, a single pass
    // over the condition's columns serves both.
    if (further.empty()) {
      variant = ProducerVariant::SharedColumns;
    } else {
      variant = ProducerVariant::ConditionColumnsFirst;
      SparseAccessorSetBuilder projection_trie;
      // The second pass is given all projection columns, including those shared with the
      // condition, and not just the further ones.
      include_columns(projection_trie, projection_use.columns, sparse);
      trie = merge_next_pass(std::move(trie), projection_trie);
    }
  }
  // Columns beyond the sparse list are skipped when the trie is built, so it can be empty here,
  // and then the accessors stay unset.
  if (!trie.children.empty()) out.plan.accessors = build_sparse_accessor_set(trie);
  return out;
}

Result<std::optional<FusedReducer>> take_fused_reducer(std::vector<CompiledBlock>& blocks) {
  if (blocks.empty()) return std::nullopt;
  FusedReducer fused;
  std::vector<CompiledReduction>* reductions = nullptr;
  if (blocks.front().is<CompiledReducer>()) {
    reductions = &blocks.front().as<CompiledReducer>().reductions;
  } else if (blocks.front().is<CompiledShortCircuitingReducer>()) {
    reductions = &blocks.front().as<CompiledShortCircuitingReducer>().reductions;
    fused.short_circuit = true;
  } else {
    return std::nullopt;
  }
  // Exactly one reduction is held directly with its accumulator; any other number, zero included,
  // goes through build_reductions as a list.
  if (reductions->size() == 1) {
    CompiledReduction& one = reductions->front();
    // The accumulator is made from the reduction while it is still intact, before its arguments
    // are moved out.
    value::Accumulator empty = OSKEL_TRY(empty_accumulator(one));
    fused.single.emplace();
    fused.single->arguments = std::move(one.arguments);
    fused.single->acc = std::move(empty);
    fused.single->short_circuit = fused.short_circuit;
  } else {
    fused.list = OSKEL_TRY(build_reductions(std::move(*reductions)));
  }
  // The reductions pointer refers into the front block, so the erase has to wait until everything
  // has been moved out.
  blocks.erase(blocks.begin());
  return fused;
}

std::optional<TopRowsKey> take_top_rows(std::vector<CompiledBlock>& blocks,
                                        const Projection& projection) {
  if (blocks.empty() || !blocks.front().is<CompiledSort>()) return std::nullopt;
  const std::optional<TopRowsKey> key =
      TopRowsKey::of(blocks.front().as<CompiledSort>(), projection);
  // Without a key the sort block stays in the list, still to be run as a block of its own.
  if (key) blocks.erase(blocks.begin());
  return key;
}

void read_slot_first(CompiledRecordRead& read, const SelectRequest& request, std::uint64_t slot) {
  if (read.id_only || read.plan.variant != ProducerVariant::ProjectionOnly) return;
  const std::vector<std::vector<std::string>> sparse =
      request.sparse_accessors.value_or(std::vector<std::vector<std::string>>{});
  if (slot >= sparse.size()) return;
  RecordUse projection_use;
  for (const Expression& p : request.projection) projection_use.add(record_use(p));
  // Reordering needs at least two projection columns, one of them the slot. For columns {0, 1, 2}
  // and slot 1, the first pass reads 1 and the next pass is given all three.
  if (projection_use.columns.size() < 2 || !projection_use.columns.contains(slot)) return;
  SparseAccessorSetBuilder first;
  include_columns(first, {slot}, sparse);
  SparseAccessorSetBuilder all;
  include_columns(all, projection_use.columns, sparse);
  read.plan.accessors = build_sparse_accessor_set(merge_next_pass(std::move(first), all));
  read.plan.further_after_stage_test = true;
}

std::optional<FusedRowStage> take_fused_row_stage(std::vector<CompiledBlock>& blocks) {
  if (blocks.empty()) return std::nullopt;
  FusedRowStage stage;
  CompiledBlock& front = blocks.front();
  if (front.is<CompiledTransform>()) {
    stage.kind = FusedRowStage::Kind::Transform;
    stage.expressions = std::move(front.as<CompiledTransform>().columns);
  } else if (front.is<CompiledDistinct>()) {
    stage.kind = FusedRowStage::Kind::Distinct;
    stage.expressions = std::move(front.as<CompiledDistinct>().on);
  } else if (front.is<CompiledReverse>()) {
    stage.kind = FusedRowStage::Kind::Reverse;
  } else {
    return std::nullopt;
  }
  // The front reference dangles after this erase, so the stage must already own the expressions it
  // took. A reverse has none.
  blocks.erase(blocks.begin());
  return stage;
}

}  // namespace oskel::queries
