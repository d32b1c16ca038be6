// A store whose metadata file was damaged (cut short at any offset, or its last partial page
// zeroed) no longer holds a complete checkpoint: the open fails with an error naming the file and
// leaves the directory exactly as it was, so that no data file is taken for an unknown one and set
// aside. Once the file is whole again the store opens with every event.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using tickstore::at;
using tickstore::OpenStore;
using tickstore::read_stream;
using tickstore::Stored;

using Bytes = std::vector<char>;

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Every entry of the directory with its contents.
std::map<std::string, Bytes> contents_of(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = read_bytes(e.path());
  return out;
}

void commit_events(OpenStore& s, const std::vector<std::pair<std::uint64_t, std::string>>& events) {
  auto w = TickWriter::create(s.kernel);
  ASSERT_TRUE(w);
  for (const auto& [t, text] : events)
    ASSERT_TRUE((*w)->write_record(StoreFeature::Stream, text, at(t)));
  ASSERT_TRUE((*w)->commit());
}

TEST(DamagedMetadataOpen, AGenerationWithoutACompleteCheckpointFailsTheOpenAndMovesNothing) {
  kerneltest::KernelDir dir;
  std::vector<Stored> expected;
  {
    // Spans and ticks: coalesced events, then newer ones in ticks.
    OpenStore s = OpenStore::open(dir.path);
    commit_events(s, {{5, "a"}, {1005, "b"}, {2005, "c"}});
    ASSERT_TRUE(coalesce_all_streams(*s.kernel, {}));
    commit_events(s, {{3005, "d"}, {6, "e"}});
    expected = read_stream(*s.kernel);
    ASSERT_EQ(expected.size(), 5u);
    // Opened once more, the generation holds exactly one checkpoint transaction.
    s.reopen();
  }
  auto generations = StoreDirectory::list(StoreFiles{dir.path, "s"});
  ASSERT_TRUE(generations);
  ASSERT_EQ(generations->size(), 1u);
  const fs::path metadata = generations->front().path;
  const Bytes whole = read_bytes(metadata);
  ASSERT_GT(whole.size(), 100u);

  const std::size_t last_page = (whole.size() - 1) / 4096 * 4096;
  struct Case {
    std::string name;
    Bytes damaged;
  };
  std::vector<Case> cases;
  for (std::size_t cut : {whole.size() - 1, whole.size() - 2, whole.size() / 2, std::size_t{9},
                          std::size_t{8}, std::size_t{4}, std::size_t{0}}) {
    cases.push_back({"cut to " + std::to_string(cut) + " bytes",
                     Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut))});
  }
  Bytes zeroed_page = whole;
  std::fill(zeroed_page.begin() + static_cast<std::ptrdiff_t>(last_page), zeroed_page.end(), 0);
  cases.push_back({"last partial page zeroed", zeroed_page});
  Bytes zeroed_tail = whole;
  std::fill(zeroed_tail.end() - 16, zeroed_tail.end(), 0);
  cases.push_back({"last 16 bytes zeroed", zeroed_tail});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(metadata, c.damaged);
    const std::map<std::string, Bytes> before = contents_of(dir.path);
    auto opened = Store::open(dir.path / "s.oskel", kOpenStandalone, tickstore::tick_params());
    ASSERT_FALSE(opened) << "the damaged store opened";
    const Error e = opened.error().to_error();
    EXPECT_TRUE(e.is(kStoreDomain, static_cast<int>(StoreError::Kind::OpenMetadataStore)))
        << e.full_message();
    EXPECT_NE(e.full_message().find(metadata.string()), std::string::npos) << e.full_message();
    // Nothing moved, removed, created or cut: no junk, no backup, the metadata as damaged.
    EXPECT_EQ(contents_of(dir.path), before);
  }

  write_bytes(metadata, whole);
  OpenStore s = OpenStore::open(dir.path);
  EXPECT_EQ(read_stream(*s.kernel), expected);
}

}  // namespace
}  // namespace oskel::bytes
