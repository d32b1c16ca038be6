/*
 * Decides whether the AVX2 and carry-less multiplication paths may run, from the processor's
 * features and an environment override, and keeps each answer from its first use, so later changes
 * to the variable have no effect.
 */
#include "oskel/json/cpu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace oskel::json {
namespace {

bool detect() {
  // Unset, empty or exactly "0" leaves detection on; another value, even "false", forces scalar
  // code.
  const char* force = std::getenv("OSKEL_FORCE_SCALAR");
  if (force != nullptr && force[0] != '\0' && std::strcmp(force, "0") != 0) return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

bool detect_clmul() {
  // Carry-less multiplication follows the AVX2 answer, so the override disables both.
  if (!json_avx2_enabled()) return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") != 0;
}

}  // namespace

bool json_avx2_enabled() {
  // 0 unknown, 1 no, 2 yes. Racing threads compute the same answer.
  static std::atomic<int> cached{0};
  int v = cached.load(std::memory_order_relaxed);
  if (v == 0) [[unlikely]] {
    v = detect() ? 2 : 1;
    cached.store(v, std::memory_order_relaxed);
  }
  return v == 2;
}

bool json_clmul_enabled() {
  static std::atomic<int> cached{0};
  int v = cached.load(std::memory_order_relaxed);
  if (v == 0) [[unlikely]] {
    v = detect_clmul() ? 2 : 1;
    cached.store(v, std::memory_order_relaxed);
  }
  return v == 2;
}

}  // namespace oskel::json
