// The aggregating group by: the policies of a grouping and a windowed grouping (one reduction
// with its accumulator inline in every group, or boxed reductions for any other number) and the
// constructors the linker builds them with.

#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "group_by_flat_counts.h"
#include "group_by_tables.h"
#include "windower.h"

namespace oskel::queries::linker_detail {

using value::InlineList;
using value::RowAnswer;
using value::Value;

namespace {

// A one-key grouping's key of a row: a bare column's cell as it stands (absent past the row's
// end), any other expression evaluated into `scratch`.
[[gnu::always_inline]] inline const Value& row_key(const KeyExpression& e,
                                                   const EvaluationEnvironment& env,
                                                   std::span<const Value> row, Value& scratch) {
  if (e.column) return *e.column < row.size() ? row[*e.column] : kAbsentKey;
  scratch = e.evaluate(env, row);
  return scratch;
}

// One reduction, its accumulator inline in every group: updated by a direct call per row.
template <class Acc>
struct SingleGroups {
  // A grouping by no key but its window keeps its group in `only`; by one key in `one`, those of
  // decimal keys in `decimals`; by two keys in `two`, those with a decimal second key in
  // `two_decimal`; any other in `many`.
  // A group of a one-key table in place, or none; a copied or moved table starts without one,
  // as its groups are then elsewhere.
  struct LastGroup {
    const OneKey* key = nullptr;
    Acc* acc = nullptr;
    LastGroup() = default;
    LastGroup(const LastGroup&) {}
    LastGroup& operator=(const LastGroup&) {
      key = nullptr;
      acc = nullptr;
      return *this;
    }
  };
  struct Table {
    // A grouping by its window alone (a count per minute) has one group a window.
    std::optional<Acc> only;
    OneKeyTable<Acc> one;
    DecimalKeyTable<Acc> decimals;
    TwoKeyTable<Acc> two;
    FirstNumberedTable<Acc> two_decimal;
    KeyTable<Acc> many;
    // A count's decimal groups while they are kept flat (before `decimals` and `two_decimal`).
    FlatCounts<DecimalKey> flat_decimals;
    FlatCounts<NumberedDecimal> flat_two_decimal;
    // The group of `one` the last row went to.
    LastGroup last_one;
  };
  static constexpr bool kCounts = std::is_same_v<Acc, value::CountAccumulator>;
  std::vector<expr::CompiledExpression> arguments;
  Acc start;
  // A count of a constant that is present (`count(*)`) counts every row without evaluating it.
  bool counts_every_row = false;

  // A percentile whose value (and weight, when it has one) are bare columns reads their cells
  // off the row, as evaluating them would give them.
  std::optional<uint64_t> value_column;
  std::optional<uint64_t> weight_column;
  bool reads_cells = false;

  SingleGroups(std::vector<expr::CompiledExpression> a, Acc s)
      : arguments(std::move(a)), start(std::move(s)) {
    if constexpr (std::is_same_v<Acc, value::CountAccumulator>) {
      counts_every_row = arguments.size() == 1 && arguments[0].root().is_plain() &&
                         !arguments[0].now_slot() &&
                         arguments[0].evaluate_without_row(std::nullopt).is_present();
    }
    if constexpr (std::is_same_v<Acc, value::PercentileAccumulator>) {
      if (!arguments.empty()) value_column = arguments[0].root().column_read();
      if (arguments.size() > 2) weight_column = arguments[2].root().column_read();
      reads_cells = value_column && (arguments.size() <= 2 || weight_column);
    }
  }
  [[gnu::always_inline]] static const Value& cell_at(std::span<const Value> row, uint64_t column) {
    return column < row.size() ? row[column] : kAbsentKey;
  }

