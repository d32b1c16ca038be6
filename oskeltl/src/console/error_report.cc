/*
 * Flattens an error chain into text, outermost first; the top message gains a period, its causes
 * do not.
 */
#include "oskel/tl/console/error_report.h"

namespace oskel::tl {

std::string format_error_report(const Error& error) {
  std::string out = error.message();
  out += ".\n";
  for (Error e = error; e.has_cause();) {
    e = e.cause();
    out += "   caused by: ";
    out += e.message();
    out += '\n';
  }
  return out;
}

}  // namespace oskel::tl
