/*
 * Collects the distinct member paths of JSON records and, apart from them, the metric paths that
 * the records define under a top-level "@d"; what is emitted is the first set without the paths at
 * or below one of the second. Feeding a record scans it, applies its definitions, then walks its
 * members through a tree of path nodes that persists from record to record. Emission must wait
 * until the last record is fed, because a late definition can exclude a path found early. Paths
 * are held as byte strings in which a two-byte length precedes each segment, so a dot inside a
 * member name stays distinct from a path separator.
 */
#include "oskel/columns/read/search/dimension_search_buffer.h"

#include <cstring>
#include <utility>

#include "oskel/columns/read/dimension/accessor_text.h"
#include "oskel/json/unescape.h"
#include "oskel/std/platform/random.h"

namespace oskel::columns {

namespace {

using json::JsonTapeKind;
using json::JsonTapeNode;

// The body of a string node, escapes resolved (borrowed from the text when it has none).
json::CowText node_text(const char* text, const JsonTapeNode& node) {
  const std::string_view body(text + node.start + 1, node.length >= 2 ? node.length - 2 : 0);
  if (node.flag != 0) return json::unescape_json_string(body);
  return json::CowText(body);
}

}  // namespace

// ---- segment paths ------------------------------------------------------------------------------

SegmentPathSet::SegmentPathSet() : SegmentPathSet(platform::random_u64()) {}

SegmentPathSet::SegmentPathSet(std::uint64_t seed) : set_(0, Hash{seed}) {}

// Hashes the segments without their length bytes, just as apply_definition and child add them one
// at a time. The two ways must keep giving equal hashes, or a path inserted with a ready-made hash
// would not be found by its text.
std::size_t SegmentPathSet::Hash::operator()(std::string_view path) const noexcept {
  SegmentHasher h(seed);
  std::size_t pos = 0;
  while (pos + 2 <= path.size()) {
    const std::size_t n =
        static_cast<unsigned char>(path[pos]) |
        (static_cast<std::size_t>(static_cast<unsigned char>(path[pos + 1])) << 8);
    h.add(path.substr(pos + 2, n));
    pos += 2 + n;
  }
  return h.finish();
}

bool SegmentPathSet::Equal::operator()(const Child& a, std::string_view b) const noexcept {
  // Compares against parent plus segment without joining them. Equal sizes are settled first,
  // which keeps the two length bytes read below within b.
  if (b.size() != a.parent.size() + 2 + a.segment.size()) return false;
  const std::size_t at = a.parent.size();
  return b.substr(0, at) == a.parent &&
         static_cast<unsigned char>(b[at]) == (a.segment.size() & 0xFF) &&
         static_cast<unsigned char>(b[at + 1]) == (a.segment.size() >> 8) &&
         b.substr(at + 2) == a.segment;
}

void SegmentPathSet::insert(std::string_view path) {
  // Looking up by view first spares building an owned string for a path already in the set.
  if (!set_.contains(path)) set_.emplace(path);
}

void SegmentPathSet::insert(const Hashed& path) {
  if (!set_.contains(path)) set_.emplace(path.path);
}

void SegmentPathSet::insert(const Child& child) {
  if (set_.contains(child)) return;
  std::string path;
  path.reserve(child.parent.size() + 2 + child.segment.size());
  path.append(child.parent);
  append_segment(path, child.segment);
  set_.emplace(std::move(path));
}

bool append_segment(std::string& path, std::string_view segment) {
  // Two length bytes reach 65535; a longer segment is refused with the path left untouched. The
  // low byte goes first, so 300 is written as 0x2C 0x01, and the hash, the comparison and
  // for_each_segment read it in that order.
  if (segment.size() > 0xFFFF) return false;
  path.push_back(static_cast<char>(segment.size() & 0xFF));
  path.push_back(static_cast<char>(segment.size() >> 8));
  path.append(segment);
  return true;
}

namespace {

// Calls `f` with the length of each prefix of `path` that ends at a segment boundary, shortest
// first, and with each segment's bytes.
template <class F>
void for_each_segment(std::string_view path, F&& f) {
  std::size_t pos = 0;
  while (pos + 2 <= path.size()) {
    const std::size_t n = static_cast<unsigned char>(path[pos]) |
                          (static_cast<std::size_t>(static_cast<unsigned char>(path[pos + 1])) << 8);
    const std::string_view segment = path.substr(pos + 2, n);
    pos += 2 + n;
    // By now pos is past the segment, which makes it the length of the prefix ending there. A
    // false from the callback ends the iteration.
    if (!f(pos, segment)) return;
  }
}

}  // namespace

// Appends to `out` without clearing it, so a caller that reuses a buffer must empty it first.
void segment_path_to_accessor(std::string_view path, std::string& out) {
  for_each_segment(path, [&](std::size_t, std::string_view segment) {
    append_accessor_segment(out, segment);
    return true;
  });
}

// ---- the definitions of a record ----------------------------------------------------------------

// The same decisions as member_name for a name with escapes, on its resolved text.
void DefinitionCollector::on_escaped_member(const char* text, const JsonTapeNode& node,
                                            std::uint32_t name_index, std::size_t depth) {
  if (depth == 1) {
    entries_.emplace_back(node_text(text, node));
    return;
  }
  const json::CowText name = node_text(text, node);
  const std::string_view resolved = name.view();
  if (depth == 0) {
    inside_definitions_ = resolved == "@d";
    // A second "@d" member in one record starts the list over, so the definitions of the last one
    // count.
    if (inside_definitions_) entries_.clear();
  } else if (!entries_.empty()) {
    // Members arrive in text order, so an attribute belongs to the definition name added most
    // recently.
    Entry& last = entries_.back();
    if (resolved == "kind") {
      last.kind = name_index;
    } else if (resolved == "unit") {
      last.unit = name_index;
    } else if (resolved == "description") {
      last.description = name_index;
    }
  }
}

// ---- the buffer ---------------------------------------------------------------------------------

DimensionSearchBuffer::DimensionSearchBuffer() : applied_(0, NameHash{platform::random_u64()}) {
  // Node 0 is the root, with an empty path. Its hash state is the starting point that each child
  // copies and extends by its own segment.
  PathNode root;
  root.segment_at = 0;
  root.hash = dimensions_.hasher();
  paths_.push_back(std::move(root));
}

std::size_t DimensionSearchBuffer::NameHash::operator()(std::string_view name) const noexcept {
  return static_cast<std::size_t>(value::hash_text_bytes(name, seed));
}

// A metric name is a dotted path: consecutive dots and a dot at either end give empty segments.
void DimensionSearchBuffer::apply_definition(std::string_view name) {
  definition_path_.clear();
  SegmentHasher hash = excluded_.hasher();
  bool fits = true;
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string_view segment = name.substr(0, dot);
    // "cpu.load" becomes the segments "cpu" and "load". Once one segment is too long, nothing more
    // is appended and the whole name is dropped at the end, since a shortened path would exclude
    // too much.
    fits = fits && append_segment(definition_path_, segment);
    hash.add(segment);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (fits) excluded_.insert(SegmentPathSet::Hashed{definition_path_, hash.finish()});
}

void DimensionSearchBuffer::feed_record(std::string_view text, json::JsonScanPath path) {
  collector_.clear();
  const json::ScannedJsonText scanned =
      no_accessors_.scan_observed(text, scanner_, collector_, path);
  // Definitions collected before a scan failed are still applied below; only the walk over the
  // members is left out.
  last_failed_ = scanned.failed();
  // A name a recent record declared at the same place, or any record before, is applied already.
  const std::vector<DefinitionCollector::Entry>& entries = collector_.entries();
  if (last_definitions_.size() < entries.size()) last_definitions_.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view name = entries[i].name.view();
    // Recent names are kept by position in the definition list, so records that declare the same
    // names in the same order skip the lookup in applied_.
    RecentNames& recent = last_definitions_[i];
    const NameKey key = NameKey::of(name);
    bool known = false;
    if (key.exact()) {
      known = recent.keys.matches(key) != 0;
    } else {
      for (const std::string_view last : recent.names) {
        // A view not yet set is no name's (an empty name is applied like any other).
        if (last.data() == nullptr) break;
        if (same_name_bytes(last, name)) {
          known = true;
          break;
        }
      }
    }
    if (known) continue;
    std::string_view applied;
    if (const auto found = applied_.find(name); found != applied_.end()) {
      applied = *found;
    } else {
      apply_definition(name);
      // applied_ and the recent names hold views of the strings in applied_names_, so those
      // strings must neither move nor change while the buffer lives.
      applied = applied_names_.emplace_back(name);
      applied_.insert(applied);
    }
    recent.names[recent.next] = applied;
    recent.keys.set(recent.next, key);
    // The slots fill from the front and then wrap, so the oldest name is replaced and an unset
    // slot means that the later ones are unset too.
    recent.next = (recent.next + 1) % RecentNames::kSlots;
  }
  if (!last_failed_) walk(scanned);
  // Entry names may borrow from the record's text, so they are dropped before the caller can
  // release it.
  collector_.clear();
}

