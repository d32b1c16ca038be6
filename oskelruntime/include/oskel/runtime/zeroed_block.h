#pragma once

// A block of bytes that grows at its end, the new bytes zero, the bytes held kept in place
// relative to its start: for tables that double and then rearrange themselves in place, so that
// each growth faults in only the new half instead of a whole fresh table while the old one is
// still held. Small blocks come from the counting allocator. Large ones are mappings of their
// own, in whole huge pages aligned to 2 MiB and marked for transparent huge pages, and charged
// to the thread's account as they are mapped. A mapping lies at the start of a range of address
// space reserved for it (no memory), so that it grows in place; only a growth past that range
// moves its pages (never copied) to a larger one. Growth past what the system can give panics,
// as `operator new` does.

#include <cstddef>
#include <utility>

namespace oskel::runtime {

class ZeroedBlock {
 public:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  // Blocks this large and larger are mappings of their own.
  static constexpr std::size_t kMappedFrom = kHugePage;

  ZeroedBlock() = default;
  ZeroedBlock(const ZeroedBlock&) = delete;
  ZeroedBlock& operator=(const ZeroedBlock&) = delete;
  ZeroedBlock(ZeroedBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        held_(std::exchange(other.held_, 0)),
        reserved_(std::exchange(other.reserved_, 0)) {}
  ZeroedBlock& operator=(ZeroedBlock&& other) noexcept {
    ZeroedBlock(std::move(other)).swap(*this);
    return *this;
  }
  ~ZeroedBlock() { release(); }

  void swap(ZeroedBlock& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(held_, other.held_);
    std::swap(reserved_, other.reserved_);
  }

  // Aligned to 32 bytes at least.
  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

  // `bytes` in all (never fewer than held): the first `size()` stay as they were, the rest are
  // zero. The block may move.
  void grow(std::size_t bytes);
  void release() noexcept;

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;  // the bytes asked for
  std::size_t held_ = 0;  // the bytes allocated or mapped (and charged)
  std::size_t reserved_ = 0;  // of a mapping, the address space it may grow into
};

}  // namespace oskel::runtime
