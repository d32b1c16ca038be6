// `index list`: the indexes of one `.index` file, read without opening a store.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/index_set/index_kind.h"
#include "oskel/std/endian.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;
using testing::TempDir;

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An index set file written by hand: the identifier, then per index its 16-byte id (the number
// `id`, most significant byte first), kind tag, CRC (not checked by a listing), body length and
// body.
std::vector<std::uint8_t> index_set_bytes(
    const std::vector<std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>>& frames) {
  std::vector<std::uint8_t> out;
  auto ident = bytes::FileIdentifier::bytes(bytes::FileIdentifierKind::IndexSet);
  out.insert(out.end(), ident.begin(), ident.end());
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (const auto& [id, tag, len] : frames) {
    for (int i = 0; i < 15; ++i) out.push_back(0);
    out.push_back(id);
    u32(tag);
    u32(0);
    u32(len);
    out.insert(out.end(), len, 0);
  }
  return out;
}

TEST(DataIndexList, ListsEachIndexWithKindAndSize) {
  TempDir t;
  const auto path = t.path() / "s.0123.index";
  // The first body fills the file up to 4096 - 28, so the second body lies at 4096..4352.
  write_file(path, index_set_bytes({{7, bytes::kHashmap4KindTag, 4096 - 8 - 28 - 28},
                                    {12, bytes::kBitmapKindTag, 256},
                                    {3, bytes::kBTree4KindTag, 0}}));
  const auto run = run_utility({"index", "list", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "7: Hashmap4 (4032b)\n12: Bitmap (256b)\n3: BTree4 (0b)\n");
}

TEST(DataIndexList, EmptySetPrintsNothing) {
  TempDir t;
  const auto path = t.path() / "e.index";
  write_file(path, index_set_bytes({}));
  const auto run = run_utility({"index", "list", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(DataIndexList, OtherFilesFailWhileOpeningTheIndexSet) {
  TempDir t;
  auto span = bytes::FileIdentifier::bytes(bytes::FileIdentifierKind::StableSpanWithMeta);
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"span.index", std::vector<std::uint8_t>(span.begin(), span.end())},
      {"short.index", {0x01, 0x02, 0x03}},
      {"empty.index", {}},
  };
  for (const auto& [name, content] : cases) {
    write_file(t.path() / name, content);
  }
  for (const auto& [name, content] : cases) {
    const auto run = run_utility({"index", "list", (t.path() / name).string()});
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_TRUE(run.err.starts_with(
        "The command could not be executed: the command failed while opening index set; "))
        << name << ": " << run.err;
  }
  const auto missing = run_utility({"index", "list", (t.path() / "none.index").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with(
      "The command could not be executed: the command failed while opening index set; "));
}

}  // namespace
}  // namespace oskel::tl