std::uint32_t DimensionSearchBuffer::child(std::uint32_t parent, std::uint32_t place, bool first,
                                           const char* text, const JsonTapeNode& name) {
  if (name.flag != 0) return child(parent, place, first, node_text(text, name).view());
  return child(parent, place, first,
               std::string_view(text + name.start + 1, name.length >= 2 ? name.length - 2 : 0));
}

std::uint32_t DimensionSearchBuffer::child(std::uint32_t parent, std::uint32_t place, bool first,
                                           std::string_view segment) {
  // The recent nodes are tried before the hash table. For {"a":1,"b":2}, "a" is sought among the
  // first children of the parent and "b" among the followers of "a", so records with a steady
  // member order seldom hash. A hit needs no check of the parent, because a follower is always a
  // sibling.
  const NameKey name_key = NameKey::of(segment);
  {
    const RecentChildren& recent = first ? paths_[place].first_children : paths_[place].followers;
    if (name_key.exact()) {
      if (const std::uint32_t m = recent.keys.matches(name_key); m != 0) {
        // Each set bit of the mask is a matching slot, and the lowest one is taken.
        return recent.ids[__builtin_ctz(m)];
      }
    } else {
      for (const std::uint32_t id : recent.ids) {
        if (id == kNoNode) break;
        if (same_name_bytes(paths_[id].segment(), segment)) return id;
      }
    }
  }
  // This has to precede append_segment below, whose refusal is not checked there.
  if (segment.size() > 0xFFFF) return kNoNode;
  SegmentHasher hash = paths_[parent].hash;
  hash.add(segment);
  const ChildKey key{parent, segment, hash.finish()};
  const auto remember = [&](std::uint32_t id) {
    (first ? paths_[place].first_children : paths_[place].followers).remember(id, name_key);
    return id;
  };
  if (const auto found = children_.find(key); found != children_.end()) {
    return remember(found->second);
  }
  const std::uint32_t id = static_cast<std::uint32_t>(paths_.size());
  PathNode node;
  node.path = paths_[parent].path;
  // The segment's bytes start after the parent path and two length bytes: under a 5-byte parent
  // path, at offset 7.
  node.segment_at = static_cast<std::uint32_t>(node.path.size() + 2);
  append_segment(node.path, segment);
  node.hash = hash;
  // Only a top-level "@d" holds definitions; a deeper member of that name is an ordinary one.
  node.skipped = parent == 0 && segment == "@d";
  paths_.push_back(std::move(node));
  children_.emplace(StoredChild{parent, std::string(segment), key.hash}, id);
  return remember(id);
}

