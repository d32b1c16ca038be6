// `merge` through the utility: one store's event stream moved into another, checked against the
// events and file names the test wrote; every refusal leaves both stores as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "maintenance_test_store.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/tl/clef/clef_time.h"
#include "oskel/tl/command/merge_command.h"
#include "oskel/std/platform/fs.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing;
namespace prefix = bytes::metadata_prefix;

// What a refused merge must leave alone: the data files with their bytes, and the committed
// metadata records (the metadata file itself is rewritten by every open).
struct StoreState {
  std::map<std::string, std::string> files;
  bytes::Metadata::Values metadata;
  friend bool operator==(const StoreState&, const StoreState&) = default;
};
StoreState state_of(const fs::path& dir) {
  StoreState s;
  for (auto& [name, bytes] : directory_snapshot(dir)) {
    if (!name.ends_with(".metadata")) s.files[name] = bytes;
  }
  s.metadata = metadata_values(dir);
  return s;
}

class MergeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(t.path() / "a");
    fs::create_directory(t.path() / "events");
    ASSERT_EQ(run_utility({"init", "a/a.oskel"}, {}, t.path()).status, 0);
    ASSERT_EQ(run_utility({"init", "events/events.oskel"}, {}, t.path()).status, 0);
    a_lines = clef_lines("2024-05-01T00:00:00Z", 3000, "a");
    events_lines = clef_lines("2024-05-04T00:00:00Z", 2000, "events");
    write_text(t.path() / "a.clef", a_lines);
    write_text(t.path() / "events.clef", events_lines);
    ASSERT_EQ(run_utility({"ingest", "a", "-i", "a.clef"}, {}, t.path()).status, 0);
    ASSERT_EQ(run_utility({"ingest", "events", "-i", "events.clef"}, {}, t.path()).status, 0);
    // Ingest buffers of the source, written after its spans and not coalesced.
    const std::uint64_t late = ticks_of("2024-05-03T00:00:00Z");
    write_event_batches(
        t.path() / "a" / "a.oskel",
        {{{late, R"({"@mt":"late","n":1})"}, {late + 10, R"({"@mt":"late","n":2})"}},
         {{late + 900'000'000, R"({"@mt":"late","n":3})"}}});
    for (const auto& [ticks, n] : std::vector<std::pair<std::uint64_t, int>>{
             {late, 1}, {late + 10, 2}, {late + 900'000'000, 3}}) {
      a_late_lines += R"({"@t":")" + format_utc_date_time(ticks_to_utc(ticks)) +
                      R"(","@mt":"late","n":)" + std::to_string(n) + "}\n";
    }
    // A column span of the source: not part of the event stream, so it stays where it is.
    write_text(t.path() / "a" / "a.9.cols", "not read");
    bytes::SeriesSpanMetadata cols;
    cols.file_name = "a.9.cols";
    cols.logical_range_start = cols.physical_range_start =
        make_u128(ticks_of("2024-05-01T00:00:00Z"), 0);
    cols.logical_range_end = cols.physical_range_end = cols.logical_range_start + 1;
    cols.file_size = 8;
    // An index set of the source's first span: an index set file holding no index yet.
    const auto values = metadata_values(t.path() / "a");
    auto spans = bytes::StoreKey::prefix_range(prefix::kStreamSpan).within(values);
    ASSERT_NE(spans.begin(), spans.end());
    auto span = bytes::StreamSpanMetadata::decode(spans.begin()->second);
    ASSERT_TRUE(span);
    span->index_set = bytes::FileId::from_u128(0xABC);
    const auto ident = bytes::FileIdentifier::bytes(bytes::FileIdentifierKind::IndexSet);
    write_text(t.path() / "a" / "a.abc.index", std::string(ident.begin(), ident.end()));
    change_metadata(t.path() / "a", {{record_key(prefix::kSeriesSpan, 9), cols.encode()},
                                     {spans.begin()->first, span->encode()},
                                     {record_key(prefix::kIndexSet, 0xABC),
                                      bytes::encode_metadata_string("a.abc.index")}});
  }

  std::string export_of(std::string_view store) {
    const auto run = run_utility({"export", std::string(store)}, {}, t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  void expect_refused(const std::vector<std::string>& args, const std::string& error) {
    const StoreState a = state_of(t.path() / "a");
    const StoreState events = state_of(t.path() / "events");
    const auto run = run_utility(args, {}, t.path());
    EXPECT_EQ(run.status, 1) << args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, error.size()), error) << run.err;
    EXPECT_EQ(state_of(t.path() / "a"), a);
    EXPECT_EQ(state_of(t.path() / "events"), events);
  }

  TempDir t;
  std::string a_lines, events_lines, a_late_lines;
};

