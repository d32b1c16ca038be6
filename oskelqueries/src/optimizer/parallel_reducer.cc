// "parallelize reducer": the partial results of a reduction, a distinct or a grouping are computed
// once per partition of a partition-aware source, and a serial level merges them. The split is
// made of ordinary blocks: reductions become other reductions, and a transform derives the final
// values where the merged ones are not final yet (a count over no partitions, a mean).

#include <utility>
#include <vector>

#include "oskel/queries/optimizer/passes.h"
#include "oskel/queries/optimizer/source_metadata.h"
#include "oskel/std/panic.h"

namespace oskel::queries {

namespace {

using expr::CallTarget;
using expr::Constant;
using expr::Operator;
using expr::Variable;
using Kind = ReductionOperation::Kind;

Expression col(uint64_t i) { return Expression::variable(Variable::column(i)); }

Expression named_call(std::string name, std::vector<Expression> args) {
  return Expression::call(CallTarget::by_name(std::move(name)), std::move(args));
}

bool is_first_or_last(const ReductionOperation& op) {
  return op.kind() == Kind::Last ||
         (op.kind() == Kind::ShortCircuiting && op.operation() == ShortCircuitingOperation::First);
}

// Whether the reductions can be split. Distinct counts cannot be merged from partial rows. A
// percentile is split into a grouping by its value, which needs all three of its arguments; and
// under that grouping a partition's rows no longer arrive in record order, so a first or last
// beside a percentile would take the value of an arbitrary group.
bool reductions_split(const std::vector<Reduction>& reductions) {
  bool percentile = false;
  bool ordered = false;
  for (const Reduction& r : reductions) {
    switch (r.operation.kind()) {
      case Kind::CountDistinct:
      case Kind::KivCountDistinct: return false;
      case Kind::Percentile:
        if (r.arguments.size() < 3) return false;
        percentile = true;
        break;
      default:
        if (is_first_or_last(r.operation)) ordered = true;
        break;
    }
  }
  return !(percentile && ordered);
}

bool block_splits(const Block& block) {
  const Block* b = &block;
  while (const auto* g = std::get_if<GroupingBlock>(&b->node)) b = &*g->group;
  if (const auto* r = std::get_if<ReducerBlock>(&b->node)) return reductions_split(r->reductions);
  if (const auto* r = std::get_if<ShortCircuitingReducerBlock>(&b->node)) {
    return reductions_split(r->reductions);
  }
  return b->is<DistinctBlock>();
}

bool passes_rows_through(const Block& b) {
  return b.is<FilterBlock>() || b.is<TransformBlock>() || b.is<UnnestBlock>() ||
         b.is<MemoizeBlock>();
}

std::vector<Expression> as_number_arguments(const std::vector<Expression>& args) {
  std::vector<Expression> out;
  out.reserve(args.size());
  for (const Expression& a : args) out.push_back(named_call("as_number", {a}));
  return out;
}

template <class Wrap>
ParallelSplit split_reductions(const std::vector<Reduction>& reductions, uint64_t key_count,
                               Wrap wrap) {
  uint64_t percentile_count = 0;
  for (const Reduction& r : reductions) {
    if (r.operation.kind() == Kind::Percentile) ++percentile_count;
  }
  std::vector<Reduction> partial;
  std::vector<Reduction> final;
  std::vector<Expression> post;
  std::vector<Expression> extra_keys;
  bool post_needed = false;
  for (const Reduction& r : reductions) {
    const uint64_t partial_count = partial.size();
    const uint64_t t = percentile_count + key_count + partial_count;
    const uint64_t i = key_count + partial_count;
    const ReductionOperation op = r.operation;
    switch (op.kind()) {
      case Kind::Count:
        partial.push_back(Reduction{r.arguments, op});
        final.push_back(Reduction{{col(t)}, Kind::Sum});
        post.push_back(named_call("coalesce", {col(i), Expression::constant(Constant::num("0"))}));
        post_needed = true;
        break;
      case Kind::Mean:
        partial.push_back(Reduction{r.arguments, Kind::Sum});
        partial.push_back(Reduction{as_number_arguments(r.arguments), Kind::Count});
        final.push_back(Reduction{{col(t)}, Kind::Sum});
        final.push_back(Reduction{{col(t + 1)}, Kind::Sum});
        post.push_back(Expression::call(CallTarget::symbolic(Operator::Divide),
                                        expr::Arguments<Expression>::of(col(i), col(i + 1))));
        post_needed = true;
        break;
      case Kind::Percentile: {
        const Expression& weight = r.arguments[2];
        if (weight == Expression::constant(Constant::num("1"))) {
          partial.push_back(
              Reduction{{Expression::constant(Constant::boolean(true))}, Kind::Count});
        } else {
          partial.push_back(Reduction{{weight}, Kind::Sum});
        }
        const uint64_t k = extra_keys.size();
        extra_keys.push_back(r.arguments[0]);
        final.push_back(Reduction{{col(key_count + k), r.arguments[1], col(t)}, op});
        post.push_back(col(i));
        break;
      }
      case Kind::CountDistinct:
      case Kind::KivCountDistinct: panic("internal error: entered unreachable code");
      default:  // Sum, Min, Max, Last and the short-circuiting operations
        partial.push_back(Reduction{r.arguments, op});
        final.push_back(Reduction{{col(t)}, op});
        post.push_back(col(i));
        break;
    }
  }
  ParallelSplit out{Block(wrap(std::move(partial))), Block(wrap(std::move(final))), std::nullopt};
  if (!extra_keys.empty()) {
    out.partial = GroupingBlock{std::move(extra_keys), BlockBox(std::move(out.partial))};
  }
  if (post_needed) out.post = TransformBlock{std::move(post)};
  return out;
}

std::optional<Placement> partition_for(const ReadInput& read) {
  Placement send;
  if (read.scan_direction) {
    send.partitioning = IncrementalPartitioning{*read.scan_direction};
    send.merge_mode = Placement::kSequentialMerge;
  } else {
    send.partitioning = UnconstrainedPartitioning{};
  }
  return send;
}

class ParallelizeReducer final : public OptimizerPass {
 public:
  std::string_view name() const override { return "parallelize reducer"; }

