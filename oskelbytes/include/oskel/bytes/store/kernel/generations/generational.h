#pragma once

// A generation-tracked value: an immutable value behind a shared handle, and a number that goes
// up by one with each replacement. The kernel never edits its model in place; it builds a new
// value and swaps it in, so a reader that copied the handle keeps one consistent value for as
// long as it holds it, on any thread, without a lock.

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "oskel/std/panic.h"

namespace oskel::bytes {

template <class T>
class Generational {
 public:
  Generational(std::shared_ptr<const T> value, std::uint64_t generation)
      : value_(std::move(value)), generation_(generation) {}
  explicit Generational(T value, std::uint64_t generation = 0)
      : Generational(std::make_shared<const T>(std::move(value)), generation) {}

  // Replaces the value and raises the generation by one. The old value lives on for as long as
  // a reader holds a reference to it.
  void set(std::shared_ptr<const T> value) {
    if (generation_ == std::numeric_limits<std::uint64_t>::max()) {
      panic("overflowing generation number");
    }
    value_ = std::move(value);
    ++generation_;
  }
  void set(T value) { set(std::make_shared<const T>(std::move(value))); }

  const std::shared_ptr<const T>& value() const { return value_; }
  std::uint64_t generation() const { return generation_; }

 private:
  std::shared_ptr<const T> value_;
  std::uint64_t generation_;
};

}  // namespace oskel::bytes
