#pragma once

// The errors of starting a query's execution that are the execution layer's own (the errors of
// the namespace, of linking expressions and of the row sources pass through as they are).

#include <string>
#include <string_view>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::queries {

inline constexpr ErrorDomain kExecutionDomain{"query execution", ErrorCategory::kInternal};

class ExecutionError : public TableError<ExecutionError> {
 public:
  enum class Kind : int { Unsupported, NotARowSource };
  static constexpr const ErrorDomain& kDomain = kExecutionDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Unsupported", "the query engine cannot run {what} yet", {"what"}},
      {"NotARowSource", "the select capability of {name} does not hand out rows", {"name"}},
  };
  static ExecutionError unsupported(std::string_view what) {
    return {Kind::Unsupported, {std::string(what)}};
  }
  static ExecutionError not_a_row_source(std::string_view name) {
    return {Kind::NotARowSource, {std::string(name)}};
  }

 private:
  using TableError::TableError;
  friend TableError;
};

}  // namespace oskel::queries
