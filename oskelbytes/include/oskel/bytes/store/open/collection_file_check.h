#pragma once

// Whether a document collection's file, as its metadata record names it, can be opened at all.
// Store open counts a collection whose file fails this check as missing, which fails the open in
// every mode: a collection cannot be rebuilt from anything else. The check must not change the
// file.

#include <filesystem>

namespace oskel::bytes {

// The file's metadata can be read.
bool collection_file_present(const std::filesystem::path& path);

}  // namespace oskel::bytes
