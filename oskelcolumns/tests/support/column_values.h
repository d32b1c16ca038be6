#pragma once

// Reading a column's streams back as texts for the writer tests.

#include <string>
#include <vector>

#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/columns/write/rle_value_buffer.h"
#include "support/column_spans.h"

namespace oskel::columns::testing {

// The values of a run-length stream of the span in the value kind of `s`, as decimal texts.
inline std::vector<std::string> stream_values(const bytes::ColumnSpanHandle& handle,
                                              DataStreamId id, Signedness s) {
  StreamCursor c = cursor_at(handle, id);
  std::vector<std::string> out;
  auto one = [&](const std::uint8_t* p, std::size_t w) -> std::string {
    if (w == 0) return "0";
    if (s == Signedness::Signed)
      return sign_extend_le_to_decimal(std::span<const std::uint8_t>(p, w))->to_string();
    std::uint8_t buf[16] = {};
    std::memcpy(buf, p, w);
    if (s == Signedness::Unsigned) return unsigned_le_to_decimal(buf)->to_string();
    auto d = decode_stored_decimal(std::span<const std::uint8_t, 16>(buf));
    return d ? d->to_string() : "bad";
  };
  for (;;) {
    auto run = read_rle_run(c);
    EXPECT_TRUE(run);
    if (!run || !*run) break;
    for (std::uint32_t i = 0; i < (*run)->count; ++i) {
      const std::size_t at = (*run)->is_repeat() ? 0 : i * (*run)->width;
      out.push_back(one((*run)->payload.data() + at, (*run)->width));
    }
  }
  return out;
}

// The rows of a bit stream of the span.
inline std::vector<std::uint64_t> stream_rows(const bytes::ColumnSpanHandle& handle,
                                              DataStreamId id) {
  std::vector<std::uint64_t> rows;
  std::uint64_t base = 0;
  for (const std::string& b : stream_values(handle, id, Signedness::Unsigned)) {
    const unsigned v = static_cast<unsigned>(std::stoul(b));
    for (unsigned bit = 0; bit < 8; ++bit)
      if ((v >> bit) & 1u) rows.push_back(base + bit);
    base += 8;
  }
  return rows;
}

inline Bytes stream_bytes(const bytes::ColumnSpanHandle& handle, DataStreamId id) {
  StreamCursor c = cursor_at(handle, id);
  auto b = c.take(id.len);
  EXPECT_TRUE(b);
  return b ? Bytes(b->begin(), b->end()) : Bytes{};
}

}  // namespace oskel::columns::testing
