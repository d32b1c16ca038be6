// A store whose files were damaged on disk, through the library's exports alone: whichever file
// the damage hits (an ingest buffer, a stable span, a column span, the metadata key-value file,
// cut or overwritten), the call that meets it answers OSKEL_IO_ERROR with a message that names the
// file, and the ABI_IO_ERROR counter counts that one call.

#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "exports_library.h"
#include "oskel.h"

namespace oskel::c {
namespace {

namespace fs = std::filesystem;
using Library = ExportsLibrary;

// The first failure of a call sequence: its kind (OSKEL_OK when there was none) and message.
struct Failure {
  std::uint32_t kind = OSKEL_OK;
  std::string message;
};

class DamagedStoreExports : public ::testing::Test {
 protected:
  // The sound stores the cases damage copies of: events left in their ingest buffer, events
  // coalesced into a stable span, and metric samples coalesced into a column span.
  static void SetUpTestSuite() {
    lib_ = new Library();
    ASSERT_NE(lib_->handle, nullptr) << dlerror();
    char dir[] = "/tmp/oskelc_damaged_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = new fs::path(dir);
    build("buffered", "stream", false);
    build("coalesced", "stream", true);
    build("series", "series", true);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (dir_ != nullptr) fs::remove_all(*dir_, ec);
    delete dir_;
    dir_ = nullptr;
    delete lib_;
    lib_ = nullptr;
  }

  static OskelStore* open(const fs::path& dir, Failure& failure) {
    fs::create_directories(dir);
    const std::string path = (dir / "stem.oskel").string();
    OskelLimits limits;
    std::memset(&limits, 0, sizeof limits);
    limits.worker_threads = 2;
    OskelStore* store = nullptr;
    const OskelResult r = lib_->store_open(Library::bytes(path), path.size(), &limits, &store);
    if (r != 0) failure = {OSKEL_RESULT_KIND(r), lib_->last_message()};
    return store;
  }

  // Twenty events, or twenty samples of a gauge, then (with `coalesce`) every tick coalesced.
  static void build(const char* name, std::string_view target, bool coalesce) {
    Failure failure;
    OskelStore* store = open(*dir_ / name, failure);
    ASSERT_NE(store, nullptr) << failure.message;
    OskelWriter* w = nullptr;
    ASSERT_EQ(lib_->write_begin(store, &w), 0u) << lib_->last_message();
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(i);
      const std::string e =
          target == "series"
              ? "{\"@d\":{\"m\":{\"kind\":\"gauge\",\"unit\":\"ms\"}},\"m\":" + n + ",\"k\":\"h\"}"
              : "{\"@t\":\"2024-05-01T10:00:00Z\",\"@mt\":\"m\",\"n\":" + n + "}";
      uint8_t key[16];
      const OskelId id{0, 0x08dc6a0000000001ull + static_cast<uint64_t>(i) * 10'000'000};
      ASSERT_EQ(lib_->write_put(w, Library::bytes(target), target.size(), id, Library::bytes(e),
                                e.size(), key),
                0u)
          << lib_->last_message();
    }
    ASSERT_EQ(lib_->write_commit(w), 0u) << lib_->last_message();
    ASSERT_EQ(lib_->write_end(w), 0u);
    if (coalesce) EXPECT_EQ(run(store, "exec sp_force_coalesce_all()").kind, OSKEL_OK);
    EXPECT_EQ(lib_->store_close(store), 0u);
  }

  // Runs `text` to its end: the failure that ended it, if any; `rows` receives the first column
  // of each row.
  static Failure run(OskelStore* store, std::string_view text,
                     std::vector<std::string>* rows = nullptr) {
    OskelCancellationToken* token = nullptr;
    EXPECT_EQ(lib_->cancellationtoken_create(&token), 0u);
    OskelQuery* q = nullptr;
    OskelResult r = lib_->query_begin(store, Library::bytes(text), text.size(), token, &q);
    EXPECT_EQ(lib_->cancellationtoken_release(token), 0u);
    if (r != 0) return {OSKEL_RESULT_KIND(r), lib_->last_message()};
    Failure failure;
    while (true) {
      const uint8_t* row = nullptr;
      size_t len = 0;
      r = lib_->query_next(q, &row, &len);
      if (OSKEL_RESULT_KIND(r) == OSKEL_DONE) break;
      if (r != 0) {
        failure = {OSKEL_RESULT_KIND(r), lib_->last_message()};
        break;
      }
      if (rows != nullptr && len >= 5 && row[0] == 3)
        rows->emplace_back(reinterpret_cast<const char*>(row) + 5, len - 5);
    }
    lib_->query_end(q);
    return failure;
  }

