#pragma once

// One transport message. Callers send and receive `Text` (one JSON control record) and `Binary`
// (payload bytes); `Ping` and `Pong` exist only inside the connection worker. The payload is a
// shared, immutable buffer: moving a message between tasks never copies its bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskel::net {

using Payload = std::shared_ptr<const std::string>;

struct Message {
  enum class Kind : std::uint8_t { kText, kBinary, kPing, kPong };

  Kind kind = Kind::kBinary;
  Payload payload;

  static Message text(std::string bytes) {
    return {Kind::kText, std::make_shared<const std::string>(std::move(bytes))};
  }
  static Message binary(std::string bytes) {
    return {Kind::kBinary, std::make_shared<const std::string>(std::move(bytes))};
  }
  static Message binary(std::span<const std::uint8_t> bytes) {
    return binary(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  static Message binary(Payload payload) { return {Kind::kBinary, std::move(payload)}; }
  static Message ping() { return {Kind::kPing, nullptr}; }
  static Message pong() { return {Kind::kPong, nullptr}; }

  // The payload's length: the message's size for the byte counters.
  std::size_t size() const { return payload ? payload->size() : 0; }
  std::string_view view() const {
    return payload ? std::string_view(*payload) : std::string_view();
  }
  std::span<const std::uint8_t> bytes() const {
    const std::string_view v = view();
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
  }
};

}  // namespace oskel::net
