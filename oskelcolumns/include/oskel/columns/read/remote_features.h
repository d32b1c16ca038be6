#pragma once

// The feature list a remote node advertises to a cluster node's vertex server. The feature named
// "local" is reserved to the node itself; a remote node that claims it is refused while the list
// is collected (exact, case-sensitive comparison).

#include <optional>
#include <string>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::columns {

inline constexpr ErrorDomain kRemoteFeaturesDomain{"remote features", ErrorCategory::kInvalidInput};

class RemoteFeaturesError : public TableError<RemoteFeaturesError> {
 public:
  enum class Kind : int { LocalAdvertised };
  static constexpr const ErrorDomain& kDomain = kRemoteFeaturesDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"LocalAdvertised", "remote nodes cannot advertise the `local` feature", {}},
  };
  static Error local_advertised() { return RemoteFeaturesError(Kind::LocalAdvertised).to_error(); }

 private:
  friend TableError;
  using TableError::TableError;
};

// The advertised names followed by the further one, in order; the first "local" ends the
// collection with the error and nothing after it is looked at.
Result<std::vector<std::string>> collect_remote_features(std::vector<std::string> advertised,
                                                         std::optional<std::string> further);

}  // namespace oskel::columns