  // The process's ABI_IO_ERROR counter, read through the sound store `witness`.
  static std::uint64_t io_errors(OskelStore* witness) {
    std::vector<std::string> rows;
    EXPECT_EQ(run(witness, "select value from sys_metrics where name = 'ABI_IO_ERROR'", &rows).kind,
              OSKEL_OK);
    return rows.size() == 1 ? std::stoull(rows[0]) : 0;
  }

  // The one file of the store in `dir` whose name ends with `ext`.
  static fs::path file_of(const fs::path& dir, std::string_view ext) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ext) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u) << ext;
    return found.empty() ? fs::path() : found[0];
  }

  // Overwrites eight bytes at `offset` with 0xee (rewritten, never shrunk); with `cut_to`,
  // rewrites the file with its first `cut_to` bytes instead.
  static void damage(const fs::path& file, std::size_t offset, std::size_t cut_to) {
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (cut_to != 0) {
      ASSERT_LT(cut_to, bytes.size()) << file;
      bytes.resize(cut_to);
    } else {
      ASSERT_LT(offset + 8, bytes.size()) << file;
      std::memset(bytes.data() + offset, 0xee, 8);
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static Library* lib_;
  static fs::path* dir_;
};

Library* DamagedStoreExports::lib_ = nullptr;
fs::path* DamagedStoreExports::dir_ = nullptr;

TEST_F(DamagedStoreExports, EveryDamagedFileKindIsAnIoError) {
  struct Case {
    const char* name;
    const char* store;  // the sound store the case damages a copy of
    const char* ext;
    std::size_t offset;  // within the layout of these small files
    const char* query;
    std::size_t cut_to = 0;  // not 0: the file keeps only its first `cut_to` bytes
  };
  const char* events = "select @Message from stream";
  const char* samples = "select count(*), sum(m) from series";
  const Case cases[] = {
      {"an ingest buffer's identifier", "buffered", ".tick", 0, events},
      {"a stable span's identifier", "coalesced", ".span", 0, events},
      {"a stable span's second frame", "coalesced", ".span", 84, events},
      {"a column span's identifier", "series", ".cols", 0, samples},
      {"a column span's data stream", "series", ".cols", 100, samples},
      {"a column span's stream frame", "series", ".cols", 500, samples},
      {"a column span's index", "series", ".cols", 700, samples},
      {"the metadata file's identifier", "coalesced", ".metadata", 0, events},
      {"the metadata file's frames", "coalesced", ".metadata", 300, events},
      // A generation without a committed transaction (the open refuses it).
      {"the metadata file cut after its identifier", "coalesced", ".metadata", 0, events, 8},
  };
  Failure witness_failure;
  OskelStore* witness = open(*dir_ / "witness", witness_failure);
  ASSERT_NE(witness, nullptr) << witness_failure.message;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = *dir_ / ("case" + std::to_string(n++));
    fs::copy(*dir_ / c.store, dir, fs::copy_options::recursive);
    const fs::path file = file_of(dir, c.ext);
    damage(file, c.offset, c.cut_to);
    const std::uint64_t before = io_errors(witness);
    Failure failure;
    if (OskelStore* store = open(dir, failure)) {
      failure = run(store, c.query);
      EXPECT_EQ(lib_->store_close(store), 0u);
    }
    EXPECT_EQ(failure.kind, OSKEL_IO_ERROR) << failure.message;
    EXPECT_NE(failure.message.find(file.filename().string()), std::string::npos)
        << failure.message;
    EXPECT_EQ(io_errors(witness), before + 1);
  }
  EXPECT_EQ(lib_->store_close(witness), 0u);
}

}  // namespace
}  // namespace oskel::c
