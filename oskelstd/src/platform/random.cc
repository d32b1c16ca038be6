/*
 * Fills buffers from the kernel's random source through one loop that the other functions share.
 * The span forms report failure as a result, while the value-returning forms panic, since they
 * have no way to report it.
 */
#include "oskel/std/platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "oskel/std/panic.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::platform {

Result<void> fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal before any byte arrived is no failure; a short read advances done and loops for
      // the rest.
      if (errno == EINTR) continue;
      return fail(os_error("getrandom", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> fill_random(std::span<std::uint8_t> out) {
  return fill_random(std::as_writable_bytes(out));
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto r = fill_random(std::as_writable_bytes(std::span(&v, 1)));
  if (!r) panic("no random bytes from the kernel: " + r.error().message());
  return v;
}

std::uint64_t process_hash_seed() {
  // Drawn once on first use, so hashes agree for the process's lifetime.
  static const std::uint64_t seed = random_u64();
  return seed;
}

UuidBytes random_uuid_v4() {
  UuidBytes b{};
  auto r = fill_random(std::span<std::uint8_t>(b));
  if (!r) panic("no random bytes from the kernel: " + r.error().message());
  return as_uuid_v4(b);
}

}  // namespace oskel::platform
