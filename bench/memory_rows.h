/*
 * Builds an N-row table once for each N and streams it into a sink; a stream object holds only its
 * cursor, so streams of the same N share one table yet each keeps its own position.
 */
#pragma once

// Rows held in memory for the linker benchmarks: row i is (i, 3 i), handed out one per step.

#include <cstddef>
#include <string>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/value/expr/constant.h"
#include "oskel/value/json/row_stream.h"

namespace {

template <std::size_t N>
const std::vector<std::vector<oskel::value::Value>>& numbered_rows() {
  // Initialised on the first call, so later streams of this size pay nothing for building or
  // parsing.
  static const std::vector<std::vector<oskel::value::Value>> r = [] {
    std::vector<std::vector<oskel::value::Value>> out;
    out.reserve(N);
    for (std::size_t i = 0; i < N; ++i) {
      std::vector<oskel::value::Value> row;
      row.push_back(oskel::expr::Constant::parse_json(std::to_string(i)));
      row.push_back(oskel::expr::Constant::parse_json(std::to_string(i * 3)));
      out.push_back(std::move(row));
    }
    return out;
  }();
  return r;
}

template <std::size_t N>
class MemoryRows final : public oskel::value::RowStream {
 public:
  oskel::Result<oskel::value::StreamStep> run_step(oskel::value::RowSink& sink) override {
    const auto& r = numbered_rows<N>();
    // Tested before pushing: the last row still answers Continue, and Finished comes one step
    // later, or at once when N is 0.
    if (next_ >= r.size()) return oskel::value::StreamStep::Finished;
    const oskel::value::RowAnswer a = OSKEL_TRY(sink.push_row(r[next_++]));
    return a == oskel::value::RowAnswer::Stop ? oskel::value::StreamStep::Stop
                                              : oskel::value::StreamStep::Continue;
  }
  oskel::Result<void> run_to_completion(oskel::value::RowSink& sink) override {
    // Stop and Finished both end the loop and both return success.
    while (OSKEL_TRY(run_step(sink)) == oskel::value::StreamStep::Continue) {}
    return {};
  }

 private:
  std::size_t next_ = 0;
};

}  // namespace
