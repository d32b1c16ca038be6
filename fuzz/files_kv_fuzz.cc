// Key-value store files from disk: the bytes are written to a file, replayed, opened (which cuts
// off an unfinished tail) and read whole. What the store promises is checked: the open store
// reads what the replay found, a transaction committed on it survives a reopen beside the keys
// that were there, and a checkpoint holds the same pairs and meta records. Each input is read
// twice: as it is, and with its checksums made to match, so that damaged records are replayed.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_files.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/endian.h"

namespace {

using namespace oskel::bytes;
using oskel::fuzz::write_file;

const std::filesystem::path& scratch_dir() { return oskel::fuzz::scratch_dir("files_kv_fuzz"); }

// The input with the checksums it holds (the legacy checkpoint body's and each record field's)
// made to match their bytes, as far as the records can be followed.
std::vector<std::uint8_t> with_matching_crcs(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(data, data + size);
  const auto left = [&](std::uint64_t at) { return at >= size ? 0 : size - at; };
  const auto fix = [&](std::uint64_t crc_at, std::uint64_t from, std::uint64_t len) {
    oskel::store_u32_le(out.data() + crc_at, crc32c(std::span(out).subspan(from, len)));
  };
  // A field at `at` (length, checksum, bytes): the offset past it, or none.
  const auto fix_field = [&](std::uint64_t at) -> std::optional<std::uint64_t> {
    oskel::ByteReader r(std::span<const std::uint8_t>(out), static_cast<std::size_t>(at));
    auto len = r.le32();
    if (!len || !r.skip(4) || !r.skip(*len)) return std::nullopt;
    fix(at + 4, at + kKeyValueFieldHeader, *len);
    return r.offset();
  };
  std::uint64_t at = 8;
  if (left(at) >= 5) {
    auto meta = KeyValueMetaFrame::parse_header(std::span(out).subspan(at));
    if (!meta) return out;
    if (*meta) at += 5 + std::uint64_t{**meta};
  }
  if (left(at) >= 9 && out[at] == kKeyValueTagLegacyCheckpoint) {
    oskel::ByteReader r(std::span<const std::uint8_t>(out), static_cast<std::size_t>(at + 1));
    const std::uint32_t len = *r.le32();
    if (!r.skip(4) || !r.skip(len)) return out;
    fix(at + 5, at + 9, len);
    at = r.offset();
  }
  while (left(at) > 0) {
    const std::uint8_t tag = out[at];
    std::optional<std::uint64_t> next;
    if (tag == kKeyValueTagCommit) {
      next = at + 1;
    } else if (tag == kKeyValueTagPut) {
      next = fix_field(at + 1);
      if (next) next = fix_field(*next);
    } else if (tag == kKeyValueTagDelete) {
      next = fix_field(at + 1);
    }
    if (!next) break;
    at = *next;
  }
  return out;
}

std::optional<std::map<StoreKey, Bytes>> load(const KeyValueStore& store) {
  auto reader = store.read();
  if (!reader) return std::nullopt;
  return reader->load_all();
}

Bytes meta_of(const KeyValueStore& store) {
  auto reader = store.read();
  if (!reader) return {};
  const auto meta = reader->meta_bytes();
  return Bytes(meta.begin(), meta.end());
}

constexpr std::string_view kKey = "fuzz/added";
constexpr std::string_view kValue = "a value";

void check_store(const std::filesystem::path& path, const std::filesystem::path& copy,
                 std::size_t size) {
  std::filesystem::remove(copy);
  auto replayed = KeyValueStore::replay(path);
  if (!replayed) return;
  if (replayed->committed_end > size) std::abort();
  std::optional<KeyValueStore> store;
  if (auto opened = KeyValueStore::open(path)) store.emplace(std::move(*opened));
  if (!store) return;
  const auto pairs = load(*store);
  if (!pairs) return;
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

  // A checkpoint holds the same pairs and meta records.
  const auto before = load(*store);
  if (!before) return;
  const Bytes meta = meta_of(*store);
  if (!store->checkpoint(copy)) return;
  store.reset();
  auto reopened = KeyValueStore::open(copy);
  if (!reopened) std::abort();
  const auto checked = load(*reopened);
  if (!checked || *checked != *before || meta_of(*reopened) != meta) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = scratch_dir() / "a.kv";
  const auto copy = scratch_dir() / "b.kv";
  write_file(path, data, size);
  check_store(path, copy, size);
  const std::vector<std::uint8_t> fixed = with_matching_crcs(data, size);
  if (!std::equal(fixed.begin(), fixed.end(), data)) {
    write_file(path, fixed.data(), fixed.size());
    check_store(path, copy, size);
  }
  return 0;
}
