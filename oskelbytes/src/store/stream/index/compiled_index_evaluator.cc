#include "oskel/bytes/store/stream/index/compiled_index_evaluator.h"

#include <algorithm>
#include <optional>
#include <string>

#include "oskel/value/json/read_complete.h"
#include "oskel/value/value/decimal.h"

namespace oskel::bytes {
namespace {

// The id column of an index program's row: a decimal when it fits one, else a 128-bit integer
// (what `id()` gives for a record anywhere else).
value::Value record_id_value(u128 id) {
  if (auto d = value::Decimal::from_parts(id, 0, false)) return value::Value::decimal(*d);
  return value::Value::uint128(id);
}

}  // namespace

IndexId index_id_from_number(u128 id) {
  IndexId out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(id >> (8 * (out.size() - 1 - i)));
  return out;
}

std::vector<DeclaredIndex> declared_indexes(std::span<const value::IndexDefinitionEntry> entries) {
  std::vector<DeclaredIndex> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    const IndexId id = index_id_from_number(e.id());
    // A repeated id is the index its first entry declares, as the evaluator reads it: the
    // builder would otherwise take the last entry's kind and the event would be evaluated twice.
    const bool seen =
        std::any_of(out.begin(), out.end(), [&id](const DeclaredIndex& d) { return d.id == id; });
    if (!seen) out.push_back({id, e.kind});
  }
  return out;
}

CompiledIndexEvaluator::CompiledIndexEvaluator(std::span<const value::IndexDefinitionEntry> entries)
    : entries_(entries) {
  by_id_.reserve(entries.size());
  for (const auto& e : entries) by_id_.emplace_back(index_id_from_number(e.id()), &e);
  // A repeated id keeps its first entry: the builder holds one slot per id.
  std::stable_sort(by_id_.begin(), by_id_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

const value::IndexDefinitionEntry* CompiledIndexEvaluator::entry_for(const IndexId& id) const {
  auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                             [](const auto& slot, const IndexId& key) { return slot.first < key; });
  return it != by_id_.end() && it->first == id ? it->second : nullptr;
}

Result<void> index_record_terms(const CompiledIndexEvaluator& evaluator, IndexingRequest& request,
                                u128 id, std::string_view payload) {
  auto document = value::parse_json_bytes(payload);
  if (!document) return fail(std::move(document).error());
  value::Value row[] = {record_id_value(id), std::move(*document)};
  IndexTallies& tallies = request.context.tallies;
  for (const DeclaredIndex& declared : request.context.indexes) {
    const value::IndexDefinitionEntry* entry = evaluator.entry_for(declared.id);
    if (entry == nullptr) {
      ++tallies.missing;
      continue;
    }
    const value::Value result = entry->expr.evaluate(std::nullopt, row);
    if (result.is_absent()) {
      ++tallies.missing;
      continue;
    }
    const std::optional<std::string> term = value::index_term_for_value(entry->encoding, result);
    if (!term) {
      ++tallies.without_term;
      continue;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(term->data());
    OSKEL_TRY(request.mark_hit(declared.id, std::span<const std::uint8_t>(bytes, term->size())));
  }
  return {};
}

Result<void> CompiledIndexEvaluator::evaluate_event(u128 timestamp, std::string_view event,
                                                    IndexingRequest& request) {
  return index_record_terms(*this, request, timestamp, event);
}

}  // namespace oskel::bytes
