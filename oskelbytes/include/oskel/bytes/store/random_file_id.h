#pragma once

// A fresh random version-4 UUID as a file id: its 16 bytes, in UUID order, are the id's bytes.

#include "oskel/bytes/store/kernel/file_id.h"

namespace oskel::bytes {

// Stops the program only when the system offers no randomness.
FileId random_v4_file_id();

}  // namespace oskel::bytes
