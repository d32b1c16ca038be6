#pragma once

// An array of trivially copyable entries that grows by reallocating its block: a large block is
// then moved by the C library's remapping instead of being copied into fresh pages, which a
// vector of a million entries otherwise does at every doubling (faulting in twice the memory it
// keeps). Blocks come from the counting allocator, so the thread's account sees them. Growth past
// what the heap can give panics, as `operator new` does.

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "oskel/runtime/alloc.h"
#include "oskel/std/panic.h"

namespace oskel::runtime {

template <class T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= 16);

 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray& other) { *this = other; }
  GrowingArray& operator=(const GrowingArray& other) {
    if (this == &other) return *this;
    clear();
    reserve(other.size_);
    if (other.size_ != 0) std::memcpy(data_, other.data_, other.size_ * sizeof(T));
    size_ = other.size_;
    return *this;
  }
  GrowingArray(GrowingArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    GrowingArray(std::move(other)).swap(*this);
    return *this;
  }
  ~GrowingArray() { release(); }

  void swap(GrowingArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  void push_back(const T& v) {
    if (size_ == capacity_) [[unlikely]]
      grow_to(capacity_ == 0 ? kFirst : 2 * capacity_);
    data_[size_++] = v;
  }
  // Room for `n` entries; the entries held stay.
  void reserve(std::size_t n) {
    if (n > capacity_) grow_to(n);
  }
  // `n` entries: those held stay, new ones are left unwritten for the caller to write.
  void resize_for_overwrite(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  // Empty, with room for `n` entries: the entries held are dropped first, so none is moved.
  void clear_and_reserve(std::size_t n) {
    size_ = 0;
    if (n <= capacity_) return;
    release();
    grow_to(n);
  }
  // Drops the last entries down to `n` (no more than held).
  void shrink_to(std::size_t n) { size_ = n < size_ ? n : size_; }
  void clear() { size_ = 0; }
  // Gives the block back.
  void release() {
    if (data_ != nullptr) CountingAllocator::dealloc(data_, capacity_ * sizeof(T), alignof(T));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  static constexpr std::size_t kFirst = 64;
  void grow_to(std::size_t n) {
    void* p = data_ == nullptr ? CountingAllocator::alloc(n * sizeof(T), alignof(T))
                               : CountingAllocator::realloc(data_, capacity_ * sizeof(T),
                                                            alignof(T), n * sizeof(T));
    if (p == nullptr) panic("out of memory growing an array");
    data_ = static_cast<T*>(p);
    capacity_ = n;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace oskel::runtime
