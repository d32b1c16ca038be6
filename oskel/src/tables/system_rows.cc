#include "oskel/oskel/tables/system_rows.h"

#include <utility>

namespace oskel::tables {

using value::Member;
using value::ShortStr;
using value::Value;

SystemRowsSelect::SystemRowsSelect(std::vector<Value> rows) {
  rows_.reserve(rows.size());
  u128 id = 0;
  for (Value& row : rows) rows_.push_back(SystemRow{id++, std::move(row)});
}

std::vector<SystemRow> SystemRowsSelect::convert() {
  mark_converted();
  return std::move(rows_);
}

std::unique_ptr<runtime::SelectConversion> select_rows(std::vector<Value> rows) {
  return std::make_unique<SystemRowsSelect>(std::move(rows));
}

}  // namespace oskel::tables
