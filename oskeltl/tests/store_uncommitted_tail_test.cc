// A store whose tick file ends in bytes that were never committed, as a process killed between a
// block and its commit marker, or a power cut that tore the tail's pages, leaves it: after the
// restart queries, export and coalescing give every committed event, and ingesting goes on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using testing::run_utility;
using testing::TempDir;

using Bytes = std::vector<unsigned char>;

std::vector<fs::path> tick_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tick") out.push_back(e.path());
  }
  return out;
}

std::size_t line_count(const std::string& text) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ++n;
  }
  return n;
}

std::string count_events(const fs::path& dir) {
  const auto r = run_utility({"exec", "s.oskel", "--plain", "-q", "select count(*) from stream"},
                             {}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::size_t exported_events(const fs::path& dir) {
  const auto r = run_utility({"export", "s.oskel"}, {}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return line_count(r.out);
}

std::string clef_line(int second, const std::string& text) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2026-01-01T00:00:%02dZ", second);
  return std::string("{\"@t\":\"") + stamp + "\",\"@mt\":\"" + text + "\"}\n";
}

void ingest(const fs::path& dir, const std::string& lines) {
  {
    std::ofstream out(dir / "in.clef", std::ios::binary | std::ios::trunc);
    out << lines;
  }
  const auto r = run_utility({"ingest", "s.oskel", "-i", "in.clef"}, {}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(StoreUncommittedTail, QueriesExportAndCoalescingGiveEveryCommittedEvent) {
  std::mt19937 rng(39);
  Bytes junk(300);
  for (auto& c : junk) c = static_cast<unsigned char>(rng());
  // A record frame (0xEE, timestamp u128, length u32, payload) whose block has no commit marker.
  Bytes unmarked = {0xEE, 1, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x5a, 0x32, 0x1b, 0x0e, 0x8c, 0xde, 0x08,
                    3, 0, 0, 0, 'a', 'b', 'c'};
  struct Tail {
    const char* name;
    Bytes bytes;
  } tails[] = {
      {"a block without its commit marker", unmarked},
      {"16 zero bytes", Bytes(16, 0)},
      {"a page of zeros", Bytes(4096, 0)},
      {"junk", junk},
  };
  for (const Tail& tail : tails) {
    SCOPED_TRACE(tail.name);
    TempDir t;
    ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
    ingest(t.path(), clef_line(1, "one") + clef_line(2, "two") + clef_line(3, "three"));
    const std::vector<fs::path> ticks = tick_files(t.path());
    ASSERT_FALSE(ticks.empty());
    {
      std::ofstream out(ticks.back(), std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(tail.bytes.data()),
                static_cast<std::streamsize>(tail.bytes.size()));
    }

    EXPECT_EQ(count_events(t.path()), "3\n");
    EXPECT_EQ(exported_events(t.path()), 3u);
    const auto coalesced =
        run_utility({"exec", "s.oskel", "--plain", "-q", "exec sp_force_coalesce_all()"}, {}, t.path());
    EXPECT_EQ(coalesced.status, 0) << coalesced.err;
    EXPECT_EQ(count_events(t.path()), "3\n");
    EXPECT_EQ(exported_events(t.path()), 3u);

    ingest(t.path(), clef_line(4, "four"));
    EXPECT_EQ(count_events(t.path()), "4\n");
    EXPECT_EQ(exported_events(t.path()), 4u);
  }
}

}  // namespace
}  // namespace oskel::tl
