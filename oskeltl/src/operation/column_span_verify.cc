/*
 * Finds damaged column span files by reading them in full and, on request, takes them out of the
 * store. For each series span record in the current metadata, the scan resolves the file name,
 * compares the file's size with the recorded one and reads the streams its columns reference.
 * Damage is collected as data, one entry per file, while trouble with the metadata itself ends the
 * scan as an error. Setting files aside reruns that scan, then removes the records in one commit
 * before it moves any file.
 */
#include "oskel/tl/operation/column_span_verify.h"

#include <utility>

#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/columns/read/descriptor/descriptor_reader.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/std/platform/fs.h"
#include "oskel/tl/operation/file_set.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

namespace {

using bytes::ColumnSpanHandle;
using bytes::ColumnSpanReader;
using bytes::DataStreamId;

inline constexpr ErrorDomain kColumnSpanVerifyDomain{"column span verification",
                                                     ErrorCategory::kIo};

using ColumnSpanError = StoreFileError<kColumnSpanVerifyDomain>;

// Reads every byte of one data stream, its checksum blocks verified.
Result<void> read_stream(const ColumnSpanHandle& handle, DataStreamId id) {
  // An empty id stands for no bytes at all, so it counts as sound without a reader being opened.
  if (id.empty_id()) return {};
  auto reader = ColumnSpanReader::open(handle, id.offset, id.len);
  if (!reader) return fail(reader.error().to_error());
  if (auto read = reader->read(0, id.len); !read) return fail(read.error().to_error());
  return {};
}

// An absent optional stream is a valid layout, not damage.
Result<void> read_optional(const ColumnSpanHandle& handle, const std::optional<DataStreamId>& id) {
  return id ? read_stream(handle, *id) : Result<void>{};
}

// Decodes the descriptor behind `reader` and reads every stream it references.
Result<void> read_column(const ColumnSpanHandle& handle, ColumnSpanReader& reader) {
  const DataStreamId id = reader.id();
  OSKEL_TRY(read_stream(handle, id));
  auto head = OSKEL_TRY(columns::StreamCursor::open(handle, id));
  // The first integer of the descriptor stream tells statistics from the other encodings. Taking
  // it moves `head` past it, which is where the statistics body is read from.
  const std::uint64_t kind = OSKEL_TRY(head.take_u64());
  if (kind == static_cast<std::uint64_t>(columns::EncodingKind::Statistics)) {
    OSKEL_TRY(columns::read_statistics_body(head));
    return {};
  }
  // A second cursor is opened at the start of the stream, because `head` has already consumed the
  // kind.
  const columns::ColumnDescriptor d =
      OSKEL_TRY(columns::read_column_descriptor(OSKEL_TRY(columns::StreamCursor::open(handle, id))));
  if (const auto* n = d.numeric()) {
    OSKEL_TRY(read_optional(handle, n->presence));
    OSKEL_TRY(read_stream(handle, n->values));
  } else if (const auto* t = d.dictionary()) {
    OSKEL_TRY(read_optional(handle, t->presence));
    OSKEL_TRY(read_stream(handle, t->offsets));
    OSKEL_TRY(read_stream(handle, t->lengths));
    OSKEL_TRY(read_stream(handle, t->text));
  } else if (const auto* t = d.direct()) {
    OSKEL_TRY(read_optional(handle, t->presence));
    OSKEL_TRY(read_stream(handle, t->lengths));
    OSKEL_TRY(read_stream(handle, t->text));
  } else if (const auto* s = d.split()) {
    // A split column without parts references no further streams here, so its own descriptor
    // stream is all that is read.
    if (const auto* parts = s->parts()) {
      for (const columns::SplitDescriptorPart& p : *parts) OSKEL_TRY(read_stream(handle, p.rows));
    }
  }
  return {};
}

}  // namespace

