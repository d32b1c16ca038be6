// "parallelize reducer": the partial results of a reduction, a distinct or a grouping are computed
// once per partition of a partition-aware source, and a serial level merges them. The split is
// made of ordinary blocks: reductions become other reductions, and a transform derives the final
// values where the merged ones are not final yet (a count over no partitions, a mean).

#include <algorithm>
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

Expression number_one() { return Expression::constant(Constant::num("1")); }

// `count(*)`, and the count of a percentile's rows per value.
Reduction count_of_rows() {
  return Reduction{{Expression::constant(Constant::boolean(true))}, Kind::Count};
}

// Whether the reductions can be split. Distinct counts cannot be merged from partial rows. A
// percentile is split into a grouping by its value, which needs all three of its arguments.
// Only a percentile of weight 1 is split: a row of any other weight counts only when that weight
// is a whole number from 0 to 2^64 - 1, and a sum of weights per value would count rows that
// never qualify (1.5 + 1.5 as 3). The grouping by value holds about a group per row when the
// values are many; a group of the one count it shares with `count(*)` is a few words, while any
// other reduction beside it would make every group hold states of its own (and a first or last
// would take the value of an arbitrary group, the rows no longer arriving in record order).
// Such a percentile stays serial: its accumulator keeps the values it ranks, a few words each.
bool reductions_split(const std::vector<Reduction>& reductions) {
  bool percentile = false;
  bool beside = false;
  for (const Reduction& r : reductions) {
    switch (r.operation.kind()) {
      case Kind::CountDistinct:
      case Kind::KivCountDistinct: return false;
      case Kind::Percentile:
        if (r.arguments.size() < 3 || !(r.arguments[2] == number_one())) return false;
        percentile = true;
        break;
      default:
        if (!(r == count_of_rows())) beside = true;
        break;
    }
  }
  return !(percentile && beside);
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

// Whether a partition's rows held a number of any form: with one, a partition whose sum is
// absent had it made absent (another number form, an overflow) rather than found nothing to add.
Reduction held_a_number(const std::vector<Expression>& args) {
  Expression number = Expression::call(
      CallTarget::symbolic(Operator::Equal),
      expr::Arguments<Expression>::of(named_call("typeof", {args.at(0)}),
                                      Expression::constant(Constant::str("number"))));
  return Reduction{{std::move(number)}, Kind::Max};
}

// The partial sum in column `sum` as the serial level adds it: a sum made absent is carried on
// as a 128-bit integer, which makes the merged sum absent as the serial sum is.
Expression carried_sum(uint64_t sum, uint64_t held_number) {
  Expression made_absent = Expression::if_then_else(
      col(held_number), Expression::constant(Constant::num("170141183460469231731687303715884105728")),
      named_call("undefined", {}));
  return named_call("coalesce", {col(sum), std::move(made_absent)});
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
  // The column of the partial rows that holds `r`: a partial reduction that two reductions need
  // (the count of a percentile's values and `count(*)`) is computed once.
  const auto column_of = [&](Reduction r) -> uint64_t {
    auto at = std::find(partial.begin(), partial.end(), r);
    if (at == partial.end()) at = partial.insert(at, std::move(r));
    return percentile_count + key_count + static_cast<uint64_t>(at - partial.begin());
  };
  for (const Reduction& r : reductions) {
    const uint64_t i = key_count + final.size();
    const ReductionOperation op = r.operation;
    switch (op.kind()) {
      case Kind::Count:
        final.push_back(Reduction{{col(column_of(Reduction{r.arguments, op}))}, Kind::Sum});
        post.push_back(named_call("coalesce", {col(i), Expression::constant(Constant::num("0"))}));
        post_needed = true;
        break;
      case Kind::Sum: {
        const uint64_t sum = column_of(Reduction{r.arguments, Kind::Sum});
        final.push_back(Reduction{{carried_sum(sum, column_of(held_a_number(r.arguments)))},
                                  Kind::Sum});
        post.push_back(col(i));
        break;
      }
      case Kind::Mean: {
        const uint64_t sum = column_of(Reduction{r.arguments, Kind::Sum});
        const uint64_t count = column_of(Reduction{as_number_arguments(r.arguments), Kind::Count});
        final.push_back(Reduction{{carried_sum(sum, column_of(held_a_number(r.arguments)))},
                                  Kind::Sum});
        final.push_back(Reduction{{col(count)}, Kind::Sum});
        post.push_back(Expression::call(CallTarget::symbolic(Operator::Divide),
                                        expr::Arguments<Expression>::of(col(i), col(i + 1))));
        post_needed = true;
        break;
      }
      case Kind::Percentile: {
        // Of weight 1 (`reductions_split`): each value's rows are counted.
        const uint64_t t = column_of(count_of_rows());
        const uint64_t k = extra_keys.size();
        extra_keys.push_back(r.arguments[0]);
        final.push_back(Reduction{{col(key_count + k), r.arguments[1], col(t)}, op});
        post.push_back(col(i));
        break;
      }
      case Kind::CountDistinct:
      case Kind::KivCountDistinct: panic("internal error: entered unreachable code");
      default:  // Min, Max, Last and the short-circuiting operations
        final.push_back(Reduction{{col(column_of(Reduction{r.arguments, op}))}, op});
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
