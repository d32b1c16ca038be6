/*
 * Builds, searches and walks a tree of path segments stored as fixed-size nodes followed by the
 * segment bytes. IdIndexBuilder gathers paths in memory and encode writes the nodes breadth first,
 * so siblings lie side by side and a parent needs only first_child and child_count to name them.
 * IdIndex::find descends by searching the sorted siblings at each level, and IdIndexWalk yields
 * the nodes depth first, parents before children. Offsets count from the start of the index
 * region. Bad stored data comes back as ColumnSpanCorruption, while misuse of the builder panics.
 */
#include "oskel/bytes/persistent/column_path_index.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "oskel/std/byte_reader.h"
#include "oskel/std/endian.h"
#include "oskel/std/murmur3.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/random.h"

namespace oskel::bytes {

IdIndexNode IdIndexNode::read(std::span<const std::uint8_t> bytes) {
  // The callers hand over whole nodes; a field past the end would read as 0.
  ByteReader r(bytes);
  const auto u32 = [&r] { return r.le32().value_or(0); };
  const auto u64 = [&r] { return r.le64().value_or(0); };
  // A braced list is evaluated left to right: the fields in their stored order.
  return IdIndexNode{u32(), u32(), u32(), u32(), u64(), u64()};
}

// Must keep the field order of read. Four 4-byte fields put the two 8-byte ones at offset 16, so
// they are aligned whenever the node is, and the total is 32 bytes.
void IdIndexNode::write(std::vector<std::uint8_t>& out) const {
  append_le(out, segment_offset);
  append_le(out, segment_len);
  append_le(out, first_child);
  append_le(out, child_count);
  append_le(out, column_offset);
  append_le(out, column_len);
}

namespace {

// Entries are read in place: the region lies in a mapping that starts on a page, so an entry's
// address is 8-aligned exactly when its file offset is.
bool aligned_to_8(const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p) % 8 == 0; }

std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// ---- reading ----

Result<std::span<const std::uint8_t>, ColumnSpanCorruption> IdIndex::read(std::uint64_t start,
                                                                          std::uint64_t end) {
  // Only end is compared with the length. The callers form end by adding to start in 64 bits, so
  // start can't be above it.
  if (end > len_) return fail(ColumnSpanCorruption::truncated_index(len_, end));
  return deferred_.range(start, end);
}

Result<IdIndexNode, ColumnSpanCorruption> IdIndex::root() {
  // A root needs one full node. IdIndexWalk::create handles an empty region before it gets here,
  // so that case is no error there.
  if (len_ < kIdIndexNodeSize) return fail(ColumnSpanCorruption::truncated_index(len_, 0));
  const std::span<const std::uint8_t> root = deferred_.prefix(kIdIndexNodeSize);
  if (!aligned_to_8(root.data())) return fail(ColumnSpanCorruption::invalid_index_offset());
  return IdIndexNode::read(root);
}

Result<std::span<const std::uint8_t>, ColumnSpanCorruption> IdIndex::children(
    const IdIndexNode& node) {
  // Widened to 64 bits first, as the sum of two 32-bit fields read from the file could wrap and
  // slip past the bounds check. With first_child 3 and child_count 2 the range is bytes 96 to 160.
  // A leaf gives an empty range, whose start still has to lie within the region.
  const std::uint64_t start = kIdIndexNodeSize * std::uint64_t{node.first_child};
  const std::uint64_t end = kIdIndexNodeSize * (std::uint64_t{node.first_child} + node.child_count);
  auto children = OSKEL_TRY(read(start, end));
  if (!aligned_to_8(children.data())) return fail(ColumnSpanCorruption::invalid_index_offset());
  return children;
}

Result<std::string_view, ColumnSpanCorruption> IdIndex::segment(const IdIndexNode& node) {
  const std::uint64_t end = std::uint64_t{node.segment_offset} + node.segment_len;
  return as_chars(OSKEL_TRY(read(node.segment_offset, end)));
}

// A missing segment gives an empty optional, while an unreadable node or segment gives an error.
// An empty path returns the start node itself.
Result<std::optional<IdIndexNode>, ColumnSpanCorruption> IdIndex::find(
    const IdIndexNode& start, std::span<const std::string_view> path) {
  IdIndexNode current = start;
  for (std::string_view wanted : path) {
    const auto children = OSKEL_TRY(this->children(current));
    std::uint64_t size = children.size() / kIdIndexNodeSize;
    if (size == 0) return std::optional<IdIndexNode>();
    auto entry = [&](std::uint64_t i) {
      return IdIndexNode::read(children.subspan(kIdIndexNodeSize * i, kIdIndexNodeSize));
    };
    // Halving search: the base moves to the middle while the middle's segment is not above the
    // wanted one, so it ends on the last entry not above it.
    std::uint64_t base = 0;
    // With siblings a, c, e and d wanted: size 3 tests c and moves base to 1, size 2 tests e and
    // leaves it, and the loop ends on c. This works only if siblings are sorted in the order
    // string_view compares.
    while (size > 1) {
      const std::uint64_t half = size / 2;
      const std::uint64_t mid = base + half;
      const std::string_view seg = OSKEL_TRY(segment(entry(mid)));
      if (seg <= wanted) base = mid;
      size -= half;
    }
    const IdIndexNode found = entry(base);
    // Equality is tested only here. Entry 0 is never compared in the loop, so base also ends there
    // when the wanted segment sorts before all siblings.
    if (OSKEL_TRY(segment(found)) != wanted) return std::optional<IdIndexNode>();
    current = found;
  }
  return std::optional<IdIndexNode>(current);
}

// ---- walk ----

Result<IdIndexWalk, ColumnSpanCorruption> IdIndexWalk::create(CrcBlockReader& region) {
  IdIndexWalk walk(region, std::nullopt);
  // An empty region is a valid index without nodes; the walk has no pending start and next ends at
  // once.
  if (walk.index_.len() == 0) return walk;
  walk.pending_start_ = OSKEL_TRY(walk.index_.root());
  return walk;
}

IdIndexWalk IdIndexWalk::start_at(CrcBlockReader& region, const IdIndexNode& start,
                                  std::span<const std::string_view> start_path) {
  IdIndexWalk walk(region, std::nullopt);
  walk.restart_at(start, start_path);
  return walk;
}

void IdIndexWalk::restart_at(const IdIndexNode& start,
                             std::span<const std::string_view> start_path) {
  std::size_t total = 0;
  for (std::string_view s : start_path) total += s.size();
  // Sized in full before any view is taken, since growing the vector later would leave the views
  // in path dangling.
  std::vector<char> bytes(total);
  std::vector<std::string_view> path;
  // The new path is built beside the old one, so start_path may itself view the walk's current
  // path_ or start_bytes_.
  path.reserve(std::max(path_.capacity(), start_path.size()));
  std::size_t at = 0;
  for (std::string_view s : start_path) {
    if (!s.empty()) std::memcpy(bytes.data() + at, s.data(), s.size());
    path.emplace_back(bytes.data() + at, s.size());
    at += s.size();
  }
  // Moving a vector hands over its storage, so the views in path still point at the right bytes.
  start_bytes_ = std::move(bytes);
  path_ = std::move(path);
  start_depth_ = path_.size();
  nodes_.clear();
  yielded_ = 0;
  pending_start_ = start;
}

IdIndexWalk IdIndexWalk::empty(CrcBlockReader& region) { return IdIndexWalk(region, std::nullopt); }

Result<std::optional<IdIndexItem>, ColumnSpanCorruption> IdIndexWalk::next() {
  // The start node comes first and adds nothing to path_, which already holds the path leading to
  // it.
  if (pending_start_) {
    nodes_.push_back(Frame{*pending_start_, 0, false, {}});
    pending_start_.reset();
    yielded_ = 1;
    return IdIndexItem{nodes_.back().node, path_};
  }
  while (!nodes_.empty()) {
    Frame& frame = nodes_.back();
    // Children are fetched only on the call after their parent was yielded, so a bad child list
    // surfaces after the parent has been seen.
    if (!frame.children_read) {
      frame.children = OSKEL_TRY(index_.children(frame.node));
      frame.children_read = true;
    }
    if (frame.position < frame.children.size() / kIdIndexNodeSize) {
      const IdIndexNode child = IdIndexNode::read(
          frame.children.subspan(kIdIndexNodeSize * frame.position, kIdIndexNodeSize));
      // Has to happen before the push_back below, which may move the frames and leave this
      // reference dangling.
      ++frame.position;
      // A tree has at most one node per 32 bytes of the region; more means the child links loop
      // back, which would otherwise walk forever.
      if (yielded_ >= index_.len() / kIdIndexNodeSize)
        return fail(ColumnSpanCorruption::invalid_index_offset());
      path_.push_back(OSKEL_TRY(index_.segment(child)));
      nodes_.push_back(Frame{child, 0, false, {}});
      ++yielded_;
      return IdIndexItem{child, path_};
    }
    // The start node's frame pushed no segment, so its path is left in place. Starting at depth 1,
    // a finished child takes path_ from 2 entries to 1, and the finished start node leaves it at
    // 1.
    if (path_.size() > start_depth_) path_.pop_back();
    nodes_.pop_back();
  }
  return std::optional<IdIndexItem>();
}

// ---- builder ----

std::size_t IdIndexBuilder::SegmentHash::operator()(std::string_view s) const noexcept {
  // Drawn once per process, so hash values differ between runs and must not be stored.
  static const std::uint32_t seed = static_cast<std::uint32_t>(platform::random_u64());
  return murmur3_x86_32(s, seed);
}

// The empty segment is interned first and gets number 0. encode looks up a segment for the root
// too, though insert never assigns it one.
IdIndexBuilder::IdIndexBuilder() : root_(std::make_unique<Node>()) { intern_segment({}); }

std::string_view IdIndexBuilder::intern_segment(std::string_view bytes) {
  // Equal segments under different parents share one stored string, and so one copy in the encoded
  // index.
  if (auto it = numbers_.find(bytes); it != numbers_.end()) return it->first;
  const std::string_view stored = segments_.emplace_back(bytes);
  // The key views the string held in segments_, as do the child maps, so those strings must not
  // move or change from here on. The number is the position in segments_, which encode uses to
  // find the offset.
  numbers_.emplace(stored, segments_.size() - 1);
  return stored;
}

void IdIndexBuilder::insert(std::span<const std::string_view> path, std::uint64_t offset,
                            std::uint64_t len) {
  // Offset 0 with length 0 marks a node without a value, which is what the nodes leading to a
  // longer path have.
  if (offset == 0 && len == 0) panic("empty descriptors cannot be inserted into the column index");
  Node* node = root_.get();
  for (std::string_view seg : path) {
    if (seg.size() > std::numeric_limits<std::uint32_t>::max())
      panic("the segment length would overflow u32::MAX");
    if (auto it = node->children.find(seg); it != node->children.end()) {
      node = it->second.get();
      continue;
    }
    if (node_count_ == std::numeric_limits<std::uint32_t>::max())
      panic("the number of nodes would overflow u32::MAX");
    const std::string_view stored = intern_segment(seg);
    auto child = std::make_unique<Node>();
    child->segment = numbers_.find(stored)->second;
    Node* raw = child.get();
    // Keyed by the stored view, since seg belongs to the caller and may be gone after this call.
    node->children.emplace(stored, std::move(child));
    ++node_count_;
    node = raw;
  }
  // Each path can be given a value once. A node created earlier as a mere step on a longer path
  // still has none and may take one now.
  if (node->value_offset != 0 || node->value_len != 0)
    panic("attempt to overwrite the value for a segment");
  if (value_count_ == std::numeric_limits<std::uint32_t>::max())
    panic("the number of nodes would overflow u32::MAX");
  ++value_count_;
  node->value_offset = offset;
  node->value_len = len;
}

Result<std::uint64_t, IoErrorPath> IdIndexBuilder::encode(CrcBlockWriter& crc,
                                                          const Sink& sink) && {
  // 0x7FFFFFF nodes of 32 bytes take 4294967264 bytes, the largest multiple of 32 that fits in 32
  // bits.
  if (node_count_ > 0x7FFFFFF) panic("encoded index entries would overflow u32::MAX");
  const std::uint64_t entries_len = kIdIndexNodeSize * node_count_;
  std::vector<std::uint32_t> offsets;
  offsets.reserve(segments_.size());
  std::uint64_t at = entries_len;
  // Nodes are written before the segments they refer to, so all offsets are worked out first. With
  // 3 nodes and the segments "", "usr" and "a", the offsets are 96, 96 and 99.
  for (const std::string& s : segments_) {
    offsets.push_back(static_cast<std::uint32_t>(at));
    at += s.size();
    if (at > std::numeric_limits<std::uint32_t>::max())
      panic("encoded index segment values would overflow u32::MAX");
  }

  std::vector<std::uint8_t> chunk;
  chunk.reserve(8192);
  std::uint64_t written = 0;
  // Passes the chunk on once it holds 8192 bytes, or whatever is left when forced. The checksum
  // sees the same bytes in the same order as the sink, and written counts these bytes without the
  // checksums.
  auto emit = [&](bool force) -> Result<void, IoErrorPath> {
    if (chunk.empty() || (!force && chunk.size() < 8192)) return {};
    crc.write(chunk);
    OSKEL_TRY(sink(chunk));
    written += chunk.size();
    chunk.clear();
    return {};
  };

  // Breadth first: a node's children are numbered consecutively, in their sorted order.
  std::deque<const Node*> queue{root_.get()};
  std::uint64_t enqueued = 1;
  while (!queue.empty()) {
    const Node* node = queue.front();
    queue.pop_front();
    IdIndexNode entry;
    entry.segment_offset = offsets[node->segment];
    entry.segment_len = static_cast<std::uint32_t>(segments_[node->segment].size());
    // enqueued is the number the next queued node will get. A root with 2 children stores
    // first_child 1 and raises it to 3, where the children of its first child begin.
    entry.first_child = static_cast<std::uint32_t>(enqueued);
    entry.child_count = static_cast<std::uint32_t>(node->children.size());
    entry.column_offset = node->value_offset;
    entry.column_len = node->value_len;
    entry.write(chunk);
    for (const auto& [seg, child] : node->children) queue.push_back(child.get());
    enqueued += node->children.size();
    OSKEL_TRY(emit(false));
  }
  // Same order as the loop that computed the offsets; the two must stay in step.
  for (const std::string& s : segments_) {
    chunk.insert(chunk.end(), s.begin(), s.end());
    OSKEL_TRY(emit(false));
  }
  OSKEL_TRY(emit(true));
  return written;
}

}  // namespace oskel::bytes
