// Ingesting CLEF files into a store: batches of 1,000 lines, progress lines, the day-span
// coalescing, line endings, refusals with their contexts, and a failed commit that leaves
// exactly the earlier batches stored.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/std/platform/fault.h"
#include "oskel/tl/clef/clef_ingest.h"
#include "oskel/tl/clef/clef_time.h"
#include "oskel/tl/data/export_command.h"
#include "oskel/tl/console/statement_execution.h"
#include "oskel/value/json/write.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;

// Keeps every row as the JSON texts of its values.
class CollectingSink final : public value::RowSink {
 public:
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    keep(row);
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    value::TapePool::Cursor cursor = reader_.pool.cursor();
    auto values = value::dataframe_read_row(row.bytes(), cursor, reader_.values);
    if (!values) return fail(std::move(values).error());
    keep(*values);
    reader_.values.clear();
    return value::RowAnswer::Continue;
  }
  std::vector<std::vector<std::string>> rows;

 private:
  void keep(std::span<const value::Value> row) {
    std::vector<std::string> texts;
    for (const value::Value& v : row)
      texts.push_back(v.is_absent() ? "" : value::write_json_string(v));
    rows.push_back(std::move(texts));
  }
  value::DataFrameRowReader reader_;
};

// One CLEF line at `seconds` past 2024-01-01T00:00:00Z.
std::string line_at(std::int64_t seconds, int n) {
  const std::uint64_t base = 638396496000000000ull;  // 2024-01-01T00:00:00Z
  const std::string t =
      format_utc_date_time(ticks_to_utc(base + static_cast<std::uint64_t>(seconds * 10'000'000)));
  return "{\"@t\":\"" + t + "\",\"@mt\":\"event {n}\",\"n\":" + std::to_string(n) + "}";
}

std::string lines(int count, std::int64_t step_seconds = 1) {
  std::string s;
  for (int i = 0; i < count; ++i) s += line_at(i * step_seconds, i) + "\n";
  return s;
}

class ClefIngest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "oskel-clef-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    open();
  }
  void TearDown() override {
    platform::disarm_all_faults();
    close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void open() {
    assembly::StoreNamespaceOptions options;
    options.worker_threads = 2;
    options.store_path = dir_ / "s.oskel";
    auto opened = assembly::StoreNamespace::open(options);
    ASSERT_TRUE(opened) << opened.error().full_message();
    store_ = std::move(*opened);
  }
  void close() {
    if (store_) {
      assembly::StoreNamespace::close(store_);
      store_.release();
    }
  }

  fs::path file(const std::string& content) {
    const fs::path p = dir_ / ("in" + std::to_string(files_++) + ".clef");
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  Result<void> ingest(const std::string& content, std::string* printed = nullptr,
                      std::string_view object = "stream") {
    std::ostringstream out;
    auto r = ingest_clef_file(store_, object, file(content), out);
    if (printed != nullptr) *printed = out.str();
    return r;
  }

  std::vector<std::vector<std::string>> query(const std::string& text) {
    CollectingSink sink;
    auto r = execute_statement(store_, text, sink);
    EXPECT_TRUE(r) << text << ": " << r.error().full_message();
    return sink.rows;
  }

  // The events of the stream, read through its "select" conversion: their keys' upper halves.
  std::vector<std::uint64_t> stored_ticks() {
    std::vector<std::uint64_t> ticks;
    auto id = store_->resolve_name("stream");
    EXPECT_TRUE(id);
    if (!id) return ticks;
    auto select = store_->take_by_id<runtime::SelectCapability>(*id);
    EXPECT_TRUE(select);
    if (!select) return ticks;
    auto source = static_cast<tables::StreamSelect&>(**select).convert(std::nullopt, {}, {});
    EXPECT_TRUE(source) << source.error().full_message();
    if (!source) return ticks;
    for (;;) {
      auto next = source->reader().next_record();
      EXPECT_TRUE(next) << next.error().full_message();
      if (!next || *next == nullptr) break;
      ticks.push_back(static_cast<std::uint64_t>((*next)->id >> 64));
    }
    (void)source->close();
    return ticks;
  }
  std::string count() { return std::to_string(stored_ticks().size()); }

  // The store's events as `oskeltl export` writes them (the store is closed for it, then
  // reopened).
  std::string exported() {
    close();
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return "";
    auto r = export_command((dir_ / "s.oskel").string(), out);
    std::fclose(out);
    std::string written(text, size);
    std::free(text);
    EXPECT_TRUE(r) << r.error().message();
    open();
    return written;
  }

  fs::path dir_;
  int files_ = 0;
  runtime::NamespaceHandle store_;
};

TEST_F(ClefIngest, AnEmptyFileCommitsNothingAndPrintsNothing) {
  std::string printed = "x";
  auto r = ingest("", &printed);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(count(), "0");
}

TEST_F(ClefIngest, EventsAreStoredUnderTheirTicks) {
  auto r = ingest(
      "{\"@t\":\"2024-01-02T03:04:05.1234567Z\",\"@mt\":\"x\"}\r\n"
      "{\"@t\":\"2024-01-02T03:04:05+10:00\"}",
      nullptr);
  ASSERT_TRUE(r) << r.error().full_message();
  auto ticks = stored_ticks();
  std::sort(ticks.begin(), ticks.end());
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{638397254450000000ull, 638397614451234567ull}));
}

