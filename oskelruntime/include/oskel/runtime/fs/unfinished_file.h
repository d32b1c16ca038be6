#pragma once

// The state of a store file while a builder writes it. A builder that fails, or is dropped
// before it completed its file, must not leave a partial file behind: dropping the unfinished
// file (or calling `discard`) closes the output, unmaps any view of it and deletes the file,
// unless the builder marked the file kept after completing it and no append has failed since.
//
// `Output` is the builder's open output (a file with its write buffer); dropping it closes the
// file. The poisoned flag is set by the builder when an append starts and cleared when the
// append succeeds, so a failed append leaves it set.

#include <filesystem>
#include <optional>
#include <utility>

#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/mapped_region.h"

namespace oskel::runtime {

template <class Output = platform::File>
class UnfinishedFile {
 public:
  UnfinishedFile(std::filesystem::path path, Output output)
      : path_(std::move(path)), output_(std::move(output)) {}
  explicit UnfinishedFile(std::filesystem::path path) : path_(std::move(path)) {}
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
  UnfinishedFile(UnfinishedFile&& other) noexcept
      : path_(std::move(other.path_)),
        output_(std::move(other.output_)),
        view_(std::move(other.view_)),
        poisoned_(other.poisoned_),
        kept_(other.kept_),
        moved_from_(std::exchange(other.moved_from_, true)) {
    other.output_.reset();
    other.view_.reset();
  }
  UnfinishedFile& operator=(UnfinishedFile&&) = delete;
  ~UnfinishedFile() { discard(); }

  const std::filesystem::path& path() const { return path_; }

  // The open output, or null once it was closed.
  Output* output() { return output_ ? &*output_ : nullptr; }
  void set_output(Output output) { output_.emplace(std::move(output)); }
  // Closes the output (drops it); the poisoned flag is only consulted while it is open.
  void close_output() { output_.reset(); }

  void set_poisoned(bool poisoned) { poisoned_ = poisoned; }
  bool poisoned() const { return poisoned_; }

  // A view of the file kept by the builder (e.g. to verify what it wrote).
  void set_view(platform::MappedRegion view) { view_.emplace(std::move(view)); }
  const platform::MappedRegion* view() const { return view_ ? &*view_ : nullptr; }

  // Marks the file complete: discarding it then leaves it on disk.
  void keep() { kept_ = true; }
  bool kept() const { return kept_; }

  // Closes the output and unmaps the view; then deletes the file unless it was marked kept
  // and the builder was not poisoned while its output was open. A failure to delete is
  // ignored. Discarding again does nothing.
  void discard() noexcept {
    if (moved_from_) return;
    bool poisoned = false;
    if (output_) {
      poisoned = poisoned_;
      output_.reset();
    }
    view_.reset();
    const bool was_kept = std::exchange(kept_, true);
    if (was_kept && !poisoned) return;
    (void)platform::remove_file(path_);
  }

 private:
  std::filesystem::path path_;
  std::optional<Output> output_;
  std::optional<platform::MappedRegion> view_;
  bool poisoned_ = false;
  bool kept_ = false;
  bool moved_from_ = false;
};

}  // namespace oskel::runtime
