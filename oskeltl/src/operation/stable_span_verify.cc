#include "oskel/tl/operation/stable_span_verify.h"

#include <utility>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/read_ahead.h"
#include "oskel/std/u128.h"
#include "oskel/tl/data/data_files.h"
#include "oskel/tl/operation/file_set.h"

namespace oskel::tl {

namespace {

using bytes::StableSpanCorruptionInfo;
using bytes::StableSpanCorruptionKind;
using Tag = StableSpanCorruptionKind::Tag;

// How far ahead of the frame being checked the walk asks for its bytes (a few frames; measured
// best among 2, 4, 6, 8 and 16 KiB).
constexpr std::uint64_t kWalkReadAhead = 4096;

inline constexpr ErrorDomain kSpanVerifyDomain{"stable span verification", ErrorCategory::kIo};

StableSpanCorruptionInfo finding(Tag tag, std::uint64_t header_start, std::uint64_t recover) {
  StableSpanCorruptionInfo info;
  info.kind.tag = tag;
  info.kind.header_start = header_start;
  info.recover = recover;
  return info;
}

}  // namespace

std::optional<StableSpanCorruptionInfo> walk_stable_span(std::span<const std::uint8_t> data) {
  ByteReader r(data);
  auto ident = r.le64();
  if (!ident) return finding(Tag::InvalidFileHeader, 0, 0);
  if (*ident == bytes::FileIdentifier::value(bytes::FileIdentifierKind::StableSpanWithMeta)) {
    if (!r.at_end() && data[r.offset()] == bytes::kSpanMetaTag) {
      (void)r.skip(1);
      auto n = r.le32();
      if (!n) return finding(Tag::TruncatedChunkPayloadLength, 9, 0);
      // The frames begin at the first page boundary at or after the end of the header.
      const std::uint64_t need = 13 + std::uint64_t{*n};
      const std::uint64_t start =
          (need + bytes::kSpanPageSize - 1) / bytes::kSpanPageSize * bytes::kSpanPageSize;
      if (!r.skip(start - r.offset())) {
        StableSpanCorruptionInfo info = finding(Tag::TruncatedPayload, 9, 0);
        info.kind.expected = start - 13;
        info.kind.actual = 0;
        return info;
      }
    }
  } else if (*ident != bytes::FileIdentifier::value(bytes::FileIdentifierKind::StableSpan)) {
    StableSpanCorruptionInfo info = finding(Tag::InvalidFileHeader, 0, 0);
    info.kind.actual = *ident;
    return info;
  }

  std::optional<std::uint64_t> frame_start;
  std::optional<u128> previous;
  ForwardReadAhead ahead(data, r.offset(), kWalkReadAhead);
  while (!r.at_end()) {
    const std::uint64_t c = r.offset();
    ahead.reach(c);
    const std::uint8_t tag = *r.u8();
    if (tag == bytes::kSpanEventTag || tag == bytes::kSpanFirstChunkTag) {
      frame_start = c;
      auto ts = r.le128();
      if (!ts) return finding(Tag::TruncatedTimestamp, c, c);
      if (*ts == 0) return finding(Tag::ZeroTimestamp, c, c);
      if (previous && *ts == *previous) return finding(Tag::DuplicateTimestamp, c, c);
      if (previous && *ts < *previous) return finding(Tag::OutOfOrderTimestamp, c, c);
      previous = *ts;
    } else if (tag == bytes::kSpanTrailingChunkTag) {
      // A continuation belongs to the last frame begun before it.
      if (!frame_start) return finding(Tag::OrphanedTrailingChunk, c, c);
    } else {
      StableSpanCorruptionInfo info = finding(Tag::InvalidChunkIdent, c, c);
      info.kind.actual = tag;
      return info;
    }
    const std::uint64_t frame = *frame_start;
    auto len = r.le16();
    if (!len) return finding(Tag::TruncatedChunkPayloadLength, c, frame);
    if (!r.skip(*len)) {
      StableSpanCorruptionInfo info = finding(Tag::TruncatedPayload, c, frame);
      info.kind.expected = *len;
      info.kind.actual = 2;
      return info;
    }
    const std::uint64_t in_page = r.offset() % bytes::kSpanPageSize;
    const std::uint64_t d = in_page == 0 ? 0 : bytes::kSpanPageSize - in_page;
    if (d < 4) return finding(Tag::InvalidAlignment, c, frame);
    if (d >= 5 && d <= 26) {
      // The frame is stretched to its page end: zeros, then the back-reference on the boundary.
      auto pad = r.bytes(d - 4);
      if (!pad) return finding(Tag::TruncatedPadding, c, frame);
      for (std::uint8_t b : *pad) {
        if (b != 0) return finding(Tag::NonzeroPadding, c, frame);
      }
    }
    auto back = r.le32();
    if (!back) return finding(Tag::TruncatedBackref, c, frame);
    const std::uint64_t e = r.offset();
    if (*back > e || e - *back != frame) return finding(Tag::InvalidBackref, c, frame);
  }
  return std::nullopt;
}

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
  for (const auto& [key, value] :
       bytes::StoreKey::prefix_range(bytes::metadata_prefix::kStreamSpan).within(values)) {
    auto record = bytes::StreamSpanMetadata::decode(value);
    if (!record) {
      return fail(command_failed(
          "reading metadata",
          Error(kSpanVerifyDomain, 0, "corrupted metadata value", std::move(record).error())));
    }
    if (key.as_bytes().size() != 24) continue;
    const std::string& name = record->file_name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return fail(command_failed("inspecting stable span",
                                 Error(kSpanVerifyDomain, 0,
                                       "the stable span record names the file `" + name +
                                           "`, which does not lie in the store directory")));
    }
    const std::filesystem::path path = files.join(name);
    auto probe = probe_file(path);
    if (!probe) return fail(command_failed("inspecting stable span", probe.error()));
    const std::uint64_t size = probe->stat.size;
    std::optional<StableSpanCorruptionInfo> found;
    if (size == 0) {
      // An empty file cannot be mapped; it holds no identifier.
      found = walk_stable_span({});
    } else {
      auto view = platform::MappedRegion::map_file_prefix(path, size);
      if (!view) {
        return fail(command_failed(
            "inspecting stable span",
            Error(kSpanVerifyDomain, 0, "I/O error at path: " + lossy_path_text(path),
                  std::move(view).error())));
      }
      found = walk_stable_span(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(view->data()), view->size()));
    }
    if (!found) continue;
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
