// One damaged file of each kind the store keeps, read by its own reader: whatever the reader and
// however it wraps what it found, the error's innermost cause has the corruption category and
// counts as corruption for the quarantine.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "kv_test_support.h"
#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "stable_span_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;

// Overwrites eight bytes of `path` at `offset` with 0xa5, counted from the end when negative (rewritten
// in place, never shrunk); with `cut_to`, rewrites the file with its first `cut_to` bytes instead.
void damage(const fs::path& path, std::ptrdiff_t offset, std::size_t cut_to = 0) {
  Bytes bytes = testing::read_file(path);
  if (cut_to != 0) {
    ASSERT_LT(cut_to, bytes.size()) << path;
    bytes.resize(cut_to);
    testing::write_file(path, bytes);
    return;
  }
  const auto size = static_cast<std::ptrdiff_t>(bytes.size());
  const std::ptrdiff_t at = offset < 0 ? size + offset : offset;
  ASSERT_TRUE(at >= 0 && at + 8 <= size) << path;
  std::memset(bytes.data() + at, 0xa5, 8);
  testing::write_file(path, bytes);
}

// An ingest buffer of two committed records, with `meta` in its header.
fs::path write_ingest_buffer(const fs::path& path, const FileMetaValues& meta) {
  auto buf = IngestBuf::create(path, meta);
  EXPECT_TRUE(buf) << buf.error().debug();
  if (!buf) return path;
  auto block = buf->begin_write();
  EXPECT_TRUE(block);
  if (!block) return path;
  for (u128 ts : {5, 6}) {
    const Bytes payload = testing::pattern_payload(static_cast<std::uint64_t>(ts), 30);
    EXPECT_TRUE(block->write_record(payload, ts));
  }
  EXPECT_TRUE(block->commit_all());
  return path;
}

fs::path ingest_buffer(const fs::path& dir) { return write_ingest_buffer(dir / "b.tick", {}); }

Error reopened_ingest_buffer(const fs::path& path) {
  auto reopened = IngestBuf::open_writable(path);
  return reopened ? Error::generic("opened") : reopened.error().to_error();
}

// An ingest buffer whose meta section holds one record, the uncompressed scheme: the record's tag
// at offset 13 (after the identifier and the section's marker), its length at 17, the scheme byte
// at 21.
fs::path ingest_buffer_with_scheme(const fs::path& dir) {
  FileMetaValues meta;
  EXPECT_TRUE(meta.set(kCompressionMetaTag, {kSchemeUncompressed}));
  return write_ingest_buffer(dir / "m.tick", meta);
}

// What the tick writer reads of an existing buffer before it appends: the header's meta section,
// then the compression it names.
Error ingest_buffer_compression(const fs::path& path) {
  auto meta = read_ingest_buf_meta(path);
  if (!meta) return meta.error();
  auto compression = Compression::from_file_meta(*meta);
  return compression ? Error::generic("read") : compression.error().to_error();
}

fs::path stable_span(const fs::path& dir) {
  const std::vector<testing::SpanEvent> events = {{5, testing::pattern_payload(5, 40)},
                                                  {6, testing::pattern_payload(6, 40)}};
  return testing::build_span(dir, events).path;
}

Error read_stable_span(const fs::path& path) {
  // The events' range as the builder reports it: the first timestamp to one past the last.
  const StableSpanHandle handle{path, fs::file_size(path), 5, 7};
  auto reader = StableSpanReader::open(handle, HitSelection::all_pages(), false);
  if (!reader) return reader.error().to_error();
  auto all = testing::read_all(*reader);
  return all.error ? all.error->to_error() : Error::generic("read");
}

fs::path column_span(const fs::path& dir) {
  auto b = ColumnSpanBuilder::create(dir / "c.cols.tmp");
  EXPECT_TRUE(b);
  if (!b) return {};
  EXPECT_TRUE(b->write_marker_column(ColumnPath::system("statistics"), 10, 2));
  auto built = std::move(*b).finish(dir / "c.cols");
  EXPECT_TRUE(built && *built);
  return dir / "c.cols";
}

Error opened_column_span(const fs::path& path) {
  auto h = ColumnSpanHandle::open(path);
  return h ? Error::generic("opened") : h.error().to_error();
}

fs::path key_value_file(const fs::path& dir) {
  const fs::path path = dir / "k.kv";
  auto store = KeyValueStore::create(path);
  EXPECT_TRUE(store) << store.error().full_message();
  if (store) kvtest::commit(*store, {{"first", "one"}, {"second", "two"}});
  return path;
}

Error opened_key_value_file(const fs::path& path) {
  auto store = KeyValueStore::open(path);
  return store ? Error::generic("opened") : store.error();
}

