#pragma once

// What the store tests share: a fresh directory removed with everything in it at the end, a
// sink that keeps each row as one line of its values' JSON texts ("-" for an absent value), the
// writing of raw texts into the event stream and the rows of a query run to its end.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/std/error.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/value.h"

namespace oskel::test_support {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "oskel-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

struct CollectRows final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    std::string line;
    for (const value::Value& v : row) {
      line += (line.empty() ? "" : " ") +
              (v.is_absent() ? std::string("-") : value::write_json_string(v));
    }
    rows.push_back(std::move(line));
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Stop;
  }
  std::vector<std::string> rows;
};

// The store's default tick: 30 seconds of 100-nanosecond ticks.
inline constexpr std::uint64_t kStoreTick = 300'000'000;

// The raw texts as events of `stream` in tick `tick`, in order, in one transaction.
inline void write_stream_events(const runtime::NamespaceHandle& store, std::uint64_t tick,
                                const std::vector<std::string>& texts) {
  auto id = store->resolve_name("stream");
  ASSERT_TRUE(id);
  auto taken = store->take_by_id<runtime::WriteJsonRecordsCapability>(*id);
  ASSERT_TRUE(taken) << taken.error().full_message();
  auto& w = dynamic_cast<bytes::StreamWriteCapability&>(**taken);
  runtime::WriteTransaction txn;
  for (const std::string& text : texts) {
    // The writer numbers the events of one timestamp itself.
    auto written = w.write_validating(txn, text, make_u128((tick + 1) * kStoreTick, 0));
    ASSERT_TRUE(written) << text << ": " << written.error().full_message();
  }
  ASSERT_TRUE(txn.commit_enlistments());
}

// The rows of `text` run against `store` until it finishes.
inline Result<std::vector<std::string>> query_rows(const runtime::NamespaceHandle& store,
                                                   std::string_view text) {
  query::RunningQuery query =
      OSKEL_TRY(query::begin_query(store, text, runtime::CancellationToken()));
  CollectRows sink;
  while (OSKEL_TRY(query.run_step(sink)) != value::StreamStep::Finished) {}
  return sink.rows;
}

}  // namespace oskel::test_support
