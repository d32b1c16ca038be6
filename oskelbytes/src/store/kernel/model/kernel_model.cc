/*
 * Formats the bytes of a file id as hex text.
 */
#include "oskel/bytes/store/kernel/model/kernel_model.h"

#include "oskel/std/hex.h"

namespace oskel::bytes {

std::string file_id_hex(const FileId& id) { return hex_text(id.bytes); }

}  // namespace oskel::bytes
