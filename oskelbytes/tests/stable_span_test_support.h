/*
 * Turns lists of events into span files and spans back into lists, so that a test can compare
 * input and output through the defaulted equality of SpanEvent. A typical path goes from
 * build_span through handle_of to a StableSpanReader, which read_all drains. The raw byte helpers
 * step around the builder, so a test can compare exact file contents or hand the reader bytes the
 * builder would not write.
 */
#pragma once

// Helpers of the stable span tests: building a span from (timestamp, payload) pairs, reading a
// reader to its end, and writing hand-made span bytes to a file.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"

namespace oskel::bytes::testing {

struct SpanEvent {
  u128 ts = 0;
  Bytes payload;
  friend bool operator==(const SpanEvent&, const SpanEvent&) = default;
};

// A payload of `n` bytes that differs from event to event.
inline Bytes pattern_payload(std::uint64_t seed, std::size_t n) {
  Bytes b(n);
  // The added 1 keeps seed 0 usable: xorshift never leaves the state 0, and every byte would then
  // be 0. With seed 0 the state starts at 1, and the first round gives the byte 0x41.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

inline FileMetaValues one_meta_entry(std::size_t value_len) {
  FileMetaValues meta;
  EXPECT_TRUE(meta.set(0x11, Bytes(value_len, 0x5A)));
  return meta;
}

inline BuiltStableSpan build_span(const std::filesystem::path& dir,
                                  const std::vector<SpanEvent>& events, FileMetaValues meta = {},
                                  std::string name = "span") {
  auto b = StableSpanBuilder::create(dir / (name + ".tmp"), std::move(meta));
  EXPECT_TRUE(b) << b.error().debug();
  for (const auto& e : events) {
    auto r = b->append(StableSpanEvent{e.payload, e.ts});
    EXPECT_TRUE(r) << r.error().debug();
  }
  auto built = b->finish(dir / (name + ".span"));
  EXPECT_TRUE(built && *built);
  return **built;
}

inline StableSpanHandle handle_of(const BuiltStableSpan& b) {
  return StableSpanHandle{b.path, b.length, b.range_start, b.range_end};
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Everything the reader returns, or the first error (as its debug text).
struct ReadAll {
  std::vector<SpanEvent> events;
  std::vector<std::uint64_t> pages;
  std::optional<StableSpanReadError> error;
};

// An empty result ends the read; a failed one ends it too, keeping the events gathered before it.
// `limit` bounds the calls, so a reader that never ends fails the test. Exactly `limit` events
// also fail, because only one more call would show the end.
inline ReadAll read_all(StableSpanReader& r, std::size_t limit = 1u << 20) {
  ReadAll out;
  for (std::size_t i = 0; i < limit; ++i) {
    auto n = r.next();
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (!*n) return out;
    Bytes payload;
    read_payload_to_end((*n)->payload(), payload);
    out.events.push_back(SpanEvent{(*n)->timestamp, std::move(payload)});
    out.pages.push_back((*n)->page);
  }
  ADD_FAILURE() << "the reader did not end";
  return out;
}

}  // namespace oskel::bytes::testing
