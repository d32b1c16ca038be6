/*
 * Passes store-opened events to one process-wide sink, which any thread may replace; with no sink
 * set, events are dropped.
 */
#include "oskel/oskel/assembly/store_events.h"

#include <atomic>

#include "oskel/std/hex.h"

namespace oskel::assembly {
namespace {
std::atomic<StoreEventSink> sink{nullptr};
}  // namespace

void set_store_event_sink(StoreEventSink s) noexcept { sink.store(s, std::memory_order_release); }

void emit_store_opened(const std::array<std::uint8_t, 16>& instance_id) {
  // Loaded once, so a sink cleared after the null check cannot become a null call.
  StoreEventSink s = sink.load(std::memory_order_acquire);
  if (s == nullptr) return;
  StoreEvent event{.target = kStoreTarget,
                   .level = "debug",
                   .message = "opened byte storage for ",
                   .instance_id = instance_id};
  append_hex(event.message, instance_id);
  s(event);
}

}  // namespace oskel::assembly
