/*
 * Exports a store, or a single file of one, as lines of text on a stdio stream. The command at the
 * end identifies the file by its first bytes and chooses between four ways: ingest buffer, stable
 * span, metadata file or whole store. The three event exports read record after record into a
 * shared block buffer, which is flushed a last time when their loop ends, while the metadata
 * export writes each JSON line directly. Errors are labelled with the step that failed.
 */
#include "oskel/tl/data/export_command.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/json/escape.h"
#include "oskel/std/byte_reader.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/std/u128.h"
#include "oskel/tl/data/data_files.h"
#include "oskel/tl/data/export_event_text.h"
#include "oskel/tl/operation/ingest_buf_records.h"
#include "oskel/tl/operation/store_location.h"
#include "oskel/tl/operation/store_open.h"

#include "oskel/tl/clef/span_record_json.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

namespace {

inline constexpr ErrorDomain kExportDomain{"export", ErrorCategory::kInvalidInput};

using ExportError = StoreFileError<kExportDomain>;

Result<void, UtilityError> write_line(std::FILE* out, std::string_view line) {
  // A short count means failure, and errno is read straight away, before another call can change
  // it.
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
    return fail(command_failed("writing JSON", io_error_from_errno(errno)));
  }
  if (std::fputc('\n', out) == EOF) {
    return fail(command_failed("writing newline", io_error_from_errno(errno)));
  }
  return {};
}

// Event lines gathered into one buffer and written to the output a block at a time: one call
// per block instead of two per line. Whatever was gathered is written before the export ends,
// also when it ends with an error.
class EventLines {
 public:
  static constexpr std::size_t kBlockBytes = 256 * 1024;

  // The size is checked only after a whole line, so the buffer runs past the block size. The extra
  // 4096 bytes take up that overshoot without a new allocation; a longer line makes the string
  // grow.
  explicit EventLines(std::FILE* out) : out_(out) { text_.reserve(kBlockBytes + 4096); }

  // The buffer the next line is appended to.
  std::string& text() { return text_; }

  // Ends the line just appended; writes the block once it is full.
  Result<void, UtilityError> end_line() {
    text_.push_back('\n');
    // A full block goes out together with the line that filled it, so a block ends at a line end.
    // With 262143 bytes gathered, the newline itself brings the size to 262144 and triggers the
    // write.
    if (text_.size() < kBlockBytes) return {};
    return flush();
  }

  Result<void, UtilityError> flush() {
    if (text_.empty()) return {};
    const std::size_t written = std::fwrite(text_.data(), 1, text_.size(), out_);
    const bool whole = written == text_.size();
    // Cleared even after a short write, so the flush in finish does not send the same bytes again
    // after a failed block.
    text_.clear();
    if (!whole) return fail(command_failed("writing JSON", io_error_from_errno(errno)));
    return {};
  }

  // The result of the export after writing what is gathered; the first failure wins.
  Result<void, UtilityError> finish(Result<void, UtilityError> result) {
    // The flush comes before the look at the result, so the lines gathered ahead of a bad record
    // still go out. Callers pass the result of a lambda that has already run, which means that no
    // more lines can follow.
    auto flushed = flush();
    if (!result) return result;
    return flushed;
  }

 private:
  std::FILE* out_;
  std::string text_;
};

// ---- event lines ------------------------------------------------------------------------------

// The outcome of one record: written, its payload failed to decode (left for the caller to
// label), or another failure already labelled.
struct EventLineFailure {
  // Just one of the two is set. The label function relies on this: without a decode error it
  // dereferences the other one unchecked.
  std::optional<Error> decode;
  std::optional<UtilityError> other;
};

