/*
 * Counts how many registered values each generation holds; both maps change together, and a
 * generation goes with its last value.
 */
#include "oskel/bytes/store/kernel/generations/generation_set.h"

#include "oskel/std/panic.h"

namespace oskel::bytes {

void GenerationSet::register_value(std::uint64_t value, std::uint64_t generation) {
  // An empty set takes any generation. With 5 as the oldest, 4 panics while 5 and 7 are accepted.
  if (auto old = oldest(); old && generation < *old) panic("the generation must be alive");
  if (values_.contains(value)) panic("value is already registered");
  ++generations_[generation];
  values_.emplace(value, generation);
}

void GenerationSet::unregister(std::uint64_t value) {
  auto v = values_.find(value);
  if (v == values_.end()) panic("value is not registered");
  auto g = generations_.find(v->second);
  if (g == generations_.end()) panic("generation is not registered");
  if (g->second == 1) {
    generations_.erase(g);
  } else {
    --g->second;
  }
  values_.erase(v);
}

}  // namespace oskel::bytes
