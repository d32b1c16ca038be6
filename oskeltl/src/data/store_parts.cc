/*
 * Gathers a store's file set, recovered metadata and file listing, and sums up from the listing
 * which kinds of files exist.
 */
#include "oskel/tl/data/store_parts.h"

#include <utility>

namespace oskel::tl {

bytes::ParamsChangeContext StoreParts::params_change_context() const {
  bytes::ParamsChangeContext ctx;
  ctx.stream_has_ingest_bufs = !listing.stream_bufs.empty();
  // Ingest buffers count as files too: a buffer alone sets both stream flags, a stable span alone
  // only this one.
  ctx.stream_has_files = ctx.stream_has_ingest_bufs || !listing.stable_spans.empty();
  ctx.series_has_ingest_bufs = !listing.series_bufs.empty();
  ctx.series_has_files = ctx.series_has_ingest_bufs || !listing.column_spans.empty();
  return ctx;
}

Result<StoreParts> open_store_parts(const std::filesystem::path& lock_path) {
  auto set = open_file_set(lock_path);
  if (!set) return fail(set.error().to_error());
  // Recovery's errors are the store's own, already worded.
  bytes::Metadata md = OSKEL_TRY(recover_with_defaults(*set));
  // The listing needs the tick interval, which is read from the metadata, so recovery has to come
  // first.
  const u128 tick_interval = OSKEL_TRY(bytes::StoreParams::read_const_tick_interval(md));
  auto listing = bytes::list_store_files(md, set->files, tick_interval);
  if (!listing) return fail(listing.error().to_error());
  return StoreParts{std::move(*set), std::move(md), std::move(*listing)};
}

}  // namespace oskel::tl