// The store's last tick holds the latest timestamps a line can carry (up to the largest tick
// count); its range ends at the largest key, so its events are coalesced, read and exported like
// any others.
TEST_F(ClefIngest, EventsOfTheLastTickAreReadAndExported) {
  const std::string content =
      "{\"@t\":\"+58456-05-28T05:35:59.9999999Z\",\"a\":1}\n"
      "{\"@t\":\"+58456-05-28T05:36:00Z\",\"a\":2}\n"
      "{\"@t\":\"+58456-05-28T05:36:10.9551615Z\",\"a\":4}\n"
      "{\"@t\":\"2024-01-01T00:00:00Z\",\"a\":3}\n";
  auto r = ingest(content);
  ASSERT_TRUE(r) << r.error().full_message();
  auto ticks = stored_ticks();
  std::sort(ticks.begin(), ticks.end());
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{638396640000000000ull, 18446744073599999999ull,
                                               18446744073600000000ull, ~std::uint64_t{0}}));
  EXPECT_EQ(query("select a from stream order by id() desc"),
            (std::vector<std::vector<std::string>>{{"4"}, {"2"}, {"1"}, {"3"}}));
  EXPECT_EQ(exported(),
            "{\"@t\":\"2024-01-01T00:00:00+00:00\",\"a\":3}\n"
            "{\"@t\":\"+58456-05-28T05:35:59.999999900+00:00\",\"a\":1}\n"
            "{\"@t\":\"+58456-05-28T05:36:00+00:00\",\"a\":2}\n"
            "{\"@t\":\"+58456-05-28T05:36:10.955161500+00:00\",\"a\":4}\n");
}

TEST_F(ClefIngest, AFullBatchPrintsOneHundredPercentOnce) {
  std::string printed;
  auto r = ingest(lines(1000), &printed);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(printed, "100%\n");
  EXPECT_EQ(count(), "1000");
}

TEST_F(ClefIngest, ProgressGrowsByWholePercents) {
  std::string printed;
  ASSERT_TRUE(ingest(lines(3500), &printed));
  std::istringstream in(printed);
  std::vector<int> percents;
  for (std::string l; std::getline(in, l);) percents.push_back(std::stoi(l));
  ASSERT_EQ(percents.size(), 4u) << printed;
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(count(), "3500");
}

