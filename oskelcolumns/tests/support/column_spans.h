/*
 * Writes column spans to disk and opens them again, so that tests read real files. The writers
 * share one path: `begin_span` creates a builder on a `.tmp` name, streams or columns go into it,
 * and `finish_span` consumes it and returns a handle opened on the target. Readers start from that
 * handle with a stream id or a column path. Problems met on the way are reported to gtest, while
 * `add_records` and `descriptor_of` hand back a `Result` so that a test can look at the error
 * itself.
 */
#pragma once

// Real column span files for the column format tests: spans holding hand-made streams, spans of
// encoded columns, and spans written from records by the record column builder, with the helpers
// that read them back (cursors, descriptors, `sys_columns` rows as JSON).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/read/descriptor/column_summary.h"
#include "oskel/columns/read/descriptor/descriptor_reader.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/columns/write/encode_column.h"
#include "oskel/columns/write/presence_dedup.h"
#include "oskel/columns/write/record_columns_builder.h"
#include "oskel/json/tape.h"
#include "oskel/std/platform/fs.h"
#include "oskel/value/json/write.h"

namespace oskel::columns::testing {

namespace fs = std::filesystem;
using bytes::ColumnPath;
using bytes::DataStreamId;
using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  // `mkdtemp` replaces the `XXXXXX` in place and returns the same buffer, hence a mutable string
  // whose text is copied into `path_`.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-columns-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code `remove_all` reports a failure instead of throwing, which would end the
    // program from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path file(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// For a target `n.cols` the builder works on `n.cols.tmp`; the target name itself is given to
// `finish_span`, so both calls need the same `target`.
inline bytes::ColumnSpanBuilder begin_span(const fs::path& target) {
  auto b = bytes::ColumnSpanBuilder::create(target.string() + ".tmp");
  if (!b) ADD_FAILURE() << b.error().message();
  return std::move(*b);
}

inline bytes::ColumnSpanHandle finish_span(bytes::ColumnSpanBuilder b, const fs::path& target) {
  auto built = std::move(b).finish(target);
  // `finish` can succeed and still answer that it built nothing, so both the result and its value
  // are checked.
  if (!built || !*built) ADD_FAILURE() << "the span was not built";
  auto handle = bytes::ColumnSpanHandle::open(target);
  if (!handle) ADD_FAILURE() << handle.error().message();
  return std::move(*handle);
}

// The bytes go in as given, with no encoding step: a test that wants a run-length stream passes
// bytes already in that form.
inline DataStreamId write_raw_stream(bytes::ColumnSpanBuilder& b, const Bytes& bytes) {
  auto s = b.begin_stream();
  EXPECT_TRUE(s);
  EXPECT_TRUE(s->write(bytes));
  auto id = std::move(*s).finish();
  EXPECT_TRUE(id);
  return *id;
}

// A span of raw streams (and one marker column, so that the file exists).
struct StreamSpan {
  std::optional<bytes::ColumnSpanHandle> handle;
  // In the order of the streams given to `write_streams`: `ids[1]` is the id of the second one.
  std::vector<DataStreamId> ids;
};

inline StreamSpan write_streams(const fs::path& target, const std::vector<Bytes>& streams) {
  StreamSpan out;
  auto b = begin_span(target);
  for (const Bytes& s : streams) out.ids.push_back(write_raw_stream(b, s));
  EXPECT_TRUE(b.write_marker_column(ColumnPath::system("statistics"), 0, 0));
  out.handle = finish_span(std::move(b), target);
  return out;
}

inline StreamCursor cursor_at(const bytes::ColumnSpanHandle& handle, DataStreamId id) {
  auto c = StreamCursor::open(handle, id);
  if (!c) ADD_FAILURE() << c.error().full_message();
  return std::move(*c);
}

// Encoded columns written into one span.
inline bytes::ColumnSpanHandle write_encoded(
    const fs::path& target, std::vector<std::pair<ColumnPath, EncodedColumnData>>& columns,
    PresenceDedupTable* dedup_out = nullptr) {
  // One dedup table serves every column of the span, and the caller can take it afterwards through
  // `dedup_out`.
  auto b = begin_span(target);
  PresenceDedupTable dedup;
  for (auto& [path, data] : columns) EXPECT_TRUE(b.write_columns(path, data.column(), dedup));
  if (dedup_out) *dedup_out = std::move(dedup);
  return finish_span(std::move(b), target);
}

struct Record {
  std::uint64_t sequence;
  std::uint64_t timestamp;
  std::string document;
};

// Stops at the first record the builder refuses and returns its error; records before it have
// already been added. The scanner is shared by all the documents.
inline Result<void> add_records(RecordColumnsBuilder& builder, const std::vector<Record>& records) {
  json::JsonScanner scanner;
  for (const Record& r : records) {
    const json::ScannedJsonText scanned = json::parse_json_object_text(r.document, scanner);
    OSKEL_TRY(builder.add_record(r.sequence, r.timestamp, scanned));
  }
  return {};
}

// A span written from records through the record column builder.
inline bytes::ColumnSpanHandle write_records(const fs::path& target,
                                             const std::vector<Record>& records,
                                             std::uint64_t* reused = nullptr) {
  // The columns are finished before the span is begun, as `finish` consumes the builder and its
  // output is what gets written.
  RecordColumnsBuilder builder;
  auto added = add_records(builder, records);
  if (!added) ADD_FAILURE() << added.error().full_message();
  auto columns = std::move(builder).finish();
  if (!columns) ADD_FAILURE() << columns.error().full_message();
  auto b = begin_span(target);
  PresenceDedupTable dedup;
  auto written = write_record_columns(std::move(*columns), b, dedup);
  if (!written) ADD_FAILURE() << written.error().full_message();
  // Read after the write, because the table is passed to `write_record_columns` and its count
  // belongs to that call.
  if (reused) *reused = dedup.reused_bytes();
  return finish_span(std::move(b), target);
}

inline StreamCursor descriptor_cursor(const bytes::ColumnSpanHandle& handle,
                                      const ColumnPath& path) {
  auto found = bytes::ColumnSpanReader::read_column_by_path(handle, path);
  // A failed read and an absent column end in the same test failure; a cursor on a fixed stream id
  // is then returned.
  if (!found || !*found) {
    ADD_FAILURE() << "no column " << path.display();
    return cursor_at(handle, DataStreamId{9, 0});
  }
  return StreamCursor(std::move(**found));
}

// Returns the reader's error unreported, so a test can expect a descriptor to be refused.
inline Result<ColumnDescriptor> descriptor_of(const bytes::ColumnSpanHandle& handle,
                                              const ColumnPath& path) {
  return read_column_descriptor(descriptor_cursor(handle, path));
}

inline std::string json_of(const value::Value& v) { return value::write_json_string(v); }

// The `sys_columns` row of a column as JSON, or the row's error message.
inline std::string row_of(const bytes::ColumnSpanHandle& handle, const ColumnPath& path,
                          std::optional<std::span<const std::string_view>> wanted = std::nullopt,
                          u128 file_id = 7) {
  // The error comes back as text beside the JSON, so one string comparison covers both outcomes.
  auto row = describe_column_descriptor(file_id, path, descriptor_cursor(handle, path), wanted);
  if (!row) return "error: " + row.error().full_message();
  return json_of(*row);
}

}  // namespace oskel::columns::testing
