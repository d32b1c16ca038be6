/*
 * Writes a file id for debugging as the UUID text of its bytes.
 */
#include "oskel/bytes/store/stream/index/index_stream_error.h"
#include "oskel/std/hex.h"

namespace oskel::bytes {

std::string ErrorFileId::debug() const { return uuid_text(bytes); }

}  // namespace oskel::bytes
