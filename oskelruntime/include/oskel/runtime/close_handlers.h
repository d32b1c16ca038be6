#pragma once

// Callbacks that must all run when a lifecycle event happens to their owner (closing it, or
// another event the owner names). Every handler gets its chance even when an earlier one failed
// or panicked; the owner receives one combined outcome:
// - no failure: ok;
// - one handler error: that error; several: one error whose message is each message followed by
//   a line feed, in order;
// - one panic: that panic is rethrown unchanged after all handlers ran (errors are dropped);
// - several panics: a panic "attempting to close panicked: " followed by each panic's message
//   (or "unknown reason") and a line feed, in order.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oskel/runtime/errors.h"
#include "oskel/std/error.h"
#include "oskel/std/panic.h"

namespace oskel::runtime {

// The text a caught panic carries: the message of an `oskel::Panic`, or a thrown text
// (std::string or C string); none for any other payload.
std::optional<std::string> classify_error_source(const std::exception_ptr& payload);

namespace detail {
// Combines the outcomes of one run (see above); rethrows or panics when handlers panicked.
Result<void> combine_close_outcomes(std::vector<Error> errors,
                                    std::vector<std::exception_ptr> panics);
}  // namespace detail

template <class Event>
class CloseHandlers {
 public:
  using Handler = std::function<Result<void>(const Event&)>;

  // Handlers run in registration order. Whoever owns the list guards registration against
  // concurrent runs.
  void add(Handler handler) { handlers_.push_back(std::move(handler)); }
  std::size_t size() const noexcept { return handlers_.size(); }
  bool empty() const noexcept { return handlers_.empty(); }

  // Runs every handler with `event` on the caller's thread, one after another.
  Result<void> run(const Event& event) const {
    std::vector<Error> errors;
    std::vector<std::exception_ptr> panics;
    for (const Handler& h : handlers_) {
      try {
        Result<void> r = h(event);
        if (!r) errors.push_back(std::move(r).error());
      } catch (...) {
        panics.push_back(std::current_exception());
      }
    }
    return detail::combine_close_outcomes(std::move(errors), std::move(panics));
  }

 private:
  std::vector<Handler> handlers_;
};

}  // namespace oskel::runtime
