/*
 * Renders a projection as bracketed, comma-separated text, with "?" added for an expression that
 * display_source reports it cannot render.
 */
#include "oskel/columns/project/columnar_projection.h"

namespace oskel::columns::detail {

std::string projection_text(std::span<const expr::Expression> projection) {
  std::string out = "[";
  for (std::size_t i = 0; i < projection.size(); ++i) {
    if (i) out += ", ";
    if (!expr::display_source(projection[i], out)) out += "?";
  }
  out += "]";
  return out;
}

}  // namespace oskel::columns::detail
