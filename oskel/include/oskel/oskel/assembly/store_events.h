#pragma once

// The diagnostic events of the store layer (target "oskel::store"). The diagnostics layer
// installs the one process-wide receiver; without one the events are dropped.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace oskel::assembly {

inline constexpr std::string_view kStoreTarget = "oskel::store";

struct StoreEvent {
  std::string_view target;
  // The level, its `lvl` property: "debug" for the open event.
  std::string_view level;
  std::string message;
  // The store's 16-byte instance id, the `instance_id` property.
  std::array<std::uint8_t, 16> instance_id{};
};
using StoreEventSink = void (*)(const StoreEvent&);

// Installs the receiver; null drops the events.
void set_store_event_sink(StoreEventSink sink) noexcept;

// "opened byte storage for {instance_id}" at the debug level; the id is written as 32 lowercase
// hexadecimal digits, most significant byte first.
void emit_store_opened(const std::array<std::uint8_t, 16>& instance_id);

}  // namespace oskel::assembly
