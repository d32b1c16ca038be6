// A read that meets a damaged stable span or ingest buffer fails with an error that names the
// file and the offset where the read failed, whichever frame or block the damage hit.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/std/platform/io_error.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using tickstore::at;
using tickstore::OpenStore;

void commit_events(OpenStore& s, std::uint64_t from, int count) {
  auto w = TickWriter::create(s.kernel);
  ASSERT_TRUE(w);
  for (int i = 0; i < count; ++i) {
    const std::string text =
        "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 300, 'p') + "\"}";
    ASSERT_TRUE(
        (*w)->write_record(StoreFeature::Stream, text, at(from + static_cast<std::uint64_t>(i))));
  }
  ASSERT_TRUE((*w)->commit());
}

fs::path only_file_with(const fs::path& dir, std::string_view extension) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == extension) found = e.path();
  }
  return found;
}

// Overwrites 16 bytes at `offset` (from the end when negative) with zeros or their complement.
void damage(const fs::path& file, std::int64_t offset, bool zero) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto size = static_cast<std::int64_t>(fs::file_size(file));
  const std::int64_t at_byte = offset < 0 ? size + offset : offset;
  char bytes[16];
  f.seekg(at_byte);
  f.read(bytes, sizeof bytes);
  for (char& b : bytes) b = zero ? 0 : static_cast<char>(~b);
  f.clear();
  f.seekp(at_byte);
  f.write(bytes, sizeof bytes);
}

// The first failure of a read of every event and its payload, if any.
std::optional<Error> first_read_failure(Kernel& kernel) {
  auto txn = kernel.read();
  if (!txn) return Error::generic("<no read transaction>");
  auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                    std::nullopt, ReadDirection::Forwards);
  if (!plan) return plan.error().to_error();
  StoreReader r = StoreReader::make(std::move(*plan));
  std::optional<Error> error;
  for (;;) {
    auto e = r.next_record();
    if (!e) {
      error = e.error();
      break;
    }
    if (!*e) break;
    auto text = r.decode(**e);
    if (!text) {
      error = text.error();
      break;
    }
  }
  (void)r.close();
  return error;
}

// The first error of a read of every event and its payload, or nothing when the read succeeds.
std::string first_read_error(Kernel& kernel) {
  const std::optional<Error> e = first_read_failure(kernel);
  return e ? e->full_message() : std::string();
}

TEST(DamagedFileReadErrors, TheReadErrorNamesTheFileAndTheOffset) {
  kerneltest::KernelDir source;
  {
    OpenStore s = OpenStore::open(source.path);
    commit_events(s, 10, 400);  // coalesced into one span of several pages
    ASSERT_TRUE(coalesce_all_streams(*s.kernel, {}));
    commit_events(s, 5000, 40);  // left in a tick
  }
  struct Case {
    std::string_view extension;
    std::int64_t offset;
    bool zero;
    std::string_view where;  // text the message gives with the offset
  };
  const Case cases[] = {
      {".span", 8, true, "offset "},         {".span", 8, false, "offset "},
      {".span", 4096, true, "offset "},      {".span", 4096 * 3 - 8, true, "offset "},
      {".span", 4096 * 2, false, "offset "}, {".tick", 8, true, "recover from: "},
      {".tick", 0, true, "recover from: "},  {".tick", -3, false, "recover from: "},
  };
  int failed_reads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " at " + std::to_string(c.offset) +
                 (c.zero ? " zeroed" : " inverted"));
    kerneltest::KernelDir dir;
    fs::remove_all(dir.path);
    fs::copy(source.path, dir.path);
    const fs::path file = only_file_with(dir.path, c.extension);
    ASSERT_FALSE(file.empty());
    damage(file, c.offset, c.zero);
    OpenStore s = OpenStore::open(dir.path);
    const std::string error = first_read_error(*s.kernel);
    if (error.empty()) continue;  // damage inside a payload is not a frame fault
    ++failed_reads;
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.where), std::string::npos) << error;
  }
  EXPECT_GE(failed_reads, 6);
}

// An event whose text the frame codec keeps as it is (too varied to compress), in an ingest buffer
// the store wrote; one byte of that text changed on disk. The block's own checksum finds it: the
// read fails with corruption, and the store takes the buffer for a damaged file.
TEST(DamagedFileReadErrors, AChangedByteInAStoredBlockIsCorruption) {
  std::mt19937 rng(5);
  std::string varied;
  for (int i = 0; i < 240; ++i) varied += static_cast<char>('a' + rng() % 26);
  kerneltest::KernelDir dir;
  {
    OpenStore s = OpenStore::open(dir.path);
    auto w = TickWriter::create(s.kernel);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_record(StoreFeature::Stream, "{\"v\":\"" + varied + "\"}", at(7)));
    ASSERT_TRUE((*w)->commit());
  }
  const fs::path file = only_file_with(dir.path, ".tick");
  ASSERT_FALSE(file.empty());
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t found = bytes.find(varied);
  ASSERT_NE(found, std::string::npos) << "the text is not stored as it is";
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(found + varied.size() / 2));
    f.put(static_cast<char>(bytes[found + varied.size() / 2] ^ 0x20));
  }
  OpenStore s = OpenStore::open(dir.path);
  const std::optional<Error> e = first_read_failure(*s.kernel);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->root().category(), ErrorCategory::kCorruption) << e->full_message();
  EXPECT_EQ(io_error_kind(e->root()), IoErrorKind::InvalidData) << e->full_message();
  EXPECT_TRUE(is_corruption_error(*e)) << e->full_message();
}

}  // namespace
}  // namespace oskel::bytes
