#pragma once

// The kernel's few reads and writes of the in-memory metadata, in one place.

#include <cstdint>
#include <string_view>

#include "oskel/bytes/store/metadata.h"
#include "oskel/std/endian.h"

namespace oskel::bytes::kernel_metadata {

inline std::uint64_t read_u64(const Metadata& md, std::string_view key) {
  const auto& values = md.values();
  auto it = values.find(
      StoreKey::from_bytes({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}));
  if (it == values.end() || it->second.size() != 8) return 0;
  return load_u64_le(it->second.data());
}

// "store-clustergen", 0 when absent.
inline std::uint64_t cluster_generation(const Metadata& md) {
  return read_u64(md, "store-clustergen");
}

// "store-maxbufordering", 0 when absent.
inline std::uint64_t max_buf_ordering(const Metadata& md) {
  return read_u64(md, "store-maxbufordering");
}

// Commits "store-maxbufordering" = v as one batch.
inline Result<void> commit_max_buf_ordering(Metadata& md, std::uint64_t v) {
  static constexpr std::string_view kKey = "store-maxbufordering";
  Bytes bytes(8);
  store_u64_le(bytes.data(), v);
  md.batch().put(
      StoreKey::from_bytes({reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()}),
      std::move(bytes));
  return md.commit_batch();
}

}  // namespace oskel::bytes::kernel_metadata
