#pragma once

// The column-path index of a column span: a tree kept in a CRC-checked region whose nodes are
// path segments and whose nodes that end a column's path refer to the column's byte range. The
// walk yields every node in pre-order with the segments leading to it, reading the tree straight
// from the region without copying; the CRC blocks it touches are checked when the walk's
// deferred reader completes.
//
// Region layout (little-endian, offsets from the start of the region):
//   node i at 32 * i (the root is node 0), 32 bytes each:
//     0  u32  segment offset     where the node's segment text starts in the region
//     4  u32  segment length
//     8  u32  first child        node index of the first child
//    12  u32  child count        children are first child .. first child + count - 1
//    16  u64  column offset      start of the column's byte range (0 and 0: inner node)
//    24  u64  column length
//   segment texts after the node array.
//
// Every offset and length read from the region is checked against the region's length before
// it is used; an index that points outside it, or whose node array is misplaced, fails the step
// that meets it with a `ColumnSpanIndexError`.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/column_path_index_error.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

inline constexpr std::uint64_t kIdIndexNodeSize = 32;

struct IdIndexNode {
  std::uint32_t segment_offset = 0;
  std::uint32_t segment_len = 0;
  std::uint32_t first_child = 0;
  std::uint32_t child_count = 0;
  std::uint64_t column_offset = 0;
  std::uint64_t column_len = 0;

  // Reads one node from its 32 bytes.
  static IdIndexNode read(std::span<const std::uint8_t> bytes);
  // Appends its 32 bytes.
  void write(std::vector<std::uint8_t>& out) const;
  // Whether a column ends at this node.
  bool has_column() const { return column_offset != 0 || column_len != 0; }
  friend bool operator==(const IdIndexNode&, const IdIndexNode&) = default;
};

// One step of the walk: a node and the segments of its path, root first. The path is a view of
// the walk's stack and of the region: valid until the next step, never beyond the region.
struct IdIndexItem {
  IdIndexNode node;
  std::span<const std::string_view> path;
};

class IdIndexWalk {
 public:
  // Starts a walk over the index region read by `region` (data length = the region's length),
  // reading the root from its first 32 bytes: an empty region has no root and yields nothing; a
  // region shorter than 32 bytes fails with TruncatedIndex (its length, offset 0); a root not
  // on an 8-byte boundary fails with InvalidIndexOffset. `region` must outlive the walk.
  static Result<IdIndexWalk, ColumnSpanIndexError> create(CrcBlockReader& region);

  // The next node in pre-order, none at the end, or the error of a damaged index (the nodes
  // yielded before stay valid).
  Result<std::optional<IdIndexItem>, ColumnSpanIndexError> next();

  // Checks the CRC blocks of every byte the walk read; once.
  Result<void, CrcBlockError> complete() { return deferred_.complete(); }

 private:
  IdIndexWalk(CrcBlockReader& region, std::optional<IdIndexNode> root)
      : deferred_(region), len_(region.data_len()), pending_root_(root) {}

  // Reads [start, end) of the region after checking it lies inside.
  Result<std::span<const std::uint8_t>, ColumnSpanIndexError> read(std::uint64_t start,
                                                                   std::uint64_t end);

  // A node on the walk's stack: its children range is read (and its bounds checked) once, when
  // the walk first descends into it, so a node with many children costs one read, not one per
  // child.
  struct Frame {
    IdIndexNode node;
    std::uint32_t position = 0;  // the next child to yield
    bool children_read = false;
    std::span<const std::uint8_t> children;
  };

  std::vector<std::string_view> path_;
  std::vector<Frame> nodes_;
  DeferredCRCBlockReader deferred_;
  std::uint64_t len_;
  std::optional<IdIndexNode> pending_root_;
  std::uint64_t yielded_ = 0;
};

}  // namespace oskel::bytes