TEST_F(MergeCommand, MovesTheEventStreamAndRetiresTheSource) {
  const std::string a_export = export_of("a");
  const std::string events_export = export_of("events");
  ASSERT_EQ(lines_of(a_export).size(), 3003u);
  const StoreState a_before = state_of(t.path() / "a");
  std::vector<std::string> stream_files;
  for (const auto& [name, bytes] : a_before.files) {
    if (name.ends_with(".tick") || name.ends_with(".span") || name.ends_with(".index"))
      stream_files.push_back(name);
  }
  ASSERT_FALSE(names_ending(t.path() / "a", ".index").empty());

  const auto run = run_utility({"merge", "events", "-s", "a"}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  // Rebased names, same bytes; the column span and the source's metadata stay behind.
  for (const std::string& name : stream_files) {
    const std::string rebased = "events" + name.substr(1);
    EXPECT_FALSE(fs::exists(t.path() / "a" / name)) << name;
    EXPECT_EQ(file_text(t.path() / "events" / rebased), a_before.files.at(name)) << rebased;
  }
  EXPECT_FALSE(fs::exists(t.path() / "a" / "a.oskel"));
  EXPECT_EQ(file_text(t.path() / "a" / "a.9.cols"), "not read");

  // The records keep their ids and name the rebased files; spans keep their index sets.
  const auto merged = metadata_values(t.path() / "events");
  int with_index_set = 0;
  for (const auto& [key, value] : a_before.metadata) {
    const std::string k(key.as_bytes().begin(), key.as_bytes().end());
    if (k.size() != 24) continue;
    const std::string p = k.substr(0, 8);
    if (p == prefix::kStreamBuf) {
      auto before = bytes::StreamBufMetadata::decode(value);
      auto after = bytes::StreamBufMetadata::decode(merged.at(key));
      ASSERT_TRUE(before && after);
      before->file_name = "events" + before->file_name.substr(1);
      EXPECT_EQ(*after, *before);
    } else if (p == prefix::kStreamSpan) {
      auto before = bytes::StreamSpanMetadata::decode(value);
      auto after = bytes::StreamSpanMetadata::decode(merged.at(key));
      ASSERT_TRUE(before && after);
      before->file_name = "events" + before->file_name.substr(1);
      EXPECT_EQ(*after, *before);
      if (after->index_set) ++with_index_set;
    } else if (p == prefix::kIndexSet) {
      auto before = bytes::decode_metadata_string(value);
      auto after = bytes::decode_metadata_string(merged.at(key));
      ASSERT_TRUE(before && after);
      EXPECT_EQ(*after, "events" + before->substr(1));
    } else if (p == prefix::kSeriesSpan) {
      EXPECT_FALSE(merged.contains(key));
    }
  }

  EXPECT_EQ(with_index_set, 1);
  EXPECT_EQ(file_text(t.path() / "events" / "events.abc.index").size(), 8u);

  // The union of both streams, as multisets of lines.
  // (Members are compared by name: the stored form does not keep their order.)
  const std::vector<EventKey> expected = events_of(a_lines + events_lines + a_late_lines);
  EXPECT_EQ(events_of(a_export + events_export), expected);
  EXPECT_EQ(events_of(export_of("events")), expected);
  const auto count =
      run_utility({"exec", "events", "--plain", "-q", "select count(*) from stream"}, {}, t.path());
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(count.out, std::to_string(expected.size()) + "\n");
  EXPECT_EQ(run_utility({"check", "events"}, {}, t.path()).out, "No storage problems were found\n");
}

TEST_F(MergeCommand, RefusalsLeaveBothStoresAsTheyWere) {
  // Another tick interval, even for an empty store.
  fs::create_directory(t.path() / "c");
  ASSERT_EQ(run_utility({"init", "c/c.oskel"}, {}, t.path()).status, 0);
  const auto param = run_utility(
      {"param", "c", "-k", "tick_interval", "-v", format_u128(make_u128(600'000'000, 0))}, {},
      t.path());
  ASSERT_EQ(param.status, 0) << param.err;
  expect_refused({"merge", "events", "-s", "c"},
                 "The command could not be executed: the stores have incompatible initialization "
                 "parameters\n");
  // Overlapping days.
  fs::create_directory(t.path() / "o");
  ASSERT_EQ(run_utility({"init", "o/o.oskel"}, {}, t.path()).status, 0);
  write_text(t.path() / "o.clef", clef_lines("2024-05-04T01:00:00Z", 10, "o"));
  ASSERT_EQ(run_utility({"ingest", "o", "-i", "o.clef"}, {}, t.path()).status, 0);
  expect_refused({"merge", "events", "-s", "o"},
                 "The command could not be executed: the store time ranges overlap\n");
  // A store into itself is refused at its own lock.
  expect_refused({"merge", "events", "-s", "events"},
                 "The command could not be executed: the store at events/events.oskel cannot be "
                 "opened; ");

  // A target name the destination already holds is not replaced.
  const std::string tick = names_ending(t.path() / "a", ".tick").front();
  const fs::path taken = t.path() / "events" / ("events" + tick.substr(1));
  write_text(taken, "mine");
  expect_refused({"merge", "events", "-s", "a"},
                 "The command could not be executed: an I/O error occurred; the destination "
                 "already holds a file named events/");
  EXPECT_EQ(file_text(taken), "mine");
  fs::remove(taken);

  // A file the source's metadata names but that is gone.
  const fs::path moved_away = t.path() / ("kept-" + tick);
  fs::rename(t.path() / "a" / tick, moved_away);
  expect_refused({"merge", "events", "-s", "a"},
                 "The command could not be executed: an I/O error occurred");
  fs::rename(moved_away, t.path() / "a" / tick);

  // A record whose file name does not begin with the source's stem.
  write_text(t.path() / "a" / "zzz.tick", "x");
  bytes::StreamBufMetadata odd;
  odd.tick_start = make_u128(ticks_of("2024-05-02T00:00:00Z"), 0);
  odd.file_name = "zzz.tick";
  change_metadata(t.path() / "a", {{record_key(prefix::kStreamBuf, 77), odd.encode()}});
  expect_refused({"merge", "events", "-s", "a"},
                 "The command could not be executed: the path a/zzz.tick is invalid\n");
}

TEST(MergeAcrossFileSystems, IsRefusedBeforeAnythingIsWritten) {
  // The destination on another file system (the shared-memory file system), where no rename
  // from the source can go.
  std::string tmpl = "/dev/shm/oskeltl-test-XXXXXX";
  if (!fs::is_directory("/dev/shm") || mkdtemp(tmpl.data()) == nullptr) GTEST_SKIP();
  const fs::path other = tmpl;
  TempDir t;
  fs::create_directory(t.path() / "a");
  fs::create_directory(other / "events");
  write_event_batches(t.path() / "a" / "a.oskel", {{{ticks_of("2024-05-01T00:00:00Z"), "{}"}}});
  write_event_batches(other / "events" / "events.oskel",
                      {{{ticks_of("2024-05-04T00:00:00Z"), "{}"}}});
  const StoreState a = state_of(t.path() / "a");
  const StoreState events = state_of(other / "events");
  const auto run = run_utility({"merge", (other / "events").string(), "-s", "a"}, {}, t.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("The command could not be executed: an I/O error occurred; ", 0), 0u)
      << run.err;
  EXPECT_EQ(state_of(t.path() / "a"), a);
  EXPECT_EQ(state_of(other / "events"), events);
  fs::remove_all(other);
}

TEST(MergeRebase, NamesAndRanges) {
  EXPECT_EQ(rebase_file_name("a.1.tick", 1, "events"), "events.1.tick");
  EXPECT_EQ(rebase_file_name("stream.x.span", 6, "s"), "s.x.span");
  EXPECT_EQ(rebase_file_name(".x", 0, "d"), "d.x");
  EXPECT_TRUE(time_ranges_overlap({1, 10}, {9, 20}));
  EXPECT_FALSE(time_ranges_overlap({1, 10}, {10, 20}));
  EXPECT_FALSE(time_ranges_overlap({10, 20}, {1, 10}));
  EXPECT_TRUE(time_ranges_overlap({1, 30}, {9, 20}));
}

}  // namespace
}  // namespace oskel::tl
