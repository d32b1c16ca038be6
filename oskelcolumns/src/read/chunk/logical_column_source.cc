/*
 * Opens the run source that yields a logical column's values. A single column maps straight to one
 * chunk source, while a merged one is filed by path into a ColumnPathTree, which then assembles
 * objects from the leaves upward. Sources are combined through RunCursors, and opening a cursor
 * already reads its first chunk, so read errors can surface while the source is still being built.
 */
#include "oskel/columns/read/chunk/logical_column_source.h"

#include "oskel/columns/read/chunk/column_value_sources.h"

namespace oskel::columns {

// Uses up one segment per level and stores the source where the segments run out: the path a, b
// creates child a, then child b, and sets the leaf of b. A node may hold a leaf and children at
// once.
Result<void> ColumnPathTree::insert(std::span<const std::string> segments, BoxedRunSource source,
                                    std::size_t depth) {
  // Bounds the recursion here and with it the depth that build_source has to recurse through.
  if (depth > kMaxObjectDepth)
    return fail(ColumnSourceError::make(ColumnSourceError::Kind::MaximumDepth));
  if (segments.empty()) {
    if (leaf_) return fail(ColumnSourceError::make(ColumnSourceError::Kind::DuplicatePath));
    leaf_ = std::move(source);
    return {};
  }
  if (auto it = children_.find(segments.front()); it != children_.end())
    return it->second->insert(segments.subspan(1), std::move(source), depth + 1);
  // The new node is linked only after its own insert succeeded, so a failure leaves no half-built
  // branch behind.
  auto node = std::make_unique<ColumnPathTree>();
  OSKEL_TRY(node->insert(segments.subspan(1), std::move(source), depth + 1));
  children_.emplace(segments.front(), std::move(node));
  return {};
}

const ColumnPathTree* ColumnPathTree::child(std::string_view segment) const {
  auto it = children_.find(std::string(segment));
  return it == children_.end() ? nullptr : it->second.get();
}

// Consumes the tree, children before parents. A node with only a leaf passes that source through,
// a node with only children yields objects, and a node with both interleaves the two.
Result<BoxedRunSource> ColumnPathTree::build_source() && {
  std::vector<std::pair<std::string, BoxedRunSource>> members;
  members.reserve(children_.size());
  for (auto& [segment, node] : children_)
    members.emplace_back(segment, OSKEL_TRY(std::move(*node).build_source()));
  children_.clear();
  // This tests the members that stayed non-empty as entries, not their rows: a child without rows
  // still counts here and is dropped later by open_member_cursors.
  if (members.empty()) {
    if (leaf_) return std::move(leaf_);
    return BoxedRunSource(std::make_unique<EmptyRunSource>());
  }
  MemberCursors objects = OSKEL_TRY(open_member_cursors(std::move(members)));
  auto object_source =
      std::make_unique<ObjectRunSource>(std::move(objects.cursors), std::move(objects.names));
  if (!leaf_) return BoxedRunSource(std::move(object_source));
  // The same path can hold a plain value in one row and nested members in another, so both cursors
  // feed one interleaved source.
  RunCursor leaf = OSKEL_TRY(RunCursor::open(std::move(leaf_)));
  RunCursor assembled =
      OSKEL_TRY(RunCursor::open(std::move(object_source), 0, kObjectChunkCapacity));
  return BoxedRunSource(
      std::make_unique<InterleavedCursors>(std::move(leaf), std::move(assembled)));
}

Result<BoxedRunSource> open_logical_column_source(const LogicalColumn& column,
                                                  ColumnSpanReadContext& context,
                                                  const RowMask& mask) {
  if (const LogicalColumn::Single* single = column.single())
    return open_column_chunk_source(single->descriptor, context, mask);
  const LogicalColumn::Merged* merged = column.merged();
  if (merged == nullptr) return BoxedRunSource(std::make_unique<EmptyRunSource>());
  ColumnPathTree root;
  // The empty path puts the exact column in the root's own leaf, beside the nested columns that
  // become its descendants.
  if (merged->exact)
    OSKEL_TRY(root.insert({}, OSKEL_TRY(open_column_chunk_source(*merged->exact, context, mask))));
  for (const NestedColumn& nested : merged->nested)
    OSKEL_TRY(root.insert(nested.path,
                          OSKEL_TRY(open_column_chunk_source(nested.descriptor, context, mask))));
  return std::move(root).build_source();
}

Result<BoxedRunSource> open_path_column_source(const ColumnPathBuf& path,
                                               ColumnSpanReadContext& context,
                                               const RowMask& mask) {
  SharedLogicalColumn column = OSKEL_TRY(context.resolve_logical_column(path));
  BoxedRunSource values = OSKEL_TRY(open_logical_column_source(*column, context, mask));
  // Only an empty path of kind Path gets the document wrapper, which takes the mask as well as the
  // values. Other columns return their values as they are.
  if (path.kind != ColumnPathBuf::Kind::Path || !path.path.empty()) return values;
  return BoxedRunSource(std::make_unique<DocumentRunSource>(std::move(values), mask));
}

Result<MemberCursors> open_member_cursors(
    std::vector<std::pair<std::string, BoxedRunSource>> members) {
  MemberCursors out;
  std::vector<RunCursor> cursors;
  cursors.reserve(members.size());
  for (auto& [name, source] : members) {
    // The slot is the index the name will get, so slots stay dense when a finished cursor is
    // skipped. For a, b, c with b empty, c gets slot 1 and the names are a, c.
    RunCursor cursor = OSKEL_TRY(RunCursor::open(std::move(source), out.names.size()));
    if (cursor.finished()) continue;
    out.names.push_back(std::move(name));
    cursors.push_back(std::move(cursor));
  }
  out.cursors = AlignedCursors(std::move(cursors));
  return out;
}

Result<AlignedCursors> open_slot_cursors(std::vector<BoxedRunSource> sources,
                                         std::uint64_t first_slot) {
  std::vector<RunCursor> cursors;
  cursors.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Slots here keep the source's position even when an earlier one is dropped: with first_slot 1
    // and sources[1] empty, sources[2] still gets slot 3.
    RunCursor cursor = OSKEL_TRY(RunCursor::open(std::move(sources[i]), first_slot + i));
    if (!cursor.finished()) cursors.push_back(std::move(cursor));
  }
  return AlignedCursors(std::move(cursors));
}

Result<BoxedRunSource> open_interleaved_pair(BoxedRunSource first, BoxedRunSource second) {
  RunCursor a = OSKEL_TRY(RunCursor::open(std::move(first)));
  RunCursor b = OSKEL_TRY(RunCursor::open(std::move(second)));
  return BoxedRunSource(std::make_unique<InterleavedCursors>(std::move(a), std::move(b)));
}

// Chains pairs from the left, so three sources become ((0, 1), 2). The entries are results
// themselves, and the first failed one reached ends the fold with its error.
Result<BoxedRunSource> interleave_sources(std::vector<Result<BoxedRunSource>> sources) {
  if (sources.empty()) return BoxedRunSource(std::make_unique<EmptyRunSource>());
  BoxedRunSource out = OSKEL_TRY(std::move(sources[0]));
  for (std::size_t i = 1; i < sources.size(); ++i) {
    BoxedRunSource next = OSKEL_TRY(std::move(sources[i]));
    out = OSKEL_TRY(open_interleaved_pair(std::move(out), std::move(next)));
  }
  return out;
}

}  // namespace oskel::columns
