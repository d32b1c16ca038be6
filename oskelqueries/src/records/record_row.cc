#include "oskel/queries/records/record_row.h"

#include <new>

#include "oskel/std/panic.h"
#include "oskel/value/value/decimal.h"

namespace oskel::queries {

namespace {

// Converts into the value `make()` returns, so that emplace_back and placement new build that
// value straight in its slot. A value built on the stack and then moved into the row is stored
// in pieces and read back whole, which stalls the store-to-load forwarding on every record.
template <class Make>
struct BuiltInPlace {
  Make make;
  operator Value() const { return make(); }  // NOLINT(google-explicit-constructor)
};
template <class Make>
BuiltInPlace(Make) -> BuiltInPlace<Make>;

}  // namespace

Value record_id_value(u128 id) {
  const std::uint64_t high = static_cast<std::uint64_t>(id >> 64);
  if (high == 0) {
    return Value::decimal(value::Decimal::from_u64_parts(static_cast<std::uint64_t>(id), 0, false));
  }
  if (high <= 0xFFFFFFFFull) {
    // Below 2^96: always a valid coefficient.
    return Value::decimal(*value::Decimal::from_parts(id, 0, false));
  }
  return Value::uint128(id);
}

void RecordRow::extend(std::size_t slots) {
  if (slots_.size() >= slots) return;
  slots_.reserve(slots);
  while (slots_.size() < slots) slots_.emplace_back(BuiltInPlace{[] { return Value::absent(); }});
}

void RecordRow::clear() {
  for (Value& slot : slots_) {
    if (slot.is_absent()) continue;
    slot.~Value();
    ::new (static_cast<void*>(&slot)) Value(BuiltInPlace{[] { return Value::absent(); }});
  }
}

void RecordRow::write_id(const RecordLayout& layout, u128 id) {
  extend(layout.slots);
  if (!layout.id_col) return;
  if (*layout.id_col >= slots_.size()) panic("record layout puts `id` beyond its own width");
  Value& slot = slots_[*layout.id_col];
  slot.~Value();
  ::new (static_cast<void*>(&slot)) Value(record_id_value(id));
}

}  // namespace oskel::queries
