#include "oskel/bytes/persistent/column_path_index.h"

#include "oskel/std/endian.h"

namespace oskel::bytes {

IdIndexNode IdIndexNode::read(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  return IdIndexNode{load_u32_le(p), load_u32_le(p + 4), load_u32_le(p + 8),
                     load_u32_le(p + 12), load_u64_le(p + 16), load_u64_le(p + 24)};
}

void IdIndexNode::write(std::vector<std::uint8_t>& out) const {
  append_le(out, segment_offset);
  append_le(out, segment_len);
  append_le(out, first_child);
  append_le(out, child_count);
  append_le(out, column_offset);
  append_le(out, column_len);
}

namespace {

bool aligned_to_8(const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p) % 8 == 0; }

}  // namespace

Result<IdIndexWalk, ColumnSpanIndexError> IdIndexWalk::create(CrcBlockReader& region) {
  IdIndexWalk walk(region, std::nullopt);
  if (walk.len_ == 0) return walk;
  if (walk.len_ < kIdIndexNodeSize)
    return fail(ColumnSpanIndexError::truncated_index(walk.len_, 0));
  const std::span<const std::uint8_t> root = walk.deferred_.prefix(kIdIndexNodeSize);
  if (!aligned_to_8(root.data()) || root.size() % kIdIndexNodeSize != 0)
    return fail(ColumnSpanIndexError::invalid_index_offset());
  walk.pending_root_ = IdIndexNode::read(root);
  return walk;
}

Result<std::span<const std::uint8_t>, ColumnSpanIndexError> IdIndexWalk::read(std::uint64_t start,
                                                                               std::uint64_t end) {
  if (end > len_) return fail(ColumnSpanIndexError::truncated_index(len_, end));
  return deferred_.range(start, end);
}

Result<std::optional<IdIndexItem>, ColumnSpanIndexError> IdIndexWalk::next() {
  if (pending_root_) {
    nodes_.push_back(Frame{*pending_root_, 0, false, {}});
    pending_root_.reset();
    yielded_ = 1;
    return IdIndexItem{nodes_.back().node, {}};
  }
  while (!nodes_.empty()) {
    Frame& frame = nodes_.back();
    if (!frame.children_read) {
      const std::uint64_t start = kIdIndexNodeSize * std::uint64_t{frame.node.first_child};
      const std::uint64_t end =
          kIdIndexNodeSize * (std::uint64_t{frame.node.first_child} + frame.node.child_count);
      auto children = OSKEL_TRY(read(start, end));
      if (!aligned_to_8(children.data()) || children.size() % kIdIndexNodeSize != 0)
        return fail(ColumnSpanIndexError::invalid_index_offset());
      frame.children = children;
      frame.children_read = true;
    }
    if (frame.position < frame.children.size() / kIdIndexNodeSize) {
      const IdIndexNode child = IdIndexNode::read(
          frame.children.subspan(kIdIndexNodeSize * frame.position, kIdIndexNodeSize));
      ++frame.position;
      // A tree has at most one node per 32 bytes of the region; more means the child links loop
      // back, which would otherwise walk forever.
      if (yielded_ >= len_ / kIdIndexNodeSize)
        return fail(ColumnSpanIndexError::invalid_index_offset());
      const std::uint64_t seg_end = std::uint64_t{child.segment_offset} + child.segment_len;
      auto segment = OSKEL_TRY(read(child.segment_offset, seg_end));
      path_.emplace_back(reinterpret_cast<const char*>(segment.data()), segment.size());
      nodes_.push_back(Frame{child, 0, false, {}});
      ++yielded_;
      return IdIndexItem{child, path_};
    }
    if (!path_.empty()) path_.pop_back();
    nodes_.pop_back();
  }
  return std::optional<IdIndexItem>();
}

}  // namespace oskel::bytes
