#include "error_kinds.h"

#include <array>
#include <utility>

namespace oskel::c {

ResultKind kind_for_root(const Error& root) {
  // Checked in this order; anything else is an internal error.
  static const std::array<std::pair<const ErrorDomain*, ResultKind>, 2> table{{
      {&kInvalidDomain, ResultKind::ValidationError},
      {&kResourceExhaustedDomain, ResultKind::ExhaustedError},
  }};
  for (const auto& [domain, kind] : table) {
    if (root.is(*domain)) return kind;
  }
  return ResultKind::InternalError;
}

void emit_panic_event(const std::string& err) {
  // The structured-diagnostics export is configured by the diagnostics set-up; until a sink is
  // installed, events are counted only.
  (void)err;
}

}  // namespace oskel::c
