#pragma once

// The group update of windowed grouping with boxed reductions: one row is assigned to the group of
// its key inside the chosen window (the group is created on the key's first row, its reductions
// copied from the template in their initial state) and every reduction of the group is updated
// with the whole row.

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/value/functions/inline_list.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

// A reduction behind one dynamic interface. `Handle` is what the task passes to expressions and
// reductions (the runtime handle).
template <class Handle>
class BoxedReduction {
 public:
  virtual ~BoxedReduction() = default;
  virtual void update(const Handle& handle, std::span<const Value> row) = 0;
  virtual Value result() = 0;
  virtual std::unique_ptr<BoxedReduction> boxed_clone() const = 0;
};

template <class Handle>
struct ReductionGroup {
  std::vector<std::unique_ptr<BoxedReduction<Handle>>> reductions;
  std::vector<Value> output;  // empty until the group is emitted
};

// The grouping's reduction template (never updated itself).
template <class Handle>
struct ReductionTemplate {
  std::vector<std::unique_ptr<BoxedReduction<Handle>>> reductions;
  std::vector<Value> output;
};

// Group keys hash with a per-process random seed: keys come from documents.
struct GroupKeyHash {
  using is_transparent = void;
  // `mix` spreads every bit, so the table uses the hash as it comes.
  using is_avalanching = void;
  size_t operator()(const InlineList& l) const { return mix(l.hash()); }
  size_t operator()(std::span<const Value> s) const { return mix(InlineList::hash_slice(s)); }
  static size_t mix(uint64_t h);
};

template <class Handle>
using GroupMap =
    boost::unordered_flat_map<InlineList, ReductionGroup<Handle>, GroupKeyHash, InlineListEq>;

// The grouping state used here: the key expressions (anything with
// `Value evaluate(const Handle&, std::span<const Value> row) const`) and the scratch key row,
// empty between rows.
template <class KeyExpr>
struct GroupingKeys {
  std::vector<KeyExpr> expressions;
  std::vector<Value> scratch;
};

// Updates the window's groups with one row; answers the caller's stop flag unchanged.
template <class Handle, class KeyExpr>
Result<bool> group_update_with_row(GroupingKeys<KeyExpr>& keys, const Handle& handle,
                                   std::span<const Value> row, GroupMap<Handle>& groups,
                                   const ReductionTemplate<Handle>& tmpl, const bool& stop_flag) {
  for (const KeyExpr& e : keys.expressions) keys.scratch.push_back(e.evaluate(handle, row));
  std::span<const Value> key(keys.scratch);
  auto it = groups.find(key);
  if (it == groups.end()) {
    ReductionGroup<Handle> g;
    g.reductions.reserve(tmpl.reductions.size());
    for (const auto& r : tmpl.reductions) g.reductions.push_back(r->boxed_clone());
    g.output.reserve(tmpl.output.capacity());
    it = groups.emplace(InlineList::owned_copy_of(key), std::move(g)).first;
  }
  for (auto& r : it->second.reductions) r->update(handle, row);
  bool stop = stop_flag;
  keys.scratch.clear();
  return stop;
}

}  // namespace oskel::value
