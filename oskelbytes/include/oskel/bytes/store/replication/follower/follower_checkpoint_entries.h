#pragma once

// The files a replication follower holds between two exchanges, as its checkpoint lists them: a
// key-value store whose values are file names in the store directory (keyed by file id). Store
// open leaves these files where they are, although the metadata does not list them yet.

#include <filesystem>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// The full path of every file the checkpoint lists, in key order. A value that is not UTF-8 text
// names no file and is passed over; a name is joined to the store directory as it is. A
// checkpoint whose records cannot be read is the reader's error.
Result<std::vector<std::filesystem::path>> follower_checkpoint_entries(
    const KeyValueStore& checkpoint, const StoreFiles& files);

}  // namespace oskel::bytes
