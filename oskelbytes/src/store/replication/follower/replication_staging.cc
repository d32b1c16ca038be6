#include "oskel/bytes/store/replication/follower/replication_staging.h"

#include <string_view>

#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/json/utf8.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {
namespace {

bool valid_text(std::span<const std::uint8_t> s) {
  return json::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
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
