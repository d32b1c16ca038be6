#include "oskel/bytes/persistent/key_value_store/snapshot.h"

#include <string>
#include <utility>

#include "oskel/std/panic.h"

namespace oskel::bytes {

KeyValueSnapshot& KeyValueSnapshot::make_unique(Slot& slot) {
  if (!slot) {
    slot = std::make_shared<KeyValueSnapshot>();
  } else if (slot.use_count() > 1) {
    slot = std::make_shared<KeyValueSnapshot>(*slot);
  } else {
    // The other shares may just have been dropped on reader threads, and the count was read
    // without ordering. Taking and dropping a share is a read-modify-write of the count with
    // acquire-release order (libstdc++), which orders everything those threads did with the
    // snapshot before the changes that follow.
    Slot probe = slot;
    probe.reset();
  }
  return *slot;
}

void KeyValueSnapshot::apply_entry(Map& map, KeyValueCommittedEntry&& e) {
  if (e.put) {
    map.insert_or_assign(std::move(e.key), std::move(*e.put));
  } else {
    map.erase(e.key);
  }
}

void KeyValueSnapshot::apply(Slot& slot, std::uint64_t from, std::uint64_t to,
                             std::vector<KeyValueCommittedEntry>&& committed) {
  KeyValueSnapshot& s = make_unique(slot);
  if (from != s.applied) {
    panic("the range of operations isn't consistent with the current snapshot (" +
          std::to_string(from) + " != " + std::to_string(s.applied) + ")");
  }
  if (to < from) panic("the range of operations doesn't move forwards");
  for (auto& e : committed) apply_entry(s.entries, std::move(e));
  committed.clear();
  s.applied = to;
}

void KeyValueSnapshot::apply_checkpoint(Slot& slot, std::filesystem::path new_path,
                                        std::optional<ByteRange> new_meta, bool unexpected_incoming,
                                        std::uint64_t new_end,
                                        std::vector<KeyValueCommittedEntry>&& entries) {
  if (unexpected_incoming)
    panic("the checkpoint doesn't include incoming data from the start of the new file");
  KeyValueSnapshot& s = make_unique(slot);
  // A checkpoint writes the live keys in key order, all puts: they are the new base as they
  // are. Anything else is applied change by change.
  bool sorted_puts = true;
  for (std::size_t i = 0; i < entries.size() && sorted_puts; ++i) {
    sorted_puts = entries[i].put.has_value() &&
                  (i == 0 || StoreKey::cmp(entries[i - 1].key, entries[i].key) < 0);
  }
  if (sorted_puts) {
    Map::Entries base;
    base.reserve(entries.size());
    for (auto& e : entries) base.emplace_back(std::move(e.key), std::move(*e.put));
    s.entries = Map::from_sorted(std::move(base));
  } else {
    s.entries.clear();
    for (auto& e : entries) apply_entry(s.entries, std::move(e));
  }
  entries.clear();
  s.applied = new_end;
  s.path = std::move(new_path);
  s.meta = new_meta;
}

}  // namespace oskel::bytes
