/*
 * Cleans up what a staging still holds when it is destroyed. The destructor ends open blocks and
 * handles, closes and deletes temporary files, then deletes each target file unless
 * checkpoint_keeps finds a record under its id in the checkpoint store whose value passes
 * valid_text. Without a checkpoint no target file is kept.
 */
#include "oskel/bytes/store/kernel/live_set/replication_staging.h"

#include <string_view>

#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {
namespace {

bool valid_text(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // n counts the bytes after the lead byte, so i + n is the index of the last one: a three-byte
    // form at 0 needs a size of at least 3.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode limit. The bytes C0 80 decode
    // to 0, which is below 0x80 for a two-byte form, so they fail.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

bool ReplicationStaging::checkpoint_keeps(const FileId& id) const {
  if (!checkpoint) return false;
  auto reader = checkpoint->store.read();
  if (!reader) return false;
  auto value = reader->get(id.key());
  return value && valid_text(*value);
}

ReplicationStaging::~ReplicationStaging() {
  pending_steps.clear();
  for (auto& b : ingest_bufs) {
    if (b.block) {
      (void)b.block->abort();
      b.block.reset();
    }
    if (b.handle) {
      (void)b.handle->make_read_only();
      b.handle.reset();
    }
    if (!checkpoint_keeps(b.file_id)) (void)platform::remove_file(b.path);
  }
  for (auto* table : {&stable_spans, &index_sets, &column_spans}) {
    for (auto& f : *table) {
      if (f.temp) {
        (void)f.temp->file.close();
        (void)platform::remove_file(f.temp->path);
        f.temp.reset();
      }
      if (!checkpoint_keeps(f.file_id)) (void)platform::remove_file(f.path);
    }
  }
}

}  // namespace oskel::bytes
