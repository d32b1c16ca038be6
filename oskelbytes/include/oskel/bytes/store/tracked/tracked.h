#pragma once

// A tracked operation: a shared, type-erased token that carries one fixed view of a file which may
// still be changing (the length of an ingest buffer a read planned with, the committed state of a
// document collection) from the place that decided it to the places that read. Every consumer
// checks that the token is of the type it expects; the check is exact on a 128-bit type identity.

#include <cstdint>
#include <memory>
#include <utility>

#include "oskel/std/panic.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// The length of an ingest buffer fixed for one read.
struct TrackedIngestBufLength {
  static constexpr u128 kTypeId = make_u128(0x9d1c6a0e4b7f2e11, 0x6c0b5a33d8e4f201);
  std::uint64_t length = 0;
};

class Tracked {
 public:
  Tracked() = default;

  // A token holding `value`; T names its identity in `T::kTypeId`.
  template <class T>
  static Tracked make(T value) {
    Tracked t;
    t.type_id_ = T::kTypeId;
    t.value_ = std::make_shared<const T>(std::move(value));
    return t;
  }
  static Tracked ingest_buf_length(std::uint64_t length) {
    return make(TrackedIngestBufLength{length});
  }

  bool present() const { return value_ != nullptr; }
  u128 type_id() const { return type_id_; }

  // The value as T. A token of another type stops the program with "attempt to use a tracked
  // operation for a different type".
  template <class T>
  const T& check() const {
    if (!value_ || type_id_ != T::kTypeId) {
      panic("attempt to use a tracked operation for a different type");
    }
    return *static_cast<const T*>(value_.get());
  }

 private:
  u128 type_id_ = 0;
  std::shared_ptr<const void> value_;
};

}  // namespace oskel::bytes
