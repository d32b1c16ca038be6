/*
 * Builds the errors of ingest buffer operations and renders them as a message, a debug string or a
 * general error. Each factory fills the fields that belong to its kind, and the rendering methods
 * choose by kind which fields to read. A new kind therefore needs its factory and both switches
 * kept in step.
 */
#include "oskel/bytes/persistent/ingest_buffer_error.h"

#include "oskel/bytes/persistent/storage_errors.h"

namespace oskel::bytes {
namespace {

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

// The path is copied and the source built before io is moved into open_, because both read from
// it. If io names no path, path_ stays empty.
IngestBufError IngestBufError::open(IoErrorPath io) {
  IngestBufError e(Kind::Open);
  if (io.path) e.path_ = *io.path;
  e.source_ = io.to_error();
  e.open_ = std::move(io);
  return e;
}

IngestBufError IngestBufError::read(std::filesystem::path path, Error source) {
  IngestBufError e(Kind::Read);
  e.path_ = std::move(path);
  e.source_ = std::move(source);
  return e;
}

IngestBufError IngestBufError::write(std::filesystem::path path, Error source) {
  IngestBufError e(Kind::Write);
  e.path_ = std::move(path);
  e.source_ = std::move(source);
  return e;
}

IngestBufError IngestBufError::inspect(std::filesystem::path path, Error source) {
  IngestBufError e(Kind::Inspect);
  e.path_ = std::move(path);
  e.source_ = std::move(source);
  return e;
}

IngestBufError IngestBufError::corrupted(std::filesystem::path path, std::string corruption) {
  IngestBufError e(Kind::IngestBufCorrupted);
  e.path_ = std::move(path);
  e.corruption_ = std::move(corruption);
  return e;
}

// Records the counts at the moment of the refused close. There is no source, since no underlying
// operation failed.
IngestBufError IngestBufError::active_operations(std::filesystem::path path,
                                                 std::uint16_t active_reads,
                                                 std::uint16_t active_writes) {
  IngestBufError e(Kind::ActiveOperations);
  e.path_ = std::move(path);
  e.active_reads_ = active_reads;
  e.active_writes_ = active_writes;
  return e;
}

std::string IngestBufError::message() const {
  const std::string p = path_.string();
  switch (kind_) {
    // Leaves out the path, which an open error may not have.
    case Kind::Open: return "error attempting to open an ingest buffer";
    case Kind::Read: return "ingest buffer " + p + " could not be read";
    case Kind::Write: return "ingest buffer " + p + " could not be written";
    case Kind::Inspect: return "ingest buffer " + p + " could not be inspected";
    case Kind::IngestBufCorrupted:
      return "ingest buffer " + p + " cannot be opened as writable because it is corrupted";
    case Kind::ActiveOperations:
      return "attempted to close ingest buffer " + p + " with " + std::to_string(active_reads_) +
             " active reads and " + std::to_string(active_writes_) + " active writes";
  }
  return {};
}

// Renders the kind with its fields. The source is dereferenced for Read, Write and Inspect, and
// open_ for Open, so an error of those kinds must come from a factory that sets them.
std::string IngestBufError::debug() const {
  auto with_source = [&](const char* name) {
    return std::string(name) + " { path: " + quoted(path_) + ", source: " + error_debug(*source_) +
           " }";
  };
  switch (kind_) {
    case Kind::Open: return "Open(" + open_->debug() + ")";
    case Kind::Read: return with_source("Read");
    case Kind::Write: return with_source("Write");
    case Kind::Inspect: return with_source("Inspect");
    case Kind::IngestBufCorrupted:
      return "IngestBufCorrupted { path: " + quoted(path_) + ", corruption: " + corruption_ + " }";
    case Kind::ActiveOperations:
      return "ActiveOperations { path: " + quoted(path_) +
             ", active_reads: " + std::to_string(active_reads_) +
             ", active_writes: " + std::to_string(active_writes_) + " }";
  }
  return {};
}

// Converts to the general error type, with this error attached as the detail. The code is the
// numeric value of the kind, so reordering the enumerators changes the codes that callers see. A
// source, if present, is passed along as the cause.
Error IngestBufError::to_error() const {
  const int code = static_cast<int>(kind_);
  if (source_) return Error(kIngestBufDomain, code, message(), *source_).with_detail(*this);
  return Error(kIngestBufDomain, code, message()).with_detail(*this);
}

}  // namespace oskel::bytes
