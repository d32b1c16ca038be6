#pragma once

// A store opened in parts, for the commands that read or rewrite its metadata directly: the held
// lock with its file locations, the metadata as restored at open and the listing of the data
// files the metadata names (the models' input). No kernel, live set or running work is built.
// Dropping the parts releases the lock.

#include <filesystem>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/std/error.h"
#include "oskel/tl/operation/store_open.h"

namespace oskel::tl {

struct StoreParts {
  LockedFileSet set;
  bytes::Metadata metadata;
  bytes::StoreFileListing listing;

  // What a change of the parameters is checked against: whether the stream and the series hold
  // any file or ingest buffer.
  bytes::ParamsChangeContext params_change_context() const;
};

// Locks the store at `lock_path`, recovers its metadata with the utility's defaults and lists its
// data files. Errors are the store's (lock, metadata recovery, an unreadable parameter or file
// record); the lock is released on every failure.
Result<StoreParts> open_store_parts(const std::filesystem::path& lock_path);

}  // namespace oskel::tl
