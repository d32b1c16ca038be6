#pragma once

// A byte buffer with a view of its bytes, in one of four forms:
// - borrowed: a view of bytes that outlive the buffer; nothing to free;
// - owned: the buffer owns an allocation that holds the view;
// - shared: the allocation carries a reference count in a 16-byte header in front of its base,
//   and every buffer of the family holds one reference;
// - external: a view of bytes that outlive the buffer, remembering the base of their allocation;
//   nothing to free.
// Copying follows the form: borrowed, external and shared copies share the bytes (shared ones
// take a reference); an owned buffer's copy owns a new allocation holding only the viewed bytes.

#include <cstddef>
#include <cstdint>
#include <span>

namespace oskel {

class SharedBytes {
 public:
  enum class Form : std::uint8_t { kBorrowed = 0, kOwned = 1, kShared = 2, kExternal = 3 };

  SharedBytes() noexcept = default;
  static SharedBytes borrowed(std::span<const std::uint8_t> bytes) noexcept;
  // An owned buffer holding a copy of `bytes` with `capacity` (at least the size) allocated.
  static SharedBytes owned_copy(std::span<const std::uint8_t> bytes, std::size_t capacity = 0);
  // A shared buffer holding a copy of `bytes`.
  static SharedBytes shared_copy(std::span<const std::uint8_t> bytes);
  // A view into an allocation the buffer does not own; `view` lies inside it.
  static SharedBytes external(const std::uint8_t* base,
                              std::span<const std::uint8_t> view) noexcept;

  SharedBytes(const SharedBytes& other);
  SharedBytes& operator=(const SharedBytes& other);
  SharedBytes(SharedBytes&& other) noexcept;
  SharedBytes& operator=(SharedBytes&& other) noexcept;
  ~SharedBytes();

  Form form() const noexcept { return form_; }
  std::span<const std::uint8_t> view() const noexcept { return {data_, size_}; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  // The allocation's base (null for borrowed buffers) and, for owned ones, its capacity.
  const std::uint8_t* base() const noexcept { return base_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // The shared allocation's reference count (0 for the other forms).
  std::int64_t share_count() const noexcept;

  // Narrows the view to `len` bytes from `offset` within the current view (clamped).
  void narrow(std::size_t offset, std::size_t len) noexcept;

 private:
  void release() noexcept;

  Form form_ = Form::kBorrowed;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint8_t* base_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace oskel
