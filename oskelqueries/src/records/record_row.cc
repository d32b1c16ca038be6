#include "oskel/queries/records/record_row.h"

#include "oskel/std/panic.h"
#include "oskel/value/value/decimal.h"

namespace oskel::queries {

Value record_id_value(u128 id) {
  const std::uint64_t high = static_cast<std::uint64_t>(id >> 64);
  if (high <= 0xFFFFFFFFull) {
    // Below 2^96: always a valid coefficient.
    return Value::decimal(*value::Decimal::from_parts(id, 0, false));
  }
  return Value::uint128(id);
}

void RecordRow::extend(std::size_t slots) {
  while (slots_.size() < slots) slots_.push_back(Value::absent());
}

void RecordRow::write_id(const RecordLayout& layout, u128 id) {
  extend(layout.slots);
  if (!layout.id_col) return;
  if (*layout.id_col >= slots_.size()) panic("record layout puts `id` beyond its own width");
  slots_[*layout.id_col] = record_id_value(id);
}

}  // namespace oskel::queries
