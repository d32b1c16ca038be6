#pragma once

// The error of ingest buffer operations, declared from its table (see
// oskel/std/error_table.h). Every variant but `Open` names the buffer's path; the
// variants that wrap a lower error keep it as their cause. `to_error()` gives an engine `Error`
// in `kIngestBufDomain` whose code is the variant's number, with this value as its detail.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "oskel/bytes/persistent/file_writer.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

// A buffer the scan found damaged (IngestBufCorrupted) is corruption; the variants that wrap a
// lower error are judged by it.
constexpr ErrorCategory ingest_buf_error_category(int code);
inline constexpr ErrorDomain kIngestBufDomain{"ingest buffer", &ingest_buf_error_category};

class IngestBufError : public TableError<IngestBufError> {
 public:
  enum class Kind : int { Open, Read, Write, Inspect, IngestBufCorrupted, ActiveOperations };
  static constexpr const ErrorDomain& kDomain = kIngestBufDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Open", "error attempting to open an ingest buffer", {}, ErrorDebugForm::kValue},
      {"Read", "ingest buffer {path} could not be read", {"path", "source"}},
      {"Write", "ingest buffer {path} could not be written", {"path", "source"}},
      {"Inspect", "ingest buffer {path} could not be inspected", {"path", "source"}},
      {"IngestBufCorrupted",
       "ingest buffer {path} cannot be opened as writable because it is corrupted",
       {"path", "corruption"}},
      {"ActiveOperations",
       "attempted to close ingest buffer {path} with {active_reads} active reads and "
       "{active_writes} active writes",
       {"path", "active_reads", "active_writes"}},
  };

  static IngestBufError open(IoErrorPath io);
  static IngestBufError read(std::filesystem::path path, Error source) {
    return {Kind::Read, {std::move(path), source}, source};
  }
  static IngestBufError write(std::filesystem::path path, Error source) {
    return {Kind::Write, {std::move(path), source}, source};
  }
  static IngestBufError inspect(std::filesystem::path path, Error source) {
    return {Kind::Inspect, {std::move(path), source}, source};
  }
  // `corruption` is the debug text of what the scan of the file found.
  static IngestBufError corrupted(std::filesystem::path path, std::string corruption) {
    return {Kind::IngestBufCorrupted, {std::move(path), ErrorText{std::move(corruption)}}};
  }
  // `corruption` is what the whole-file scan found (any value with a debug form).
  template <class Info>
  requires requires(const Info& i) { i.debug(); }
  static IngestBufError corrupted(std::filesystem::path path, Info corruption) {
    return {Kind::IngestBufCorrupted, {std::move(path), std::move(corruption)}};
  }
  static IngestBufError active_operations(std::filesystem::path path, std::uint16_t active_reads,
                                          std::uint16_t active_writes) {
    return {Kind::ActiveOperations, {std::move(path), active_reads, active_writes}};
  }

  // The buffer's path (for Open, the I/O error's path if it names one).
  std::filesystem::path path() const {
    return value_or<std::filesystem::path>(kind() == Kind::Open ? 1 : 0);
  }
  // The wrapped error: the I/O error of Open, the source of Read, Write and Inspect.
  std::optional<Error> source() const { return cause(); }
  // The debug text of what the scan found (IngestBufCorrupted only).
  std::string corruption() const {
    return kind() == Kind::IngestBufCorrupted && values().size() > 1 ? values()[1].display()
                                                                     : std::string();
  }
  // The value the scan found, when it was given as a value of type T.
  template <class T>
  const T* corruption_as() const {
    return kind() == Kind::IngestBufCorrupted && values().size() > 1 ? values()[1].get<T>()
                                                                     : nullptr;
  }
  std::uint16_t active_reads() const { return value_or<std::uint16_t>(1); }
  std::uint16_t active_writes() const { return value_or<std::uint16_t>(2); }

 private:
  friend TableError;
  using TableError::TableError;
};

constexpr ErrorCategory ingest_buf_error_category(int code) {
  return static_cast<IngestBufError::Kind>(code) == IngestBufError::Kind::IngestBufCorrupted
             ? ErrorCategory::kCorruption
             : ErrorCategory::kInternal;
}

}  // namespace oskel::bytes
