#include "oskel/tl/operation/stable_span_verify.h"

#include <algorithm>
#include <utility>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/file_window.h"
#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/file.h"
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

namespace {

// Bytes a view holds in memory: file offsets [start, end) at data.
struct HeldBytes {
  const std::uint8_t* data;
  std::uint64_t start, end;
  const std::uint8_t* at(std::uint64_t offset) const { return data + (offset - start); }
};

// How many bytes the chained walk takes on at once from a view in memory (a window's worth).
constexpr std::uint64_t kChainedSlice = bytes::FileWindow::kDefaultCapacity;

// The chained walk. Each step of the walk loads the chunk's length and then, from where it
// points, the back-reference and the next head: one load waiting on another, each a line the
// walk touches first, so one chain of steps runs at the latency of those loads. In a span the
// builder wrote, every page boundary after the data start begins a chunk, so held bytes are cut
// at page boundaries into parts, each walked by a chain of its own, the chains interleaved step
// by step so that their loads overlap. A chain other than the first starts without knowing the
// state before its part: it takes the frame a leading trailing chunk's back-reference names and
// keeps its first timestamp, and both are compared with the state the part before it ends in.
// A chain stops at the first chunk that is anything but sound and wholly held; the serial walk
// then carries on from the last state known to be true and gives every finding itself, so what
// the walk answers is the serial walk's.
constexpr int kChains = 4;
// The least held bytes worth cutting: two pages a chain.
constexpr std::uint64_t kChainedMin = 2 * kChains * bytes::kSpanPageSize;
// A timestamp of 0 is refused before it is compared, so 0 stands for "no frame yet"; a part
// whose chain has not yet met a frame starts from "not known".
constexpr std::uint64_t kNoFrame = ~std::uint64_t{0};
constexpr std::uint64_t kUnknownFrame = kNoFrame - 1;

// Where a chain is: what the serial walk carries from chunk to chunk.
struct Cursor {
  std::uint64_t at = 0;  // the next chunk
  std::uint64_t frame = kNoFrame;
  u128 previous = 0;
};

// A chain at its part's start, before its first frame.
struct Chain : Cursor {
  u128 first = 0;                    // the chain's first timestamp, 0 before it
  std::uint64_t assumed = kNoFrame;  // the frame a leading trailing chunk named
};

// One sound chunk at `ch.at`, wholly below `held.end`: true and the chain moved past it, or false
// and the chain unchanged. Accepts exactly what the serial walk accepts without a finding. A
// chain `kLeading` may not know its frame yet and notes its first timestamp.
template <bool kLeading, class C>
inline bool chain_step(C& ch, const HeldBytes& held) {
  const std::uint64_t end = held.end;
  const std::uint64_t c = ch.at;
  if (c >= end || end - c < 19) return false;
  const std::uint8_t* head = held.at(c);
  const std::uint8_t tag = head[0];
  const bool begins = tag == bytes::kSpanEventTag || tag == bytes::kSpanFirstChunkTag;
  u128 ts = 0;
  std::uint64_t at;
  if (begins) {
    ts = load_u128_le(head + 1);
    // Covers 0, which is never above `previous`.
    if (ts <= ch.previous) return false;
    at = c + 19 + load_u16_le(head + 17);
  } else if (tag == bytes::kSpanTrailingChunkTag && ch.frame != kNoFrame) {
    at = c + 3 + load_u16_le(head + 1);
  } else {
    return false;
  }
  const std::uint64_t in_page = at % bytes::kSpanPageSize;
  const std::uint64_t d = in_page == 0 ? 0 : bytes::kSpanPageSize - in_page;
  if (d < 4) return false;
  if (d >= 5 && d <= 26) [[unlikely]] {
    const std::uint64_t pad = d - 4;
    if (at + pad > end) return false;
    const std::uint8_t* p = held.at(at);
    for (std::uint64_t i = 0; i < pad; ++i) {
      if (p[i] != 0) return false;
    }
    at += pad;
  }
  if (at + 4 > end) return false;
  const std::uint32_t back = load_u32_le(held.at(at));
  at += 4;
  if (begins) {
    if (at - back != c) return false;
    ch.frame = c;
    ch.previous = ts;
    if constexpr (kLeading) {
      if (ch.first == 0) ch.first = ts;
    }
  } else if (kLeading && ch.frame == kUnknownFrame) {
    if constexpr (kLeading) {
      if (back > at) return false;
      ch.frame = ch.assumed = at - back;
    }
  } else if (at - back != ch.frame) {
    return false;
  }
  ch.at = at;
  return true;
}

// Walks the held bytes from `state` (at least kChainedMin of them) in kChains interleaved parts;
// `state` becomes the last state known to be true. False when a part did not join the one before
// it (the span is damaged, or its frames cross pages), so cutting it again is not worth it.
bool walk_chained(const HeldBytes& held, Cursor& state) {
  static_assert(kChains == 4);
  Chain ch[kChains];
  std::uint64_t stop[kChains];
  const std::uint64_t from = state.at;
  const std::uint64_t span = held.end - from;
  static_cast<Cursor&>(ch[0]) = state;
  for (int k = 1; k < kChains; ++k) {
    const std::uint64_t cut = from + span / kChains * k;
    ch[k].at = (cut + bytes::kSpanPageSize - 1) / bytes::kSpanPageSize * bytes::kSpanPageSize;
    ch[k].frame = kUnknownFrame;
    stop[k - 1] = ch[k].at;
  }
  stop[kChains - 1] = held.end;
  // A later part's chunks up to its first frame are walked alone: they settle what its chain
  // assumes, and the interleaved steps then carry no more than the serial walk's state.
  bool live[kChains];
  live[0] = ch[0].at < stop[0];
  for (int k = 1; k < kChains; ++k) {
    while (ch[k].first == 0 && ch[k].at < stop[k] && chain_step<true>(ch[k], held)) {}
    live[k] = ch[k].first != 0 && ch[k].at < stop[k];
  }
  Cursor c0 = ch[0], c1 = ch[1], c2 = ch[2], c3 = ch[3];
  bool l0 = live[0], l1 = live[1], l2 = live[2], l3 = live[3];
  const std::uint64_t s0 = stop[0], s1 = stop[1], s2 = stop[2], s3 = stop[3];
  while (l0 && l1 && l2 && l3) {
    l0 = chain_step<false>(c0, held) && c0.at < s0;
    l1 = chain_step<false>(c1, held) && c1.at < s1;
    l2 = chain_step<false>(c2, held) && c2.at < s2;
    l3 = chain_step<false>(c3, held) && c3.at < s3;
  }
  while (l0) l0 = chain_step<false>(c0, held) && c0.at < s0;
  while (l1) l1 = chain_step<false>(c1, held) && c1.at < s1;
  while (l2) l2 = chain_step<false>(c2, held) && c2.at < s2;
  while (l3) l3 = chain_step<false>(c3, held) && c3.at < s3;
  static_cast<Cursor&>(ch[0]) = c0;
  static_cast<Cursor&>(ch[1]) = c1;
  static_cast<Cursor&>(ch[2]) = c2;
  static_cast<Cursor&>(ch[3]) = c3;

  state = ch[0];
  for (int k = 1; k < kChains; ++k) {
    Chain& next = ch[k];
    if (state.at != stop[k - 1]) return false;
    if (next.assumed != kNoFrame && next.assumed != state.frame) return false;
    if (next.first != 0 && next.first <= state.previous) return false;
    if (next.frame == kUnknownFrame) next.frame = state.frame;
    if (next.first == 0) next.previous = state.previous;
    state = next;
  }
  return true;
}

// The walk's view of the bytes when they lie in memory whole.
class InMemoryBytes {
 public:
  explicit InMemoryBytes(std::span<const std::uint8_t> data)
      : data_(data), ahead_(data, 0, kWalkReadAhead) {}
  std::uint64_t length() const { return data_.size(); }
  const std::uint8_t* at(std::uint64_t offset, std::size_t) const { return data_.data() + offset; }
  std::uint8_t byte_at(std::uint64_t offset) const { return data_[offset]; }
  void reach(std::uint64_t offset) { ahead_.reach(offset); }
  // The bytes from `offset` (below the length) that the walk may read without asking: a slice
  // of the window's size, so the chained walk works on as much at once as through a window.
  HeldBytes held(std::uint64_t offset) const {
    return {data_.data(), 0,
            offset + std::min<std::uint64_t>(kChainedSlice, data_.size() - offset)};
  }