  QueryPlan rewrite_with_options(QueryPlan level, runtime::Namespace& ns,
                                 const OptimizerOptions& options) const override {
    if (options.serial || options.background || level.placement) return level;
    const auto* read = std::get_if<ReadInput>(&level.input);
    if (read == nullptr || !source_is_partition_aware(ns, read->source)) return level;

    size_t at = 0;
    while (at < level.blocks.size() && passes_rows_through(level.blocks[at])) ++at;
    if (at == level.blocks.size() || !block_splits(level.blocks[at])) return level;

    std::deque<Block> parallel_blocks;
    for (size_t k = 0; k < at; ++k) parallel_blocks.push_back(std::move(level.blocks[k]));
    ParallelSplit split = split_block_for_parallel(level.blocks[at], 0);
    parallel_blocks.push_back(std::move(split.partial));
    std::deque<Block> serial_blocks;
    serial_blocks.push_back(std::move(split.final));
    if (split.post) serial_blocks.push_back(std::move(*split.post));
    for (size_t k = at + 1; k < level.blocks.size(); ++k)
      serial_blocks.push_back(std::move(level.blocks[k]));

    QueryPlan inner;
    inner.placement = partition_for(*read);
    inner.input = std::move(level.input);
    inner.blocks = std::move(parallel_blocks);
    level.input = LayerInput(std::move(inner));
    level.blocks = std::move(serial_blocks);
    return level;
  }
};

}  // namespace

ParallelSplit split_block_for_parallel(const Block& block, uint64_t key_count) {
  if (const auto* r = std::get_if<ReducerBlock>(&block.node)) {
    return split_reductions(r->reductions, key_count,
                            [](std::vector<Reduction> rs) { return ReducerBlock{std::move(rs)}; });
  }
  if (const auto* r = std::get_if<ShortCircuitingReducerBlock>(&block.node)) {
    return split_reductions(r->reductions, key_count, [](std::vector<Reduction> rs) {
      return ShortCircuitingReducerBlock{std::move(rs)};
    });
  }
  if (const auto* d = std::get_if<DistinctBlock>(&block.node))
    return ParallelSplit{*d, *d, std::nullopt};
  if (const auto* g = std::get_if<GroupingBlock>(&block.node)) {
    const uint64_t n = g->key.size();
    ParallelSplit inner = split_block_for_parallel(*g->group, n);
    ParallelSplit out;
    if (auto* pg = std::get_if<GroupingBlock>(&inner.partial.node);
        pg != nullptr && pg->group->is<ReducerBlock>()) {
      std::vector<Expression> key = g->key;
      for (Expression& k : pg->key) key.push_back(std::move(k));
      out.partial = GroupingBlock{std::move(key), std::move(pg->group)};
    } else {
      out.partial = GroupingBlock{g->key, BlockBox(std::move(inner.partial))};
    }
    std::vector<Expression> final_key;
    for (uint64_t k = 0; k < n; ++k) final_key.push_back(col(k));
    out.final = GroupingBlock{std::move(final_key), BlockBox(std::move(inner.final))};
    if (inner.post) {
      if (auto* t = std::get_if<TransformBlock>(&inner.post->node)) {
        std::vector<Expression> columns;
        for (uint64_t k = 0; k < n; ++k) columns.push_back(col(k));
        for (Expression& c : t->columns) columns.push_back(std::move(c));
        out.post = TransformBlock{std::move(columns)};
      } else {
        out.post = std::move(inner.post);
      }
    }
    return out;
  }
  panic("internal error: entered unreachable code");
}

const OptimizerPass& parallelize_reducer_pass() {
  static const ParallelizeReducer pass;
  return pass;
}

}  // namespace oskel::queries
