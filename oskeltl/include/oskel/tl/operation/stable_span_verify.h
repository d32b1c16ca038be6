#pragma once

// The walk of stable span files that `check` and `repair` run over every span the store's
// metadata names, through the engine's verification of the span layout (stable_span_verify.h),
// which holds each span's events to the timestamp range its record gives. Nothing is written,
// neither the files nor the metadata.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/file_window.h"
#include "oskel/bytes/persistent/stable_span/stable_span_error.h"
#include "oskel/bytes/persistent/stable_span/stable_span_verify.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

using bytes::SpanWalk;

// The engine's verification of a span's bytes, without a timestamp range to hold them to: the
// first violation of the stable span layout, or none when it passes.
inline std::optional<bytes::StableSpanCorruptionInfo> walk_stable_span(
    std::span<const std::uint8_t> data, SpanWalk how = SpanWalk::kChained) {
  return bytes::verify_stable_span(data, std::nullopt, how);
}
// The same over the file the window was last pointed at, with the length given there. What it
// answers holds only while `window.failed()` is false.
inline std::optional<bytes::StableSpanCorruptionInfo> walk_stable_span(
    bytes::FileWindow& window, SpanWalk how = SpanWalk::kChained) {
  return bytes::verify_stable_span(window, std::nullopt, how);
}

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
