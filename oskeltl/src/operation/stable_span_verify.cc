/*
 * Checks each stable span file that the store's current metadata names and collects the damaged
 * ones with a printable line each. Damage in a span becomes an entry and the scan goes on, while
 * unreadable metadata, a bad file name or an I/O error ends it with an error. The second entry
 * point keeps only the lines.
 */
#include "oskel/tl/operation/stable_span_verify.h"

#include <utility>

#include "oskel/bytes/persistent/file_window.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/tl/data/data_files.h"
#include "oskel/tl/operation/file_set.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

namespace {

using bytes::StableSpanCorruptionInfo;
using bytes::StableSpanCorruptionKind;
using Tag = StableSpanCorruptionKind::Tag;

inline constexpr ErrorDomain kSpanVerifyDomain{"stable span verification", ErrorCategory::kIo};
using SpanError = StoreFileError<kSpanVerifyDomain>;

}  // namespace

// Only an invalid file header is worded here, since its actual value may be absent: a 3-byte file
// prints "actual: None", one of 8 bytes or more prints "actual: Some(n)".
std::string stable_span_corruption_text(const StableSpanCorruptionInfo& info,
                                        std::uint64_t file_size) {
  if (info.kind.tag != Tag::InvalidFileHeader) return info.debug();
  const std::string actual =
      file_size < 8 ? std::string("None") : "Some(" + std::to_string(info.kind.actual) + ")";
  return "StableSpanCorruptionInfo { kind: InvalidFileHeader { actual: " + actual +
         " }, recover: " + std::to_string(info.recover) + " }";
}

Result<std::vector<DamagedStableSpan>, UtilityError> find_damaged_stable_spans(
    const bytes::StoreFiles& files) {
  const bytes::Metadata::Values values = OSKEL_TRY(read_current_metadata(files));
  std::vector<DamagedStableSpan> out;
  bytes::FileWindow window;
  for (const auto& [key, value] :
       bytes::StoreKey::prefix_range(bytes::metadata_prefix::kStreamSpan).within(values)) {
    // Decoding comes before the key length test, so a corrupt record fails the scan even under a
    // key that would be skipped.
    auto record = bytes::StreamSpanMetadata::decode(value);
    if (!record) {
      return fail(command_failed("reading metadata",
                                 SpanError::corrupted_value(std::move(record).error())));
    }
    if (key.as_bytes().size() != 24) continue;
    const std::string& name = record->file_name;
    // The name must be a single path component. Something like "../x" is refused before it is
    // joined, so no file outside the store's directory is opened.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return fail(
          command_failed("inspecting stable span", SpanError::outside_store("stable span", name)));
    }
    const std::filesystem::path path = files.join(name);
    auto probe = probe_file(path);
    if (!probe) return fail(command_failed("inspecting stable span", probe.error()));
    const std::uint64_t size = probe->stat.size;
    const auto io_failure = [&](Error cause) {
      return command_failed("inspecting stable span", SpanError::path_io(path, std::move(cause)));
    };
    // The events must lie in the range the record gives, as a read of the span holds them to.
    const bytes::SpanTimestampRange range{record->physical_range_start, record->physical_range_end};
    std::optional<StableSpanCorruptionInfo> found;
    if (size == 0) {
      // An empty file holds no identifier.
      found = bytes::verify_stable_span({}, range);
    } else {
      auto file = platform::File::open(path, platform::OpenMode::kRead);
      if (!file) return fail(io_failure(std::move(file).error()));
      window.reset(*file, size);
      found = bytes::verify_stable_span(window, range);
      // The window is reused for the next span while the file ends with this block, so its state
      // is copied out and the window cleared before any return.
      const bool failed = window.failed();
      std::optional<Error> read_error = window.error();
      window.clear();
      // A real read error must be told apart first: it ends the scan, whereas a failure without an
      // error leads to the second walk, whose result replaces the first.
      if (read_error) return fail(io_failure(std::move(*read_error)));
      if (failed) {
        // The file shrank under the walk: walk what it holds now.
        auto view = platform::MappedRegion::map_file(path);
        if (!view) return fail(io_failure(std::move(view).error().to_error()));
        found = bytes::verify_stable_span(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(view->data()),
                                          view->size()),
            range);
      }
    }
    // A recorded size of 0 turns this check off. With 4096 recorded and 4000 on disk, an otherwise
    // intact span is reported as truncated at 4000, with 4000 as its recover point.
    if (!found && record->file_size != 0 && size < record->file_size) {
      // Whole frames as far as it goes, but shorter than the span that was written: the store
      // refuses to read it.
      bytes::StableSpanCorruptionKind kind;
      kind.tag = bytes::StableSpanCorruptionKind::Tag::TruncatedPayload;
      kind.header_start = size;
      kind.expected = record->file_size;
      kind.actual = size;
      found = StableSpanCorruptionInfo{std::move(kind), size};
    }
    if (!found) continue;
    // The text has to be built here, because the next statement moves the finding away.
    std::string line = "The `.span` file " + lossy_path_text(path) +
                       " is corrupted: " + stable_span_corruption_text(*found, size);
    out.push_back({path, std::move(*found), std::move(line)});
  }
  return out;
}

Result<std::vector<std::string>, UtilityError> verify_stable_spans(const bytes::StoreFiles& files) {
  std::vector<std::string> lines;
  for (DamagedStableSpan& d : OSKEL_TRY(find_damaged_stable_spans(files)))
    lines.push_back(std::move(d.line));
  return lines;
}

}  // namespace oskel::tl