Result<void, EventLineFailure> export_event_line(bytes::PayloadDecodeScratch& scratch,
                                                 const bytes::Compression& compression,
                                                 bytes::ChunkedPayload payload, u128 key,
                                                 EventLines& lines) {
  std::optional<UtilityError> failed;
  // The callback reports success even when building or writing the line failed, and keeps that
  // error in a variable outside. An error from the decode call can thus be told apart from the
  // failures that already have a label.
  auto decoded = bytes::payload_decode_family(
      scratch, compression, std::move(payload), [&](std::string_view text) -> Result<void> {
        // The upper half of the 128-bit key is passed on and the lower half dropped: a key of 5 *
        // 2^64 + 9 gives 5.
        auto l = export_event_text(static_cast<std::uint64_t>(key >> 64), text, lines.text());
        if (!l) {
          failed = std::move(l).error();
          return {};
        }
        if (auto w = lines.end_line(); !w) failed = std::move(w).error();
        return {};
      });
  if (!decoded) return fail(EventLineFailure{std::move(decoded).error(), std::nullopt});
  if (failed) return fail(EventLineFailure{std::nullopt, std::move(failed)});
  return {};
}

Result<void, UtilityError> label(EventLineFailure f) {
  if (f.decode) return fail(command_failed("decompressing event", *f.decode));
  return fail(std::move(*f.other));
}

// Each setup step returns early with its own label, before the line buffer exists. The compression
// scheme comes from the file's own metadata and must be known before the first payload is decoded.
Result<void, UtilityError> export_ingest_buf(const std::filesystem::path& path, std::FILE* out) {
  auto shared = open_ingest_buf_file(path);
  if (!shared) return fail(command_failed("opening ingest buffer", shared.error()));
  auto reader = bytes::IngestBufReader::open(*shared, nullptr, false);
  if (!reader) return fail(command_failed("reading ingest buffer", reader.error()));
  auto compression = bytes::Compression::from_file_meta(reader->state().current());
  if (!compression) return fail(command_failed("reading compression scheme", compression.error()));
  IngestBufRecords records = IngestBufRecords::from_reader(*reader, false);
  // One scratch object serves all the records of the file instead of a new one for each.
  bytes::PayloadDecodeScratch scratch;
  EventLines lines(out);
  return lines.finish([&]() -> Result<void, UtilityError> {
    for (;;) {
      auto record = records.next();
      if (!record) return fail(command_failed("reading ingest buffer", record.error()));
      // Two levels are tested: the outer one holds a read failure, while an empty inner one is the
      // normal end of the file.
      if (!*record) return {};
      auto line =
          export_event_line(scratch, *compression, bytes::ChunkedPayload::whole((*record)->payload),
                            (*record)->key, lines);
      if (!line) return label(std::move(line).error());
    }
  }());
}

Result<void, UtilityError> export_stable_span(const std::filesystem::path& path, std::FILE* out) {
  auto probe = probe_file(path);
  if (!probe) return fail(command_failed("getting file size", probe.error()));
  // The length handed to the reader is the one measured by the probe, so the size must be taken
  // before the file is opened here.
  auto reader =
      open_stable_span_file(path, probe->stat.size, bytes::HitSelection::all_pages(), false);
  if (!reader) return fail(command_failed("reading stable span", reader.error()));
  auto compression = bytes::Compression::from_file_meta(reader->meta());
  if (!compression) return fail(command_failed("reading compression scheme", compression.error()));
  bytes::PayloadDecodeScratch scratch;
  EventLines lines(out);
  return lines.finish([&]() -> Result<void, UtilityError> {
    for (;;) {
      auto record = reader->next();
      if (!record) return fail(command_failed("reading stable span", record.error()));
      if (!*record) return {};
      // Same path as for an ingest buffer, except that the record's timestamp field serves as the
      // 128-bit key.
      auto line = export_event_line(scratch, *compression, (*record)->payload(),
                                    (*record)->timestamp, lines);
      if (!line) return label(std::move(line).error());
    }
  }());
}

// ---- metadata record lines --------------------------------------------------------------------

void append_optional_u64(const std::optional<std::uint64_t>& v, std::string& out) {
  // A missing number is written as null, so the field is there in every line.
  out += v ? std::to_string(*v) : std::string("null");
}

