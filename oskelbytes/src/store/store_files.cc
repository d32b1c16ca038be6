/*
 * Names the files that sit beside a store and finds its metadata generations again by parsing
 * those names. The naming methods and StoreDirectory::list share one convention: a generation is
 * the number just before a last part of exactly "metadata", so temporary and backup names, ending
 * in "tmp" and "bak", are not listed. Renames report failure through Result, and
 * make_generation_zero also syncs the directory before it returns a new name.
 */
#include "oskel/bytes/store/store_files.h"

#include <cstdio>
#include <map>

#include "oskel/json/utf8.h"
#include "oskel/std/hex.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/random.h"

namespace oskel::bytes {

// Two 64-bit random draws make up the name, so concurrent callers need no shared counter to avoid
// a clash.
std::filesystem::path StoreFiles::tmp_path() const {
  std::string name = hex_padded(platform::random_u64(), 16);
  name += hex_padded(platform::random_u64(), 16);
  name += ".tmp";
  return path_for(name);
}

// For "a.bin", n = 2 and word "old" the result is "a.bin.2.old" in the same directory. A name that
// is not valid UTF-8 is dropped, leaving "2.old".
std::filesystem::path StoreFiles::aside_name(const std::filesystem::path& path, unsigned n,
                                             std::string_view word) {
  const std::string name = path.filename().native();
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", n);
  std::string aside = std::string(hex) + "." + std::string(word);
  if (!name.empty() && json::is_valid_utf8(name)) aside = name + "." + aside;
  return path.parent_path() / aside;
}

Result<std::filesystem::path> StoreFiles::move_aside(const std::filesystem::path& path,
                                                     std::string_view word) {
  Result<void> last;
  // Up to six names are tried, and any rename error leads to the next one. Since the loop runs at
  // least once, last holds a real error when it is read below.
  for (unsigned n = 0; n <= 5; ++n) {
    std::filesystem::path target = aside_name(path, n, word);
    last = platform::rename_replace(path, target);
    if (last) return target;
  }
  return std::unexpected(last.error());
}

std::filesystem::path MetadataFiles::path_for(std::string_view name) const {
  return directory_ / (stem_ + "." + std::string(name));
}

std::filesystem::path MetadataFiles::next_path() const {
  // fetch_add hands each caller a different number. Relaxed order is enough because only the
  // number matters, not the order of other memory writes.
  const std::uint64_t n = counter_->fetch_add(1, std::memory_order_relaxed);
  return path_for(std::to_string(n) + "." + set_name_);
}

std::filesystem::path StoreFiles::metadata_backup_path(std::uint64_t n) const {
  return path_for(std::to_string(n) + ".metadata.bak");
}

MetadataFiles StoreFiles::metadata_file_set() const {
  return MetadataFiles(directory, stem, "metadata", 1);
}

Result<std::filesystem::path> StoreFiles::make_generation_zero(
    const std::filesystem::path& path) const {
  std::filesystem::path target = path.parent_path() / (prefix() + "0.metadata");
  // A file that already has the generation-zero name is left alone, with no rename or sync.
  if (target == path) return target;
  if (auto r = platform::rename_replace(path, target); !r) return fail(std::move(r).error());
  // The new name must survive a crash before anything is written under it.
  if (auto r = platform::sync_directory(path.parent_path()); !r) return fail(std::move(r).error());
  return target;
}

std::optional<std::uint64_t> StoreDirectory::parse_generation(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit before it could wrap. With v = 1844674407370955161, a 5 gives the largest
    // 64-bit value and is accepted, while a 6 is refused.
    if (v > (~std::uint64_t{0} - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<std::vector<GenerationCandidate>> StoreDirectory::list(const StoreFiles& files) {
  auto entries = platform::list_directory(files.directory);
  if (!entries) return fail(IoErrorPath(files.directory, std::move(entries).error()).to_error());
  std::map<std::uint64_t, std::filesystem::path> by_generation;
  for (const auto& e : *entries) {
    if (e.kind != platform::FileKind::kRegular) continue;
    const std::string_view name = e.name;
    if (!json::is_valid_utf8(name) || !name.starts_with(files.prefix())) continue;
    const std::size_t last = name.rfind('.');
    if (last == std::string_view::npos || name.substr(last + 1) != "metadata") continue;
    const std::string_view head = name.substr(0, last);
    const std::size_t before = head.rfind('.');
    // At least two dot-separated parts: the number is the one before "metadata".
    const std::string_view number = before == std::string_view::npos ? head : head.substr(before + 1);
    const auto n = parse_generation(number);
    if (!n) continue;
    // "7", "+7" and "007" all parse to 7, so different files can compete for one generation.
    by_generation[*n] = files.directory / e.name;  // the one listed last wins
  }
  std::vector<GenerationCandidate> out;
  out.reserve(by_generation.size());
  // The map iterates by key, so candidates come out in ascending generation order.
  for (auto& [n, p] : by_generation) out.push_back({std::move(p), n});
  return out;
}

}  // namespace oskel::bytes
