#include "oskel/bytes/store/open/store_files.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "oskel/json/utf8.h"
#include "oskel/std/decimal_text.h"
#include "oskel/std/hex.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/os_error.h"
#include "oskel/std/platform/random.h"

namespace oskel::bytes {
std::filesystem::path StoreFiles::tmp_path() const {
  std::string name = hex_padded(platform::random_u64(), 16);
  name += hex_padded(platform::random_u64(), 16);
  name += ".tmp";
  return path_for(name);
}

std::filesystem::path StoreFiles::collection_path() const {
  std::string name = "collection.";
  name += hex_padded(platform::random_u64(), 16);
  name += hex_padded(platform::random_u64(), 16);
  name += ".docc";
  return path_for(name);
}

std::filesystem::path StoreFiles::tick_path(u128 tick_start) const {
  std::string name = hex_padded(static_cast<std::uint64_t>(tick_start >> 64), 16);
  name += '.';
  name += hex_padded(platform::random_u64(), 16);
  name += hex_padded(platform::random_u64(), 16);
  name += ".tick";
  return path_for(name);
}

std::filesystem::path StoreFiles::cols_path(u128 start, u128 end) const {
  std::string name = hex_padded(static_cast<std::uint64_t>(start >> 64), 16);
  name += '_';
  name += hex_padded(static_cast<std::uint64_t>(end >> 64), 16);
  name += '.';
  name += hex_padded(platform::random_u64(), 16);
  name += hex_padded(platform::random_u64(), 16);
  name += ".cols";
  return path_for(name);
}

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
                                                     std::string_view word, bool replace) {
  Result<void> last;
  for (unsigned n = 0; n <= 5; ++n) {
    std::filesystem::path target = aside_name(path, n, word);
    last = replace ? platform::rename_replace(path, target)
                   : platform::rename_no_replace(path, target);
    if (!last) continue;
    // The move must survive a crash before the caller forgets the file.
    if (auto r = platform::sync_directory(target.parent_path()); !r)
      return fail(std::move(r).error());
    return target;
  }
  return std::unexpected(last.error());
}

std::filesystem::path MetadataFiles::path_for(std::string_view name) const {
  return directory_ / (stem_ + "." + std::string(name));
}

std::filesystem::path MetadataFiles::next_path() const {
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
  if (target == path) return target;
  if (auto r = platform::rename_replace(path, target); !r) return fail(std::move(r).error());
  // The new name must survive a crash before anything is written under it.
  if (auto r = platform::sync_directory(path.parent_path()); !r) return fail(std::move(r).error());
  return target;
}

std::optional<std::uint64_t> StoreDirectory::parse_generation(std::string_view text) {
  const auto v = parse_u128(text, LeadingPlus::kAccepted);
  if (!v || *v > ~std::uint64_t{0}) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

namespace {

// A generation file's name, "{stem}.{number}.metadata": its prefix (the stem and the dot before
// the number) and its number; none for any other name.
struct GenerationName {
  std::string_view prefix;
  std::uint64_t generation = 0;
};

std::optional<GenerationName> generation_name(std::string_view name) {
  constexpr std::string_view kExtension = ".metadata";
  if (!name.ends_with(kExtension)) return std::nullopt;
  const std::string_view head = name.substr(0, name.size() - kExtension.size());
  const std::size_t dot = head.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto n = StoreDirectory::parse_generation(head.substr(dot + 1));
  if (!n) return std::nullopt;
  return GenerationName{head.substr(0, dot + 1), *n};
}

}  // namespace

Result<std::vector<GenerationCandidate>> StoreDirectory::list(const StoreFiles& files) {
  auto entries = platform::list_directory(files.directory);
  if (!entries) return fail(IoErrorPath(files.directory, std::move(entries).error()).to_error());
  std::map<std::uint64_t, std::filesystem::path> by_generation;
  for (const auto& e : *entries) {
    if (e.kind != platform::FileKind::kRegular) continue;
    const std::string_view name = e.name;
    if (!json::is_valid_utf8(name)) continue;
    // The number is the whole piece between the prefix and "metadata": a longer name such as
    // "a.b.2.metadata" beside store "a" is the generation file of store "a.b", never of this one.
    const auto g = generation_name(name);
    if (!g || g->prefix != files.prefix()) continue;
    by_generation[g->generation] = files.directory / e.name;  // the one listed last wins
  }
  std::vector<GenerationCandidate> out;
  out.reserve(by_generation.size());
  for (auto& [n, p] : by_generation) out.push_back({std::move(p), n});
  return out;
}

Result<StoreFiles, StoreFileSetError> StoreFiles::from_path(const std::filesystem::path& path) {
  if (auto st = platform::stat_path(path); st && st->kind == platform::FileKind::kDirectory) {
    return fail(StoreFileSetError::invalid_filename(path));
  }
  const std::string ext = path.extension().native();
  const std::string stem = path.stem().native();
  if (ext != ".oskel" || !json::is_valid_utf8(stem)) {
    return fail(StoreFileSetError::invalid_filename(path));
  }
  return StoreFiles{path.parent_path(), stem};
}

bool StoreFiles::is_store_file(const std::filesystem::path& path) const {
  const std::string name = path.filename().native();
  if (name.empty() || !json::is_valid_utf8(name) || !name.starts_with(prefix())) return false;
  const std::string ext = path.extension().native();
  static constexpr std::string_view kKinds[] = {".tick", ".span", ".index",     ".cols",
                                                ".docc", ".tmp",  ".checkpoint"};
  for (std::string_view k : kKinds) {
    if (ext == k) return true;
  }
  return false;
}

Result<std::set<std::filesystem::path>, StoreFileSetError> StoreFiles::scan() const {
  // The listing of "" is the current directory's.
  const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
  auto entries = platform::list_directory(dir);
  if (!entries) {
    return fail(
        StoreFileSetError::read_dir(IoErrorPath(dir, std::move(entries).error()).to_error()));
  }
  // Another store may share the directory under a longer stem that begins with this one's prefix
  // (store "a.b" beside store "a"): its files begin with this prefix too, but they are its own,
  // never this store's to set aside. Such a store is known by its generation files.
  std::vector<std::string> other_prefixes;
  for (const auto& e : *entries) {
    if (e.kind != platform::FileKind::kRegular) continue;
    const auto g = generation_name(e.name);
    if (g && g->prefix.size() > prefix().size() && g->prefix.starts_with(prefix())) {
      other_prefixes.emplace_back(g->prefix);
    }
  }
  std::set<std::filesystem::path> out;
  for (const auto& e : *entries) {
    std::filesystem::path p = directory / e.name;
    if (!is_store_file(p)) continue;
    if (std::ranges::any_of(other_prefixes,
                            [&](const std::string& other) { return e.name.starts_with(other); })) {
      continue;
    }
    // Links are followed: only what is a regular file behind the name counts.
    auto st = platform::stat_path(p);
    if (!st || st->kind != platform::FileKind::kRegular) continue;
    out.insert(std::move(p));
  }
  return out;
}

}  // namespace oskel::bytes
