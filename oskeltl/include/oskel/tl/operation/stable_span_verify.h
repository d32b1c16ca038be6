#pragma once

// The frame-by-frame walk of stable span files that `check` and `repair` run over every span the
// store's metadata names: the layout is followed from the identifier to the last back-reference
// and the first violation is described with the offset of the frame it lies in. Nothing is
// written, neither the files nor the metadata.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/file_window.h"
#include "oskel/bytes/persistent/stable_span/stable_span_error.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// How the walk goes through the frames: by default, held bytes are cut at page boundaries into
// parts walked side by side and joined; serially, one frame after another (what the parts must
// answer alike; for tests and measurements).
enum class SpanWalk { kChained, kSerial };

// The first violation of the stable span layout in the file's bytes, or none when it passes.
std::optional<bytes::StableSpanCorruptionInfo> walk_stable_span(std::span<const std::uint8_t> data,
                                                                SpanWalk how = SpanWalk::kChained);
// The same walk over the file the window was last pointed at, with the length given there. What
// it answers holds only while `window.failed()` is false.
std::optional<bytes::StableSpanCorruptionInfo> walk_stable_span(bytes::FileWindow& window,
                                                                SpanWalk how = SpanWalk::kChained);

// `InvalidFileHeader` shows its identifier as `Some(n)`, or `None` when the file is shorter than
// 8 bytes; every other kind as the engine's debug form.
std::string stable_span_corruption_text(const bytes::StableSpanCorruptionInfo& info,
                                        std::uint64_t file_size);

struct DamagedStableSpan {
  std::filesystem::path path;
  bytes::StableSpanCorruptionInfo info;
  std::string line;  // "The `.span` file {path} is corrupted: {info}"
};

// Every "stblsp3-" record of the store's current metadata (read without changing any file), in
// key order: each damaged span file once. A missing or unmappable file, an unreadable metadata
// store and a value that does not decode are errors.
Result<std::vector<DamagedStableSpan>, UtilityError> find_damaged_stable_spans(
    const bytes::StoreFiles& files);

// The problem lines of `find_damaged_stable_spans`.
Result<std::vector<std::string>, UtilityError> verify_stable_spans(const bytes::StoreFiles& files);

}  // namespace oskel::tl