// A metadata file whose one committed batch stores `value` under `key`.
fs::path metadata_file_holding(const fs::path& dir, const StoreKey& key, const Bytes& value) {
  MetadataFiles files(dir, "s");
  const fs::path path = files.next_path();
  EXPECT_TRUE(KeyValueStore::create(path));
  auto md = Metadata::open(path, files);
  EXPECT_TRUE(md) << md.error().full_message();
  if (!md) return path;
  auto batch = md->begin_batch();
  EXPECT_TRUE(batch);
  if (!batch) return path;
  batch->put(key, value);
  EXPECT_TRUE(std::move(*batch).commit());
  return path;
}

fs::path metadata_file(const fs::path& dir) {
  MetadataId id{};
  id.bytes.fill(7);
  return metadata_file_holding(dir, MetadataKey::record("counter-", id), Bytes(24, 0x5a));
}

Error opened_metadata_file(const fs::path& path) {
  MetadataFiles files(path.parent_path(), "s", "metadata", 2);
  auto md = Metadata::open(path, files);
  return md ? Error::generic("opened") : md.error();
}

// The check a store's open makes of its surviving metadata generation.
Error checked_metadata_generation(const fs::path& path) {
  auto checked = Metadata::check_generation(path);
  return checked ? Error::generic("checked") : checked.error();
}

TEST(DamagedFileCategory, EveryKindOfDamagedFileIsCorruption) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> write;
    std::ptrdiff_t offset;
    std::function<Error(const fs::path&)> read;
    std::size_t cut_to = 0;  // not 0: the file keeps only its first `cut_to` bytes
  };
  const Case cases[] = {
      {"ingest buffer identifier", ingest_buffer, 0, reopened_ingest_buffer},
      {"stable span identifier", stable_span, 0, read_stable_span},
      {"stable span frame", stable_span, 8, read_stable_span},
      {"column span identifier", column_span, 0, opened_column_span},
      {"key-value file frame", key_value_file, 12, opened_key_value_file},
      {"key-value file identifier", key_value_file, 0, opened_key_value_file},
      {"metadata file last frame", metadata_file, -12, opened_metadata_file},
      {"metadata file cut after its identifier", metadata_file, 0, checked_metadata_generation, 8},
      {"ingest buffer meta section marker", ingest_buffer_with_scheme, 8,
       ingest_buffer_compression},
      {"ingest buffer meta record length", ingest_buffer_with_scheme, 17,
       ingest_buffer_compression},
      {"ingest buffer compression scheme", ingest_buffer_with_scheme, 21,
       ingest_buffer_compression},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const fs::path path = c.write(dir.path);
    damage(path, c.offset, c.cut_to);
    const Error e = c.read(path);
    EXPECT_EQ(e.root().category(), ErrorCategory::kCorruption) << e.full_message();
    EXPECT_TRUE(is_corruption_error(e)) << e.full_message();
  }
}

// A metadata file whose frames are sound but one stored value breaks its form: the open that
// validates every value refuses it as damage of the file.
TEST(DamagedFileCategory, AMetadataValueThatBreaksItsFormIsCorruption) {
  const struct {
    const char* name;
    Bytes value;
  } cases[] = {
      {"tick interval of 3 bytes", Bytes(3, 1)},
      {"tick interval of 0", Bytes(16, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const Error e = opened_metadata_file(
        metadata_file_holding(dir.path, StoreKey::from_bytes("const-tickinvtl"), c.value));
    EXPECT_TRUE(e.root().is(kMetadataValueDomain)) << e.full_message();
    EXPECT_EQ(e.root().category(), ErrorCategory::kCorruption) << e.full_message();
    EXPECT_TRUE(is_corruption_error(e)) << e.full_message();
  }
}

// A stored value whose bytes its encoding does not allow (a replication group id of 8 bytes): the
// decoder's own error, the innermost one, has the corruption category.
TEST(DamagedFileCategory, AMetadataValueItsDecoderRefusesIsCorruption) {
  kvtest::TempDir dir;
  Bytes group(24, 0);
  group[0] = 8;
  const Error e = opened_metadata_file(
      metadata_file_holding(dir.path, StoreKey::from_bytes(kReplicationGroupKey), group));
  EXPECT_NE(e.full_message().find("a replication group id of 8 bytes"), std::string::npos)
      << e.full_message();
  EXPECT_EQ(e.root().category(), ErrorCategory::kCorruption) << e.full_message();
  EXPECT_TRUE(is_corruption_error(e)) << e.full_message();
}

}  // namespace
}  // namespace oskel::bytes
