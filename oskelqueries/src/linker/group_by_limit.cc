// The grouped limit: the first rows of every key list of a group by, passed on as they arrive
// (ascending) or kept and emitted at the end, last kept first (descending).

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "group_by_tables.h"
#include "windower.h"

namespace oskel::queries::linker_detail {

using value::Value;

namespace {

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

}  // namespace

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
