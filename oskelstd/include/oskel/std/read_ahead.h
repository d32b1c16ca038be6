#pragma once

// Software read-ahead for walks whose next position depends on a length just read (frame and
// record chains of the storage files): without it every step waits on a line the hardware had
// no reason to fetch. Requests are hints only; they never fault and never read past the bytes.

#include <algorithm>
#include <cstdint>
#include <span>

namespace oskel {

// Requests every cache line touching [begin, end) of `bytes`, clipped to its end.
inline void prefetch_lines(std::span<const std::uint8_t> bytes, std::uint64_t begin,
                           std::uint64_t end) noexcept {
  end = std::min<std::uint64_t>(end, bytes.size());
  for (std::uint64_t at = begin & ~std::uint64_t{63}; at < end; at += 64)
    __builtin_prefetch(bytes.data() + at);
}

// A forward walk's read-ahead: each line is requested once, `distance` bytes before the walk
// reaches it.
class ForwardReadAhead {
 public:
  ForwardReadAhead(std::span<const std::uint8_t> bytes, std::uint64_t from,
                   std::uint64_t distance) noexcept
      : bytes_(bytes), requested_(from), distance_(distance) {}
  // The walk is at `offset`.
  void reach(std::uint64_t offset) noexcept {
    const std::uint64_t until = offset + distance_;
    if (until <= requested_) return;
    prefetch_lines(bytes_, requested_, until);
    requested_ = until;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t requested_;
  std::uint64_t distance_;
};

}  // namespace oskel