bool DimensionSearchBuffer::branch_excluded(PathNode& node) {
  if (node.excluded) return true;
  // The metric paths only grow: a branch not excluded stays so until one is added.
  if (node.checked_at == excluded_.size()) return false;
  node.excluded = excluded_.contains(SegmentPathSet::Hashed{node.path, node.hash.finish()});
  node.checked_at = excluded_.size();
  return node.excluded;
}

void DimensionSearchBuffer::walk(const json::ScannedJsonText& scanned) {
  const json::JsonTapeNodes& nodes = scanned.tape->nodes;
  const char* text = scanned.text;
  work_.clear();
  // The members of an object whose first member name is at `name`: names and values in step.
  work_.push_back(WalkFrame{0, 0, 1, kNoNode});
  while (!work_.empty()) {
    WalkFrame& frame = work_.back();
    const std::uint32_t name = frame.name;
    const std::uint32_t value = frame.value;
    if (name >= nodes.size() || value >= nodes.size() || nodes[name].kind != JsonTapeKind::String) {
      work_.pop_back();
      continue;
    }
    // The frame moves to the next member before this one is handled, because the push for a nested
    // object can invalidate `frame`. A `next` of 0 marks the last member.
    if (nodes[name].next == 0 || nodes[value].next == 0) {
      frame.name = kNoNode;
    } else {
      frame.name = nodes[name].next;
      frame.value = nodes[value].next;
    }
    const std::uint32_t parent = frame.node;
    const std::uint32_t previous = frame.previous;
    const bool first = previous == kNoNode;
    const std::uint32_t id = child(parent, first ? parent : previous, first, text, nodes[name]);
    // A name too long for a segment is left out with everything below it.
    if (id == kNoNode) continue;
    work_.back().previous = id;
    PathNode& path = paths_[id];
    if (path.skipped) continue;
    if (nodes[value].kind == JsonTapeKind::Object) {
      // A branch; an empty object adds nothing, an excluded one nothing below it.
      if (nodes[value].count != 0 && !branch_excluded(path)) {
        work_.push_back(WalkFrame{id, value + 1, value + 2, kNoNode});
      }
    } else if (!path.in_dimensions) {
      dimensions_.insert(SegmentPathSet::Hashed{path.path, path.hash.finish()});
      path.in_dimensions = true;
    }
  }
}

