#pragma once

// The errors the C interface makes itself (the engine's errors pass through as they are): the
// test hook's error and an id the writer cannot take.

#include <string>
#include <string_view>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::c {

constexpr ErrorCategory c_interface_error_category(int code);
inline constexpr ErrorDomain kCInterfaceDomain{"C interface", &c_interface_error_category};

class CInterfaceError : public TableError<CInterfaceError> {
 public:
  enum class Kind : int { TestError, IdOutOfRange };
  static constexpr const ErrorDomain& kDomain = kCInterfaceDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"TestError", "A test error"},
      {"IdOutOfRange",
       "argument `id` was out of range: `{name}` takes ids whose low half is 0 (the store numbers "
       "the records of a timestamp there) and whose high half is the timestamp in ticks",
       {"name"}},
  };
  static Error test_error() { return CInterfaceError(Kind::TestError).to_error(); }
  // The host's mistake, reported as ArgumentOutOfRange (the writer and its transaction are left
  // as they were).
  static Error id_out_of_range(std::string_view name) {
    return CInterfaceError(Kind::IdOutOfRange, {std::string(name)}).to_error();
  }
  static bool is_id_out_of_range(const Error& e) {
    return e.is(kCInterfaceDomain, static_cast<int>(Kind::IdOutOfRange));
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// The test hook stands for a failure the host cannot act on; a refused id is the host's mistake.
constexpr ErrorCategory c_interface_error_category(int code) {
  return static_cast<CInterfaceError::Kind>(code) == CInterfaceError::Kind::IdOutOfRange
             ? ErrorCategory::kInvalidInput
             : ErrorCategory::kInternal;
}

}  // namespace oskel::c
