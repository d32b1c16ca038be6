#pragma once

// The diagnostic events of the network transport. Each event has a level, a target module path
// ("oskelnet::util", "oskelnet::server", "oskelnet::transport::websockets"), its message
// template, the message with the template's placeholders filled in, and its properties. The
// diagnostics layer installs the one process-wide receiver; without one the events are dropped.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskel::net {

inline constexpr std::string_view kUtilTarget = "oskelnet::util";
inline constexpr std::string_view kServerTarget = "oskelnet::server";
inline constexpr std::string_view kWebSocketsTarget = "oskelnet::transport::websockets";

enum class EventLevel { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warn", "error"
std::string_view event_level_name(EventLevel level) noexcept;

struct EventProperty {
  std::string_view name;
  std::string value;
  friend bool operator==(const EventProperty&, const EventProperty&) = default;
};

struct NetEvent {
  EventLevel level = EventLevel::kInfo;
  std::string_view target;
  std::string_view message_template;
  std::string message;
  std::vector<EventProperty> properties;

  // The value of the property `name`, or null.
  const std::string* property(std::string_view name) const;
};

using NetEventSink = void (*)(const NetEvent&);

// Installs the receiver; null drops the events.
void set_net_event_sink(NetEventSink sink) noexcept;

// Fills the template's `{name}` placeholders from the properties and hands the event to the
// receiver.
void emit_event(EventLevel level, std::string_view target, std::string_view message_template,
                std::vector<EventProperty> properties);

}  // namespace oskel::net
