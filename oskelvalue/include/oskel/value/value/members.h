#pragma once

// Building object member runs kept sorted by name (byte order, then length) with unique names,
// the invariant every object builder of the engine keeps.

#include <map>
#include <optional>
#include <span>
#include <string>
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
  // A static (or otherwise outliving) name, kept borrowed; needs_escape set.
  void insert_static(std::string_view name, Value value);
  // An owned text handed over (inline up to 15 bytes, else boxed); needs_escape set.
  void insert_owned(std::string name, Value value);
  // A name owned elsewhere: borrowed and inline names as they are, a boxed name gets its own
  // block; the flag as given.
  void insert_cloned(const ShortStr& name, bool name_needs_escape, Value value);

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

// One member of an object by name, the object consumed: from an owned object the member's value
// is moved out and the rest released; from an object view, a view of the member's value (the
// view mapping of Value::view); absent when there is no such member or the value is not an
// object.
Value take_member(Value object, std::string_view name);

// The members of an object, consumed one by one. Over an owned object each member is moved out as
// stored (name form, flag and value unchanged) and those not taken are released with the
// iterator; over an object view each name comes back borrowed (also an inline name, whose bytes
// stay in the entry) with its stored flag, and each value as a view. Any other value iterates
// nothing.
class MembersIter {
 public:
  explicit MembersIter(Value object);
  // The next member, or nothing at the end.
  std::optional<Member> next();

 private:
  Value object_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// An owned object holding every pair of a name-ordered map (byte order, shorter first), inserted
// in the map's order; the member run is exactly as long as the map.
Value object_from_member_map(std::map<std::string, Value>&& map);

}  // namespace oskel::value
