#pragma once

// A value slot that is either empty or full. Reading or taking from an empty cell is a broken
// invariant (a panic); serialising an empty cell is an error value.

#include <functional>
#include <optional>
#include <utility>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/panic.h"

namespace oskel {

// Serialising an empty cell: its owner broke its own invariant, so the error is internal.
inline constexpr ErrorDomain kOptionCellDomain{"option cell", ErrorCategory::kInternal};

class OptionCellError : public TableError<OptionCellError> {
 public:
  enum class Kind : int { SerializeEmpty };
  static constexpr const ErrorDomain& kDomain = kOptionCellDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"SerializeEmpty", "attempt to serialize an empty cell"},
  };
  static OptionCellError serialize_empty() { return OptionCellError(Kind::SerializeEmpty); }

 private:
  friend TableError;
  using TableError::TableError;
};

template <class T>
class OptionCell {
 public:
  OptionCell() = default;
  explicit OptionCell(T value) : value_(std::move(value)) {}

  bool is_full() const noexcept { return value_.has_value(); }
  bool is_empty() const noexcept { return !value_.has_value(); }

  const T& get() const {
    if (!value_) panic("reading uninitialized cell");
    return *value_;
  }
  T& get_mut() {
    if (!value_) panic("reading uninitialized cell");
    return *value_;
  }
  // Moves the value out and leaves the cell empty.
  T take() {
    if (!value_) panic("attempt to take from uninitialized cell");
    T out = std::move(*value_);
    value_.reset();
    return out;
  }
  void set(T value) { value_ = std::move(value); }
  void clear() noexcept { value_.reset(); }

  // The value to serialise in place of the cell; an empty cell cannot be serialised.
  Result<std::reference_wrapper<const T>> serialize() const {
    if (!value_) return fail(OptionCellError::serialize_empty().to_error());
    return std::cref(*value_);
  }
  // A cell read back from its serialised value is full.
  static OptionCell deserialize(T value) { return OptionCell(std::move(value)); }

 private:
  std::optional<T> value_;
};

}  // namespace oskel
