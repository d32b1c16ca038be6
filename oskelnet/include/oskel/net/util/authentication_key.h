#pragma once

// The cluster's shared authentication key: bytes (not necessarily UTF-8), shared read-only by
// every handshake of the node. It has no text form: nothing can print, log or serialise it, and
// its bytes are wiped when the last reference goes.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace oskel::net {

class AuthenticationKey {
 public:
  explicit AuthenticationKey(std::vector<std::uint8_t> bytes);
  explicit AuthenticationKey(std::string_view bytes);

  std::span<const std::uint8_t> bytes() const { return {bytes_->data(), bytes_->size()}; }

 private:
  struct Bytes : std::vector<std::uint8_t> {
    using std::vector<std::uint8_t>::vector;
    explicit Bytes(std::vector<std::uint8_t> v) : std::vector<std::uint8_t>(std::move(v)) {}
    ~Bytes();
  };
  std::shared_ptr<const Bytes> bytes_;
};

}  // namespace oskel::net
