#pragma once

// Writing a stable span: the immutable file of events in strictly increasing 128-bit timestamp
// order, laid out in 4096-byte pages (see stable_span_frame.h). The builder writes the file front
// to back under a temporary name, the event frames through a write buffer of 16 pages that is
// written out at finish, synchronises it at finish (having asked the device to start writing
// every 8 MiB handed to the file, so that little is left to wait for), renames it to its final
// name and synchronises the directory; a builder dropped unfinished removes its file (and
// whatever is still buffered).
//
// File layout: the 8-byte identifier (kind 3 without meta, kind 4 with a meta frame), then for
// kind 4 the meta frame at offset 8 padded to a page boundary, then the event frames to the end.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/bytes/persistent/record_scan.h"
#include "oskel/bytes/persistent/stable_span/stable_span_error.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// One event to append: its encoded payload (written unchanged) and its timestamp.
struct StableSpanEvent {
  std::span<const std::uint8_t> payload;
  u128 timestamp = 0;
};

// What a successful finish returns; the range is [first timestamp, last timestamp + 1).
struct BuiltStableSpan {
  std::filesystem::path path;
  u128 range_start = 0;
  u128 range_end = 0;
  std::uint64_t length = 0;
  std::uint64_t count = 0;
};

class StableSpanBuilder {
 public:
  // Creates the file at `path` (which must not exist) and writes its identifier and, when `meta`
  // is not empty, the meta frame. On failure the file is closed and left for the caller.
  static Result<StableSpanBuilder, StableSpanBuildError> create(const std::filesystem::path& path,
                                                                FileMetaValues meta);

  StableSpanBuilder(StableSpanBuilder&&) noexcept;
  StableSpanBuilder& operator=(StableSpanBuilder&&) noexcept;
  // Removes the file unless the builder finished.
  ~StableSpanBuilder();

  // Appends one event; timestamps must strictly increase (a duplicate or smaller one stops the
  // program). The frames may stay in the write buffer until a later append fills it, so a write
  // error can surface at a later append or at finish, always as `WriteEvent`. A failed write
  // poisons the builder: any later append or finish stops the program.
  Result<void, StableSpanBuildError> append(StableSpanEvent event);

  // Writes out the buffered frames (`WriteEvent` on failure), synchronises (`Commit`), closes
  // and renames the file to `final_path` (`Commit`), then synchronises the directory that holds
  // it (`Dirsync`), so that the name survives a crash before any commit refers to it. Nothing
  // when no event was appended (the file is removed). On failure the file is removed. Calling it
  // twice stops the program.
  Result<std::optional<BuiltStableSpan>, StableSpanBuildError> finish(
      const std::filesystem::path& final_path);

  std::string_view name() const { return "StableSpanBuilder"; }
  std::uint64_t length() const;
  std::uint64_t count() const;
  bool poisoned() const;
  const std::filesystem::path& path() const;
  // The meta records as written (a view of the mapped file prefix); empty without meta frame.
  std::span<const std::uint8_t> meta_records() const;

 private:
  struct State;
  explicit StableSpanBuilder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The builder as the coalescer's rewrite sink appends to it.
class StableSpanBuilderAppender final : public StableSpanAppender {
 public:
  explicit StableSpanBuilderAppender(StableSpanBuilder& builder) : builder_(builder) {}
  Result<void> append(u128 key, std::span<const std::uint8_t> encoded) override;

 private:
  StableSpanBuilder& builder_;
};

struct StableSpan {
  // "{start high 64 bits:016x}_{end high 64 bits:016x}.{random v4 uuid, 32 hex}.span"
  static std::string file_name_for(u128 range_start, u128 range_end);
  // The name placed in the store directory after the store's prefix.
  static std::filesystem::path file_name(const StoreFiles& files, u128 range_start, u128 range_end);
};

}  // namespace oskel::bytes
