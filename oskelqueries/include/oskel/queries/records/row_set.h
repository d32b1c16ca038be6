#pragma once

// The set of rows a distinct stage or a distinct count has seen: each key is a run of optional
// values owned by the set. Keys come from documents, so the hash is seeded per process.

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <span>

#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/inline_list.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

class RowSet {
 public:
  // Inserts an owned copy of `row` when it is not yet present; answers whether it was new.
  bool insert(std::span<const value::Value> row);
  // Takes `row` over (no copy) when it is not yet present; answers whether it was new. The
  // values must already be independent of any buffer.
  bool insert_owned(std::span<value::Value> row);
  bool contains(std::span<const value::Value> row) const { return set_.contains(row); }
  std::uint64_t size() const { return set_.size(); }

 private:
  boost::unordered_flat_set<value::InlineList, value::GroupKeyHash, value::InlineListEq> set_;
};

}  // namespace oskel::queries