void append_buf_json(const bytes::StreamBufMetadata& r, std::string& out) {
  // Written without quotes, as a JSON number. A reader that parses numbers as doubles loses digits
  // above 2^53.
  out += "{\"tick_start\":" + format_u128(r.tick_start) + ",\"file_name\":";
  // Names go through the JSON writer because a quote or backslash in one would otherwise break the
  // line.
  json::append_json_string(r.file_name, out);
  out += ",\"last_modified_since_epoch\":";
  if (r.last_modified_since_epoch) {
    out += "{\"secs\":" + std::to_string(r.last_modified_since_epoch->secs) +
           ",\"nanos\":" + std::to_string(r.last_modified_since_epoch->nanos) + "}";
  } else {
    out += "null";
  }
  out += ",\"order_within_tick\":" + std::to_string(r.order_within_tick) + ",\"write_head\":";
  append_optional_u64(r.write_head, out);
  out += ",\"sequence_recover_min\":";
  append_optional_u64(r.sequence_recover_min, out);
  out += "}";
}

void append_collection_json(const bytes::DocumentCollectionMetadata& r, std::string& out) {
  out += "{\"file_name\":";
  json::append_json_string(r.file_name, out);
  out += ",\"collection_name\":";
  json::append_json_string(r.collection_name, out);
  out += "}";
}

// The "meta" object of a record under `prefix`, or the decode failure.
Result<std::string> record_meta_json(std::string_view prefix, std::span<const std::uint8_t> value) {
  namespace p = bytes::metadata_prefix;
  std::string out;
  // Both buffer prefixes share one record layout. The last branch takes every prefix not named
  // before it, so a new entry in the table of kinds below needs its own branch here, or it is
  // decoded as a series span.
  if (prefix == p::kStreamBuf || prefix == p::kSeriesBuf) {
    append_buf_json(OSKEL_TRY(bytes::StreamBufMetadata::decode(value)), out);
  } else if (prefix == p::kCollection) {
    append_collection_json(OSKEL_TRY(bytes::DocumentCollectionMetadata::decode(value)), out);
  } else if (prefix == p::kStreamSpan) {
    append_stream_span_json(OSKEL_TRY(bytes::StreamSpanMetadata::decode(value)), out);
  } else {
    append_series_span_json(OSKEL_TRY(bytes::SeriesSpanMetadata::decode(value)), out);
  }
  return out;
}

Result<void, UtilityError> export_metadata(const std::filesystem::path& path, std::FILE* out) {
  // The file may belong to a store another process has open and is committing to: it is replayed
  // into a snapshot and read, never opened for writing, so nothing of it is cut or changed.
  auto replay = bytes::KeyValueStore::replay(path);
  if (!replay) return fail(command_failed("opening metadata store", replay.error()));
  auto reader = bytes::KeyValueReader::open(replay->snapshot, replay->readers);
  if (!reader) return fail(command_failed("opening metadata store", reader.error()));
  // All records are held in memory as an ordered map, which the prefix ranges below need.
  const std::map<bytes::StoreKey, bytes::Bytes> values = reader->load_all();

  struct Kind {
    std::string_view prefix;
    std::string_view name;
  };
  namespace p = bytes::metadata_prefix;
  // The order of this table is the order of the output: all records of one kind, sorted by key,
  // before those of the next.
  const Kind kinds[] = {{p::kStreamBuf, "stream_buf"},
                        {p::kStreamSpan, "stream_span"},
                        {p::kSeriesBuf, "series_buf"},
                        {p::kSeriesSpan, "series_span"},
                        {p::kCollection, "doc_collection"}};
  for (const Kind& kind : kinds) {
    for (const auto& [key, value] : bytes::StoreKey::prefix_range(kind.prefix).within(values)) {
      auto meta = record_meta_json(kind.prefix, value);
      // One value that cannot be decoded ends the export; the lines written before it stay in the
      // output.
      if (!meta) {
        return fail(command_failed("exporting metadata",
                                   ExportError::corrupted_value(std::move(meta).error())));
      }
      const auto id = bytes::MetadataKey::file_id(key);
      // A key without a file id is passed over silently, but only after its value was decoded, so
      // a corrupted value stops the export there as well.
      if (!id) continue;
      // The id is shown as its 16 bytes read as a little-endian number.
      ByteReader id_bytes(id->bytes);
      std::string line = "{\"kind\":\"" + std::string(kind.name) +
                         "\",\"id\":" + format_u128(*id_bytes.le128()) +
                         ",\"meta\":" + *meta + "}";
      OSKEL_TRY(write_line(out, std::move(line)));
    }
  }
  return {};
}

