#pragma once

// The `bench` command: times UQL statements against one store. It describes the store first
// (events, decoded bytes and id range), runs each case once untimed to count its rows, then
// `runs` timed runs, and reports the chosen percentile of the compile, query and total times of
// every case with the throughputs derived from them.
//
// The optional pre-measurement is a POSIX shell command (`sh -c <text>`, found on PATH) run with
// the utility's own standard streams before every timed run and waited for, outside the timed
// intervals. The clock is the steady clock.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/tl/command/command_parse.h"
#include "oskel/tl/console/statement_execution.h"
#include "oskel/tl/utility_error.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::tl {

// The built-in cases, each followed by a carriage return and a line feed.
extern const std::string_view kDefaultBenchCases;

// The reported figures of one timed quantity, in nanoseconds.
struct Measurement {
  std::uint64_t value = 0;
  std::uint64_t above = 0;  // largest minus value
  std::uint64_t below = 0;  // value minus smallest
  friend bool operator==(const Measurement&, const Measurement&) = default;
};

// The measurement of run times (sorted here) at `percentile`: the element at index
// trunc(runs × (percentile ÷ 100)) − 1 (wrapping), or the smallest when that is not an index.
// `times` is not empty.
Measurement measure_percentile(std::vector<std::uint64_t>& times, std::uint64_t runs,
                               std::uint64_t percentile);

// "1.23 ms (+12.00 μs/-800.00 ns)": value, above and below, each scaled to its own unit.
std::string format_measurement(const Measurement& m);
// Bytes per second: "999.00 B", "0.98 kB", "1.00 MB", "… GB".
std::string format_data_size(std::uint64_t bytes_per_second);

// The three throughput cells of a case and its hits share: `amount` × 10^9 ÷ q computed in 128
// bits with q taken as at least 1 ns, a result above 2^64 − 1 shown as 2^64 − 1.
std::uint64_t per_second(std::uint64_t amount, std::uint64_t query_nanoseconds);

// The start of a case's progress line: "(case 007) " (at least three digits).
std::string case_label(std::uint64_t number);

// The cases of a text: split at every line feed, each piece trimmed of Unicode white space,
// the empty ones dropped.
std::vector<std::string> split_cases(std::string_view text);

// Drops every row after serialising value rows to the data-frame row form, sized from the recent
// row sizes; never stops a run.
class DiscardingRowSink final : public value::RowSink {
 public:
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override;
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override;

 private:
  std::uint64_t previous_length_ = 0;
  value::RowSizeHint hint_;
};

// Counts rows; encoded rows are decoded first, and one that does not decode ends the run.
class CountingRowSink final : public value::RowSink {
 public:
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override;
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override;
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
  IngestResultSink decoder_;
};

// Runs the command with the parsed arguments, printing on `out` (flushed before every
// pre-measurement so that the child's output follows it).
Result<void, UtilityError> bench_command(BenchArgs args, std::ostream& out);

}  // namespace oskel::tl
