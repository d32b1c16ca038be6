// Opening an ingest buffer as a stream: the identifier is checked (the current kind or the one
// older kind), the stream starts right after it, and no file is ever changed, an empty one
// included.

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/std/endian.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using K = FileIdentifierKind;

// The stream is a temporary, so it is flushed and closed when the statement ends; a later size
// check or open sees every byte.
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Puts the identifier's bytes ahead of the given text, so "rest" makes a 12-byte file whose
// content starts at offset 8.
std::vector<std::uint8_t> with_identifier(K kind, std::string rest) {
  const auto id = FileIdentifier::bytes(kind);
  std::vector<std::uint8_t> out(id.begin(), id.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(IngestBufStream, OpensAfterTheIdentifierAndRefusesOtherFilesWithoutChangingThem) {
  testing::ScratchDir dir;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool opens;
    std::optional<FileIdentifierError::Kind> error;
  };
  // A stable span's identifier written by hand: 0x57AB1E57AB1E57AB, little-endian.
  const std::vector<std::uint8_t> span_id = {0xAB, 0x57, 0x1E, 0xAB, 0x57, 0x1E, 0xAB, 0x57};
  // Seven bytes is one short of a whole identifier and fails as Read, just as the empty file does;
  // eight bytes of the wrong value can be read, so they fail as InvalidIdent.
  const std::vector<Case> cases = {
      {"current kind", with_identifier(K::IngestBufWithMeta, "rest"), true, {}},
      {"older kind", with_identifier(K::IngestBuf, "rest"), true, {}},
      {"empty", {}, false, FileIdentifierError::Kind::Read},
      {"seven bytes", {1, 2, 3, 4, 5, 6, 7}, false, FileIdentifierError::Kind::Read},
      {"stable span", span_id, false, FileIdentifierError::Kind::InvalidIdent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".tick");
    write_bytes(path, c.bytes);
    // A new state for each case lets the consumed and reference counts below be checked as
    // absolute values.
    auto state = std::make_shared<IngestBufStreamState>(path);
    auto opened = open_ingest_buf_stream(state);
    ASSERT_EQ(opened.has_value(), c.opens);
    // Runs for refused files too: an open that stamped an identifier into the empty file would
    // grow it from 0 to 8 bytes.
    EXPECT_EQ(fs::file_size(path), c.bytes.size());
    if (c.opens) {
      EXPECT_EQ(opened->first.get(), state.get());
      EXPECT_EQ(state->consumed(), 8u);
      EXPECT_EQ(opened->second.position(), 8u);
      // Larger than the four bytes left, so the read would also show anything extra after "rest".
      std::array<std::byte, 16> buf{};
      auto n = opened->second.read(buf);
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "rest");
      continue;
    }
    EXPECT_TRUE(opened.error().is(kFileIdentifierDomain, static_cast<int>(*c.error)));
    EXPECT_EQ(state->consumed(), 0u);
    EXPECT_EQ(state.use_count(), 1);  // the failed call kept no reference
  }

  // A file that can't be opened must give an error outside the identifier domain, and the attempt
  // must not create it.
  auto missing = std::make_shared<IngestBufStreamState>(dir / "missing.tick");
  auto r = open_ingest_buf_stream(missing);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(kFileIdentifierDomain));
  EXPECT_FALSE(fs::exists(dir / "missing.tick"));
}

TEST(IngestBufStream, ConcurrentOpensCountEveryIdentifier) {
  testing::ScratchDir dir;
  const fs::path path = dir / "shared.tick";
  write_bytes(path, with_identifier(K::IngestBufWithMeta, ""));
  auto state = std::make_shared<IngestBufStreamState>(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([state] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(open_ingest_buf_stream(state));
    });
  }
  // Joining first makes the total final: 4 threads times 25 opens times 8 bytes is 800, and a lost
  // update would leave it lower.
  for (auto& t : threads) t.join();
  EXPECT_EQ(state->consumed(), 100u * 8u);
}

}  // namespace
}  // namespace oskel::bytes