  Result<void> update(GroupKeys& keys, Table& table, std::span<const Value> row, Downstream& down) {
    if (keys.expressions.empty()) {
      if (!table.only) table.only.emplace(start.clone());
      return add_row(*table.only, down, row);
    }
    if (keys.expressions.size() == 1) {
      // The common one-key grouping evaluates its key in place, with no scratch to set up; a
      // bare column's cell is the key as it stands.
      const KeyExpression& e = keys.expressions[0];
      auto make = [&] { return start.clone(); };
      if (e.column) {
        const Value& key = *e.column < row.size() ? row[*e.column] : kAbsentKey;
        if (key.is_decimal()) return add_decimal_row(table, key.as_decimal(), down, row);
        return add_row(one_key_group(table, key, make), down, row);
      }
      const Value key = e.evaluate(down.env, row);
      if (key.is_decimal()) return add_decimal_row(table, key.as_decimal(), down, row);
      return add_row(one_key_group(table, key, make), down, row);
    }
    if (keys.expressions.size() == 2) {
      Value first_scratch;
      Value second_scratch;
      const Value& first = row_key(keys.expressions[0], down.env, row, first_scratch);
      const Value& second = row_key(keys.expressions[1], down.env, row, second_scratch);
      if (second.is_decimal() && shown_as_equal(first)) {
        if constexpr (kCounts) {
          if (!table.flat_two_decimal.hashing) {
            return add_flat_two_decimal(table, first, second.as_decimal(), down, row);
          }
        }
        return add_row(find_or_insert(table.two_decimal, first, second.as_decimal(),
                                      [&] { return start.clone(); }),
                       down, row);
      }
      return add_row(find_or_insert(table.two, first, second, [&] { return start.clone(); }), down,
                     row);
    }
    KeyScratch scratch(keys, down.env, row);
    return add_row(find_or_insert(table.many, scratch.key(), [&] { return start.clone(); }), down,
                   row);
  }
  // The group of a row's one key: the last row's when their keys are equal (the rows of a
  // partial grouping come in runs of one first key, a level, say), else found or opened in the
  // table, hashing the key only then.
  template <class Make>
  [[gnu::always_inline]] Acc& one_key_group(Table& table, const Value& key, Make make) {
    LastGroup& last = table.last_one;
    if (last.acc != nullptr && same_key(key, last.key->key)) return *last.acc;
    const KeyProbe probe{&key, seeded_key_hash(key, table.one.hash_function().seed)};
    auto it = table.one.find(probe);
    if (it == table.one.end()) [[unlikely]] {
      it = table.one.emplace(OneKey{owned_key(key)}, make()).first;
    }
    // An insert may move every group, but it comes through here and resets the last one.
    last.key = &it->first;
    last.acc = &it->second;
    return it->second;
  }
  // Out of line, so that the other keys' path stays as short as it was.
  [[gnu::noinline]] Result<void> add_decimal_row(Table& table, const value::Decimal& key,
                                                 Downstream& down, std::span<const Value> row) {
    if constexpr (kCounts) {
      FlatCounts<DecimalKey>& flat = table.flat_decimals;
      if (!flat.hashing) {
        flat.add(decimal_key(key), row_count(down, row));
        if (flat.hashing) {
          for (const auto& e : flat.groups()) table.decimals.try_emplace(e.key, Acc{e.count});
          flat.release();
        }
        return {};
      }
    }
    return add_row(find_or_insert(table.decimals, key, [&] { return start.clone(); }), down, row);
  }
  [[gnu::noinline]] Result<void> add_flat_two_decimal(Table& table, const Value& first,
                                                      const value::Decimal& second,
                                                      Downstream& down,
                                                      std::span<const Value> row) {
    FirstNumberedTable<Acc>& numbered = table.two_decimal;
    const uint32_t number = first_number(numbered, first);
    FlatCounts<NumberedDecimal>& flat = table.flat_two_decimal;
    flat.add(NumberedDecimal{decimal_key(second), number}, row_count(down, row));
    if (flat.hashing) {
      for (const auto& e : flat.groups()) numbered.groups.try_emplace(e.key, Acc{e.count});
      flat.release();
    }
    return {};
  }
  // What the row adds to its group's count.
  [[gnu::always_inline]] uint64_t row_count(Downstream& down, std::span<const Value> row) {
    // Without a result to drop (its release is a call), as a row of `count(*)` adds one.
    if constexpr (kCounts) {
      if (counts_every_row) return 1;
    }
    Acc one{};
    (void)add_row(one, down, row);
    return one.count;
  }
  [[gnu::always_inline]] Result<void> add_row(Acc& acc, Downstream& down,
                                              std::span<const Value> row) {
    if constexpr (std::is_same_v<Acc, value::CountAccumulator>) {
      if (counts_every_row) {
        ++acc.count;
        return {};
      }
    }
    if constexpr (std::is_same_v<Acc, value::PercentileAccumulator>) {
      if (reads_cells) {
        const Value& v = cell_at(row, *value_column);
        if (weight_column) {
          acc.add(v, cell_at(row, *weight_column));
        } else {
          acc.add_unit(v);
        }
        return {};
      }
    }
    accumulate_row(acc, arguments, down.env, row);
    return {};
  }
  Result<void> emit(Table& table, const Value* window_key, Downstream& down) {
    if (table.only && OSKEL_TRY(emit_one(window_key, {}, *table.only, down))) return {};
    for (auto& [key, acc] : table.one) {
      if (OSKEL_TRY(emit_one(window_key, {&key.key, 1}, acc, down))) return {};
    }
    for (auto& [key, acc] : table.decimals) {
      const Value shown = Value::decimal(shown_decimal(key));
      if (OSKEL_TRY(emit_one(window_key, {&shown, 1}, acc, down))) return {};
    }
    for (auto& [key, acc] : table.two) {
      if (OSKEL_TRY(emit_one(window_key, key.keys, acc, down))) return {};
    }
    for (auto& [key, acc] : table.two_decimal.groups) {
      const Value shown[2] = {table.two_decimal.firsts[key.first].view(),
                              Value::decimal(shown_decimal(key.second))};
      if (OSKEL_TRY(emit_one(window_key, shown, acc, down))) return {};
    }
    for (auto& [key, acc] : table.many) {
      if (OSKEL_TRY(emit_one(window_key, key.as_slice(), acc, down))) return {};
    }
    if constexpr (kCounts) {
      const bool stopped = OSKEL_TRY(table.flat_decimals.for_each_group(
          [&](const DecimalKey& key, uint64_t count) -> Result<bool> {
            const Value cells[3] = {window_cell(window_key), Value::decimal(shown_decimal(key)),
                                    count_cell(count)};
            return emit_cells(window_key, cells, down);
          }));
      if (stopped) return {};
      const std::vector<Value>& firsts = table.two_decimal.firsts;
      OSKEL_TRY(table.flat_two_decimal.for_each_group(
          [&](const NumberedDecimal& key, uint64_t count) -> Result<bool> {
            const Value cells[4] = {window_cell(window_key), firsts[key.first].view(),
                                    Value::decimal(shown_decimal(key.second)), count_cell(count)};
            return emit_cells(window_key, cells, down);
          }));
    }
    return {};
  }
  // A flat count's group leaves as [window key (when shown), key values..., count] from cells
  // built in place, the first of them the window key's: no output list is filled and no
  // accumulator finished, which a partial grouping with about a group per row would do for
  // every row.
  [[gnu::always_inline]] static Value window_cell(const Value* window_key) {
    return window_key != nullptr ? window_key->view() : Value();
  }
  [[gnu::always_inline]] static Value count_cell(uint64_t count) {
    return Value::decimal(value::Decimal::from_u64_parts(count, 0, false));
  }
  // Whether the sink stopped.
  template <size_t N>
  [[gnu::always_inline]] static Result<bool> emit_cells(const Value* window_key,
                                                        const Value (&cells)[N],
                                                        Downstream& down) {
    const size_t from = window_key != nullptr ? 0 : 1;
    const RowAnswer answer = OSKEL_TRY(down.sink->push_row({cells + from, N - from}));
    return note_answer(answer, down);
  }
  // Whether the sink stopped.
  Result<bool> emit_one(const Value* window_key, std::span<const Value> key, Acc& acc,
                        Downstream& down) {
    const Value result = finish_accumulator(acc, arguments, down.env);
    return note_answer(OSKEL_TRY(emit_window_row(window_key, key, {&result, 1}, down)), down);
  }
};

// Any other number of reductions: every group holds copies of the template's boxed reductions.
struct GeneralGroups {
  using Table = value::GroupMap<EvaluationEnvironment>;
  value::ReductionTemplate<EvaluationEnvironment> reductions;

