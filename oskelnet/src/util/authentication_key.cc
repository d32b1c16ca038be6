/*
 * Keeps key bytes in an immutable shared buffer that is wiped when its last owner lets go, just
 * before the memory is freed.
 */
#include "oskel/net/util/authentication_key.h"

#include "oskel/std/secret_wipe.h"

namespace oskel::net {

AuthenticationKey::Bytes::~Bytes() {
  wipe_secret(*this);
}

AuthenticationKey::AuthenticationKey(std::vector<std::uint8_t> bytes)
    : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}

AuthenticationKey::AuthenticationKey(std::string_view bytes)
    : bytes_(std::make_shared<const Bytes>(bytes.begin(), bytes.end())) {}

}  // namespace oskel::net
