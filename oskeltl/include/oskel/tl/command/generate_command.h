#pragma once

// The `generate` command: fills one object of a store with `count` synthetic documents (sample
// log events, or metric samples for "series") whose ids spread evenly over a time range, written
// in write transactions of `kGenerateBatchRecords` records each, then has the store coalesce what
// was written (as `ingest` does: the ids spread over a long range leave an ingest buffer file for
// nearly every tick otherwise, which every later query walks). Progress lines go to a progress
// stream (the utility draws them in place when standard error is a terminal), one summary line
// to standard output at the end.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/tl/generators/generators.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

inline constexpr std::size_t kGenerateBatchRecords = 50'000;
inline constexpr std::size_t kGenerateProgressRecords = 1'000;

// One generated document: its id (tick timestamp in the upper 64 bits, 0 below) and its JSON text.
struct GeneratedRecord {
  u128 id = 0;
  std::string text;
};

// The documents `generate` writes for `object`, in order: three generators built one after
// another take turns, the first turn given by the seed counter after them.
class GeneratedDocuments {
 public:
  explicit GeneratedDocuments(std::string_view object);
  // Appends the next document to `text`.
  Result<void> next(std::string& text);

 private:
  GeneratorPartPtr generators_[3];
  std::size_t current_ = 0;
};

// The id of record `i` of `count`, spread evenly from `start` towards `end` (excluded): the tick
// count in the upper 64 bits, 0 below.
u128 generated_record_id(std::uint64_t i, std::uint64_t count, std::int64_t start,
                         std::int64_t end);

// The tick count (100-nanosecond units since 0001-01-01 UTC) of a date-time text, parsed as the
// query function `kiv_datetime` parses it; an error naming the text when it is not a date-time or
// its tick count is not a whole number in the signed 64-bit range.
Result<std::int64_t, UtilityError> datetime_text_to_ticks(std::string_view text);

// Writes `batch` into the object `object` of `store` in one writer transaction: each text is
// checked as an ingested document (one object, no white space between tokens, no exponent) and
// written with its id; the first failure drops the rest uncommitted and is returned, else the
// commit's result.
// `written`, when set, is told the count of records written so far after each
// kGenerateProgressRecords of them.
Result<void> write_generated_batch(const runtime::NamespaceHandle& store, std::string_view object,
                                   std::vector<GeneratedRecord>& batch,
                                   const std::function<void(std::size_t)>& written = {});

// Runs the command: converts `start` and `end` first (before the store is touched), opens the
// store at `path` (refused when no store is there), generates and writes, coalesces, prints the
// summary on `out` and the progress lines on `progress`: "N of M records written" after each
// kGenerateProgressRecords records, "coalescing" before the coalescing. Failures: "opening
// store", "generating", "ingesting" (an earlier batch stays written), "coalescing store".
Result<void, UtilityError> generate_command(std::string path, std::string object, std::string start,
                                            std::string end, std::uint64_t count, std::ostream& out,
                                            std::ostream& progress);

}  // namespace oskel::tl