  Result<void> update(GroupKeys& keys, Table& table, std::span<const Value> row, Downstream& down) {
    OSKEL_TRY(value::group_update_with_row(keys, down.env, row, table, reductions, down.stopped));
    return {};
  }
  Result<void> emit(Table& table, const Value* window_key, Downstream& down) {
    for (auto& [key, group] : table) {
      for (auto& r : group.reductions) group.output.push_back(r->result());
      auto answer = emit_window_row(window_key, key.as_slice(), group.output, down);
      group.output.clear();
      if (note_answer(OSKEL_TRY(std::move(answer)), down)) return {};
    }
    return {};
  }
};

// What the linker prepares for a grouping operator: the window key (windowed groupings only) and
// the groups' state, each in a cell the constructor takes once.
template <class Policy>
struct GroupUpdatePart {
  std::optional<TakeOnce<expr::CompiledExpression>> window_key;
  TakeOnce<Policy> state;
};

template <class Policy>
Stream grouping_operator(Stream upstream, runtime::TaskExecutionContext task, GroupKeys keys,
                         GroupUpdatePart<Policy> update, const QueryRuntime& runtime) {
  GroupKeyPart part;
  if (update.window_key) part.window_key = update.window_key->take();
  part.keys = std::move(keys);
  return windower(std::move(upstream), std::move(task), std::move(part), update.state.take(),
                  runtime);
}

Result<Stream> link_grouping(Stream upstream, std::optional<expr::CompiledExpression> window_key,
                             std::vector<expr::CompiledExpression> key,
                             std::vector<CompiledReduction> reductions,
                             runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  auto cell = [&]() -> std::optional<TakeOnce<expr::CompiledExpression>> {
    if (!window_key) return std::nullopt;
    return TakeOnce<expr::CompiledExpression>(std::move(*window_key));
  };
  if (reductions.size() != 1) {
    std::vector<BoxedRowReduction> built = OSKEL_TRY(build_reductions(std::move(reductions)));
    GeneralGroups general;
    general.reductions.reductions.reserve(built.size());
    for (auto& r : built) general.reductions.reductions.push_back(std::move(r));
    general.reductions.output.reserve(general.reductions.reductions.size());
    return grouping_operator(std::move(upstream), std::move(task), key_part(std::move(key)),
                             GroupUpdatePart<GeneralGroups>{cell(), TakeOnce(std::move(general))},
                             runtime);
  }
  CompiledReduction& single = reductions.front();
  value::Accumulator start = OSKEL_TRY(empty_accumulator(single));
  return std::visit(
      [&](auto& acc) -> Stream {
        using Policy = SingleGroups<std::decay_t<decltype(acc)>>;
        Policy policy{std::move(single.arguments), std::move(acc)};
        return grouping_operator(std::move(upstream), std::move(task), key_part(std::move(key)),
                                 GroupUpdatePart<Policy>{cell(), TakeOnce(std::move(policy))},
                                 runtime);
      },
      start);
}

}  // namespace

Result<Stream> make_grouping(Stream upstream, CompiledGrouping block,
                             runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  return link_grouping(std::move(upstream), std::nullopt, std::move(block.key),
                       std::move(block.reductions), std::move(task), runtime);
}

Result<Stream> make_windowed_grouping(Stream upstream, CompiledWindowedGrouping block,
                                      runtime::TaskExecutionContext task,
                                      const QueryRuntime& runtime) {
  return link_grouping(std::move(upstream), std::move(block.windowed_key),
                       std::move(block.other_key), std::move(block.reductions), std::move(task),
                       runtime);
}

}  // namespace oskel::queries::linker_detail