bool DimensionSearchBuffer::excluded(std::string_view path) const {
  bool found = false;
  for_each_segment(path, [&](std::size_t end, std::string_view) {
    // Each prefix is tested, the full path included: with a.b defined, a.b and a.b.c are excluded,
    // but a.bc is not.
    found = excluded_.contains(path.substr(0, end));
    return !found;
  });
  return found;
}

Result<void> DimensionSearchBuffer::emit(runtime::TaskExecutionContext& task,
                                         SearchRowSink& sink) {
  Result<void> outcome;
  bool go_on = true;
  dimensions_.for_each([&](std::string_view path) {
    // The callback cannot break off for_each, so after a failure or a stop the remaining paths are
    // passed over here. A stop by the sink still counts as success.
    if (!go_on || excluded(path)) return;
    if (Result<void> checked = task.check_budget(); !checked) {
      outcome = std::move(checked);
      go_on = false;
      return;
    }
    accessor_.clear();
    segment_path_to_accessor(path, accessor_);
    if (Result<void> delivered = sink.deliver(value::Value::string(accessor_)); !delivered) {
      outcome = std::move(delivered);
      go_on = false;
      return;
    }
    if (sink.stopped()) go_on = false;
  });
  return outcome;
}

std::vector<std::string> DimensionSearchBuffer::dimension_accessors() const {
  std::vector<std::string> out;
  dimensions_.for_each([&](std::string_view path) {
    if (excluded(path)) return;
    std::string text;
    segment_path_to_accessor(path, text);
    out.push_back(std::move(text));
  });
  return out;
}

Result<void> run_dimension_search_partition(runtime::TaskExecutionContext& task,
                                            SeriesPartition& partition,
                                            value::Predicate* predicate, SearchRowSink& sink) {
  DimensionSearchBuffer buffer;
  for (;;) {
    const std::optional<SeriesPartition::BufferRecord> record =
        OSKEL_TRY(partition.next_buffer_record());
    if (!record) break;
    OSKEL_TRY(task.check_budget());
    // A record that fails the predicate adds neither dimensions nor definitions, so its metrics
    // exclude nothing.
    if (predicate && !predicate->test(record->id, record->text)) continue;
    buffer.feed_record(record->text);
  }
  return buffer.emit(task, sink);
}

}  // namespace oskel::columns
