#pragma once

// The writers of plan text that the explain answer and the computation key share: expressions in
// their source form, lists in brackets and sort keys. Each caller chooses the separator of list
// items, since the explain answer is read by people and the key is only compared.

#include <string>
#include <string_view>
#include <vector>

#include "oskel/queries/plan/plan_block.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::queries::plan_text {

inline void expression(std::string& out, const Expression& e) { expr::display_source(e, out); }

template <class T, class F>
void list(std::string& out, std::string_view separator, const T& items, F&& write_one) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    first = false;
    write_one(item);
  }
  out += ']';
}

inline void expression_list(std::string& out, std::string_view separator,
                            const std::vector<Expression>& items) {
  list(out, separator, items, [&](const Expression& e) { expression(out, e); });
}

inline std::string_view direction_text(SortDirection d) {
  return d == SortDirection::Ascending ? "asc" : "desc";
}

inline void sort_key_list(std::string& out, std::string_view separator,
                          const std::vector<SortKey>& keys) {
  list(out, separator, keys, [&](const SortKey& k) {
    expression(out, k.expression);
    out += ' ';
    out += direction_text(k.direction);
  });
}

}  // namespace oskel::queries::plan_text
