#pragma once

// A replication follower's staging state of one exchange: the files copied from the leader that
// are not applied yet. Dropping it cleans up every file still staged: writing stops, handles are
// closed and the file is deleted, unless the follower checkpoint lists the file, in which case it
// stays for a later exchange to reuse. Nothing here reports an error.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"

namespace oskel::bytes {

class ReplicationFollowerError;

// The files a full sync fetched completely, by file id: a key-value store file beside the store's
// metadata. Each entry's key is the id's 16 bytes, most significant first; its value is the local
// path's text.
struct FollowerCheckpoint {
  std::filesystem::path path;
  KeyValueStore store;  // FileId (16 bytes, most significant first) -> text

  // Opens and replays the file at `path`, or creates it when its metadata cannot be read (it is
  // not there); OpenCheckpoint around the store's error.
  static Result<FollowerCheckpoint, ReplicationFollowerError> open_or_create(
      std::filesystem::path path);
  // The path recorded for `id`; none when there is no entry, the store cannot be read or the
  // value is not UTF-8 text.
  std::optional<std::string> lookup(const FileId& id) const;
  // The same through `reader`, one view of the entries that serves many lookups (opening a view
  // costs far more than one lookup); none when the store cannot be read.
  std::optional<KeyValueReader> reader() const;
  static std::optional<std::string> lookup(const KeyValueReader& reader, const FileId& id);
  // Writes one entry in its own transaction (WriteCheckpoint around a failure); the same id again
  // replaces its path.
  Result<void, ReplicationFollowerError> record(const FileId& id,
                                                const std::filesystem::path& local);
  // Writes every entry in one transaction, in order (WriteCheckpoint around a failure).
  Result<void, ReplicationFollowerError> record_all(
      std::span<const std::pair<FileId, std::filesystem::path>> entries);
};

struct StagingTempFile {
  std::filesystem::path path;
  platform::File file;
};

// Closes and removes a temporary file still being written, if there is one.
void discard_temp_file(std::optional<StagingTempFile>& temp);

struct StagedIngestBuf {
  std::filesystem::path path;
  FileId file_id;
  std::optional<IngestBlock> block;
  std::shared_ptr<IngestBuf> handle;
  // The block copying the leader's bytes into a new empty buffer.
  std::optional<DirectIngestBlock> direct;
  // The temporary file the leader's bytes of a new buffer are copied into; renamed to `path`
  // and opened as a buffer once complete.
  std::optional<StagingTempFile> temp;
};

struct StagedFile {
  std::filesystem::path path;
  FileId file_id;
  std::optional<StagingTempFile> temp;
};

struct ReplicationStaging {
  ReplicationStaging() = default;
  ReplicationStaging(ReplicationStaging&&) = default;
  ReplicationStaging& operator=(ReplicationStaging&&) = delete;
  ~ReplicationStaging();

  std::vector<std::function<void()>> pending_steps;
  std::optional<FollowerCheckpoint> checkpoint;
  std::vector<StagedIngestBuf> ingest_bufs;
  std::vector<StagedFile> stable_spans;
  std::vector<StagedFile> index_sets;
  std::vector<StagedFile> column_spans;
  // Files fetched completely under their final names whose bytes and names are not durable yet,
  // in completion order, with their byte total. They become durable together, and only then
  // does the checkpoint name them (a full sync) or may the store's metadata.
  std::vector<std::pair<FileId, std::filesystem::path>> undurable;
  std::uint64_t undurable_bytes = 0;

  // Whether the follower checkpoint keeps the file: it holds a valid text value under its id.
  bool checkpoint_keeps(const FileId& id) const;
};

}  // namespace oskel::bytes
