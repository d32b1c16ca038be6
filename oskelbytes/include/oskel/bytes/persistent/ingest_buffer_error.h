#pragma once

// The error of ingest buffer operations. Every variant but `Open` names the buffer's path; the
// variants that wrap a lower error keep it as their cause. `to_error()` gives an engine `Error`
// in `kIngestBufDomain` whose code is the variant's number, with this value as its detail.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "oskel/bytes/persistent/file_writer.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kIngestBufDomain{"ingest buffer", ErrorCategory::kInternal};

class IngestBufError {
 public:
  enum class Kind : int { Open, Read, Write, Inspect, IngestBufCorrupted, ActiveOperations };

  static IngestBufError open(IoErrorPath io);
  static IngestBufError read(std::filesystem::path path, Error source);
  static IngestBufError write(std::filesystem::path path, Error source);
  static IngestBufError inspect(std::filesystem::path path, Error source);
  // `corruption` is the debug text of what the scan of the file found.
  static IngestBufError corrupted(std::filesystem::path path, std::string corruption);
  static IngestBufError active_operations(std::filesystem::path path, std::uint16_t active_reads,
                                          std::uint16_t active_writes);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The wrapped error: the I/O error of Open, the source of Read, Write and Inspect.
  const std::optional<Error>& source() const { return source_; }
  const std::string& corruption() const { return corruption_; }
  std::uint16_t active_reads() const { return active_reads_; }
  std::uint16_t active_writes() const { return active_writes_; }

  std::string message() const;
  // `Write { path: "/d/t.tick", source: Error("...") }`, `Open(IoErrorPath { ... })`
  std::string debug() const;
  Error to_error() const;

 private:
  explicit IngestBufError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::filesystem::path path_;
  std::optional<Error> source_;
  std::optional<IoErrorPath> open_;
  std::string corruption_;
  std::uint16_t active_reads_ = 0;
  std::uint16_t active_writes_ = 0;
};

}  // namespace oskel::bytes
