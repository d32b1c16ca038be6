#pragma once

// The set of key tuples a distinct step has seen. Lookups take a borrowed key (a scratch row of
// views); only a new key is copied, into an owned list. Keys hash with the per-process random
// seed of the grouping keys: they come from documents.

#include <span>

#include <boost/unordered/unordered_flat_set.hpp>

#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/inline_list.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

class DistinctSet {
 public:
  // Whether the key is present.
  bool entry(std::span<const value::Value> key) const { return set_.contains(key); }
  // Inserts an owned copy of the key unless it is present; answers whether it was present.
  bool insert_if_vacant(std::span<const value::Value> key) {
    if (set_.contains(key)) return true;
    set_.insert(value::InlineList::owned_copy_of(key));
    return false;
  }
  std::size_t size() const { return set_.size(); }

 private:
  boost::unordered_flat_set<value::InlineList, value::GroupKeyHash, value::InlineListEq> set_;
};

}  // namespace oskel::columns
