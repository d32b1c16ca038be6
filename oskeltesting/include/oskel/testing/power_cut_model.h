#pragma once

// A model of what a power cut leaves of a store's folder, fed by the file layer's seam observer,
// for tests that cut the power at chosen syncs of a run and open what is left.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oskel/std/platform/fault.h"

namespace oskel::testing {

// What a power cut leaves of a store's folder, under the strictest reading of what the system
// promises: a file holds what it held at its last sync (nothing, when it was never synced) and a
// folder's entries are those it had at its last sync, whatever was created, renamed or removed
// after. Everything in the folder when the model starts counts as durable. The model follows the
// syncs through the file layer's seam observer, which calls it before each operation, so a sync's
// content is taken just as the sync makes it durable.
class PowerCutModel {
 public:
  explicit PowerCutModel(std::filesystem::path root) : root_(normal(root)) {
    take_folder(root_, true);
  }

  // Follows one operation that passed the seam: a rename, or a sync (numbered from 1), before
  // whose content is taken `before_sync` runs with its number: an image it leaves is what a power
  // cut just before that sync would leave.
  template <class BeforeSync>
  void follow(const platform::SeamEvent& e, BeforeSync&& before_sync) {
    if (e.op == platform::FaultOp::kRename) {
      const std::size_t at = e.path.find('\n');
      rename(e.path.substr(0, at), e.path.substr(at + 1));
      return;
    }
    if (e.op != platform::FaultOp::kSync) return;
    before_sync(++syncs_);
    if (!sync(e.path)) ++lost_;
  }
  // `follow` that leaves an image at each of `cuts` under `images`: "cut-N", or every other one
  // "torn-cut-N" torn with `rng`. `entry(path)` makes the test's record of an image (what the run
  // had done by then), which joins `out`.
  template <class Image, class Entry>
  void follow_cutting(const platform::SeamEvent& e, const std::set<std::size_t>& cuts,
                      const std::filesystem::path& images, std::mt19937_64& rng,
                      std::vector<Image>& out, Entry&& entry) {
    follow(e, [&](std::size_t sync) {
      if (!cuts.contains(sync)) return;
      const bool torn = out.size() % 2 == 1;
      out.push_back(entry(images / ((torn ? "torn-cut-" : "cut-") + std::to_string(sync))));
      leave_image(image_path(out.back()), torn ? &rng : nullptr);
    });
  }

  // The syncs followed so far, and those of paths that were gone by then (nothing to take).
  std::size_t syncs() const { return syncs_; }
  std::size_t lost() const { return lost_; }

  // Writes into `image` (a new folder) what a power cut now would leave of the root. With `torn`,
  // a file changed since its last sync keeps a random part of the change, page by page, as the
  // system may have written some of it back before the cut: its length the synced one, the
  // present one or (when it grew) a whole page between, each page the synced or the present one.
  void leave_image(const std::filesystem::path& image, std::mt19937_64* torn = nullptr) const {
    std::filesystem::create_directories(image);
    leave_folder(root_, image, torn);
  }

 private:
  // A file keeps the name it was opened under for its syncs after a rename: the model follows.
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    renamed_[normal(from)] = normal(to);
  }

  // Takes what a sync of `path` makes durable; false for a path that is gone (nothing to take).
  bool sync(const std::filesystem::path& path) {
    std::filesystem::path p = normal(path);
    if (!inside(p)) return true;
    struct stat st;
    for (auto to = renamed_.find(p); ::lstat(p.c_str(), &st) != 0; to = renamed_.find(p)) {
      if (to == renamed_.end()) return false;
      p = to->second;
    }
    if (S_ISDIR(st.st_mode)) {
      take_folder(p, false);
    } else if (S_ISREG(st.st_mode)) {
      take_file(p);
    }
    return true;
  }

  // A file's identity: its inode and birth time, so that a reused inode number is another file.
  struct Inode {
    std::uint64_t ino = 0;
    std::int64_t born_s = 0;
    std::uint32_t born_ns = 0;
    auto operator<=>(const Inode&) const = default;
  };
  struct Entry {
    bool folder = false;
    Inode inode;
  };

  static const std::filesystem::path& image_path(const std::filesystem::path& p) { return p; }
  template <class Image>
  static const std::filesystem::path& image_path(const Image& i) {
    return i.dir;
  }

