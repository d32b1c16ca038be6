#pragma once

// Stores and damage for the tests of the maintenance commands: events committed in several
// transactions of one open (one ingest buffer block each), metadata records added by hand, the
// whole contents of a directory for before-and-after comparisons, and the layout of ingest buffer
// blocks read back from a file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "data_test_store.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/std/endian.h"
#include "oskel/std/u128.h"
#include "oskel/tl/clef/clef_time.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/value.h"

namespace oskel::tl::testing {

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Every regular file of the directory by name, with its bytes.
inline std::map<std::string, std::string> directory_snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = file_text(e.path());
  }
  return out;
}

// The names in the directory that end with `suffix`, sorted.
inline std::vector<std::string> names_ending(const std::filesystem::path& dir,
                                             std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : directory_snapshot(dir)) {
    if (name.size() >= suffix.size() && name.ends_with(suffix)) out.push_back(name);
  }
  return out;
}

// The store's one metadata generation file ({stem}.{N}.metadata).
inline std::filesystem::path metadata_file(const std::filesystem::path& dir) {
  const auto names = names_ending(dir, ".metadata");
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? dir / "none.metadata" : dir / names.front();
}

// A 24-byte record key: the prefix and the file id whose bytes are the big-endian form of `id`.
inline bytes::StoreKey record_key(std::string_view prefix, u128 id) {
  return bytes::MetadataKey::record(prefix, bytes::FileId::from_u128(id));
}

// Puts (and removes, for an absent value) records in the store's metadata file directly, the
// store being closed.
inline void change_metadata(
    const std::filesystem::path& dir,
    std::vector<std::pair<bytes::StoreKey, std::optional<bytes::Bytes>>> ops) {
  auto md = bytes::Metadata::open(metadata_file(dir), std::nullopt);
  ASSERT_TRUE(md) << md.error().full_message();
  auto batch = md->begin_batch();
  ASSERT_TRUE(batch);
  for (auto& [k, v] : ops) batch->insert({std::move(k), std::move(v)});
  auto committed = std::move(*batch).commit();
  ASSERT_TRUE(committed) << committed.error().full_message();
}

// The committed values of the store's metadata file.
inline bytes::Metadata::Values metadata_values(const std::filesystem::path& dir) {
  auto md = bytes::Metadata::open(metadata_file(dir), std::nullopt);
  EXPECT_TRUE(md) << md.error().full_message();
  return md ? md->values() : bytes::Metadata::Values{};
}

// The blocks of an ingest buffer file: for each, the offsets of its records and the offset just
// past its end marker. The body starts after the identifier and, when present, the meta section.
struct IngestBlockLayout {
  std::vector<std::uint64_t> records;
  std::uint64_t end = 0;
};
inline std::vector<IngestBlockLayout> ingest_blocks(const std::string& bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t pos = 8;
  if (bytes.size() > 12 && p[8] == 0x33) pos = 13 + load_u32_le(p + 9);
  std::vector<IngestBlockLayout> blocks(1);
  while (pos < bytes.size()) {
    if (p[pos] == 0xEE) {
      blocks.back().records.push_back(pos);
      pos += 21 + load_u32_le(p + pos + 17);
    } else if (p[pos] == 0xCC || p[pos] == 0xAA) {
      blocks.back().end = ++pos;
      blocks.emplace_back();
    } else {
      ADD_FAILURE() << "unexpected byte " << int(p[pos]) << " at " << pos;
      break;
    }
  }
  blocks.pop_back();
  return blocks;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One event as compared: its instant in ticks and its other members as compact JSON.
using EventKey = std::pair<std::uint64_t, std::string>;

inline EventKey event_key(const std::string& line) {
  auto parsed = value::parse_json_bytes(line);
  EXPECT_TRUE(parsed) << line;
  if (!parsed) return {};
  std::uint64_t ticks = 0;
  std::map<std::string, std::string> rest;
  for (const value::Member& m : parsed->as_members()) {
    if (m.name.as_str() == "@t") {
      auto at = parse_clef_date_time(m.value.as_str());
      EXPECT_TRUE(at) << line;
      if (at) ticks = instant_to_ticks(*at).value_or(0);
      continue;
    }
    rest[std::string(m.name.as_str())] = value::write_json_string(m.value);
  }
  std::string text;
  for (const auto& [k, v] : rest) text += k + "=" + v + ";";
  return {ticks, text};
}

inline std::vector<EventKey> events_of(const std::string& text) {
  std::vector<EventKey> out;
  for (const std::string& line : lines_of(text)) {
    if (!line.empty()) out.push_back(event_key(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<EventKey> sorted(std::vector<EventKey> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The ticks of a CLEF date-time text.
inline std::uint64_t ticks_of(std::string_view iso) {
  return instant_to_ticks(*parse_clef_date_time(iso)).value();
}

// `n` CLEF lines from `first`, 61 s apart, tagged with `tag`.
inline std::string clef_lines(std::string_view first, int n, std::string_view tag) {
  std::string out;
  const std::uint64_t start = ticks_of(first);
  for (int i = 0; i < n; ++i) {
    out += R"({"@t":")" +
           format_utc_date_time(ticks_to_utc(start + std::uint64_t(i) * 610'000'000)) +
           R"(","@mt":"m {I}","I":)" + std::to_string(i) + R"(,"S":")" + std::string(tag) + "\"}\n";
  }
  return out;
}

}  // namespace oskel::tl::testing
