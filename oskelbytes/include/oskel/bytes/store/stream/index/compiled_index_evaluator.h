#pragma once

// The index evaluator over the compiled index definitions of a partition computation: each
// declared index is the entry with its id; its program runs on the event's (id, document) row
// and the value's term under the entry's encoding is marked on the event's page.
//
// Index set ids are the 16 bytes of the definition's 128-bit id, most significant byte first
// (so that an id's text form reads as the number in hexadecimal).

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/index_set/index_kind.h"
#include "oskel/bytes/persistent/index_set/index_set_builder.h"
#include "oskel/bytes/store/stream/index/index_evaluator.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/index/index_definition.h"

namespace oskel::bytes {

IndexId index_id_from_number(u128 id);

// The indexes the entries declare, in entry order, for the partition's builder; an id that
// comes again is declared once, with its first entry's kind.
std::vector<DeclaredIndex> declared_indexes(std::span<const value::IndexDefinitionEntry> entries);

class CompiledIndexEvaluator final : public IndexEvaluator {
 public:
  // The entries must outlive the evaluator.
  explicit CompiledIndexEvaluator(std::span<const value::IndexDefinitionEntry> entries);

  // The event is the record's JSON text and `timestamp` its id. A text that is not JSON is an
  // error (stored events were checked when they were written, so this is damage, not input to
  // skip). A declared index without an entry, or whose program gives no value, counts
  // `missing`; a value without a term under the entry's encoding counts `without_term`. `now`
  // has no value while indexing: an index must not depend on when it was computed.
  Result<void> evaluate_event(u128 timestamp, std::string_view event,
                              IndexingRequest& request) override;

  // The entry declaring `id` (the first one when the id is repeated); null when none does.
  const value::IndexDefinitionEntry* entry_for(const IndexId& id) const;

 private:
  std::span<const value::IndexDefinitionEntry> entries_;
  std::vector<std::pair<IndexId, const value::IndexDefinitionEntry*>> by_id_;  // sorted by id
};

// The terms of one record for every index the request declares, in declaration order: the
// record's (id, document) row is built once, each index's program runs over it, and each term
// found is marked through `request.mark_hit` (which counts it). What `evaluate_event` does for
// every event of an index scan; a failing mark ends the record, the tallies keep what was
// counted before it.
Result<void> index_record_terms(const CompiledIndexEvaluator& evaluator, IndexingRequest& request,
                                u128 id, std::string_view payload);

}  // namespace oskel::bytes
