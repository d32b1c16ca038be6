// A store holding events in stable spans (a day of events ingested and coalesced) and in ingest
// buffers written after them: a damaged buffer is found, trimmed back to its last intact block
// and reads again; a damaged span is found, refused by the repair, and every other file still
// exports whole. Every count and every event is checked against the lines the test wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "maintenance_test_store.h"
#include "oskel/tl/clef/clef_time.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::string_view kNone = "No storage problems were found\n";

// The offset of the first frame of a span file: after the identifier, or after the "!" header
// padded to its page.
std::uint64_t first_frame(const std::string& bytes) {
  if (bytes.size() > 12 && static_cast<std::uint8_t>(bytes[8]) == 0x21) {
    const std::uint64_t n = load_u32_le(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 9);
    return (13 + n + 4095) / 4096 * 4096;
  }
  return 8;
}

TEST(CheckRepairRoundTrip, DamagedBufferTrimmedAndDamagedSpanRefused) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);

  // 100,000 events over one day, ingested (and coalesced into spans).
  constexpr int kDay = 100'000;
  std::string clef;
  std::vector<EventKey> ingested;
  const std::uint64_t day_start = ticks_of("2024-03-01T00:00:00Z");
  for (int i = 0; i < kDay; ++i) {
    const std::uint64_t ticks = day_start + std::uint64_t(i) * 8'640'000 + (i % 7);
    const std::string line = R"({"@t":")" + format_utc_date_time(ticks_to_utc(ticks)) +
                             R"(","@mt":"Event {N} of {Kind}","N":)" + std::to_string(i) +
                             R"(,"Kind":")" + (i % 3 == 0 ? "odd" : "even") + R"("})";
    clef += line + "\n";
    ingested.push_back(event_key(line));
  }
  write_text(t.path() / "events.clef", clef);
  const auto ingest = run_utility({"ingest", ".", "-i", "events.clef"}, {}, t.path());
  ASSERT_EQ(ingest.status, 0) << ingest.err;
  const auto spans = names_ending(t.path(), ".span");
  ASSERT_FALSE(spans.empty());

  // Then ingest buffers that are not coalesced: three blocks in one tick range (30 s), and one
  // block in each of two others.
  const std::uint64_t late = ticks_of("2024-03-03T00:00:00Z");
  std::vector<std::vector<Event>> batches;
  std::vector<std::vector<EventKey>> batch_keys;
  auto add_batch = [&](std::uint64_t first, int n, std::string_view tag) {
    std::vector<Event> batch;
    std::vector<EventKey> keys;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t ticks = first + std::uint64_t(i) * 1000;
      const std::string payload =
          R"({"@mt":"late {T}","T":")" + std::string(tag) + R"(","i":)" + std::to_string(i) + "}";
      batch.push_back({ticks, payload});
      keys.push_back(event_key(R"({"@t":")" + format_utc_date_time(ticks_to_utc(ticks)) + "\"," +
                               payload.substr(1)));
    }
    batches.push_back(std::move(batch));
    batch_keys.push_back(std::move(keys));
  };
  add_batch(late, 40, "a");            // block 1 of the damaged buffer
  add_batch(late + 100'000, 40, "b");  // block 2
  add_batch(late + 200'000, 40, "c");  // block 3
  add_batch(late + 600'000'000, 25, "d");
  add_batch(late + 900'000'000, 25, "e");
  write_event_batches(t.path() / "s.oskel", batches);
  const auto ticks = names_ending(t.path(), ".tick");
  ASSERT_EQ(ticks.size(), 3u);

  std::vector<EventKey> all = ingested;
  for (const auto& keys : batch_keys) all.insert(all.end(), keys.begin(), keys.end());
  auto run = run_utility({"check", "."}, {}, t.path());
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out, kNone);
  run = run_utility({"export", "."}, {}, t.path());
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(events_of(run.out), sorted(all));

  // The buffer with three blocks: the first record of its middle block loses its timestamp.
  fs::path damaged;
  std::vector<IngestBlockLayout> blocks;
  for (const std::string& name : ticks) {
    blocks = ingest_blocks(file_text(t.path() / name));
    if (blocks.size() == 3) {
      damaged = t.path() / name;
      break;
    }
  }
  ASSERT_FALSE(damaged.empty());
  std::string bytes = file_text(damaged);
  // The buffer's record carries its committed length as a writer leaves it, past the cut to come.
  for (const auto& [key, value] : metadata_values(t.path())) {
    if (std::string(key.as_bytes().begin(), key.as_bytes().begin() + 8) != "strmbf2-") continue;
    auto buf = bytes::StreamBufMetadata::decode(value);
    ASSERT_TRUE(buf);
    if (buf->file_name != damaged.filename().string()) continue;
    buf->write_head = bytes.size();
    change_metadata(t.path(), {{key, buf->encode()}});
    break;
  }
  const std::uint64_t record = blocks[1].records[0];
  for (int i = 1; i <= 16; ++i) bytes[record + i] = 0;
  write_text(damaged, bytes);
  const std::uint64_t cut = blocks[0].end;
  const std::string shown = "./" + damaged.filename().string();

  run = run_utility({"check", "."}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string finding =
      "IngestBufCorruptionInfo { kind: ZeroTimestamp { header_start: " + std::to_string(record) +
      " }, recover: " + std::to_string(cut) + " }";
  EXPECT_EQ(run.out, "The check identified the following storage problems:\n - The `.tick` file " +
                         shown + " is corrupted: " + finding + "\n");
  // The damaged record is set aside; every record after it, in its block and in the next one,
  // reads back sound and stays.
  const std::string damaged_bytes = file_text(damaged);
  run = run_utility({"repair", "."}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string aside = shown + ".0.junk";
  EXPECT_EQ(run.out, "The following storage problems were repaired:\n - Rewrote `.tick` file " +
                         shown + " with its 119 sound records, keeping the original as " + aside +
                         ": " + finding + "\n");
  EXPECT_EQ(fs::file_size(damaged), bytes.size());
  EXPECT_EQ(file_text(t.path() / aside.substr(2)), damaged_bytes);
  run = run_utility({"check", "."}, {}, t.path());
  EXPECT_EQ(run.out, kNone) << run.err;

  // What stays: every event but the damaged one.
  std::vector<EventKey> kept = ingested;
  for (std::size_t b = 0; b < batch_keys.size(); ++b) {
    kept.insert(kept.end(), batch_keys[b].begin() + (b == 1 ? 1 : 0), batch_keys[b].end());
  }
  run = run_utility({"export", "."}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(events_of(run.out), sorted(kept));
  run = run_utility({"exec", ".", "--plain", "-q", "select count(*) from stream"}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::to_string(kept.size()) + "\n");

  // One span loses the timestamp of its first frame.
  const fs::path span = t.path() / spans.front();
  run = run_utility({"export", span.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<EventKey> in_span = events_of(run.out);
  bytes = file_text(span);
  const std::uint64_t frame = first_frame(bytes);
  for (int i = 1; i <= 16; ++i) bytes[frame + i] = 0;
  write_text(span, bytes);
  const std::string span_line =
      "The `.span` file ./" + spans.front() +
      " is corrupted: StableSpanCorruptionInfo { kind: ZeroTimestamp { header_start: " +
      std::to_string(frame) + " }, recover: " + std::to_string(frame) + " }";
  run = run_utility({"check", "."}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "The check identified the following storage problems:\n - " + span_line + "\n");
  const auto before = directory_snapshot(t.path());
  run = run_utility({"repair", "."}, {}, t.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "The command could not be executed: the `.span` file ./" + spans.front() +
                         " is corrupted, and this cannot currently be repaired\n");
  EXPECT_EQ(directory_snapshot(t.path()), before);

  // Every other data file exports whole.
  std::vector<EventKey> others;
  for (const std::string& name : names_ending(t.path(), ".span")) {
    if (name == spans.front()) continue;
    run = run_utility({"export", (t.path() / name).string()});
    EXPECT_EQ(run.status, 0) << run.err;
    for (auto& e : events_of(run.out)) others.push_back(std::move(e));
  }
  for (const std::string& name : ticks) {
    run = run_utility({"export", (t.path() / name).string()});
    EXPECT_EQ(run.status, 0) << run.err;
    for (auto& e : events_of(run.out)) others.push_back(std::move(e));
  }
  std::vector<EventKey> expected_others;
  std::vector<EventKey> kept_sorted = sorted(kept);
  std::set_difference(kept_sorted.begin(), kept_sorted.end(), in_span.begin(), in_span.end(),
                      std::back_inserter(expected_others));
  EXPECT_EQ(sorted(others), expected_others);
}

}  // namespace
}  // namespace oskel::tl
