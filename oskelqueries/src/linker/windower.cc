// The windower's states: accumulator groups (one accumulator inline per key list for a single
// reduction, a list of boxed reductions otherwise), sort heaps, and the two grouped limits; and
// the constructors the linker builds the operators with.

#include "windower.h"

#include <boost/unordered/unordered_flat_map.hpp>

#include <type_traits>
#include <utility>
#include <variant>

#include "oskel/queries/records/sort_heap.h"

namespace oskel::queries::linker_detail {

using value::GroupKeyHash;
using value::InlineList;
using value::InlineListEq;
using value::RowAnswer;
using value::Value;

namespace {

template <class State>
using KeyTable = boost::unordered_flat_map<InlineList, State, GroupKeyHash, InlineListEq>;

// Evaluates the row's key values: up to three in place, more into the scratch row, which is
// emptied again when the guard goes.
class KeyScratch {
 public:
  KeyScratch(GroupKeys& k, const EvaluationEnvironment& env, std::span<const Value> row)
      : keys_(k),
        n_(keys_.expressions.size()),
        inline_{at(0, env, row), at(1, env, row), at(2, env, row)} {
    if (n_ <= kInline) {
      key_ = {inline_, n_};
    } else {
      for (const KeyExpression& e : keys_.expressions) {
        keys_.scratch.push_back(e.evaluate(env, row));
      }
      key_ = keys_.scratch;
    }
  }
  ~KeyScratch() { keys_.scratch.clear(); }
  KeyScratch(const KeyScratch&) = delete;
  KeyScratch& operator=(const KeyScratch&) = delete;
  std::span<const Value> key() const { return key_; }

 private:
  static constexpr size_t kInline = 3;
  // The i-th key value when the key fits in place; built where it stays.
  Value at(size_t i, const EvaluationEnvironment& env, std::span<const Value> row) const {
    return n_ <= kInline && i < n_ ? keys_.expressions[i].evaluate(env, row) : Value::absent();
  }
  GroupKeys& keys_;
  size_t n_;
  Value inline_[kInline];
  std::span<const Value> key_;
};

template <class State, class Make>
State& find_or_insert(KeyTable<State>& table, std::span<const Value> key, Make make) {
  auto it = table.find(key);
  if (it == table.end()) it = table.emplace(InlineList::owned_copy_of(key), make()).first;
  return it->second;
}

bool note_answer(RowAnswer answer, Downstream& down) {
  down.stopped = answer == RowAnswer::Stop;
  return down.stopped;
}

// One reduction, its accumulator inline in every group: updated by a direct call per row.
template <class Acc>
struct SingleGroups {
  using Table = KeyTable<Acc>;
  std::vector<expr::CompiledExpression> arguments;
  Acc start;
  // A count of a constant that is present (`count(*)`) counts every row without evaluating it.
  bool counts_every_row = false;

  SingleGroups(std::vector<expr::CompiledExpression> a, Acc s)
      : arguments(std::move(a)), start(std::move(s)) {
    if constexpr (std::is_same_v<Acc, value::CountAccumulator>) {
      counts_every_row = arguments.size() == 1 && arguments[0].root().is_plain() &&
                         !arguments[0].now_slot() &&
                         arguments[0].evaluate_without_row(std::nullopt).is_present();
    }
  }

