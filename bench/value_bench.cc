// Compact JSON writing of document values: bytes of JSON text produced per second.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "oskel/value/json/dataframe.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/members.h"

namespace {

using namespace oskel::value;

// Event-like documents: timestamps, a message template, a level, numbers, nested properties,
// some strings that need escapes.
std::vector<Value> make_documents(size_t n) {
  // The fixed seed gives the same documents on each run and to each benchmark below. Adding,
  // removing or moving a draw changes the values that follow it, so figures from before and after
  // would cover different text.
  std::mt19937_64 rng(42);
  std::vector<Value> docs;
  docs.reserve(n);
  static const char* kWords[] = {"alpha", "beta",      "gamma",  "delta", "request", "user",
                                 "order", "completed", "failed", "in",    "for",     "with"};
  for (size_t i = 0; i < n; ++i) {
    MemberList m;
    m.insert_copy("@t", Value::string("2024-05-17T12:34:56.7890123Z", false));
    m.insert_copy("@mt",
                  Value::string("Request {RequestId} for {User} completed in {Elapsed} ms", false));
    // One document in seven is a warning: i = 0, 7, 14 and so on, which makes 143 of 1,000.
    m.insert_copy("@l", Value::string(i % 7 == 0 ? "Warning" : "Information", false));
    m.insert_copy("RequestId", Value::uint128(rng()));
    m.insert_copy("Elapsed", Value::decimal(*Decimal::from_parts(rng() % 1000000, 3, false)));
    std::string text;
    for (int w = 0; w < 6; ++w) {
      text += kWords[rng() % 12];
      // Words 2 and 5 are followed by a tab and the others by a space, so each User value holds
      // two characters that JSON must escape.
      text += (w % 3 == 2) ? "\t" : " ";
    }
    m.insert_copy("User", Value::string(text, true));
    std::vector<Value> tags;
    for (int t = 0; t < 3; ++t) tags.push_back(Value::string(kWords[rng() % 12], false));
    m.insert_copy("Tags", Value::array(std::move(tags)));
    MemberList nested;
    nested.insert_copy("Host", Value::string("web-01.example.internal", false));
    nested.insert_copy("Port", Value::decimal(oskel::value::Decimal::from_u64(8080)));
    nested.insert_copy("Secure", Value::boolean(rng() % 2 == 0));
    nested.insert_copy("Ratio", Value::number_text("1.5e-3"));
    m.insert_copy("Server", nested.into_value());
    docs.push_back(m.into_value());
  }
  return docs;
}

void BM_WriteCompactJson(benchmark::State& state) {
  std::vector<Value> docs = make_documents(1000);
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    // Clearing the string normally keeps its capacity, so after the first pass the loop measures
    // writing rather than buffer growth.
    out.clear();
    for (const Value& d : docs) write_json_value(d, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_WriteCompactJson);

void BM_WriteDataFrameRows(benchmark::State& state) {
  std::vector<Value> docs = make_documents(1000);
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    // Each row takes two neighbouring documents: 1,000 documents give 500 rows. Testing i + 1
    // keeps the two-element span in bounds, and an odd last document would be left out.
    for (size_t i = 0; i + 1 < docs.size(); i += 2) {
      dataframe_write_row(std::span<const Value>(&docs[i], 2), out);
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteDataFrameRows);

// Reading the rows back (the frame side of an operator boundary): bytes of row data per second.
void BM_ReadDataFrameRows(benchmark::State& state) {
  std::vector<Value> docs = make_documents(1000);
  std::string bytes;
  std::vector<size_t> ends;
  for (size_t i = 0; i + 1 < docs.size(); i += 2) {
    dataframe_write_row(std::span<const Value>(&docs[i], 2), bytes);
    // Records where each row stops, as rows are packed back to back. Rows of 300 and 280 bytes
    // would give ends 300 and 580, so the second is read from offset 300 for 280 bytes.
    ends.push_back(bytes.size());
  }
  // One reader serves all rows, so its pool and value list carry over between them.
  DataFrameRowReader reader;
  size_t total = 0;
  for (auto _ : state) {
    size_t start = 0;
    for (size_t end : ends) {
      auto cursor = reader.pool.cursor();
      auto row = dataframe_read_row(std::string_view(bytes).substr(start, end - start), cursor,
                                    reader.values);
      benchmark::DoNotOptimize(row);
      // The list is emptied only after the row has been used, and before the next row is read into
      // it.
      reader.values.clear();
      start = end;
    }
    // Counts the encoded input bytes consumed, not the size of the decoded values.
    total += bytes.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_ReadDataFrameRows);

}  // namespace

BENCHMARK_MAIN();
