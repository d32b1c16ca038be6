/*
 * Turns the errors and panics gathered while closing into one outcome. Panics take precedence: the
 * errors are dropped when both are present.
 */
#include "oskel/runtime/close_handlers.h"

namespace oskel::runtime {

std::optional<std::string> classify_error_source(const std::exception_ptr& payload) {
  if (!payload) return std::nullopt;
  try {
    std::rethrow_exception(payload);
  } catch (const Panic& p) {
    return p.message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A null C string falls through to the empty result, as does a payload of another type.
    if (s != nullptr) return std::string(s);
  } catch (...) {}
  return std::nullopt;
}

namespace detail {

Result<void> combine_close_outcomes(std::vector<Error> errors,
                                    std::vector<std::exception_ptr> panics) {
  // A single panic is rethrown as it is, keeping its type; several become one new panic with their
  // messages joined.
  if (panics.size() == 1) std::rethrow_exception(panics.front());
  if (panics.size() > 1) {
    std::string text;
    for (const std::exception_ptr& p : panics) {
      text += classify_error_source(p).value_or("unknown reason");
      text += '\n';
    }
    panics.clear();
    panic("attempting to close panicked: " + text);
  }
  if (errors.empty()) return {};
  if (errors.size() == 1) return fail(std::move(errors.front()));
  std::string text;
  for (const Error& e : errors) {
    text += e.message();
    text += '\n';
  }
  return fail(runtime_error(RuntimeErrc::kCloseFailed, std::move(text)));
}

}  // namespace detail
}  // namespace oskel::runtime