// ---- store ------------------------------------------------------------------------------------

Result<void, UtilityError> export_store(const std::filesystem::path& path, std::FILE* out) {
  // A path that does not resolve to an existing store ends the export here, with the error as it
  // came.
  const std::filesystem::path lock_path = OSKEL_TRY(resolve_existing_store(path));
  auto store = open_store(lock_path);
  if (!store) return fail(command_failed("opening store", store.error()));
  std::shared_ptr<bytes::Store> opened = std::move(*store);
  EventLines lines(out);
  // The result is kept instead of returned at once, so that the store is closed on failure as well
  // as on success.
  auto result = lines.finish([&]() -> Result<void, UtilityError> {
    auto source = tables::stream_select(opened, std::nullopt, {}, tables::StreamReadRequest{});
    if (!source) return fail(command_failed("reading store", source.error()));
    // A failure in the callback travels twice: the labelled error is kept here, and a general one
    // is returned to make the read stop.
    std::optional<UtilityError> failed;
    for (;;) {
      auto step = source->next([&](const bytes::DecodedRecord& r) -> Result<void> {
        // A record without a payload is passed on as empty text rather than skipped.
        const std::string_view payload =
            r.payload ? std::string_view(*r.payload) : std::string_view();
        auto l = export_event_text(static_cast<std::uint64_t>(r.id >> 64), payload, lines.text());
        if (!l) {
          failed = std::move(l).error();
          return fail(ExportError::finding("export stopped"));
        }
        if (auto w = lines.end_line(); !w) {
          failed = std::move(w).error();
          return fail(ExportError::finding("export stopped"));
        }
        return {};
      });
      // Must be tested before the step, which in this case holds just the general "export stopped"
      // error and would hide the real cause.
      if (failed) return fail(std::move(*failed));
      if (!step) return fail(command_failed("reading event", step.error()));
      // Any other successful step leads to another call.
      if (*step == bytes::ReadStep::Exhausted) break;
    }
    // An error on closing fails the export even though every record was read; the gathered lines
    // are still written by finish.
    if (auto closed = source->close(); !closed) {
      return fail(command_failed("reading event", closed.error()));
    }
    return {};
  }());
  (void)opened->kernel().close();
  return result;
}

}  // namespace

Result<void, UtilityError> export_command(std::string path_text, std::FILE* out) {
  using K = bytes::FileIdentifierKind;
  const std::filesystem::path path(path_text);
  // Stays empty when the file could not be opened or identified. An empty optional equals none of
  // the kinds compared below, so such a path falls through to the store export.
  std::optional<K> kind;
  {
    // A path that cannot be opened or identified is taken as a store; the handle is closed
    // before anything else is opened.
    auto file = platform::File::open(path, platform::OpenMode::kRead);
    if (file) {
      auto k = read_file_kind(*file);
      if (k) kind = *k;
    }
  }
  Result<void, UtilityError> result;
  if (kind == K::IngestBuf || kind == K::IngestBufWithMeta) {
    result = export_ingest_buf(path, out);
  } else if (kind == K::StableSpan || kind == K::StableSpanWithMeta) {
    result = export_stable_span(path, out);
  } else if ((kind == K::KeyValueStore || kind == K::KeyValueStoreWithMeta) &&
             path.filename().extension() == ".metadata" &&
             path.filename().native() != ".metadata") {
    // Taken for a key-value file with a name before the extension, such as main.metadata. One with
    // any other name goes to the store export.
    result = export_metadata(path, out);
  } else {
    result = export_store(path, out);
  }
  // Runs after a failed export too, so that lines written before the error do not wait in the
  // stdio buffer.
  std::fflush(out);
  return result;
}

}  // namespace oskel::tl
