#include "oskel/columns/read/search/dimension_search_buffer.h"

#include <utility>

#include "oskel/columns/read/dimension/accessor_text.h"
#include "oskel/json/unescape.h"
#include "oskel/std/platform/random.h"

namespace oskel::columns {

namespace {

using json::JsonTapeKind;
using json::JsonTapeNode;

constexpr std::string_view kDefinitions = "@d";

// The body of a string node, escapes resolved (borrowed from the text when it has none).
json::CowText node_text(const char* text, const JsonTapeNode& node) {
  const std::string_view body(text + node.start + 1, node.length >= 2 ? node.length - 2 : 0);
  if (node.flag != 0) return json::unescape_json_string(body);
  return json::CowText(body);
}

// Whether a string node's body, escapes resolved, is `name` (a body without escapes is compared
// in place).
bool node_is(const char* text, const JsonTapeNode& node, std::string_view name) {
  const std::string_view body(text + node.start + 1, node.length >= 2 ? node.length - 2 : 0);
  if (node.flag == 0) return body == name;
  return json::unescape_json_string(body).view() == name;
}

}  // namespace

// ---- segment paths ------------------------------------------------------------------------------

SegmentPathSet::SegmentPathSet() : SegmentPathSet(platform::random_u64()) {}

SegmentPathSet::SegmentPathSet(std::uint64_t seed) : set_(0, Hash{seed}) {}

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
  if (b.size() != a.parent.size() + 2 + a.segment.size()) return false;
  const std::size_t at = a.parent.size();
  return b.substr(0, at) == a.parent &&
         static_cast<unsigned char>(b[at]) == (a.segment.size() & 0xFF) &&
         static_cast<unsigned char>(b[at + 1]) == (a.segment.size() >> 8) &&
         b.substr(at + 2) == a.segment;
}

void SegmentPathSet::insert(std::string_view path) {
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
    if (!f(pos, segment)) return;
  }
}

}  // namespace

void segment_path_to_accessor(std::string_view path, std::string& out) {
  for_each_segment(path, [&](std::size_t, std::string_view segment) {
    append_accessor_segment(out, segment);
    return true;
  });
}

// ---- the definitions of a record ----------------------------------------------------------------

void DefinitionCollector::member_name(const char* text, const json::JsonNodeTape& tape,
                                      std::uint32_t name_index, std::size_t depth) {
  // Names below the definitions' members, or outside "@d" below the top level, say nothing.
  if (depth > 2 || (depth != 0 && !inside_definitions_)) return;
  if (name_index >= tape.nodes.size()) return;
  const JsonTapeNode& node = tape.nodes[name_index];
  if (node.kind != JsonTapeKind::String) return;
  if (depth == 0) {
    inside_definitions_ = node_is(text, node, kDefinitions);
    if (inside_definitions_) entries_.clear();
  } else if (depth == 1) {
    entries_.push_back(Entry{node_text(text, node), {}, {}, {}});
  } else if (!entries_.empty()) {
    Entry& last = entries_.back();
    if (node_is(text, node, "kind")) {
      last.kind = name_index;
    } else if (node_is(text, node, "unit")) {
      last.unit = name_index;
    } else if (node_is(text, node, "description")) {
      last.description = name_index;
    }
  }
}

// ---- the buffer ---------------------------------------------------------------------------------

void DimensionSearchBuffer::feed_record(std::string_view text, json::JsonScanPath path) {
  collector_.clear();
  const json::ScannedJsonText scanned =
      no_accessors_.scan_observed(text, scanner_, collector_, path);
  last_failed_ = scanned.failed();
  // A metric name is a dotted path: consecutive dots and a dot at either end give empty segments.
  for (const DefinitionCollector::Entry& entry : collector_.entries()) {
    definition_path_.clear();
    SegmentHasher hash = excluded_.hasher();
    std::string_view name = entry.name.view();
    bool fits = true;
    for (;;) {
      const std::size_t dot = name.find('.');
      const std::string_view segment = name.substr(0, dot);
      fits = fits && append_segment(definition_path_, segment);
      hash.add(segment);
      if (dot == std::string_view::npos) break;
      name.remove_prefix(dot + 1);
    }
    if (fits) excluded_.insert(SegmentPathSet::Hashed{definition_path_, hash.finish()});
  }
  if (!last_failed_) walk(scanned);
  collector_.clear();
}

void DimensionSearchBuffer::walk(const json::ScannedJsonText& scanned) {
  const std::vector<JsonTapeNode>& nodes = scanned.tape->nodes;
  const char* text = scanned.text;
  work_.clear();
  current_.clear();
  // Both sets share one seed, so a path's hash answers in either.
  current_hash_ = dimensions_.hasher();

  // A leaf is looked up as the current path plus its name, hashed from the current path's hash,
  // and written out only when it is new.
  auto visit = [&](std::uint32_t name_index, std::uint32_t value_index) {
    if (nodes[value_index].kind == JsonTapeKind::Object) {
      work_.push_back(WalkItem{false, 0, name_index, value_index, SegmentHasher()});
      return;
    }
    const json::CowText name = node_text(text, nodes[name_index]);
    const std::string_view segment = name.view();
    if (segment.size() > 0xFFFF) return;
    SegmentHasher hash = current_hash_;
    hash.add(segment);
    dimensions_.insert(SegmentPathSet::Child{current_, segment, hash.finish()});
  };
  // The members of a container whose first member name is at `first`: names and values in step.
  auto members = [&](std::uint32_t first, bool top_level) {
    std::uint32_t name = first;
    std::uint32_t value = first + 1;
    while (name < nodes.size() && value < nodes.size() &&
           nodes[name].kind == JsonTapeKind::String) {
      if (!(top_level && node_is(text, nodes[name], kDefinitions))) visit(name, value);
      if (nodes[name].next == 0 || nodes[value].next == 0) break;
      name = nodes[name].next;
      value = nodes[value].next;
    }
  };

  members(0, true);
  while (!work_.empty()) {
    const WalkItem item = work_.back();
    work_.pop_back();
    if (item.marker) {
      current_.resize(item.restore);
      current_hash_ = item.hash;
      continue;
    }
    // The branch's path and hash extend its parent's, which are current when it is taken.
    const std::size_t before = current_.size();
    const SegmentHasher parent_hash = current_hash_;
    if (!append_segment(current_, node_text(text, nodes[item.name]).view())) continue;
    current_hash_.add(std::string_view(current_).substr(before + 2));
    if (excluded_.contains(SegmentPathSet::Hashed{current_, current_hash_.finish()})) {
      current_.resize(before);
      current_hash_ = parent_hash;
      continue;
    }
    work_.push_back(WalkItem{true, before, 0, 0, parent_hash});
    if (nodes[item.value].count != 0) members(item.value + 1, false);
  }
  current_.clear();
}

bool DimensionSearchBuffer::excluded(std::string_view path) const {
  bool found = false;
  for_each_segment(path, [&](std::size_t end, std::string_view) {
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
    if (predicate && !predicate->test(record->id, record->text)) continue;
    buffer.feed_record(record->text);
  }
  return buffer.emit(task, sink);
}

}  // namespace oskel::columns
