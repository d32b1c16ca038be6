#pragma once

// Ingesting a file of CLEF events, one JSON object per line, into a named object of a store (the
// event stream `stream`, for one). Each line becomes a stored event whose record key holds its
// ticks in the upper 64 bits (and zero below); the lines are written through one store writer per
// batch of 1,000, committed at the end of each batch. After a batch whose events span at least a
// day since the last coalescing, and once more at the end, the store is asked to coalesce
// ("exec sp_force_coalesce_all()"). Progress is printed after each batch as a whole percentage of
// the file's bytes ("37%"), only when it has grown by at least one whole percent.
//
// The run stops at the first failure: the batch being written is released uncommitted, every
// earlier batch stays committed. Failures, each around its cause: "opening store", "opening CLEF
// file", "reading CLEF file metadata", "reading CLEF line" (also around "stream did not contain
// valid UTF-8"), "deserializing CLEF event", the timestamp contexts of StoredEvent::from_clef,
// "ingesting CLEF" (refused payload, unknown object or one that takes no records, write or
// commit failure) and "coalescing store".

#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>

#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::tl {

inline constexpr std::size_t kClefIngestBatchLines = 1'000;
inline constexpr std::size_t kClefReadBufferBytes = 256 * 1024;

// Ingests `input` into the object named `object` of the open `store`, printing progress on
// `progress`.
Result<void> ingest_clef_file(const runtime::NamespaceHandle& store, std::string_view object,
                              const std::filesystem::path& input, std::ostream& progress);

// The same with the coalescing step given by the caller (tests count or fail it).
using ClefCoalesce = std::function<Result<void>()>;
Result<void> ingest_clef_file(const runtime::NamespaceHandle& store, std::string_view object,
                              const std::filesystem::path& input, std::ostream& progress,
                              const ClefCoalesce& coalesce);

// Opens the store whose lock file is `lockfile` (already resolved from the command's path),
// ingests `input` into `object` and closes the store.
Result<void> ingest_clef_into_store(const std::filesystem::path& lockfile, std::string_view object,
                                    const std::filesystem::path& input, std::ostream& progress);

}  // namespace oskel::tl