  static std::filesystem::path normal(const std::filesystem::path& p) {
    return std::filesystem::absolute(p).lexically_normal();
  }
  bool inside(const std::filesystem::path& p) const {
    const auto [end, unused] = std::mismatch(root_.begin(), root_.end(), p.begin(), p.end());
    (void)unused;
    return end == root_.end();
  }
  static std::optional<Inode> inode_of(const std::filesystem::path& p) {
    struct statx sx;
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) {
      return std::nullopt;
    }
    Inode i{sx.stx_ino, 0, 0};
    if (sx.stx_mask & STATX_BTIME) {
      i.born_s = sx.stx_btime.tv_sec;
      i.born_ns = sx.stx_btime.tv_nsec;
    }
    return i;
  }

  static std::string content(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void take_file(const std::filesystem::path& p) {
    const auto inode = inode_of(p);
    if (!inode) return;
    data_[*inode] = content(p);
    named_[*inode] = p;
  }

  // What a file holds after the cut when part of its unsynced growth reached the disk.
  std::string torn_content(const Inode& inode, std::string synced, std::mt19937_64& rng) const {
    const auto name = named_.find(inode);
    if (name == named_.end() || inode_of(name->second) != inode) return synced;
    const std::string now = content(name->second);
    if (now == synced) return synced;
    constexpr std::size_t kPage = 4096;
    // The length is the synced one or the present one; a file that grew may also end at any whole
    // page in between.
    std::size_t length = rng() % 2 == 0 ? synced.size() : now.size();
    if (now.size() > synced.size() && rng() % 3 == 0) {
      const std::size_t first = synced.size() / kPage + 1, last = now.size() / kPage;
      if (first <= last)
        length = std::min(now.size(), (first + rng() % (last - first + 1)) * kPage);
    }
    // Each page holds what it held at the sync or what it holds now, as the system wrote it back
    // or not; a page past the synced end that was not written back reads as zeros.
    std::string out(length, '\0');
    for (std::size_t at = 0; at < length; at += kPage) {
      const std::size_t n = std::min(kPage, length - at);
      const bool fresh = at < now.size() && rng() % 3 != 0;
      const std::string& from = fresh ? now : synced;
      if (at < from.size()) from.copy(out.data() + at, std::min(n, from.size() - at), at);
    }
    return out;
  }

  void take_folder(const std::filesystem::path& p, bool with_contents) {
    std::map<std::string, Entry>& entries = folders_[p];
    entries.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
      const auto inode = inode_of(e.path());
      if (!inode) continue;
      const bool folder = e.is_directory(ec);
      entries[e.path().filename().string()] = Entry{folder, *inode};
      if (!folder) named_[*inode] = e.path();
      if (!with_contents) continue;
      if (folder) {
        take_folder(e.path(), true);
      } else {
        take_file(e.path());
      }
    }
  }

  void leave_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::mt19937_64* torn) const {
    const auto entries = folders_.find(from);
    if (entries == folders_.end()) return;
    for (const auto& [name, entry] : entries->second) {
      if (entry.folder) {
        std::filesystem::create_directory(to / name);
        leave_folder(from / name, to / name, torn);
        continue;
      }
      const auto data = data_.find(entry.inode);
      std::string synced = data == data_.end() ? std::string() : data->second;
      if (torn != nullptr) synced = torn_content(entry.inode, std::move(synced), *torn);
      std::ofstream(to / name, std::ios::binary) << synced;
    }
  }

  std::filesystem::path root_;
  std::size_t syncs_ = 0, lost_ = 0;
  std::map<std::filesystem::path, std::filesystem::path> renamed_;
  std::map<Inode, std::string> data_;
  // The last name each file was seen under, to read what it holds now.
  std::map<Inode, std::filesystem::path> named_;
  std::map<std::filesystem::path, std::map<std::string, Entry>> folders_;
};

// The syncs (numbered from 1) of a run of `total` at which to cut: the first, the middle and the
// last, then others at random up to `count`, or up to the number that OSKEL_POWER_CUTS asks for
// (every sync when it asks for as many as there are).
inline std::set<std::size_t> choose_power_cuts(std::size_t total, std::size_t count,
                                               std::uint64_t seed) {
  std::set<std::size_t> cuts;
  if (total == 0) return cuts;
  cuts = {1, std::max<std::size_t>(1, total / 2), total};
  if (const char* asked = std::getenv("OSKEL_POWER_CUTS")) count = std::stoul(asked);
  count = std::min(count, total);
  std::mt19937_64 rng(seed);
  while (cuts.size() < count) cuts.insert(1 + rng() % total);
  return cuts;
}

}  // namespace oskel::testing