 private:
  std::span<const std::uint8_t> data_;
  ForwardReadAhead ahead_;
};

// The view through a file window, whose bytes arrive warm with each read. The held range is
// kept here, so that a request inside it is a comparison and an addition on registers.
class WindowBytes {
 public:
  explicit WindowBytes(bytes::FileWindow& window) : window_(window) { settle(); }
  std::uint64_t length() const { return window_.length(); }
  const std::uint8_t* at(std::uint64_t offset, std::size_t n) {
    if (offset >= start_ && offset + n <= end_) [[likely]]
      return data_ + (offset - start_);
    const std::uint8_t* p = window_.at(offset, n);
    settle();
    return p;
  }
  std::uint8_t byte_at(std::uint64_t offset) { return *at(offset, 1); }
  // The window's bytes were just read into cache: asking for them again ahead only costs.
  void reach(std::uint64_t) {}
  HeldBytes held(std::uint64_t offset) const {
    if (offset < start_ || offset >= end_) return {data_, start_, start_};
    return {data_, start_, end_};
  }

 private:
  void settle() {
    start_ = window_.held_start();
    end_ = window_.held_end();
    data_ = window_.held_data();
  }

  bytes::FileWindow& window_;
  std::uint64_t start_ = 0, end_ = 0;
  const std::uint8_t* data_ = nullptr;
};

// The walk over either view; every request is bounded by the length first, so neither view is
// asked for bytes past the end.
template <class Source>
std::optional<StableSpanCorruptionInfo> walk(Source& src, bool chained) {
  const std::uint64_t len = src.length();
  const auto left = [len](std::uint64_t at) { return at >= len ? 0 : len - at; };
  if (len < 8) return finding(Tag::InvalidFileHeader, 0, 0);
  const std::uint64_t ident = load_u64_le(src.at(0, 8));
  std::uint64_t at = 8;
  if (ident == bytes::FileIdentifier::value(bytes::FileIdentifierKind::StableSpanWithMeta)) {
    if (len > 8 && src.byte_at(8) == bytes::kSpanMetaTag) {
      if (left(9) < 4) return finding(Tag::TruncatedChunkPayloadLength, 9, 0);
      const std::uint32_t n = load_u32_le(src.at(9, 4));
      // The frames begin at the first page boundary at or after the end of the header.
      const std::uint64_t need = 13 + std::uint64_t{n};
      const std::uint64_t start =
          (need + bytes::kSpanPageSize - 1) / bytes::kSpanPageSize * bytes::kSpanPageSize;
      if (start > len) {
        StableSpanCorruptionInfo info = finding(Tag::TruncatedPayload, 9, 0);
        info.kind.expected = start - 13;
        info.kind.actual = 0;
        return info;
      }
      at = start;
    }
  } else if (ident != bytes::FileIdentifier::value(bytes::FileIdentifierKind::StableSpan)) {
    StableSpanCorruptionInfo info = finding(Tag::InvalidFileHeader, 0, 0);
    info.kind.actual = ident;
    return info;
  }

  std::uint64_t frame = kNoFrame;
  u128 previous = 0;
  bool cut = chained;
  while (at < len) {
    if (cut) {
      const HeldBytes held = src.held(at);
      if (held.end > at && held.end - at >= kChainedMin) {
        Cursor state;
        state.at = at;
        state.frame = frame;
        state.previous = previous;
        cut = walk_chained(held, state);
        at = state.at;
        frame = state.frame;
        previous = state.previous;
        if (at >= len) break;
      }
    }
    const std::uint64_t c = at;
    src.reach(c);
    // The chunk's head in one request: tag, the timestamp when it begins a frame, the length.
    const std::uint64_t avail = std::min<std::uint64_t>(left(c), 19);
    const std::uint8_t* head = src.at(c, static_cast<std::size_t>(avail));
    const std::uint8_t tag = head[0];
    std::uint64_t head_len = 1;
    if (tag == bytes::kSpanEventTag || tag == bytes::kSpanFirstChunkTag) {
      frame = c;
      if (avail < 17) return finding(Tag::TruncatedTimestamp, c, c);
      const u128 ts = load_u128_le(head + 1);
      if (ts == 0) return finding(Tag::ZeroTimestamp, c, c);
      if (ts <= previous) {
        return finding(ts == previous ? Tag::DuplicateTimestamp : Tag::OutOfOrderTimestamp, c, c);
      }
      previous = ts;
      head_len = 17;
    } else if (tag == bytes::kSpanTrailingChunkTag) {
      // A continuation belongs to the last frame begun before it.
      if (frame == kNoFrame) return finding(Tag::OrphanedTrailingChunk, c, c);
    } else {
      StableSpanCorruptionInfo info = finding(Tag::InvalidChunkIdent, c, c);
      info.kind.actual = tag;
      return info;
    }
    if (avail < head_len + 2) return finding(Tag::TruncatedChunkPayloadLength, c, frame);
    const std::uint16_t payload_len = load_u16_le(head + head_len);
    at = c + head_len + 2;
    if (left(at) < payload_len) {
      StableSpanCorruptionInfo info = finding(Tag::TruncatedPayload, c, frame);
      info.kind.expected = payload_len;
      info.kind.actual = 2;
      return info;
    }
    at += payload_len;
    const std::uint64_t in_page = at % bytes::kSpanPageSize;
    const std::uint64_t d = in_page == 0 ? 0 : bytes::kSpanPageSize - in_page;
    if (d < 4) return finding(Tag::InvalidAlignment, c, frame);
    if (d >= 5 && d <= 26) {
      // The frame is stretched to its page end: zeros, then the back-reference on the boundary.
      const std::size_t pad = static_cast<std::size_t>(d - 4);
      if (left(at) < pad) return finding(Tag::TruncatedPadding, c, frame);
      const std::uint8_t* p = src.at(at, pad);
      for (std::size_t i = 0; i < pad; ++i) {
        if (p[i] != 0) return finding(Tag::NonzeroPadding, c, frame);
      }
      at += pad;
    }
    if (left(at) < 4) return finding(Tag::TruncatedBackref, c, frame);
    const std::uint32_t back = load_u32_le(src.at(at, 4));
    at += 4;
    // A reference past the file's start wraps around and cannot match either.
    if (at - back != frame) return finding(Tag::InvalidBackref, c, frame);
  }
  return std::nullopt;
}

}  // namespace

