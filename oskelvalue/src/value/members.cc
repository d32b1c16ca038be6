/*
 * Builds and reads the member lists of object values, which stay sorted by the bytes of the name
 * with one entry per name. The insert variants differ in how they make the name's storage and then
 * meet in one insert, which keeps that order. Lookup, removal and iteration rely on it through a
 * shared binary search, and into_value hands the finished list to a Value.
 */
#include "oskel/value/value/members.h"

#include <algorithm>

namespace oskel::value {

std::pair<size_t, bool> ShortStr::binary_search_sorted(std::span<const Member> entries,
                                                       std::string_view key) {
  if (entries.empty()) return {0, false};
  // A fixed number of halvings (no early exit), then one comparison at the final position.
  size_t size = entries.size();
  size_t base = 0;
  while (size > 1) {
    const size_t half = size / 2;
    const size_t mid = base + half;
    // From here on the entry at base is at or below the key, unless base is still 0. For a, c, e
    // and key d, base goes 0, 1, 1, and the final comparison gives position 2, not found.
    if (entries[mid].name.as_str().compare(key) <= 0) base = mid;
    size -= half;
  }
  const int c = entries[base].name.as_str().compare(key);
  if (c == 0) return {base, true};
  return {c < 0 ? base + 1 : base, false};
}

std::pair<size_t, bool> find_member_sorted(std::span<const Member> members, std::string_view name) {
  return ShortStr::binary_search_sorted(members, name);
}

const Value* member_value(std::span<const Member> members, std::string_view name) {
  auto [i, found] = find_member_sorted(members, name);
  return found ? &members[i].value : nullptr;
}

void MemberList::insert(ShortStr name, bool name_needs_escape, Value value) {
  // Readers produce names in document order, which is often already sorted: try the end first.
  if (members_.empty() || members_.back().name.as_str().compare(name.as_str()) < 0) {
    members_.emplace_back(std::move(name), name_needs_escape, std::move(value));
    return;
  }
  auto [i, found] = find_member_sorted(members_, name.as_str());
  // A repeated name replaces the earlier value, so the last one inserted wins and names stay
  // unique.
  if (found) {
    Member& m = members_[i];
    m.name = std::move(name);
    m.name_needs_escape = name_needs_escape;
    m.value = std::move(value);
    return;
  }
  members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(i),
                  Member(std::move(name), name_needs_escape, std::move(value)));
}

void MemberList::insert_copy(std::string_view name, Value value) {
  insert(ShortStr::owned(name), Value::text_needs_escape(name), std::move(value));
}

void MemberList::insert_static(std::string_view name, Value value) {
  // The bytes are borrowed, so they must outlive the list and the value built from it. The escape
  // flag is set without scanning the text.
  insert(ShortStr::borrowed(name), true, std::move(value));
}

void MemberList::insert_owned(std::string name, Value value) {
  insert(ShortStr::from_owned(std::move(name)), true, std::move(value));
}

void MemberList::insert_cloned(const ShortStr& name, bool name_needs_escape, Value value) {
  insert(name.clone(), name_needs_escape, std::move(value));
}

Value take_member(Value object, std::string_view name) {
  if (!object.is_object()) return Value::absent();
  auto [i, found] = find_member_sorted(object.as_members(), name);
  if (!found) return Value::absent();
  // A view doesn't own its members, so nothing may be moved out of it; the caller gets a view of
  // the member instead.
  if (object.kind() == Kind::ObjectView) return object.as_members()[i].value.view();
  return std::move(object.owned_members()[i].value);  // the rest goes with `object`
}

MembersIter::MembersIter(Value object) {
  if (!object.is_object()) return;
  // The count is read before the move, while the object still has its members.
  end_ = object.as_members().size();
  object_ = std::move(object);
}

std::optional<Member> MembersIter::next() {
  if (pos_ >= end_) return std::nullopt;
  const size_t i = pos_++;
  if (object_.kind() == Kind::Object) {
    Member& m = object_.owned_members()[i];
    return Member(std::move(m.name), m.name_needs_escape, std::move(m.value));
  }
  const Member& m = object_.as_members()[i];
  return Member(ShortStr::borrowed(m.name.as_str()), m.name_needs_escape, m.value.view());
}

Value object_from_member_map(std::map<std::string, Value>&& map) {
  MemberList list(map.size());
  while (!map.empty()) {
    // Keys inside a map are const; extracting the node makes the key movable. The map yields names
    // in ascending byte order, so each insert takes the append path.
    auto node = map.extract(map.begin());
    list.insert_owned(std::move(node.key()), std::move(node.mapped()));
  }
  return list.into_value();
}

Value MemberList::into_value() {
  Value v = Value::object(std::span<Member>(members_));
  members_.clear();
  return v;
}

}  // namespace oskel::value
