// The utility's ways into a store: the lock of its file set, the default-parameter opens and the
// store assembly of this build.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/platform/fault.h"
#include "oskel/tl/operation/store_open.h"
#include "oskel/tl/utility_error.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::TempDir;

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(StoreOpen, EmptyLockFileGetsTheIdentifier) {
  TempDir t;
  const auto path = t.path() / "s.oskel";
  write_file(path, "");
  auto set = open_file_set(path);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(contents(path), std::string("\xC8\x10\xC8\x10\xC8\x10\xC8\x10", 8));
  EXPECT_EQ(set->files.stem, "s");
  EXPECT_EQ(set->lock_path, path);

  // An absent lock file is created with it too.
  const auto fresh = t.path() / "n.oskel";
  ASSERT_TRUE(open_file_set(fresh));
  EXPECT_EQ(contents(fresh), std::string("\xC8\x10\xC8\x10\xC8\x10\xC8\x10", 8));
}

TEST(StoreOpen, ShortOrForeignLockFilesFail) {
  TempDir t;
  const auto path = t.path() / "s.oskel";
  for (std::size_t n = 1; n <= 7; ++n) {
    write_file(path, std::string(n, '\xC8'));
    auto set = open_file_set(path);
    ASSERT_FALSE(set) << n;
    EXPECT_EQ(set.error().message(), "error attempting to lock the store") << n;
    const std::string chain = error_chain_text(set.error().to_error());
    // The engine's lock names a short file as a header it cannot read.
    EXPECT_NE(chain.find("the file header does not identify a lock file"), std::string::npos)
        << chain;
    // A file cut short: no data for an identifier, not a failing device.
    EXPECT_NE(chain.find("insufficient data to read a file identifier"), std::string::npos)
        << chain;
    // The failed open left the file as it was and holds no lock.
    EXPECT_EQ(contents(path).size(), n);
  }
  write_file(path, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_FALSE(open_file_set(path));
  auto store = open_store(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "error attempting to lock the store");
}

TEST(StoreOpen, BadFileNamesFailBeforeAnythingIsTouched) {
  TempDir t;
  auto set = open_file_set(t.path() / "s.OSKEL");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "error opening the store file set");
  EXPECT_NE(error_chain_text(set.error().to_error())
                .find("the store filename is not valid; store names must be utf8 and end in the "
                      "`.oskel` extension"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(t.path() / "s.OSKEL"));
}

TEST(StoreOpen, SecondOpenFailsAtOnceInThisProcessAndInAnother) {
  TempDir t;
  const auto path = t.path() / "s.oskel";
  auto first = open_file_set(path);
  ASSERT_TRUE(first);
  const auto start = std::chrono::steady_clock::now();
  auto second = open_file_set(path);
  ASSERT_FALSE(second);
  EXPECT_NE(error_chain_text(second.error().to_error()).find("could not acquire an exclusive lock"),
            std::string::npos);
  auto store = open_store(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "error attempting to lock the store");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  const pid_t pid = fork();
  if (pid == 0) {
    auto child = open_file_set(path);
    _exit(child ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  // Dropping the set releases the lock.
  { LockedFileSet gone = std::move(*first); }
  EXPECT_TRUE(open_file_set(path));
}

TEST(StoreOpen, InjectedWriteFailureIsAnErrorValue) {
  TempDir t;
  const auto path = t.path() / "s.oskel";
  platform::arm_fault(platform::FaultOp::kWrite, 1, EIO, "s.oskel");
  auto set = open_file_set(path);
  platform::disarm_all_faults();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "error attempting to lock the store");
  // The lock went with the failed open.
  EXPECT_TRUE(open_file_set(path));
}

TEST(StoreOpen, FailedOpenReleasesTheLock) {
  TempDir t;
  const auto path = t.path() / "s.oskel";
  ASSERT_TRUE(open_store(path));
  platform::arm_fault(platform::FaultOp::kList, 1, EIO);
  auto failed = open_store(path);
  platform::disarm_all_faults();
  ASSERT_FALSE(failed);
  auto again = open_store(path);
  EXPECT_TRUE(again) << again.error().message();
}

// Commits raw bytes under a key of the store's metadata, past every check of the metadata layer.
void put_raw(const bytes::StoreFiles& files, std::string_view key, const bytes::Bytes& value) {
  auto list = bytes::StoreDirectory::list(files);
  ASSERT_TRUE(list && !list->empty());
  auto kv = bytes::KeyValueStore::open(list->back().path);
  ASSERT_TRUE(kv) << kv.error().full_message();
  auto txn = kv->begin();
  ASSERT_TRUE(txn);
  const std::span<const std::uint8_t> k(reinterpret_cast<const std::uint8_t*>(key.data()),
                                        key.size());
  ASSERT_TRUE(txn->put(k, value));
  ASSERT_TRUE(txn->partial_complete());
  txn->full_complete();
}

TEST(StoreOpen, DefaultParametersAndStoredValuesOfTheWrongWidth) {
  TempDir t;
  const auto path = t.path() / "s.oskel";
  {
    auto set = open_file_set(path);
    ASSERT_TRUE(set);
    auto md = recover_with_defaults(*set);
    ASSERT_TRUE(md) << md.error().full_message();
    auto tick = bytes::StoreParams::read_const_tick_interval(*md);
    ASSERT_TRUE(tick);
    EXPECT_EQ(*tick, make_u128(300'000'000, 0));
    // The lock stays with the caller.
    EXPECT_FALSE(open_file_set(path));
  }
  EXPECT_EQ(utility_store_params(), bytes::StoreParams{});
  EXPECT_EQ(utility_store_params().tick_interval, make_u128(300'000'000, 0));
  EXPECT_EQ(utility_store_params().replication_follower_initial_timeout_secs, 3600u);

  ASSERT_TRUE(open_store(path));
  for (const char* key : {"const-ssptsize", "const-replinitsecs", "const-tickinvtl"}) {
    TempDir d;
    const auto p = d.path() / "s.oskel";
    ASSERT_TRUE(open_store(p));
    put_raw(bytes::StoreFiles{d.path(), "s"}, key, bytes::Bytes{1, 2, 3});
    auto store = open_store(p);
    ASSERT_FALSE(store) << key;
    EXPECT_NE(store.error().to_error().full_message().find("invalid const value len"),
              std::string::npos)
        << key << ": " << store.error().to_error().full_message();
    // Released through the maintenance path the same way.
    auto set = open_file_set(p);
    ASSERT_TRUE(set);
    auto released = open_released(std::move(*set));
    ASSERT_FALSE(released) << key;
    EXPECT_TRUE(open_file_set(p)) << "the lock outlived the failed open";
  }
}

TEST(StoreOpen, OpenReleasedGivesUpItsOwnLockFirst) {
  TempDir t;
  const auto path = t.path() / "s.oskel";
  auto set = open_file_set(path);
  ASSERT_TRUE(set);
  auto store = open_released(std::move(*set));
  ASSERT_TRUE(store) << store.error().to_error().full_message();
  EXPECT_FALSE(open_file_set(path));
  store->reset();
  EXPECT_TRUE(open_file_set(path));

  // Another holder: the open fails at once and the set's own lock is gone all the same.
  auto holder_set = open_file_set(path);
  ASSERT_TRUE(holder_set);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child holds no lock of its own: the parent's is an open-file-description lock that
    // fork shares, so the child opens the store afresh.
    auto child = open_store(path);
    _exit(child ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(StoreOpen, AssemblyRefusesClusterSettings) {
  TempDir t;
  assembly::StoreNamespaceOptions options;
  options.store_path = t.path() / "s.oskel";
  options.cluster.emplace();
  options.cluster->store_path = t.path() / "s.oskel";
  auto store = open_store_namespace(options);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "clustered storage is not supported on this platform");
  EXPECT_FALSE(std::filesystem::exists(t.path() / "s.oskel"));
  // Nothing is left open: the same store opens standalone.
  options.cluster.reset();
  options.worker_threads = 0;
  auto standalone = open_store_namespace(options);
  ASSERT_TRUE(standalone) << standalone.error().full_message();
  assembly::StoreNamespace::close(*standalone);
  standalone->release();
}

}  // namespace
}  // namespace oskel::tl
