#include "oskel/value/value/members.h"

#include <algorithm>

namespace oskel::value {

std::pair<size_t, bool> find_member_sorted(std::span<const Member> members, std::string_view name) {
  size_t lo = 0, hi = members.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = members[mid].name.as_str().compare(name);
    if (c == 0) return {mid, true};
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, false};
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

Value MemberList::into_value() {
  Value v = Value::object(std::span<Member>(members_));
  members_.clear();
  return v;
}

}  // namespace oskel::value
