/*
 * Resolves a column path in a span to a shared, immutable logical column and caches the result by
 * path. A lookup tries the cache first; on a miss it collects the descriptors at the path and
 * below it, builds an empty, single or merged column from them, and stores that. The cache is
 * guarded by a flag that panics on a nested borrow, which is not a lock between threads.
 */
#include "oskel/columns/read/logical/logical_column.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "oskel/columns/read/descriptor/column_data_error.h"
#include "oskel/columns/read/descriptor/column_summary.h"
#include "oskel/columns/read/descriptor/descriptor_reader.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/random.h"

namespace oskel::columns {

std::size_t ColumnPathHash::operator()(const ColumnPathBuf& path) const noexcept {
  std::uint64_t h = key0 ^ static_cast<std::uint64_t>(path.kind);
  // Each string is hashed with a seed made from the hash so far, so order matters. The added
  // length term also separates strings by size, with an empty one still adding the constant once.
  auto mix = [&](std::string_view s) {
    h = XXH3_64bits_withSeed(s.data(), s.size(), h ^ key1) + 0x9E3779B97F4A7C15ull * (s.size() + 1);
  };
  if (path.kind == ColumnPathBuf::Kind::System) {
    mix(path.name);
  } else {
    for (const std::string& s : path.path) mix(s);
    h ^= path.path.size();
  }
  return static_cast<std::size_t>(h);
}

ColumnSpanReadContext::ColumnSpanReadContext(bytes::ColumnSpanHandle span)
    : span_(std::move(span)),
      cache_(0, ColumnPathHash{platform::random_u64(), platform::random_u64()}) {}

namespace {

// Holds the cache's one mutable borrow for a scope.
class CacheBorrow {
 public:
  explicit CacheBorrow(bool& flag) : flag_(flag) {
    if (flag_) panic("already borrowed: the logical column cache is in use");
    flag_ = true;
  }
  ~CacheBorrow() { flag_ = false; }
  CacheBorrow(const CacheBorrow&) = delete;
  CacheBorrow& operator=(const CacheBorrow&) = delete;

 private:
  bool& flag_;
};

Result<ColumnDescriptor> decode(bytes::ColumnSpanReader& reader) {
  return read_column_descriptor(StreamCursor(std::move(reader)));
}

Result<SharedLogicalColumn> resolve(const bytes::ColumnSpanHandle& span,
                                    const ColumnPathBuf& path) {
  auto collected = bytes::collect_logical_column<ColumnDescriptor>(span, path, decode);
  if (!collected) return fail(collected.error().to_error());
  if (collected->nested.empty()) {
    // A path with nothing at it or below it resolves to an empty column rather than an error, and
    // the caller caches that too.
    if (!collected->exact) return std::make_shared<const LogicalColumn>();
    return std::make_shared<const LogicalColumn>(
        LogicalColumn::Single{std::move(*collected->exact)});
  }
  LogicalColumn::Merged merged{std::move(collected->exact), {}};
  merged.nested.reserve(collected->nested.size());
  for (auto& [relative, descriptor] : collected->nested)
    merged.nested.push_back(NestedColumn{std::move(relative.path), std::move(descriptor)});
  return std::make_shared<const LogicalColumn>(std::move(merged));
}

}  // namespace

Result<SharedLogicalColumn> ColumnSpanReadContext::resolve_logical_column(
    const ColumnPathBuf& path) {
  {
    // This borrow ends with the inner block; if it lasted longer, the second borrow below would
    // panic.
    CacheBorrow borrow(borrowed_);
    if (auto it = cache_.find(path); it != cache_.end()) return it->second;
  }
  auto resolved = resolve(span_, path);
  if (!resolved)
    return fail(ColumnContextError::cannot_load_column(column_path_text(path),
                                                       std::move(resolved).error()));
  // Only a successful result gets this far, so a failed load is tried again on the next call.
  CacheBorrow borrow(borrowed_);
  cache_.emplace(path, *resolved);
  return std::move(*resolved);
}

}  // namespace oskel::columns
