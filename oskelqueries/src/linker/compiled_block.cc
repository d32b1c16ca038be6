/*
 * Turns blocks whose expressions are still uncompiled into their compiled counterparts.
 * compile_blocks takes the list in order and hands each block to compile_block, which picks a
 * branch by the variant's type and sends the expressions it holds through compile_row_expression.
 * Expressions are moved out of the source blocks along the way, so a source block is spent
 * afterwards. Errors travel as Result through OSKEL_TRY: the first one ends the whole run and what
 * was compiled before it is dropped.
 */
#include "oskel/queries/linker/compiled_block.h"

#include <array>
#include <string>
#include <utility>

#include "oskel/queries/exec/execution_error.h"
#include "oskel/std/panic.h"

namespace oskel::queries {

namespace {

using expr::CompiledExpression;

// Keeps the order and number of the expressions, since later stages find keys, columns and
// arguments by position. An empty list is accepted and gives an empty one.
Result<std::vector<CompiledExpression>> compile_list(std::vector<Expression> list) {
  std::vector<CompiledExpression> out;
  out.reserve(list.size());
  for (Expression& e : list) out.push_back(OSKEL_TRY(compile_row_expression(std::move(e))));
  return out;
}

// Gives a bare Error, so a caller still has to wrap it in fail() to return it.
Error malformed(std::string what) { return ExecutionError::malformed_block(what).to_error(); }

// Serves both the plain and the windowed sort. An empty key list is refused before anything is
// compiled, and the keys keep their order, each with its own direction.
Result<std::vector<CompiledSortKey>> compile_sort_keys(std::vector<SortKey> keys) {
  if (keys.empty()) return fail(malformed("keys must have at least one operation"));
  std::vector<CompiledSortKey> out;
  out.reserve(keys.size());
  for (SortKey& k : keys) {
    out.push_back(
        CompiledSortKey{OSKEL_TRY(compile_row_expression(std::move(k.expression))), k.direction});
  }
  return out;
}

// The flag is checked one way only: with true, every operation must be short-circuiting; with
// false, any kind gets through. An empty list passes either way.
Result<std::vector<CompiledReduction>> compile_reductions(std::vector<Reduction> reductions,
                                                          bool short_circuiting) {
  std::vector<CompiledReduction> out;
  out.reserve(reductions.size());
  for (Reduction& r : reductions) {
    // Checked before this reduction's arguments are compiled, so a wrong operation is reported
    // ahead of an error in its arguments. With a short-circuiting reduction first and a plain one
    // second, the first is compiled, then dropped when the second is refused.
    if (short_circuiting && r.operation.kind() != ReductionOperation::Kind::ShortCircuiting) {
      return fail(malformed(
          "cannot produce a short-circuiting reduction from a non-short-circuiting operation (" +
          std::string(reduction_kind_name(r.operation.kind())) + ")"));
    }
    out.push_back(CompiledReduction{OSKEL_TRY(compile_list(std::move(r.arguments))), r.operation});
  }
  return out;
}

// The reductions a grouping wraps, and whether they short-circuit.
Result<std::pair<bool, std::vector<CompiledReduction>>> grouped_reductions(Block& group,
                                                                           const char* refusal) {
  // The reductions are moved out of the group, which must not be read again. The bool returned
  // with them is the one the compiled grouping stores.
  if (auto* r = std::get_if<ReducerBlock>(&group.node)) {
    return std::pair{false, OSKEL_TRY(compile_reductions(std::move(r->reductions), false))};
  }
  if (auto* r = std::get_if<ShortCircuitingReducerBlock>(&group.node)) {
    return std::pair{true, OSKEL_TRY(compile_reductions(std::move(r->reductions), true))};
  }
  // Any other block inside a grouping, another grouping included, ends here; the caller supplies
  // the wording so that the message names its own kind of grouping.
  return fail(malformed(refusal));
}

// The result has one value per entry, in the same positions. A missing entry becomes absent, while
// a null constant becomes null: {none, null, true} gives absent, null, true.
Result<CompiledFillValues> compile_fill_values(const FillValues& values) {
  CompiledFillValues out;
  out.reserve(values.size());
  for (const std::optional<expr::Constant>& v : values) {
    out.push_back(v ? OSKEL_TRY(fill_value_from_constant(*v)) : value::Value::absent());
  }
  return out;
}

}  // namespace

// Accepts null, booleans and numbers that parse to a decimal. Every other form, and a number that
// parses to something else, leaves the switch and meets the one failure at the end.
Result<value::Value> fill_value_from_constant(const expr::Constant& constant) {
  using Form = expr::Constant::Form;
  switch (constant.form()) {
    case Form::Null: return value::Value::null();
    case Form::Bool: return value::Value::boolean(constant.as_bool());
    case Form::Num: {
      // A number that is no decimal (a 128-bit integer, or kept as text) is no reducer output.
      value::Value v = expr::Constant::parse_json(constant.num_text());
      if (v.is_decimal()) return v;
      break;
    }
    default: break;
  }
  return fail(ExecutionError::unsupported_fill_value().to_error());
}

// The enum's numeric value is the index, so this table must list the names in the enum's order and
// a kind must lie in 0 to 15. For example, value 2 gives "Filter". The views point at string
// literals and stay valid for the whole run.
std::string_view compiled_block_kind_name(CompiledBlockKind kind) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "Reducer",      "ShortCircuitingReducer",
      "Filter",       "Transform",
      "Sort",         "WindowedSort",
      "Distinct",     "Limit",
      "Grouping",     "WindowedGrouping",
      "Unnest",       "GroupedLimit",
      "Reverse",      "Fill",
      "WindowedFill", "Memoize"};
  return kNames[static_cast<size_t>(kind)];
}

