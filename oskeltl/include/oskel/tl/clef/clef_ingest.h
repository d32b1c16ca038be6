#pragma once

// Ingesting a file of CLEF events, one JSON object per line, into a named object of a store (the
// event stream `stream`, for one). Each line becomes a stored event whose record key holds its
// ticks in the upper 64 bits (and zero below); the lines are written through one store writer per
// batch of 1,000, committed at the end of each batch. After a batch whose events span at least a
// day since the last coalescing, and once more at the end, the store is asked to coalesce
// ("exec sp_force_coalesce_all()").
//
// Progress is written to the `progress` stream as lines after the batches: for a regular file a
// whole percentage of its bytes ("37%"), only when it has grown by at least one whole percent;
// for input of unknown size (a pipe, /dev/stdin) the events committed and the bytes read
// ("12000 events, 3145728 bytes read"), each time another MiB was read and after the last batch.
// The utility draws these lines in place on a terminal (`ProgressLine`).
//
// The run stops at the first failure: the batch being written is released uncommitted, every
// earlier batch stays committed. A failure at a line is reported around its cause as "ingesting
// line N (byte offset B) of the CLEF file, with its first C events (lines 1 to C) committed" (or
// "with none of its events committed"), so that a rerun can leave out what is stored; a commit
// failure names the batch's lines ("committing lines F to L ..."), a failure after the last line
// (the final coalescing) "ingesting the CLEF file, with ...". The causes, each around its own:
// "reading CLEF line" (also around "stream did not contain valid UTF-8"), "deserializing CLEF
// event" (the JSON reader's error names the file's line), the timestamp contexts of
// StoredEvent::from_clef, "ingesting CLEF" (refused payload, unknown object or one that takes no
// records, write or commit failure) and "coalescing store". Before any line: "opening store",
// "opening CLEF file", "reading CLEF file metadata".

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

// What the statement "exec sp_force_coalesce_all()" runs: the store's procedure, called through
// its exec conversion with no arguments and run to its end on this thread, its rows dropped.
Result<void> force_coalesce_all(const runtime::NamespaceHandle& store);

// Opens the store whose lock file is `lockfile` (already resolved from the command's path),
// ingests `input` into `object` and closes the store.
Result<void> ingest_clef_into_store(const std::filesystem::path& lockfile, std::string_view object,
                                    const std::filesystem::path& input, std::ostream& progress);

}  // namespace oskel::tl
