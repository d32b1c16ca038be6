#pragma once

// The completed flag of a finish-once store object (a reader that completes itself when it is
// released). A moved-from object counts as completed, so that only the object it was moved to
// finishes the work when released.

#include <utility>

namespace oskel::bytes {

class CompletionFlag {
 public:
  CompletionFlag() = default;
  CompletionFlag(CompletionFlag&& other) noexcept : set_(std::exchange(other.set_, true)) {}
  CompletionFlag& operator=(CompletionFlag&& other) noexcept {
    set_ = std::exchange(other.set_, true);
    return *this;
  }
  CompletionFlag(const CompletionFlag&) = delete;
  CompletionFlag& operator=(const CompletionFlag&) = delete;

  void set() { set_ = true; }
  explicit operator bool() const { return set_; }

 private:
  bool set_ = false;
};

}  // namespace oskel::bytes
