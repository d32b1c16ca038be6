#pragma once

// Broken internal invariants stop the unit of work with a fixed message by throwing `Panic`.
// It is caught only where the system catches stops (the C boundary, worker and job threads,
// close handlers), by `catch_panic`, which turns it into an error value in `kPanicDomain`.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "oskel/std/error.h"

namespace oskel {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

// The error value a caught panic becomes: domain kPanicDomain, code 0, the panic's exact message.
inline Error panic_error(std::string message) { return Error(kPanicDomain, 0, std::move(message)); }

// Runs `f` and turns a panic thrown inside it into an error value. `f` returns either a Result
// (whose error type must be constructible from Error) or a plain value / void, in which case the
// guard returns Result<that type>.
template <class F>
auto catch_panic(F&& f) {
  using R = std::invoke_result_t<F>;
  if constexpr (requires {
                  typename R::error_type;
                  typename R::value_type;
                }) {
    try {
      return std::forward<F>(f)();
    } catch (const Panic& p) {
      return R(std::unexpected(typename R::error_type(panic_error(p.message()))));
    }
  } else {
    using Out = Result<R>;
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)();
        return Out();
      } else {
        return Out(std::forward<F>(f)());
      }
    } catch (const Panic& p) {
      return Out(std::unexpected(panic_error(p.message())));
    }
  }
}

}  // namespace oskel
