#pragma once

// The store handle of the C interface and the translation of the host's open arguments into the
// store's open options.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "oskel.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::c {

// One strong handle to the store's namespace. Not bound to a thread.
struct StoreHandle {
  runtime::NamespaceHandle ns;
};
static_assert(sizeof(StoreHandle) == 16 || sizeof(StoreHandle) == 8);

inline StoreHandle* store_from(OskelStore* store) { return reinterpret_cast<StoreHandle*>(store); }
inline OskelStore* to_c(StoreHandle* store) { return reinterpret_cast<OskelStore*>(store); }

// Refuses work through a handle of a closed store (writers and cursors that outlived the close)
// with the error of the store's closed kernel, "the store is in an invalid state Closed".
Result<void> check_store_open(const runtime::NamespaceHandle& store);

// The open options of a standalone store at `path` with the host's limits (read once).
assembly::StoreNamespaceOptions store_options(const OskelLimits& limits, std::string_view path);

// The settings of a clustered open, from arguments already checked and decoded.
struct ClusterArguments {
  std::string_view path;
  std::uint64_t leader_job_delay_ms = 0;
  std::string_view listen_endpoint;
  std::string_view listen_pfx_path;
  std::string_view listen_pfx_password;
  std::span<const std::uint8_t> authentication_key;
};
assembly::ClusterSettings cluster_settings(const ClusterArguments& arguments);

}  // namespace oskel::c
