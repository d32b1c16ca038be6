#pragma once

// The error of opening and using a store: the variants raised while the store's metadata is found,
// opened or created, checkpointed and migrated at open, and those of reading the store through its
// kernel. Each wraps its source error.

#include <optional>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kStoreDomain{"store", ErrorCategory::kIo};

class StoreError : public TableError<StoreError> {
 public:
  enum class Kind : int {
    OpenFileSet,
    OpenMetadataStore,
    CreateMetadataStore,
    InitMetadataStore,
    CheckpointMetadataStore,
    Migrate,
    BeginTransaction,
    GetStreamSizeOnDisk,
    BecomeLeader,
    BecomeFollower,
    NextClusterGeneration,
  };
  static constexpr const ErrorDomain& kDomain = kStoreDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"OpenFileSet", "error opening the store file set", {}, ErrorDebugForm::kCause},
      {"OpenMetadataStore", "error attempting to open a metadata store", {}, ErrorDebugForm::kCause},
      {"CreateMetadataStore", "error attempting to create a metadata store", {},
       ErrorDebugForm::kCause},
      {"InitMetadataStore", "error attempting to initialize a metadata store", {},
       ErrorDebugForm::kCause},
      {"CheckpointMetadataStore", "error attempting to checkpoint a metadata store", {},
       ErrorDebugForm::kCause},
      {"Migrate", "failed to apply metadata migration", {}, ErrorDebugForm::kCause},
      {"BeginTransaction", "error beginning a store read transaction", {}, ErrorDebugForm::kCause},
      {"GetStreamSizeOnDisk", "error getting the stream size on disk", {}, ErrorDebugForm::kCause},
      {"BecomeLeader", "error becoming the leader", {}, ErrorDebugForm::kCause},
      {"BecomeFollower", "error becoming a follower", {}, ErrorDebugForm::kCause},
      {"NextClusterGeneration", "error getting the next cluster generation", {},
       ErrorDebugForm::kCause},
  };
  StoreError(Kind k, Error source) : TableError(k, {}, std::move(source)) {}

 private:
  friend TableError;
};

}  // namespace oskel::bytes