std::optional<StableSpanCorruptionInfo> walk_stable_span(std::span<const std::uint8_t> data,
                                                         SpanWalk how) {
  InMemoryBytes src(data);
  return walk(src, how == SpanWalk::kChained);
}

std::optional<StableSpanCorruptionInfo> walk_stable_span(bytes::FileWindow& window, SpanWalk how) {
  WindowBytes src(window);
  return walk(src, how == SpanWalk::kChained);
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
  bytes::FileWindow window;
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
    const auto io_failure = [&](Error cause) {
      return command_failed("inspecting stable span",
                            Error(kSpanVerifyDomain, 0,
                                  "I/O error at path: " + lossy_path_text(path), std::move(cause)));
    };
    std::optional<StableSpanCorruptionInfo> found;
    if (size == 0) {
      // An empty file holds no identifier.
      found = walk_stable_span({});
    } else {
      auto file = platform::File::open(path, platform::OpenMode::kRead);
      if (!file) return fail(io_failure(std::move(file).error()));
      window.reset(*file, size);
      found = walk_stable_span(window);
      const bool failed = window.failed();
      std::optional<Error> read_error = window.error();
      window.clear();
      if (read_error) return fail(io_failure(std::move(*read_error)));
      if (failed) {
        // The file shrank under the walk: walk what it holds now.
        auto view = platform::MappedRegion::map_file(path);
        if (!view) return fail(io_failure(std::move(view).error().to_error()));
        found = walk_stable_span(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(view->data()), view->size()));
      }
    }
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