TEST_F(ClefIngest, RefusedLinesStopTheRunUnderTheirContexts) {
  struct Case {
    std::string content;
    std::string object;
    std::string message_start;
  };
  const Case cases[] = {
      {line_at(0, 0) + "\n\n" + line_at(1, 1) + "\n", "stream",
       "deserializing CLEF event: EOF while parsing a value"},
      {line_at(0, 0) + "\n[1]\n", "stream", "deserializing CLEF event: invalid type: sequence"},
      {"{\"a\":1}\n", "stream", "formatting event payload: missing @t"},
      {"{\"@t\":\"2024-01-02\"}\n", "stream", "reading event JSON: premature end of input"},
      {"{\"@t\":\"0000-01-02T00:00:00Z\"}\n", "stream", "converting timestamp: "},
      {line_at(0, 0) + "\n", "nothing", "ingesting CLEF: nothing is not registered"},
      {line_at(0, 0) + "\n", "sys_metrics", "ingesting CLEF: the object does not provide"},
      {"{\"@t\":\"2024-01-02T00:00:00Z\",\"s\":\"\xff\"}\n", "stream",
       "reading CLEF line: stream did not contain valid UTF-8"},
      // Invalid UTF-8 is reported first, wherever it is and whatever else is wrong with the line.
      {"{\"@t\":\"2024-01-02\",\"s\":\"\xc3\"}\n", "stream",
       "reading CLEF line: stream did not contain valid UTF-8"},
      {"{\"@t\":\"2024-01-02T00:00:00Z\", \"s\":1}\xff\n", "stream",
       "reading CLEF line: stream did not contain valid UTF-8"},
      {"{\"@t\":\"2024-01-02T00:00:00Z\",\"o\":{\"b\":1,\"a\":\"\xe9\"}}\r\n", "stream",
       "reading CLEF line: stream did not contain valid UTF-8"},
      {"{\"@t\":\"2024-01-02\",\"o\":{\"b\":1,\"a\":2}}\n", "stream",
       "reading event JSON: premature end of input"},
  };
  for (const Case& c : cases) {
    auto r = ingest(c.content, nullptr, c.object);
    ASSERT_FALSE(r) << c.content;
    // Under the line it was met at, which names the line.
    EXPECT_TRUE(r.error().message().starts_with("ingesting line ")) << r.error().full_message();
    ASSERT_TRUE(r.error().has_cause());
    EXPECT_TRUE(r.error().cause().full_message().starts_with(c.message_start))
        << c.content << "\n"
        << r.error().full_message();
  }
  // The lines before a refused one in the same batch were not committed.
  EXPECT_EQ(count(), "0");
}

