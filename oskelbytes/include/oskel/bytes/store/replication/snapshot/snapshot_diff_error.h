#pragma once

// The one way comparing two replication snapshots fails. The snapshots describe a peer's store,
// so a comparison that cannot be carried out is the peer's data not fitting ours: an error value
// that ends the exchange, never a stop.

#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kSnapshotDiffDomain{"replication snapshot",
                                                 ErrorCategory::kInvalidInput};

class SnapshotDiffError : public TableError<SnapshotDiffError> {
 public:
  enum class Kind : int { ImpossibleShrink };
  static constexpr const ErrorDomain& kDomain = kSnapshotDiffDomain;
  static constexpr ErrorVariant kVariants[] = {
      // A stable span or column span whose target range would not shrink it: the target does
      // not overlap the current range, or the overlap is the whole current range.
      {"ImpossibleShrink",
       "attempt to shrink stable span to larger size",
       {"file_id", "current", "target"}},
  };

  // `current` and `target` are the ranges' text forms.
  static SnapshotDiffError impossible_shrink(u128 file_id, std::string current,
                                             std::string target) {
    return {Kind::ImpossibleShrink,
            {file_id, ErrorText{std::move(current)}, ErrorText{std::move(target)}}};
  }

  u128 file_id() const { return value_or<u128>(0); }

 private:
  SnapshotDiffError(Kind k, std::vector<ErrorValue> values) : TableError(k, std::move(values)) {}
  friend TableError;
};

}  // namespace oskel::bytes
