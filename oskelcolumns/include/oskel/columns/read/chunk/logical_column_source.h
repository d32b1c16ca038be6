#pragma once

// A resolved logical column as one source of value runs in row order. A `Missing` column yields
// nothing, a `Single` column is its physical column's source, and a `Merged` column arranges its
// exact and nested columns in a tree of path segments: a node without a column of its own reads
// as the objects assembled from its children, a node with one reads as that column's value where
// it has one and as the assembled object elsewhere (a row holding both is a collision). Columns
// may lie at most 96 segments below the requested path.
//
// The smaller builders serve the other readers: cursors over sources with their slots (for
// conditions, expressions and grouped steps), and the pairwise interleaving of a list of sources.
// Every cursor opened here holds 128 runs; a cursor with nothing for the mask is dropped at once.
// Nothing partly built survives an error.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/columns/read/chunk/aligned_cursors.h"
#include "oskel/columns/read/chunk/aligned_sources.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::columns {

inline constexpr std::size_t kMaxObjectDepth = 96;

inline constexpr ErrorDomain kColumnSourceDomain{"column source", ErrorCategory::kInternal};

class ColumnSourceError : public TableError<ColumnSourceError> {
 public:
  enum class Kind : int { MaximumDepth, DuplicatePath, InterleavedCollision, MaskNotPartial };
  static constexpr const ErrorDomain& kDomain = kColumnSourceDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"MaximumDepth", "maximum allowed object depth reached", {}},
      {"DuplicatePath", "duplicate column path", {}},
      {"InterleavedCollision", "unexpected collision between interleaved cursors", {}},
      {"MaskNotPartial", "mask is not partial", {}},
  };
  static Error make(Kind kind) { return ColumnSourceError(kind).to_error(); }

 private:
  friend TableError;
  using TableError::TableError;
};

// The nested columns of a merged column by path segment.
class ColumnPathTree {
 public:
  // Places the source at the node the segments lead to, `depth` segments below the root.
  Result<void> insert(std::span<const std::string> segments, BoxedRunSource source,
                      std::size_t depth = 0);
  const ColumnPathTree* child(std::string_view segment) const;
  // The node's source; the tree is consumed.
  Result<BoxedRunSource> build_source() &&;

 private:
  boost::unordered_flat_map<std::string, std::unique_ptr<ColumnPathTree>> children_;
  BoxedRunSource leaf_;
};

Result<BoxedRunSource> open_logical_column_source(const LogicalColumn& column,
                                                  ColumnSpanReadContext& context,
                                                  const RowMask& mask);

// The values of the column at `path` over the selected rows: `open_logical_column_source` of its
// resolution, and for the whole record (the user path without segments) an empty object on every
// selected row whose record has no member.
Result<BoxedRunSource> open_path_column_source(const ColumnPathBuf& path,
                                               ColumnSpanReadContext& context,
                                               const RowMask& mask);

// The aligned cursors of an object source over (member name, source) pairs, with the names by
// slot.
struct MemberCursors {
  AlignedCursors cursors;
  std::vector<std::string> names;
};
Result<MemberCursors> open_member_cursors(
    std::vector<std::pair<std::string, BoxedRunSource>> members);

// Cursors over the sources tagged with their positions counted from `first_slot`, sorted.
Result<AlignedCursors> open_slot_cursors(std::vector<BoxedRunSource> sources,
                                         std::uint64_t first_slot = 0);

Result<BoxedRunSource> open_interleaved_pair(BoxedRunSource first, BoxedRunSource second);

// pair(pair(s1, s2), s3) ...; the first error (an element's or a pairing's) is the answer.
Result<BoxedRunSource> interleave_sources(std::vector<Result<BoxedRunSource>> sources);

}  // namespace oskel::columns