// Whatever their magnitude or notation, the numbers of a line reach the store, exactly for
// integers, and queries read them as numbers.
TEST_F(ClefIngest, LinesWithLargeAndSmallNumbersAreIngested) {
  const std::string content =
      "{\"@t\":\"2024-01-02T00:00:00Z\",\"k\":1,\"n\":18446744073709551616}\n"
      "{\"@t\":\"2024-01-02T00:00:01Z\",\"k\":2,\"n\":1e16}\n"
      "{\"@t\":\"2024-01-02T00:00:02Z\",\"k\":3,\"n\":1.5E300}\n"
      "{\"@t\":\"2024-01-02T00:00:03Z\",\"k\":4,\"n\":-2.5e-7}\n"
      "{\"@t\":\"2024-01-02T00:00:04Z\",\"k\":5,\"n\":123456789012345678901234567890}\n"
      "{\"@t\":\"2024-01-02T00:00:05Z\",\"k\":6,\"n\":1e-400}\n";
  auto r = ingest(content);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(count(), "6");
  EXPECT_EQ(query("select count(*) from stream where n >= 10000000000000000"),
            (std::vector<std::vector<std::string>>{{"4"}}));
  EXPECT_EQ(query("select k from stream where n = 18446744073709551616"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(query("select k, n from stream where n < 0"),
            (std::vector<std::vector<std::string>>{{"4", "-0.00000025"}}));
  EXPECT_EQ(query("select k from stream where n = 0"),
            (std::vector<std::vector<std::string>>{{"6"}}));
  EXPECT_EQ(query("select n from stream where k = 5"),
            (std::vector<std::vector<std::string>>{{"123456789012345678901234567890"}}));
}

TEST_F(ClefIngest, AMissingFileIsReported) {
  std::ostringstream out;
  auto r = ingest_clef_file(store_, "stream", dir_ / "absent.clef", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "opening CLEF file");
  // A store that cannot be opened is reported before the file is looked at.
  auto store =
      ingest_clef_into_store(dir_ / "absent" / "s.oskel", "stream", dir_ / "absent.clef", out);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "opening store");
  EXPECT_TRUE(store.error().has_cause());
}

TEST_F(ClefIngest, ADaySpanCoalescesOnceAfterItsBatch) {
  struct Case {
    std::string content;
    int coalesces;
  };
  // Lines at a few instants only, so that the events fall in few of the store's ticks.
  auto at = [](std::int64_t seconds, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += line_at(seconds, i) + "\n";
    return s;
  };
  // One batch whose last event is 2.3 days after its first, then a short batch.
  const std::string two_days = at(0, 999) + at(200'000, 1) + at(200'001, 1);
  const Case cases[] = {
      {lines(1000), 1},                      // only the final one
      {at(0, 1000) + at(100'000, 1), 2},     // the second batch reaches a day
      {two_days, 2},                         // once after the first batch, then at the end
      {at(0, 1000) + at(-200'000, 500), 1},  // backwards never counts
      {at(0, 1000) + at(86'399, 1), 1},      // a second short of a day
  };
  for (const Case& c : cases) {
    int coalesces = 0;
    std::ostringstream out;
    auto r = ingest_clef_file(store_, "stream", file(c.content), out, [&]() -> Result<void> {
      ++coalesces;
      return {};
    });
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(coalesces, c.coalesces) << c.content.substr(0, 80);
  }
  // A failing coalesce stops the run.
  std::ostringstream out;
  auto r = ingest_clef_file(store_, "stream", file(two_days), out,
                            []() -> Result<void> { return fail(Error::generic("busy")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(),
            "ingesting the CLEF file, with its first 1000 events (lines 1 to 1000) committed: "
            "coalescing store: busy");
}

TEST_F(ClefIngest, AFailedCommitKeepsExactlyTheEarlierBatches) {
  // A failing sync of the metadata at each position in turn, up to the first that falls in a
  // later batch's commit. Every failure fails the run and never loses a committed batch or keeps
  // part of one; the failure in a later commit leaves exactly the batches whose commits completed
  // (one progress line each).
  const std::string content = lines(2500);
  bool failed_in_a_later_commit = false;
  for (std::uint32_t nth = 1; nth < 50 && !failed_in_a_later_commit; ++nth) {
    close();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() != ".clef") fs::remove_all(e.path(), ec);
    }
    open();
    std::string printed;
    Result<void> r;
    {
      platform::ScopedFault fault(platform::FaultOp::kSync, nth, EIO, ".metadata");
      r = ingest(content, &printed);
    }
    if (r) break;  // the fault fell after the run
    // Under what of the file was committed before the failure.
    ASSERT_TRUE(r.error().has_cause()) << r.error().full_message();
    const std::string message = r.error().cause().full_message();
    const bool in_commit = message.starts_with("ingesting CLEF");
    EXPECT_TRUE(in_commit || message.starts_with("coalescing store")) << nth << ": " << message;
    std::size_t batches = 0;
    for (char c : printed) batches += c == '\n' ? 1 : 0;
    close();
    open();
    const std::string stored = count();
    failed_in_a_later_commit = in_commit && batches > 0;
    if (failed_in_a_later_commit) {
      EXPECT_EQ(stored, std::to_string(batches * 1000)) << nth << ": " << message;
    } else {
      EXPECT_TRUE(stored == std::to_string(batches * 1000) ||
                  stored == std::to_string((batches + 1) * 1000))
          << nth << ": " << stored << ": " << message;
    }
  }
  EXPECT_TRUE(failed_in_a_later_commit);
}

// Lines of every length, in several batches, come back from the store as they went in and in
// their order: lines longer than the read buffer, lines at the edges of batches, line feeds with
// and without a carriage return, lines that need a value tree and numbers in their stored texts.
TEST_F(ClefIngest, IngestedLinesExportAsTheyWereReadAndInOrder) {
  const std::uint64_t base = 638396496000000000ull;  // 2024-01-01T00:00:00Z
  auto at = [&](int i) {
    return format_utc_date_time(ticks_to_utc(base + static_cast<std::uint64_t>(i) * 2'500'000));
  };
  std::string content;
  std::string expected;
  for (int i = 0; i < 2'600; ++i) {
    std::size_t filler = static_cast<std::size_t>(i % 37);
    if (i == 999 || i == 1'000 || i == 1'998) filler = 9'000;
    if (i == 1'500) filler = 20'000;
    const std::string head = "{\"@t\":\"" + at(i) + "\",\"@mt\":\"event {n}\",\"n\":";
    std::string line = head + std::to_string(i) + ",\"s\":\"" + std::string(filler, 'x') + "\"}";
    std::string stored = line;
    if (i % 100 == 50) {
      // White space and an exponent: the value tree's path, and the stored texts of numbers.
      line = "{\"@t\": \"" + at(i) + "\", \"n\": 1e3}";
      stored = "{\"@t\":\"" + at(i) + "\",\"n\":1000.0}";
    } else if (i % 100 == 70) {
      line = head + "1.50}";
      stored = head + "1.5}";
    }
    content += line + (i % 7 == 3 ? "\r\n" : "\n");
    expected += stored + "\n";
  }
  std::string printed;
  auto r = ingest(content, &printed);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_TRUE(printed.ends_with("100%\n")) << printed;
  const std::string written = exported();
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
  // The first difference, if any, in a readable form.
  const auto [a, b] =
      std::mismatch(written.begin(), written.end(), expected.begin(), expected.end());
  if (a != written.end() || b != expected.end()) {
    const std::size_t at_byte = static_cast<std::size_t>(a - written.begin());
    ADD_FAILURE() << "first difference at byte " << at_byte << ": " << written.substr(at_byte, 80)
                  << " | " << expected.substr(static_cast<std::size_t>(b - expected.begin()), 80);
  }
}

// A run stopped by a line of a later batch, or by a read of the file failing there, keeps every
// batch before that line's and nothing of its own, however far ahead the lines were read.
TEST_F(ClefIngest, AStopInALaterBatchKeepsTheBatchesBeforeIt) {
  struct Case {
    int line;             // the refused line, or -1 for the failing read
    std::string refused;  // the refused line's text
    std::string message_start;
  };
  const std::string bad_utf8 = "{\"@t\":\"2024-01-02T00:00:00Z\",\"s\":\"\xff\"}";
  const Case cases[] = {
      {1'000, bad_utf8, "reading CLEF line: stream did not contain valid UTF-8"},
      {1'999, "{\"@t\":", "deserializing CLEF event: EOF while parsing"},
      {2'500, "{\"a\":1}", "formatting event payload: missing @t"},
      {2'999, "[1]", "deserializing CLEF event: invalid type: sequence"},
      {-1, "", "reading CLEF line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_start);
    close();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path(), ec);
    open();
    // For the failing read, lines long enough that the last quarter of the file spans more than
    // one read, so that the read three quarters in lies in the third batch.
    const std::string pad =
        c.line < 0 ? ",\"pad\":\"" + std::string(kClefReadBufferBytes / 200, 'x') + "\"" : "";
    std::string content;
    for (int i = 0; i < 3'000; ++i) {
      std::string line = line_at(i, i);
      line.insert(line.size() - 1, pad);
      content += (i == c.line ? c.refused : line) + "\n";
    }
    std::size_t kept_lines = static_cast<std::size_t>(c.line);
    Result<void> r;
    if (c.line >= 0) {
      r = ingest(content);
    } else {
      // A read three quarters into the file fails: the lines that end before its bytes are the
      // ones read whole.
      const std::size_t reads_before = content.size() * 3 / 4 / kClefReadBufferBytes;
      const std::string before = content.substr(0, reads_before * kClefReadBufferBytes);
      kept_lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
      ASSERT_GT(kept_lines, 2'000u);
      ASSERT_LT(kept_lines, 3'000u);
      platform::ScopedFault fault(platform::FaultOp::kRead,
                                  static_cast<std::uint32_t>(reads_before + 1), EIO, ".clef");
      r = ingest(content);
    }
    ASSERT_FALSE(r);
    const std::size_t kept = kept_lines / 1'000 * 1'000;
    // Named by its line (counted from 1) with what was committed before it.
    EXPECT_TRUE(r.error().message().starts_with("ingesting line " + std::to_string(kept_lines + 1) +
                                                " (byte offset "))
        << r.error().full_message();
    EXPECT_TRUE(r.error().message().ends_with("of the CLEF file, with its first " +
                                              std::to_string(kept) + " events (lines 1 to " +
                                              std::to_string(kept) + ") committed"))
        << r.error().full_message();
    ASSERT_TRUE(r.error().has_cause());
    EXPECT_TRUE(r.error().cause().full_message().starts_with(c.message_start))
        << r.error().full_message();
    EXPECT_EQ(count(), std::to_string(kept));
  }
}

// More batches than the conversion holds at once, so that every slot and every preparing
// thread serves several in turn: the lines come back whole and in order, and a line refused near
// the end keeps exactly the batches before its own.
TEST_F(ClefIngest, BatchesBeyondTheConversionsSlotsKeepTheirOrder) {
  constexpr int kLines = 14'321;
  std::string content;
  for (int i = 0; i < kLines; ++i) content += line_at(i, i) + "\n";
  std::string printed;
  auto r = ingest(content, &printed);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_TRUE(printed.ends_with("100%\n")) << printed;
  EXPECT_TRUE(exported() == content);

  close();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path(), ec);
  open();
  std::string refused;
  for (int i = 0; i < kLines; ++i) refused += (i == 13'500 ? "[1]" : line_at(i, i)) + "\n";
  r = ingest(refused);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().has_cause());
  EXPECT_TRUE(r.error().cause().full_message().starts_with("deserializing CLEF event"))
      << r.error().full_message();
  EXPECT_EQ(count(), "13000");
}

// A progress stream whose every flush takes a while: the writer that prints it falls behind the
// conversion.
class SlowProgress : public std::stringbuf {
 protected:
  int sync() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::stringbuf::sync();
  }
};

// A writer slower than the conversion: the ring of batches fills, the converter waits for the
// writer to free part of it and the preparers for the converter, in bursts. The lines still come
// back whole and in order, and a refused line keeps exactly the batches before its own.
TEST_F(ClefIngest, AWriterSlowerThanTheConversionGetsEveryBatchInOrder) {
  constexpr int kLines = 12'700;
  for (const int refused_at : {-1, 11'999, 12'000}) {
    SCOPED_TRACE(refused_at);
    close();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path(), ec);
    open();
    std::string content;
    for (int i = 0; i < kLines; ++i) content += (i == refused_at ? "[1]" : line_at(i, i)) + "\n";
    SlowProgress buf;
    std::ostream progress(&buf);
    auto r = ingest_clef_file(store_, "stream", file(content), progress);
    if (refused_at < 0) {
      ASSERT_TRUE(r) << r.error().full_message();
      EXPECT_TRUE(buf.str().ends_with("100%\n")) << buf.str();
      EXPECT_TRUE(exported() == content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(count(), std::to_string(refused_at / 1'000 * 1'000));
    }
  }
}

}  // namespace
}  // namespace oskel::tl
