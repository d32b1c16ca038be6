#pragma once

// The kernel's few reads and writes of the in-memory metadata, in one place.

#include <cstdint>
#include <string_view>

#include "oskel/bytes/store/metadata/metadata.h"

namespace oskel::bytes::kernel_metadata {

// "store-clustergen", 0 when absent.
inline std::uint64_t cluster_generation(const Metadata& md) { return md.read_cluster_generation(); }

// "store-maxbufordering", 0 when absent.
inline std::uint64_t max_buf_ordering(const Metadata& md) { return md.read_max_buf_ordering(); }

// Commits "store-maxbufordering" = v as one batch.
inline Result<void> commit_max_buf_ordering(Metadata& md, std::uint64_t v) {
  auto batch = md.begin_batch();
  if (!batch) return fail(std::move(batch).error());
  batch->put_store_max_buf_ordering(v);
  return std::move(*batch).commit();
}

}  // namespace oskel::bytes::kernel_metadata
