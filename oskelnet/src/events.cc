/*
 * Builds events with a filled-in message and hands them to one process-wide sink. The sink is an
 * atomic pointer, so it can be replaced while other threads emit, and without one an emit returns
 * before any formatting.
 */
#include "oskel/net/events.h"

#include <atomic>

namespace oskel::net {
namespace {

std::atomic<NetEventSink> g_sink{nullptr};

}  // namespace

std::string_view event_level_name(EventLevel level) noexcept {
  switch (level) {
    case EventLevel::kDebug: return "debug";
    case EventLevel::kInfo: return "info";
    case EventLevel::kWarn: return "warn";
    case EventLevel::kError: return "error";
  }
  return "info";
}

// The first property of that name wins. The pointer leads into this event, so it is valid only
// while the properties stay unchanged.
const std::string* NetEvent::property(std::string_view name) const {
  for (const EventProperty& p : properties) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

void set_net_event_sink(NetEventSink sink) noexcept {
  g_sink.store(sink, std::memory_order_release);
}

void emit_event(EventLevel level, std::string_view target, std::string_view message_template,
                std::vector<EventProperty> properties) {
  const NetEventSink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  NetEvent event{level, target, message_template, {}, std::move(properties)};
  // Fill `{name}` placeholders; a name without a property stays as written.
  std::string& out = event.message;
  std::size_t i = 0;
  while (i < message_template.size()) {
    const char c = message_template[i];
    // With the property version = 2, "got {version}" becomes "got 2". Inserted values are not
    // scanned again, and an unknown name or a missing brace copies just this character and goes on
    // after it.
    if (c == '{') {
      const std::size_t close = message_template.find('}', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view name = message_template.substr(i + 1, close - i - 1);
        if (const std::string* value = event.property(name)) {
          out += *value;
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  sink(event);
}

}  // namespace oskel::net