Result<CompiledExpression> compile_row_expression(Expression expression) {
  return expr::link_and_compile_block_expression(std::move(expression));
}

// The visitor takes the variant's content by mutable reference, which lets each branch move its
// parts out of the block this function owns.
Result<CompiledBlock> compile_block(Block block) {
  return std::visit(
      [](auto& b) -> Result<CompiledBlock> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, FilterBlock>) {
          return CompiledBlock{
              CompiledFilter{OSKEL_TRY(compile_row_expression(std::move(b.condition)))}};
        } else if constexpr (std::is_same_v<T, TransformBlock>) {
          return CompiledBlock{CompiledTransform{OSKEL_TRY(compile_list(std::move(b.columns)))}};
        } else if constexpr (std::is_same_v<T, SortBlock>) {
          return CompiledBlock{
              CompiledSort{OSKEL_TRY(compile_sort_keys(std::move(b.key))), b.limit}};
        } else if constexpr (std::is_same_v<T, ReducerBlock>) {
          return CompiledBlock{
              CompiledReducer{OSKEL_TRY(compile_reductions(std::move(b.reductions), false))}};
        } else if constexpr (std::is_same_v<T, DistinctBlock>) {
          return CompiledBlock{CompiledDistinct{OSKEL_TRY(compile_list(std::move(b.on)))}};
        } else if constexpr (std::is_same_v<T, GroupingBlock>) {
          // The key is compiled before the group is looked at, so an error in the key is reported
          // before an unsupported inner block. The group pointer is dereferenced and must not be
          // null.
          std::vector<CompiledExpression> key = OSKEL_TRY(compile_list(std::move(b.key)));
          auto [sc, reductions] = OSKEL_TRY(
              grouped_reductions(*b.group, "groupings are only supported over reductions"));
          return CompiledBlock{CompiledGrouping{std::move(key), sc, std::move(reductions)}};
        } else if constexpr (std::is_same_v<T, WindowedGroupingBlock>) {
          CompiledExpression window = OSKEL_TRY(compile_row_expression(std::move(b.windowed_key)));
          std::vector<CompiledExpression> other = OSKEL_TRY(compile_list(std::move(b.other_key)));
          auto [sc, reductions] = OSKEL_TRY(grouped_reductions(
              *b.group, "windowed groupings are only supported over reductions"));
          return CompiledBlock{CompiledWindowedGrouping{std::move(window), std::move(other), sc,
                                                        std::move(reductions)}};
        } else if constexpr (std::is_same_v<T, WindowedSortBlock>) {
          // Each part compiled before the block is assembled, so a refusal drops what was built.
          CompiledExpression window = OSKEL_TRY(compile_row_expression(std::move(b.windowed_key)));
          std::vector<CompiledSortKey> keys = OSKEL_TRY(compile_sort_keys(std::move(b.other_key)));
          return CompiledBlock{CompiledWindowedSort{std::move(window), std::move(keys), b.limit}};
        } else if constexpr (std::is_same_v<T, ShortCircuitingReducerBlock>) {
          return CompiledBlock{CompiledShortCircuitingReducer{
              OSKEL_TRY(compile_reductions(std::move(b.reductions), true))}};
        } else if constexpr (std::is_same_v<T, LimitBlock>) {
          return CompiledBlock{CompiledLimit{b.limit}};
        } else if constexpr (std::is_same_v<T, UnnestBlock>) {
          return CompiledBlock{
              CompiledUnnest{OSKEL_TRY(compile_row_expression(std::move(b.elements)))}};
        } else if constexpr (std::is_same_v<T, GroupedLimitBlock>) {
          std::vector<CompiledExpression> key = OSKEL_TRY(compile_list(std::move(b.key)));
          std::vector<CompiledExpression> value = OSKEL_TRY(compile_list(std::move(b.value)));
          return CompiledBlock{
              CompiledGroupedLimit{std::move(key), std::move(value), b.limit, b.direction}};
        } else if constexpr (std::is_same_v<T, ReverseBlock>) {
          return CompiledBlock{CompiledReverse{}};
        } else if constexpr (std::is_same_v<T, FillBlock>) {
          // Range, origin and interval are carried over unchecked; a zero interval passes here and
          // is refused later by make_fill.
          return CompiledBlock{CompiledFill{b.range, b.origin, b.interval,
                                            OSKEL_TRY(compile_fill_values(b.fill_values))}};
        } else if constexpr (std::is_same_v<T, WindowedFillBlock>) {
          return CompiledBlock{CompiledWindowedFill{b.range, b.origin, b.interval,
                                                    OSKEL_TRY(compile_fill_values(b.fill_values)),
                                                    b.sort_direction}};
        } else {
          // The last branch accepts nothing but a memoize block, so a new block type without a
          // branch of its own fails to build instead of being treated as one.
          static_assert(std::is_same_v<T, MemoizeBlock>);
          return CompiledBlock{CompiledMemoize{std::move(b.computation_key), b.propagated_cols}};
        }
      },
      block.node);
}

// Output order equals input order, and an empty list gives an empty result. If the second of three
// blocks fails, the third is never compiled and the caller gets just the error.
Result<std::vector<CompiledBlock>> compile_blocks(std::deque<Block> blocks) {
  std::vector<CompiledBlock> out;
  out.reserve(blocks.size());
  for (Block& b : blocks) out.push_back(OSKEL_TRY(compile_block(std::move(b))));
  return out;
}

}  // namespace oskel::queries
