#pragma once

// The id index of a column span: a trie of column path segments kept in a CRC-checked region,
// whose nodes that end a column's path refer to the column's descriptor stream. The builder
// collects the paths while the columns are written and encodes the trie once, breadth-first, at
// the end of the file; readers search it in place (one binary search per segment over a node's
// sorted children) and walk it in pre-order, reading entries straight from the region without
// copying; the CRC blocks they touch are checked when their deferred reader completes.
//
// Region layout (little-endian, offsets from the start of the index data):
//   entry i at 32 * i (the root is entry 0), 32 bytes each, in breadth-first order:
//     0  u32  segment offset     where the node's segment bytes start in the index data
//     4  u32  segment length
//     8  u32  first child        entry number of the first child
//    12  u32  child count        children are first child .. first child + count - 1, sorted by
//                                their segment bytes (lexicographic, a prefix first)
//    16  u64  value offset       the descriptor stream's offset (0 and 0: no column here)
//    24  u64  value length       the descriptor stream's length
//   then every distinct segment once, in the order the builder first met them, the empty segment
//   (the root's) first; the data length is 32 * entries + the sum of the segment lengths.
//
// Every offset and length read from the region is checked against the data length before it is
// used; an index that points outside it, or whose entries are misplaced, fails the step that
// meets it with a `ColumnSpanCorruption`.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/bytes/persistent/column_path_index_error.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/io_error.h"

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

// Searches an encoded index through a deferred reader of its region: every byte range it hands
// out is remembered, so that `complete` checks exactly the blocks read.
class IdIndex {
 public:
  // `region` must outlive this reader; its touched blocks are cleared.
  explicit IdIndex(CrcBlockReader& region) : deferred_(region), len_(region.data_len()) {}

  std::uint64_t len() const { return len_; }

  // The root entry, the first 32 bytes: TruncatedIndex (L, 0) when the data is shorter,
  // InvalidIndexOffset when it does not lie on an 8-byte boundary.
  Result<IdIndexNode, ColumnSpanCorruption> root();
  // The entry at `path` below `start` (a path of no segments is `start` itself), none when the
  // path is not in the index, or the fault met on the way. The entry may have no column.
  Result<std::optional<IdIndexNode>, ColumnSpanCorruption> find(
      const IdIndexNode& start, std::span<const std::string_view> path);
  // The bytes of a node's children entries (32 each): TruncatedIndex (L, end) when they run past
  // the data, InvalidIndexOffset when they do not start on an 8-byte boundary.
  Result<std::span<const std::uint8_t>, ColumnSpanCorruption> children(const IdIndexNode& node);
  // A node's segment bytes: TruncatedIndex (L, end) when they run past the data.
  Result<std::string_view, ColumnSpanCorruption> segment(const IdIndexNode& node);

  // Checks the CRC blocks of every byte handed out; once.
  Result<void, CrcBlockError> complete() { return deferred_.complete(); }

 private:
  Result<std::span<const std::uint8_t>, ColumnSpanCorruption> read(std::uint64_t start,
                                                                   std::uint64_t end);
  DeferredCRCBlockReader deferred_;
  std::uint64_t len_;
};

// One step of the walk: a node and the segments of its path, root first. The path is a view of
// the walk's stack and of the region: valid until the next step, never beyond the region.
struct IdIndexItem {
  IdIndexNode node;
  std::span<const std::string_view> path;
};

