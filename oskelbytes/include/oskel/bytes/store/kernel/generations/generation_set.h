#pragma once

// The registered readers of a kernel: which read transaction is registered under which
// generation, and how many are registered under each, so that the oldest generation still in use
// is known at any time. Used under the kernel's sync lock only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace oskel::bytes {

class GenerationSet {
 public:
  // Registers `value` (a read transaction's id) under `generation`. A generation below the
  // oldest registered one stops the program with "the generation must be alive"; a value
  // registered twice with "value is already registered". With nothing registered any generation
  // may be registered.
  void register_value(std::uint64_t value, std::uint64_t generation);
  // Removes `value`; an unknown value stops the program with "value is not registered".
  void unregister(std::uint64_t value);
  // The smallest generation with a registration, or none.
  std::optional<std::uint64_t> oldest() const {
    if (generations_.empty()) return std::nullopt;
    return generations_.begin()->first;
  }

  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }
  // The generation `value` is registered under, or none.
  std::optional<std::uint64_t> generation_of(std::uint64_t value) const {
    auto it = values_.find(value);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // The number of values registered under `generation` (0 when none).
  std::uint64_t count_at(std::uint64_t generation) const {
    auto it = generations_.find(generation);
    return it == generations_.end() ? 0 : it->second;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> values_;       // value -> generation
  std::map<std::uint64_t, std::uint64_t> generations_;  // generation -> count, never 0
};

}  // namespace oskel::bytes
