// Key-value store files from disk: the bytes are written to a file, replayed, opened (which cuts
// off an unfinished tail) and read whole. What the store promises is checked: the open store
// reads what the replay found, a transaction committed on it survives a reopen beside the keys
// that were there, and a checkpoint holds the same pairs.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/bytes/persistent/key_value_store/store.h"

namespace {

using namespace oskel::bytes;

const std::filesystem::path& scratch_dir() {
  // Never destroyed: the exit handler that removes the folder runs after static destructors.
  static const auto* const dir = new std::filesystem::path([] {
    const auto d =
        std::filesystem::temp_directory_path() / ("files_kv_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
    return d;
  }());
  return *dir;
}

void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

std::optional<std::map<StoreKey, Bytes>> load(const KeyValueStore& store) {
  auto reader = store.read();
  if (!reader) return std::nullopt;
  (void)reader->meta_bytes();
  return reader->load_all();
}

constexpr std::string_view kKey = "fuzz/added";
constexpr std::string_view kValue = "a value";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = scratch_dir() / "a.kv";
  const auto copy = scratch_dir() / "b.kv";
  std::filesystem::remove(copy);
  write_file(path, data, size);

  auto replayed = KeyValueStore::replay(path);
  if (!replayed) return 0;
  if (replayed->committed_end > size) std::abort();
  std::optional<KeyValueStore> store;
  if (auto opened = KeyValueStore::open(path)) store.emplace(std::move(*opened));
  if (!store) return 0;
  const auto pairs = load(*store);
  if (!pairs) return 0;
  if (pairs->size() != replayed->snapshot->entries.size()) std::abort();
  if (auto reader = store->read()) {
    for (const auto& [key, value] : *pairs) {
      auto got = reader->get(key);
      if (!got || !std::equal(got->begin(), got->end(), value.begin(), value.end())) std::abort();
    }
  }

  // A transaction committed on the opened file survives a reopen, with the keys before it.
  bool added = false;
  if (auto txn = store->begin()) {
    if (txn->put(kKey, kValue) && txn->partial_complete()) {
      txn->full_complete();
      added = true;
    }
  }
  if (added) {
    store.reset();
    auto opened = KeyValueStore::open(path);
    if (!opened) std::abort();
    store.emplace(std::move(*opened));
    auto after = load(*store);
    if (!after) std::abort();
    auto expected = *pairs;
    expected[StoreKey::from_bytes(kKey)] = Bytes(kValue.begin(), kValue.end());
    if (*after != expected) std::abort();
  }

  // A checkpoint holds the same pairs.
  const auto before = load(*store);
  if (!before) return 0;
  if (!store->checkpoint(copy)) return 0;
  store.reset();
  auto reopened = KeyValueStore::open(copy);
  if (!reopened) std::abort();
  const auto checked = load(*reopened);
  if (!checked || *checked != *before) std::abort();
  return 0;
}