// An empty optional means the file read back sound. Failures to open, to match the size or to read
// a column all come back as the inner Error, so callers see them as findings and not as a failed
// call.
Result<std::optional<Error>> verify_column_span_file(const std::filesystem::path& path,
                                                     std::uint64_t written_size) {
  auto handle = ColumnSpanHandle::open(path);
  if (!handle) return std::optional<Error>(handle.error().to_error());
  // A `written_size` of 0 turns the comparison off. With 8192 recorded, a file of 4096 bytes is
  // reported here before any column is read; with 0 recorded, the same file goes straight to the
  // walk.
  if (written_size != 0 && handle->file_len() != written_size) {
    return std::optional<Error>(
        ColumnSpanError::finding("the file holds " + std::to_string(handle->file_len()) +
                                 " bytes where " + std::to_string(written_size) + " were written"));
  }
  auto walked = bytes::run_column_walk(
      ColumnSpanReader::walk_all_columns(*handle), [&](bytes::ColumnWalkItem& item) -> Result<bool> {
        if (item.reader) OSKEL_TRY(read_column(*handle, *item.reader));
        return true;
      });
  if (!walked) return std::optional<Error>(walked.error().to_error());
  return std::optional<Error>();
}

Result<std::vector<DamagedColumnSpan>, UtilityError> find_damaged_column_spans(
    const bytes::StoreFiles& files) {
  const bytes::Metadata::Values values = OSKEL_TRY(read_current_metadata(files));
  std::vector<DamagedColumnSpan> out;
  for (const auto& [key, value] :
       bytes::StoreKey::prefix_range(bytes::metadata_prefix::kSeriesSpan).within(values)) {
    auto record = bytes::SeriesSpanMetadata::decode(value);
    if (!record) {
      return fail(command_failed("reading metadata",
                                 ColumnSpanError::corrupted_value(std::move(record).error())));
    }
    // 24 bytes are a prefix and a 16-byte id; other keys are skipped. The value is decoded before
    // this test, so an undecodable one ends the scan whatever its key length.
    if (key.as_bytes().size() != 24) continue;
    const std::string& name = record->file_name;
    // The name must be a plain entry of the store directory, since the joined path is read here
    // and may later be moved. One bad name stops the whole scan.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return fail(command_failed("inspecting column span",
                                 ColumnSpanError::outside_store("column span", name)));
    }
    const std::filesystem::path path = files.join(name);
    auto found = verify_column_span_file(path, record->file_size);
    if (!found) return fail(command_failed("inspecting column span", found.error()));
    if (!*found) continue;
    out.push_back({key, path,
                   "The `.cols` file " + lossy_path_text(path) +
                       " is corrupted: " + error_chain_text(**found)});
  }
  return out;
}

Result<std::vector<std::string>, UtilityError> set_aside_damaged_column_spans(
    const bytes::StoreFiles& files) {
  const std::vector<DamagedColumnSpan> damaged = OSKEL_TRY(find_damaged_column_spans(files));
  std::vector<std::string> lines;
  if (damaged.empty()) return lines;
  auto md = OSKEL_TRY(open_current_metadata(files));
  // The record goes first: a crash after it leaves a file no record names, which the next open
  // sets aside itself.
  auto batch = md.begin_batch();
  if (!batch) return fail(command_failed("beginning metadata transaction", batch.error()));
  // All removals share one batch, so a failed commit returns before any file has been moved.
  for (const DamagedColumnSpan& d : damaged) batch->remove(d.key);
  if (auto committed = std::move(*batch).commit(); !committed) {
    return fail(command_failed("committing metadata transaction", committed.error()));
  }
  for (const DamagedColumnSpan& d : damaged) {
    auto aside = bytes::StoreFiles::move_to_junk(d.path);
    if (!aside) {
      return fail(command_failed("setting aside " + lossy_path_text(d.path), aside.error()));
    }
    // The 15 is the length of " is corrupted: ", the separator that find_damaged_column_spans puts
    // into the line; what follows it is the error text. Changing that wording means changing the
    // search and the number too.
    lines.push_back("Set the damaged `.cols` file " + lossy_path_text(d.path) + " aside as " +
                    lossy_path_text(*aside) + " and removed its record: " +
                    d.line.substr(d.line.find(" is corrupted: ") + 15));
  }
  return lines;
}

}  // namespace oskel::tl
