/*
 * Recovers the readable contents of a damaged store file. It walks the operations and holds
 * changes back until a commit marker, so changes that no marker follows are dropped. A damaged
 * record is noted by its position and stepped over if its lengths still frame it; otherwise the
 * walk searches for the next committed chain. A key whose latest committed change was unreadable
 * is reported as lost instead of showing an older value.
 */
#include "oskel/bytes/persistent/key_value_store/salvage.h"

#include <utility>


namespace oskel::bytes {

namespace {

// Whether a chain of at least one intact record starting at `pos` ends in a commit marker.
bool commit_chain_at(std::span<const std::uint8_t> buf, std::uint64_t pos) {
  std::uint64_t ops = 0;
  while (pos < buf.size()) {
    auto op = KeyValueOperation::parse(buf, pos);
    if (!op) return false;
    if (op->kind == KeyValueOperation::Kind::kCommit) return ops > 0;
    ++ops;
    pos = op->next;
  }
  return false;
}

}  // namespace

KeyValueSalvage salvage_key_value_bytes(std::span<const std::uint8_t> file) {
  KeyValueSalvage out;
  const std::uint64_t n = file.size();
  std::uint64_t pos = 8;
  if (auto header = parse_key_value_file_header(file); header) {
    out.header_end = header->meta ? header->meta->end : 8;
    pos = header->body_start;
    if (header->legacy) {
      const Bytes& body = *header->legacy->body;
      for (const auto& [key, range] : header->legacy->entries) {
        // Legacy entries need no commit marker and go straight into the result.
        out.entries.insert_or_assign(
            key, Bytes(body.begin() + static_cast<std::ptrdiff_t>(range.start),
                       body.begin() + static_cast<std::ptrdiff_t>(range.end)));
      }
    }
  } else {
    // Without a readable header, position 0 is noted as damaged and the walk starts at 8, right
    // behind the identifier.
    out.damaged.push_back(0);
  }

  struct Change {
    StoreKey key;
    std::optional<ByteRange> value;
  };
  std::vector<Change> pending;
  std::set<StoreKey> pending_lost;
  const auto key_at = [&](ByteRange r) {
    return StoreKey::from_bytes(file.subspan(static_cast<std::size_t>(r.start),
                                             static_cast<std::size_t>(r.size())));
  };
  while (pos < n) {
    if (auto op = KeyValueOperation::parse(file, pos); op) {
      switch (op->kind) {
        case KeyValueOperation::Kind::kPut: pending.push_back({key_at(op->key), op->value}); break;
        case KeyValueOperation::Kind::kDelete: pending.push_back({key_at(op->key), {}}); break;
        case KeyValueOperation::Kind::kCommit:
          // Losses are applied before the intact changes. If a damaged put of a key is followed by
          // an intact one in the same transaction, the key is first marked lost, then unmarked and
          // given the new value.
          for (const StoreKey& k : pending_lost) {
            out.entries.erase(k);
            out.lost.insert(k);
          }
          for (Change& c : pending) {
            out.lost.erase(c.key);
            if (c.value) {
              out.entries.insert_or_assign(
                  c.key, Bytes(file.begin() + static_cast<std::ptrdiff_t>(c.value->start),
                               file.begin() + static_cast<std::ptrdiff_t>(c.value->end)));
            } else {
              out.entries.erase(c.key);
            }
          }
          pending.clear();
          pending_lost.clear();
          break;
      }
      pos = op->next;
      continue;
    }
    out.damaged.push_back(pos);
    if (auto end = KeyValueOperation::framed_end(file, pos)) {
      // Framed but failing a check: the record is stepped over, its key lost when it still
      // reads back.
      if (auto key = KeyValueField::parse(file, pos + 1)) {
        const StoreKey k = key_at(*key);
        // Earlier changes to this key in the transaction were superseded by the unreadable one, so
        // keeping them would bring back a stale value.
        std::erase_if(pending, [&](const Change& c) { return c.key == k; });
        pending_lost.insert(k);
      }
      pos = *end;
      continue;
    }
    // Unframed bytes: the walk resumes at the next chain of intact records that a commit ends.
    std::uint64_t next = pos + 1;
    // A tag byte can occur by chance inside damaged data, so it counts only when a whole committed
    // chain starts there. If none is found, next reaches n and the walk ends.
    while (next < n && !((file[next] == kKeyValueTagPut || file[next] == kKeyValueTagDelete) &&
                         commit_chain_at(file, next))) {
      ++next;
    }
    pos = next;
  }
  return out;
}

}  // namespace oskel::bytes
