#pragma once

// Building object member runs kept sorted by name (byte order, then length) with unique names,
// the invariant every object builder of the engine keeps.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oskel/value/value/value.h"

namespace oskel::value {

// Index of the member named `name` in a sorted run, or of the place it would be inserted
// (second = false).
std::pair<size_t, bool> find_member_sorted(std::span<const Member> members, std::string_view name);

// A value member by name in a sorted run (binary search); null when absent.
const Value* member_value(std::span<const Member> members, std::string_view name);

class MemberList {
 public:
  MemberList() = default;
  explicit MemberList(size_t capacity) { members_.reserve(capacity); }

  // Inserts keeping the list sorted; an equal name replaces the existing member's name, flag
  // and value (the old value is dropped).
  void insert(ShortStr name, bool name_needs_escape, Value value);
  // Same with a borrowed or owned text decided by the caller: the name is copied (inline or
  // boxed) and its flag computed.
  void insert_copy(std::string_view name, Value value);

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  std::span<const Member> members() const { return members_; }
  std::vector<Member>& raw() { return members_; }
  void clear() { members_.clear(); }

  // A Kind::Object owning an exactly sized run; leaves the list empty.
  Value into_value();

 private:
  std::vector<Member> members_;
};

}  // namespace oskel::value