  Result<void> update(GroupKeys& keys, Table& table, std::span<const Value> row, Downstream& down) {
    if (keys.expressions.size() == 1) {
      // The common one-key grouping evaluates its key in place, with no scratch to set up.
      const Value key = keys.expressions[0].evaluate(down.env, row);
      return add_row(find_or_insert(table, {&key, 1}, [&] { return start.clone(); }), down, row);
    }
    KeyScratch scratch(keys, down.env, row);
    return add_row(find_or_insert(table, scratch.key(), [&] { return start.clone(); }), down, row);
  }
  Result<void> add_row(Acc& acc, Downstream& down, std::span<const Value> row) {
    if constexpr (std::is_same_v<Acc, value::CountAccumulator>) {
      if (counts_every_row) {
        ++acc.count;
        return {};
      }
    }
    accumulate_row(acc, arguments, down.env, row);
    return {};
  }
  Result<void> emit(Table& table, const Value* window_key, Downstream& down) {
    for (auto& [key, acc] : table) {
      const Value result = finish_accumulator(acc, arguments, down.env);
      if (note_answer(OSKEL_TRY(emit_window_row(window_key, key.as_slice(), {&result, 1}, down)),
                      down)) {
        return {};
      }
    }
    return {};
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

// Hands the sorted rows of one window to the sink, each released after its call.
template <class Entry>
Result<void> emit_sorted(std::vector<Entry>& heap, Downstream& down) {
  RowHeap<Entry>::into_sorted(heap);
  for (Entry& e : heap) {
    const RowAnswer answer = OSKEL_TRY(down.sink->push_row(e.row));
    Entry().row.swap(e.row);
    if (note_answer(answer, down)) return {};
  }
  return {};
}

// One sort key: the heap of a window's rows under their one sort value. The value is owned only
// once the row is kept, so a row a full heap refuses costs its evaluation and one comparison.
struct TopValueSort {
  using Table = std::vector<TopValueEntry>;
  expr::CompiledExpression key;
  SortDirection direction = SortDirection::Ascending;
  std::optional<uint64_t> limit;

  Result<void> update(GroupKeys&, Table& heap, std::span<const Value> row, Downstream& down) {
    Value value = key.evaluate(down.env.now, row);
    if (limit && heap.size() >= *limit) {
      if (*limit == 0 || sort_value_order(value, heap.front().key, direction) >= 0) return {};
      RowHeap<TopValueEntry>::pop(heap);
    }
    TopValueEntry entry{
        value.is_present() ? std::move(value).into_owned_tree() : Value::absent(), direction, {}};
    entry.row.reserve(row.size());
    for (const Value& v : row) entry.row.push_back(v.to_owned());
    RowHeap<TopValueEntry>::push(heap, std::move(entry));
    return {};
  }
  Result<void> emit(Table& heap, const Value*, Downstream& down) { return emit_sorted(heap, down); }
};

// Two or more sort keys, compared key by key.
struct SortKeySort {
  using Table = std::vector<SortKeyEntry>;
  std::vector<CompiledSortKey> keys;
  std::optional<uint64_t> limit;

  Result<void> update(GroupKeys&, Table& heap, std::span<const Value> row, Downstream& down) {
    const RecordTask task{nullptr, down.env.now};
    RowHeap<SortKeyEntry>::offer(heap, SortKeyEntry{evaluate_sort_keys(keys, task, row), {}}, row,
                                 limit);
    return {};
  }
  Result<void> emit(Table& heap, const Value*, Downstream& down) { return emit_sorted(heap, down); }
};

// Ascending grouped limit: the first `limit` rows of every key list pass as they arrive; the
// flush emits nothing.
struct AscendingGroupedLimit {
  using Table = KeyTable<uint64_t>;
  std::vector<expr::CompiledExpression> values;
  std::vector<Value> results;
  uint64_t limit = 0;

  Result<void> update(GroupKeys& keys, Table& table, std::span<const Value> row, Downstream& down) {
    KeyScratch scratch(keys, down.env, row);
    uint64_t& count = find_or_insert(table, scratch.key(), [] { return uint64_t{0}; });
    if (count == limit) return {};
    ++count;
    for (const auto& v : values) results.push_back(v.evaluate(down.env.now, row));
    auto answer = value::emit_group_row(down.output, scratch.key(), results, *down.sink);
    results.clear();
    note_answer(OSKEL_TRY(std::move(answer)), down);
    return {};
  }
  Result<void> emit(Table&, const Value*, Downstream&) { return {}; }
};

// Descending grouped limit: the first `limit` rows of every key list are kept and leave at the
// end, last kept first.
struct DescendingGroupedLimit {
  using Table = KeyTable<value::KeyRowList>;
  std::vector<expr::CompiledExpression> values;
  std::vector<Value> results;
  uint64_t limit = 0;

  Result<void> update(GroupKeys& keys, Table& table, std::span<const Value> row, Downstream& down) {
    KeyScratch scratch(keys, down.env, row);
    value::KeyRowList& kept =
        find_or_insert(table, scratch.key(), [] { return value::KeyRowList(); });
    for (const auto& v : values) results.push_back(v.evaluate(down.env.now, row));
    (void)kept.push_row(results, limit);
    results.clear();
    return {};
  }
  Result<void> emit(Table& table, const Value*, Downstream& down) {
    for (auto& [key, kept] : table) {
      uint8_t stop = 0;
      value::GroupEmitContext context{stop, down.output, *down.sink, key.as_slice()};
      OSKEL_TRY(kept.emit_reversed(context));
      if (stop != 0) {
        down.stopped = true;
        return {};
      }
    }
    return {};
  }
};

GroupKeys key_part(std::vector<expr::CompiledExpression> expressions) {
  GroupKeys keys;
  keys.expressions.reserve(expressions.size());
  for (auto& e : expressions) keys.expressions.push_back(KeyExpression{std::move(e)});
  return keys;
}

template <class Policy>
Stream windower(Stream upstream, runtime::TaskExecutionContext task, GroupKeyPart keys,
                Policy policy, const QueryRuntime& runtime) {
  return std::make_unique<Windower<Policy>>(std::move(upstream), std::move(task), std::move(keys),
                                            std::move(policy), runtime.now);
}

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

Stream link_sort(Stream upstream, std::optional<expr::CompiledExpression> window_key,
                 std::vector<CompiledSortKey> keys, std::optional<uint64_t> limit,
                 runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  if (keys.empty()) panic("keys must have at least one operation");
  GroupKeyPart part;
  part.window_key = std::move(window_key);
  if (keys.size() == 1) {
    TopValueSort policy{std::move(keys[0].expression), keys[0].direction, limit};
    return windower(std::move(upstream), std::move(task), std::move(part), std::move(policy),
                    runtime);
  }
  return windower(std::move(upstream), std::move(task), std::move(part),
                  SortKeySort{std::move(keys), limit}, runtime);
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

Stream make_sort(Stream upstream, CompiledSort block, runtime::TaskExecutionContext task,
                 const QueryRuntime& runtime) {
  return link_sort(std::move(upstream), std::nullopt, std::move(block.key), block.limit,
                   std::move(task), runtime);
}

Stream make_windowed_sort(Stream upstream, CompiledWindowedSort block,
                          runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  return link_sort(std::move(upstream), std::move(block.windowed_key), std::move(block.other_key),
                   block.limit, std::move(task), runtime);
}

Stream make_grouped_limit(Stream upstream, CompiledGroupedLimit block,
                          runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  GroupKeyPart part;
  part.keys = key_part(std::move(block.key));
  if (block.direction == SortDirection::Descending) {
    return windower(std::move(upstream), std::move(task), std::move(part),
                    DescendingGroupedLimit{std::move(block.value), {}, block.limit}, runtime);
  }
  return windower(std::move(upstream), std::move(task), std::move(part),
                  AscendingGroupedLimit{std::move(block.value), {}, block.limit}, runtime);
}

}  // namespace oskel::queries::linker_detail
