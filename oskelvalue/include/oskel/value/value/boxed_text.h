#pragma once

// Owned text in a heap block of exactly its length (no spare capacity, no terminator), the form
// a boxed name already holds, so that a boxed name becomes owned text without a copy.

#include <cstddef>
#include <memory>
#include <utility>
#include <string_view>

namespace oskel::value {

class BoxedText {
 public:
  BoxedText() = default;
  // Takes over `block` of `size` bytes, allocated with new char[] (null when empty).
  BoxedText(std::unique_ptr<char[]> block, size_t size) : block_(std::move(block)), size_(size) {}
  BoxedText(BoxedText&& other) noexcept
      : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)) {}
  BoxedText& operator=(BoxedText&& other) noexcept {
    block_ = std::move(other.block_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  const char* data() const { return block_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {block_.get(), size_}; }

 private:
  std::unique_ptr<char[]> block_;
  size_t size_ = 0;
};

}  // namespace oskel::value
