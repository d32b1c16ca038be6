#pragma once

#include <cerrno>
#include <sys/types.h>

namespace oskel::platform {

template <class Op>
int write_loop(Op&& op, const std::byte* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    // One call never asks for more than the kernel transfers in one go anyway.
    const std::size_t chunk = len > (std::size_t{1} << 30) ? (std::size_t{1} << 30) : len;
    const ssize_t n = op(data, chunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWriteZero;
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

template <class Op>
int read_loop(Op&& op, std::byte* data, std::size_t len, std::uint64_t offset, std::size_t* done) {
  std::size_t total = 0;
  while (total < len) {
    const std::size_t want = len - total;
    const std::size_t chunk = want > (std::size_t{1} << 30) ? (std::size_t{1} << 30) : want;
    const ssize_t n = op(data + total, chunk, offset + total);
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = total;
      return errno;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  *done = total;
  return 0;
}

}  // namespace oskel::platform
