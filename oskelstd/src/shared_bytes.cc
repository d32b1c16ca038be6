/*
 * Holds a byte view in one of four forms that differ in who frees the memory. Borrowed and
 * external views free nothing, owned ones delete their array, and shared ones drop a reference
 * count stored just before the bytes. The view (data_, size_) is separate from the allocation
 * (base_, capacity_), so narrowing never disturbs what release() frees. Copying depends on the
 * form, while moving transfers the allocation and leaves an empty borrowed view.
 */
#include "oskel/std/shared_bytes.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "oskel/std/panic.h"

namespace oskel {
namespace {

// Distance from the start of a shared allocation to its bytes; allocation, header_of and release
// must all use the same value.
constexpr std::size_t kHeader = 16;

struct SharedHeader {
  std::atomic<std::int64_t> count;
};
static_assert(sizeof(SharedHeader) <= kHeader);

SharedHeader* header_of(std::uint8_t* base) {
  return std::launder(reinterpret_cast<SharedHeader*>(base - kHeader));
}

}  // namespace

SharedBytes SharedBytes::borrowed(std::span<const std::uint8_t> bytes) noexcept {
  SharedBytes b;
  b.form_ = Form::kBorrowed;
  b.data_ = bytes.data();
  b.size_ = bytes.size();
  return b;
}

SharedBytes SharedBytes::owned_copy(std::span<const std::uint8_t> bytes, std::size_t capacity) {
  SharedBytes b;
  b.form_ = Form::kOwned;
  // Capacity never falls below the content: 10 bytes with a requested capacity of 4 get 10.
  b.capacity_ = capacity < bytes.size() ? bytes.size() : capacity;
  // At least one byte is allocated, so base_ is a real array even for empty content.
  b.base_ = new std::uint8_t[b.capacity_ == 0 ? 1 : b.capacity_];
  if (!bytes.empty()) std::memcpy(b.base_, bytes.data(), bytes.size());
  b.data_ = b.base_;
  b.size_ = bytes.size();
  return b;
}

SharedBytes SharedBytes::shared_copy(std::span<const std::uint8_t> bytes) {
  SharedBytes b;
  b.form_ = Form::kShared;
  auto* raw = static_cast<std::uint8_t*>(::operator new(kHeader + bytes.size()));
  // The count starts at 1 for the object being returned.
  new (raw) SharedHeader{1};
  b.base_ = raw + kHeader;
  if (!bytes.empty()) std::memcpy(b.base_, bytes.data(), bytes.size());
  b.data_ = b.base_;
  b.size_ = bytes.size();
  b.capacity_ = bytes.size();
  return b;
}

SharedBytes SharedBytes::external(const std::uint8_t* base,
                                  std::span<const std::uint8_t> view) noexcept {
  SharedBytes b;
  b.form_ = Form::kExternal;
  // The const is cast away only to fit the field; release() neither writes nor frees this memory.
  b.base_ = const_cast<std::uint8_t*>(base);
  b.data_ = view.data();
  b.size_ = view.size();
  return b;
}

SharedBytes::SharedBytes(const SharedBytes& other)
    : form_(other.form_),
      data_(other.data_),
      size_(other.size_),
      base_(other.base_),
      capacity_(other.capacity_) {
  switch (form_) {
    case Form::kBorrowed:
    case Form::kExternal: break;
    case Form::kShared: {
      // Relaxed order is enough, since the source object's own reference keeps the block alive
      // during the copy.
      const std::int64_t before = header_of(base_)->count.fetch_add(1, std::memory_order_relaxed);
      if (before == std::numeric_limits<std::int64_t>::max()) {
        panic("shared byte buffer reference count overflow");
      }
      break;
    }
    case Form::kOwned:
      // A copy of exactly the viewed bytes.
      capacity_ = size_;
      // The member initializers copied the other object's pointer, so base_ must be replaced here
      // or both would delete the same array.
      base_ = new std::uint8_t[size_ == 0 ? 1 : size_];
      if (size_ != 0) std::memcpy(base_, other.data_, size_);
      data_ = base_;
      break;
  }
}

SharedBytes& SharedBytes::operator=(const SharedBytes& other) {
  if (this != &other) {
    // The copy is made before the old content is released, so a throwing allocation leaves this
    // object unchanged.
    SharedBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SharedBytes::SharedBytes(SharedBytes&& other) noexcept
    : form_(other.form_),
      data_(other.data_),
      size_(other.size_),
      base_(other.base_),
      capacity_(other.capacity_) {
  // The source becomes borrowed so that its destructor frees nothing and the reference count stays
  // the same.
  other.form_ = Form::kBorrowed;
  other.data_ = nullptr;
  other.size_ = 0;
  other.base_ = nullptr;
  other.capacity_ = 0;
}

SharedBytes& SharedBytes::operator=(SharedBytes&& other) noexcept {
  if (this != &other) {
    release();
    form_ = std::exchange(other.form_, Form::kBorrowed);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    base_ = std::exchange(other.base_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SharedBytes::~SharedBytes() { release(); }

void SharedBytes::release() noexcept {
  switch (form_) {
    case Form::kBorrowed:
    case Form::kExternal: break;
    case Form::kOwned: delete[] base_; break;
    case Form::kShared: {
      SharedHeader* h = header_of(base_);
      // The old value 1 marks the last reference. Acquire-release order makes the other holders'
      // earlier accesses happen before the block is freed.
      if (h->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        h->~SharedHeader();
        ::operator delete(base_ - kHeader);
      }
      break;
    }
  }
  form_ = Form::kBorrowed;
  data_ = nullptr;
  size_ = 0;
  base_ = nullptr;
  capacity_ = 0;
}

// A snapshot that other threads may change at once; 0 means the form is not shared.
std::int64_t SharedBytes::share_count() const noexcept {
  if (form_ != Form::kShared) return 0;
  return header_of(base_)->count.load(std::memory_order_relaxed);
}

void SharedBytes::narrow(std::size_t offset, std::size_t len) noexcept {
  // Offset is clamped first, so the subtraction below cannot wrap: in 10 bytes, offset 8 and
  // length 5 leave 2, and offset 12 leaves none.
  if (offset > size_) offset = size_;
  if (len > size_ - offset) len = size_ - offset;
  data_ += offset;
  size_ = len;
}

}  // namespace oskel