// A pre-order walk over the descendants of one node (the node itself first, then each child's
// subtree in stored order), each yielded with its full path.
class IdIndexWalk {
 public:
  // Starts a walk at the root of the index region read by `region` (data length = the region's
  // length): an empty region has no root and yields nothing; a region shorter than 32 bytes fails
  // with TruncatedIndex (its length, offset 0); a root not on an 8-byte boundary fails with
  // InvalidIndexOffset. `region` must outlive the walk.
  static Result<IdIndexWalk, ColumnSpanCorruption> create(CrcBlockReader& region);
  // Starts a walk at `start`, whose path is `start_path` (copied).
  static IdIndexWalk start_at(CrcBlockReader& region, const IdIndexNode& start,
                              std::span<const std::string_view> start_path);
  // A walk that yields nothing (of a path that is not in the index).
  static IdIndexWalk empty(CrcBlockReader& region);
  // Starts over at `start`, whose path is `start_path` (copied); blocks read so far stay
  // remembered for `complete`.
  void restart_at(const IdIndexNode& start, std::span<const std::string_view> start_path);
  // The index the walk reads through: a lookup made through it before the walk starts is
  // checked with the walk's blocks.
  IdIndex& index() { return index_; }

  // The next node in pre-order, none at the end, or the error of a damaged index (the nodes
  // yielded before stay valid).
  Result<std::optional<IdIndexItem>, ColumnSpanCorruption> next();

  // Checks the CRC blocks of every byte the walk read; once.
  Result<void, CrcBlockError> complete() { return index_.complete(); }

 private:
  IdIndexWalk(CrcBlockReader& region, std::optional<IdIndexNode> start)
      : index_(region), pending_start_(start) {}

  // A node on the walk's stack: its children range is read (and its bounds checked) once, when
  // the walk first descends into it, so a node with many children costs one read, not one per
  // child.
  struct Frame {
    IdIndexNode node;
    std::uint32_t position = 0;  // the next child to yield
    bool children_read = false;
    std::span<const std::uint8_t> children;
  };

  IdIndex index_;
  std::vector<char> start_bytes_;  // the start path's segments, which `path_` views
  std::vector<std::string_view> path_;
  std::size_t start_depth_ = 0;
  std::vector<Frame> nodes_;
  std::optional<IdIndexNode> pending_start_;
  std::uint64_t yielded_ = 0;
};

// Collects column paths in memory while a column span is written and encodes them as the id
// index. Used by one task only.
class IdIndexBuilder {
 public:
  // The empty segment entered, a root without value or children, one node, no value.
  IdIndexBuilder();
  IdIndexBuilder(IdIndexBuilder&&) noexcept = default;
  IdIndexBuilder& operator=(IdIndexBuilder&&) noexcept = default;

  // Enters the column at `path` with its descriptor stream (offset, len). Stops the program on an
  // empty descriptor ("empty descriptors cannot be inserted into the column index"), on a path
  // entered twice ("attempt to overwrite the value for a segment") and at the format's limits.
  void insert(std::span<const std::string_view> path, std::uint64_t offset, std::uint64_t len);
  // The stored copy of a segment, entered into the segment list when new.
  std::string_view intern_segment(std::string_view bytes);

  std::uint32_t node_count() const { return node_count_; }
  std::uint32_t value_count() const { return value_count_; }

  // Where the encoded bytes go; a failure ends the encoding with its error.
  using Sink = std::function<Result<void, IoErrorPath>(std::span<const std::uint8_t>)>;
  // Encodes the index: every byte goes to `sink` and through `crc`; returns the data length L.
  Result<std::uint64_t, IoErrorPath> encode(CrcBlockWriter& crc, const Sink& sink) &&;

 private:
  struct Node {
    std::uint64_t segment = 0;  // number in the segment list
    std::uint64_t value_offset = 0;
    std::uint64_t value_len = 0;
    std::map<std::string_view, std::unique_ptr<Node>> children;
  };
  // Segments come from stored data: hashed with a per-process random seed.
  struct SegmentHash {
    std::size_t operator()(std::string_view s) const noexcept;
  };

  std::deque<std::string> segments_;  // stable storage, in first-entered order
  boost::unordered_flat_map<std::string_view, std::uint64_t, SegmentHash> numbers_;
  std::unique_ptr<Node> root_;
  std::uint32_t node_count_ = 1;
  std::uint32_t value_count_ = 0;
};

}  // namespace oskel::bytes
