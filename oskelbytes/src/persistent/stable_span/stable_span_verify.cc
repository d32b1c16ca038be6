#include "oskel/bytes/persistent/stable_span/stable_span_verify.h"

#include <algorithm>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/read_ahead.h"

namespace oskel::bytes {
namespace {

using Tag = StableSpanCorruptionKind::Tag;

// How far ahead of the frame being checked the walk asks for its bytes (a few frames; measured
// best among 2, 4, 6, 8 and 16 KiB).
constexpr std::uint64_t kWalkReadAhead = 4096;

// A finding as the walk carries it, cheap to hand back from every step.
struct Fault {
  bool found = false;
  Tag tag = Tag::InvalidFileHeader;
  std::uint64_t header_start = 0;
  std::uint64_t recover = 0;
  std::uint64_t actual = 0;
  std::uint64_t expected = 0;
};

constexpr Fault fault(Tag tag, std::uint64_t header_start, std::uint64_t recover,
                      std::uint64_t actual = 0, std::uint64_t expected = 0) {
  return {true, tag, header_start, recover, actual, expected};
}

StableSpanCorruptionInfo info_of(const Fault& f) {
  StableSpanCorruptionInfo info;
  info.kind.tag = f.tag;
  info.kind.header_start = f.header_start;
  info.kind.actual = f.actual;
  info.kind.expected = f.expected;
  info.recover = f.recover;
  return info;
}

// The timestamps an event may carry, [lowest, highest].
struct Admitted {
  u128 lowest = 0;
  u128 highest = ~u128(0);
  // One comparison: below `lowest` wraps around past the width of the range.
  bool holds(u128 t) const { return t - lowest <= highest - lowest; }
};

Admitted admitted(const std::optional<SpanTimestampRange>& range) {
  if (!range) return {};
  // An empty range admits only 0, which is refused before it is compared.
  if (range->start >= range->end) return {0, 0};
  return {range->start, range->end - 1};
}

// A timestamp of 0 is refused before it is compared, so 0 stands for "no frame yet"; a part of
// the chained walk whose chain has not yet met a frame starts from "not known".
constexpr std::uint64_t kNoFrame = ~std::uint64_t{0};
constexpr std::uint64_t kUnknownFrame = kNoFrame - 1;

// Where a walk is: what it carries from chunk to chunk.
struct Cursor {
  std::uint64_t at = 0;  // the next chunk
  std::uint64_t frame = kNoFrame;
  u128 previous = 0;
  bool chunked = false;  // whether the frame begun last may go on in trailing chunks
};

// A chain of the chained walk at its part's start, before its first frame.
struct Chain : Cursor {
  u128 first = 0;                    // the chain's first timestamp, 0 before it
  std::uint64_t assumed = kNoFrame;  // the frame a leading trailing chunk named
};

// One chunk at `cur.at`, which lies below `src.length()`: `cur` moves past it, or the finding is
// answered and `cur` stays. A chain `kLeading` may not know its frame yet: a trailing chunk then
// names it through its back reference, and the chain notes its first timestamp.
template <bool kLeading, class Source, class C>
[[gnu::always_inline]] inline Fault step(Source& src, C& cur, const Admitted& ok) {
  const std::uint64_t len = src.length();
  const auto left = [len](std::uint64_t at) { return at >= len ? 0 : len - at; };
  const std::uint64_t c = cur.at;
  // The chunk's head in one request: tag, the timestamp when it begins a frame, the length. A
  // whole head's worth is read at a size known here, so that its bounds checks fold away.
  SpanChunkHead head;
  SpanHeadFault head_fault;
  if (left(c) >= kSpanEventHeaderLen) [[likely]] {
    ByteReader r(std::span<const std::uint8_t>(src.at(c, kSpanEventHeaderLen), kSpanEventHeaderLen));
    head_fault = read_chunk_head(r, head);
  } else {
    const auto avail = static_cast<std::size_t>(left(c));
    ByteReader r(std::span<const std::uint8_t>(src.at(c, avail), avail));
    head_fault = read_chunk_head(r, head);
  }
  if (head_fault == SpanHeadFault::kUnknownTag) return fault(Tag::InvalidChunkIdent, c, c, head.tag);
  std::uint64_t frame = cur.frame;
  bool chunked = cur.chunked;
  u128 previous = cur.previous;
  if (head.begins_event()) {
    frame = c;
    chunked = head.chunked();
    if (head_fault == SpanHeadFault::kShortTimestamp) return fault(Tag::TruncatedTimestamp, c, c);
    const u128 ts = head.timestamp;
    if (ts == 0) return fault(Tag::ZeroTimestamp, c, c);
    if (ts <= previous)
      return fault(ts == previous ? Tag::DuplicateTimestamp : Tag::OutOfOrderTimestamp, c, c);
    if (!ok.holds(ts)) return fault(Tag::OutOfBoundsTimestamp, c, c);
    previous = ts;
  } else if (frame == kNoFrame || !chunked) {
    // A continuation belongs to the last frame begun before it, which must have been cut.
    return fault(Tag::OrphanedTrailingChunk, c, c);
  }
  if (head_fault == SpanHeadFault::kShortLength)
    return fault(Tag::TruncatedChunkPayloadLength, c, frame);
  const SpanChunkExtent e = chunk_extent(c, head.header_len, head.payload_len);
  if (left(e.payload_start) < head.payload_len)
    return fault(Tag::TruncatedPayload, c, frame, 2, head.payload_len);
  if (!e.within_page) return fault(Tag::InvalidAlignment, c, frame);
  if (e.padding != 0) [[unlikely]] {
    // The frame is stretched to its page end: zeros, then the back reference on the boundary.
    if (left(e.payload_end) < e.padding) return fault(Tag::TruncatedPadding, c, frame);
    const auto pad = static_cast<std::size_t>(e.padding);
    const std::uint8_t* p = src.at(e.payload_end, pad);
    for (std::size_t i = 0; i < pad; ++i) {
      if (p[i] != 0) return fault(Tag::NonzeroPadding, c, frame);
    }
  }
  if (left(e.back_ref_at) < kSpanBackRefLen) return fault(Tag::TruncatedBackref, c, frame);
  ByteReader back_bytes(std::span<const std::uint8_t>(src.at(e.back_ref_at, kSpanBackRefLen),
                                                      kSpanBackRefLen));
  const std::uint32_t back = *back_bytes.le32();
  if (kLeading && frame == kUnknownFrame) {
    if constexpr (kLeading) {
      if (back > e.end) return fault(Tag::InvalidBackref, c, frame);
      frame = cur.assumed = e.end - back;
    }
  } else if (e.end - back != frame) {
    // A reference past the file's start wraps around and cannot match either.
    return fault(Tag::InvalidBackref, c, frame);
  }
  if constexpr (kLeading) {
    if (head.begins_event() && cur.first == 0) cur.first = previous;
  }
  cur.at = e.end;
  cur.frame = frame;
  cur.previous = previous;
  cur.chunked = chunked;
  return {};
}

// Bytes a view holds in memory: file offsets [start, end) at data. A source of the step that
// ends where the held bytes end.
struct HeldBytes {
  const std::uint8_t* data;
  std::uint64_t start, end;
  std::uint64_t length() const { return end; }
  const std::uint8_t* at(std::uint64_t offset, std::size_t) const { return data + (offset - start); }
};

// How many bytes the chained walk takes on at once from a view in memory (a window's worth).
constexpr std::uint64_t kChainedSlice = FileWindow::kDefaultCapacity;

// The chained walk. Each step of the walk loads the chunk's length and then, from where it
// points, the back reference and the next head: one load waiting on another, each a line the
// walk touches first, so one chain of steps runs at the latency of those loads. In a span the
// builder wrote, every page boundary after the data start begins a chunk, so held bytes are cut
// at page boundaries into parts, each walked by a chain of its own, the chains interleaved step
// by step so that their loads overlap. A chain other than the first starts without knowing the
// state before its part: it takes the frame a leading trailing chunk's back reference names and
// keeps its first timestamp, and both are compared with the state the part before it ends in.
// A chain stops at the first chunk that is anything but sound and wholly held; the serial walk
// then carries on from the last state known to be true and gives every finding itself, so what
// the walk answers is the serial walk's.
constexpr int kChains = 4;
// The least held bytes worth cutting: two pages a chain.
constexpr std::uint64_t kChainedMin = 2 * kChains * kSpanPageSize;

// Inlined into the interleaved loop: called from there, the steps of the four chains run one
// after another instead of overlapping their loads, which slows the walk of bytes not yet in
// cache by about a fifth.
template <bool kLeading, class C>
[[gnu::always_inline]] inline bool chain_step(C& ch, HeldBytes& held, const Admitted& ok) {
  return ch.at < held.end && !step<kLeading>(held, ch, ok).found;
}

// Walks the held bytes from `state` (at least kChainedMin of them) in kChains interleaved parts;
// `state` becomes the last state known to be true. False when a part did not join the one before
// it (the span is damaged, or its frames cross pages), so cutting it again is not worth it.
bool walk_chained(HeldBytes& held, Cursor& state, const Admitted& ok) {
  static_assert(kChains == 4);
  Chain ch[kChains];
  std::uint64_t stop[kChains];
  const std::uint64_t from = state.at;
  const std::uint64_t span = held.end - from;
  static_cast<Cursor&>(ch[0]) = state;
  for (int k = 1; k < kChains; ++k) {
    const std::uint64_t cut = from + span / kChains * k;
    ch[k].at = (cut + kSpanPageSize - 1) / kSpanPageSize * kSpanPageSize;
    ch[k].frame = kUnknownFrame;
    ch[k].chunked = true;  // settled when the parts are joined
    stop[k - 1] = ch[k].at;
  }
  stop[kChains - 1] = held.end;
  // A later part's chunks up to its first frame are walked alone: they settle what its chain
  // assumes, and the interleaved steps then carry no more than the serial walk's state.
  bool live[kChains];
  live[0] = ch[0].at < stop[0];
  for (int k = 1; k < kChains; ++k) {
    while (ch[k].first == 0 && ch[k].at < stop[k] && chain_step<true>(ch[k], held, ok)) {}
    live[k] = ch[k].first != 0 && ch[k].at < stop[k];
  }
  Cursor c0 = ch[0], c1 = ch[1], c2 = ch[2], c3 = ch[3];
  bool l0 = live[0], l1 = live[1], l2 = live[2], l3 = live[3];
  const std::uint64_t s0 = stop[0], s1 = stop[1], s2 = stop[2], s3 = stop[3];
  while (l0 && l1 && l2 && l3) {
    l0 = chain_step<false>(c0, held, ok) && c0.at < s0;
    l1 = chain_step<false>(c1, held, ok) && c1.at < s1;
    l2 = chain_step<false>(c2, held, ok) && c2.at < s2;
    l3 = chain_step<false>(c3, held, ok) && c3.at < s3;
  }
  while (l0) l0 = chain_step<false>(c0, held, ok) && c0.at < s0;
  while (l1) l1 = chain_step<false>(c1, held, ok) && c1.at < s1;
  while (l2) l2 = chain_step<false>(c2, held, ok) && c2.at < s2;
  while (l3) l3 = chain_step<false>(c3, held, ok) && c3.at < s3;
  static_cast<Cursor&>(ch[0]) = c0;
  static_cast<Cursor&>(ch[1]) = c1;
  static_cast<Cursor&>(ch[2]) = c2;
  static_cast<Cursor&>(ch[3]) = c3;

  state = ch[0];
  for (int k = 1; k < kChains; ++k) {
    Chain& next = ch[k];
    if (state.at != stop[k - 1]) return false;
    if (next.assumed != kNoFrame && (next.assumed != state.frame || !state.chunked)) return false;
    if (next.first != 0 && next.first <= state.previous) return false;
    if (next.frame == kUnknownFrame) {
      next.frame = state.frame;
      next.chunked = state.chunked;
    }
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
  explicit WindowBytes(FileWindow& window) : window_(window) { settle(); }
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

  FileWindow& window_;
  std::uint64_t start_ = 0, end_ = 0;
  const std::uint8_t* data_ = nullptr;
};

// Where the frames begin: after the identifier, or after the meta frame of a kind-4 file; the
// header's finding otherwise.
template <class Source>
Result<std::uint64_t, Fault> data_start(Source& src) {
  const std::uint64_t len = src.length();
  if (len < kSpanIdentifierLen) return fail(fault(Tag::InvalidFileHeader, 0, 0));
  ByteReader ident_bytes(
      std::span<const std::uint8_t>(src.at(0, kSpanIdentifierLen), kSpanIdentifierLen));
  const std::uint64_t ident = *ident_bytes.le64();
  if (ident == FileIdentifier::value(FileIdentifierKind::StableSpan)) return kSpanIdentifierLen;
  if (ident != FileIdentifier::value(FileIdentifierKind::StableSpanWithMeta))
    return fail(fault(Tag::InvalidFileHeader, 0, 0, ident));
  if (len == kSpanIdentifierLen || src.byte_at(kSpanIdentifierLen) != kSpanMetaTag)
    return kSpanIdentifierLen;
  constexpr std::uint64_t kLenAt = kSpanIdentifierLen + kSpanMetaLenOffset;
  if (len - kLenAt < 4) return fail(fault(Tag::TruncatedChunkPayloadLength, kLenAt, 0));
  ByteReader len_bytes(std::span<const std::uint8_t>(src.at(kLenAt, 4), 4));
  // The frames begin at the first page boundary at or after the end of the meta records.
  const SpanChunkExtent e = meta_extent(kSpanIdentifierLen, *len_bytes.le32());
  if (e.end > len) return fail(fault(Tag::TruncatedPayload, kLenAt, 0, 0, e.end - e.payload_start));
  return e.end;
}

// The walk over either view; every request is bounded by the length first, so neither view is
// asked for bytes past the end.
template <class Source>
std::optional<StableSpanCorruptionInfo> walk(Source& src, bool chained, const Admitted& ok) {
  const std::uint64_t len = src.length();
  auto start = data_start(src);
  if (!start) return info_of(start.error());
  Cursor cur;
  cur.at = *start;
  bool cut = chained;
  while (cur.at < len) {
    if (cut) {
      HeldBytes held = src.held(cur.at);
      if (held.end > cur.at && held.end - cur.at >= kChainedMin) {
        cut = walk_chained(held, cur, ok);
        if (cur.at >= len) break;
      }
    }
    src.reach(cur.at);
    const Fault f = step<false>(src, cur, ok);
    if (f.found) return info_of(f);
  }
  return std::nullopt;
}

}  // namespace

std::optional<StableSpanCorruptionInfo> verify_stable_span(
    std::span<const std::uint8_t> data, std::optional<SpanTimestampRange> range, SpanWalk how) {
  InMemoryBytes src(data);
  return walk(src, how == SpanWalk::kChained, admitted(range));
}

std::optional<StableSpanCorruptionInfo> verify_stable_span(
    FileWindow& window, std::optional<SpanTimestampRange> range, SpanWalk how) {
  WindowBytes src(window);
  return walk(src, how == SpanWalk::kChained, admitted(range));
}

}  // namespace oskel::bytes
