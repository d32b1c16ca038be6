// The concatenation takes its sources' runs in bulk (dictionary ids through a map of each source's
// entries, repeated values as one run): against pushing every row's value one at a time, over a
// table of source shapes, the encoded columns of the target are the same bytes and the values read
// back the same answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/write/column_concat.h"
#include "oskel/columns/restrict/processing.h"
#include "support/chunk_runs.h"
#include "support/column_spans.h"

namespace oskel::columns {
namespace {

using namespace testing;

// The descriptor of the column at exactly `path`, null when the span has none.
const ColumnDescriptor* descriptor_at(const SharedLogicalColumn& column) {
  if (const LogicalColumn::Single* single = column->single()) return &single->descriptor;
  if (const LogicalColumn::Merged* merged = column->merged(); merged && merged->exact)
    return &*merged->exact;
  return nullptr;
}

// Every value of a column, one per row, as the readers give it: (row, JSON text).
using Rows = std::vector<std::pair<std::uint64_t, std::string>>;
Result<Rows> read_rows(ColumnSpanReadContext& context, const ColumnPathBuf& path,
                       std::uint64_t rows) {
  Rows out;
  auto column = OSKEL_TRY(context.resolve_logical_column(path));
  const ColumnDescriptor* d = descriptor_at(column);
  if (d == nullptr) return out;
  const RowMask mask = RowMask::all(rows);
  BoxedRunSource source = OSKEL_TRY(open_column_chunk_source(*d, context, mask));
  ValueChunk chunk(64);
  for (;;) {
    chunk.clear();
    const bool done = OSKEL_TRY(source->fill(chunk));
    while (!chunk.empty()) {
      ValueRun r = chunk.take();
      for (std::uint64_t k = 0; k < r.row_count; ++k)
        out.emplace_back(r.start_row + k, value::write_json_string(r.item));
    }
    if (done) return out;
  }
}
Rows rows_of(ColumnSpanReadContext& context, const ColumnPathBuf& path, std::uint64_t rows) {
  auto out = read_rows(context, path, rows);
  if (!out) {
    ADD_FAILURE() << out.error().full_message();
    return {};
  }
  return std::move(*out);
}

// The same rows pushed one at a time: every kept row's keys, then each document column (in order
// of first appearance over the sources) row after row, each value converted on its own.
Result<RecordColumns> concat_row_by_row(std::span<const ConcatSource> sources) {
  RecordColumnsBuilder out;
  struct Kept {
    std::uint64_t rows = 0, first = 0, kept = 0;
  };
  std::vector<Kept> kept(sources.size());
  std::vector<std::vector<ColumnPathBuf>> paths(sources.size());
  std::vector<UserColumnPath> order;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ColumnSpanReadContext context(*sources[i].span);
    kept[i].rows = OSKEL_TRY(column_span_row_count(*sources[i].span));
    const Rows times =
        OSKEL_TRY(read_rows(context, ColumnPathBuf::system("timestamp"), kept[i].rows));
    const Rows sequences =
        OSKEL_TRY(read_rows(context, ColumnPathBuf::system("sequence"), kept[i].rows));
    if (times.size() != kept[i].rows || sequences.size() != kept[i].rows)
      return fail(Error::generic("key columns without a value on every row"));
    bool started = false;
    for (std::uint64_t r = 0; r < kept[i].rows; ++r) {
      if (times[r].first != r || sequences[r].first != r)
        return fail(Error::generic("key columns without a value on every row"));
      const auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
            text.size() > 19)
          return std::nullopt;
        return std::stoull(text);
      };
      const std::optional<std::uint64_t> t = number(times[r].second);
      const std::optional<std::uint64_t> s = number(sequences[r].second);
      if (!t || !s) return fail(Error::generic("a key that is no whole number"));
      const u128 id = make_u128(*t, *s);
      if (id < sources[i].start || id >= sources[i].end) {
        if (started) break;
        continue;
      }
      if (!started) kept[i].first = r;
      started = true;
      ++kept[i].kept;
      OSKEL_TRY(out.add_keys(*s, *t));
    }
    auto visited = bytes::visit_series_columns(
        *sources[i].span, ColumnPathBuf::user({}),
        [&](const ColumnPathBuf& path,
            std::optional<bytes::ColumnSpanReader>& reader) -> Result<bool> {
          if (reader && !path.path.empty() &&
              std::find(order.begin(), order.end(), path.path) == order.end())
            order.push_back(path.path);
          return true;
        });
    if (!visited) return fail(visited.error().to_error());
  }
  std::string text;
  Decimal decimal;
  for (const UserColumnPath& segments : order) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      ColumnSpanReadContext context(*sources[i].span);
      auto column = OSKEL_TRY(context.resolve_logical_column(ColumnPathBuf::user(segments)));
      const ColumnDescriptor* d = descriptor_at(column);
      if (d != nullptr && kept[i].kept != 0) {
        const RowMask mask = RowMask::all(kept[i].rows);
        BoxedRunSource source = OSKEL_TRY(open_column_chunk_source(*d, context, mask));
        ValueChunk chunk(64);
        for (bool done = false; !done;) {
          chunk.clear();
          done = OSKEL_TRY(source->fill(chunk));
          while (!chunk.empty()) {
            ValueRun r = chunk.take();
            for (std::uint64_t k = 0; k < r.row_count; ++k) {
              const std::uint64_t row = r.start_row + k;
              if (row < kept[i].first || row >= kept[i].first + kept[i].kept) continue;
              OSKEL_TRY(out.add_value(segments, offset + row - kept[i].first,
                                      input_of(r.item, text, decimal)));
            }
          }
        }
      }
      offset += kept[i].kept;
    }
  }
  return std::move(out).finish();
}

// Every encoded column of a result as text: its path, descriptor fields and stream bytes.
std::map<std::string, std::string> encoded(RecordColumns columns) {
  std::map<std::string, std::string> out;
  auto bytes = [](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); };
  auto bits = [&](const std::optional<bytes::EncodedBits>& p) {
    return p ? "p" + std::to_string(p->count) + ":" + bytes(p->runs) : std::string("-");
  };
  while (auto c = columns.next()) {
    std::string t;
    const bytes::EncodedColumn& e = c->second.column();
    if (const auto* n = std::get_if<bytes::EncodedNumericColumn>(&e)) {
      t = "numeric " + std::to_string(n->value_form) + " " + std::to_string(n->system) + " " +
          bits(n->presence) + " " + bytes(n->values) + " " + std::to_string(n->count) + " " +
          bytes(n->min) + bytes(n->max) + std::to_string(n->monotonicity);
    } else if (const auto* d = std::get_if<bytes::EncodedDictionaryColumn>(&e)) {
      t = "dictionary " + bits(d->presence) + " " + bytes(d->offsets) + " " + bytes(d->lengths) +
          " " + bytes(d->text) + " " + std::to_string(d->count) + " " +
          std::to_string(d->distinct) + " " + std::to_string(d->types.value_or(255));
    } else if (const auto* x = std::get_if<bytes::EncodedDirectTextColumn>(&e)) {
      t = "direct " + bits(x->presence) + " " + bytes(x->lengths) + " " + bytes(x->text) + " " +
          std::to_string(x->count) + " " + std::to_string(x->types.value_or(255));
    } else {
      t = "split";
      for (const auto& part : std::get<bytes::EncodedSplitColumn>(e).splits)
        t += " " + part.name + " " + std::to_string(part.count) + " " +
             (part.bits ? bytes(*part.bits) : std::string("-"));
    }
    out[c->first.display()] = std::move(t);
  }
  return out;
}

struct Source {
  std::vector<std::string> documents;
  // The kept part of the source's rows: [from, to) of them (to 0: all).
  std::size_t from = 0, to = 0;
};

struct Case {
  std::string name;
  std::vector<Source> sources;
};

std::vector<std::string> repeat(const std::string& doc, int n) {
  return std::vector<std::string>(static_cast<std::size_t>(n), doc);
}
std::vector<std::string> generated(int n, std::string (*f)(int)) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(f(i));
  return out;
}
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // Every kind of column, each source alike.
  auto every_kind = [](int i) {
    return "{\"u\":" + std::to_string(i * 7) + ",\"s\":" + std::to_string(50 - i) +
           ",\"dec\":" + std::to_string(i) + "." + std::to_string(i % 10) +
           ",\"b\":" + (i % 3 == 0 ? "true" : "false") + ",\"few\":\"f" + std::to_string(i % 2) +
           "\",\"dict\":\"label-" + std::to_string(i % 9) + "\",\"text\":\"row " +
           std::to_string(i) + "\",\"j\":" +
           (i % 4 == 0   ? "null"
            : i % 4 == 1 ? "[1,2]"
            : i % 4 == 2 ? "{\"x\":{}}"
                         : "\"t\"") +
           ",\"n\":{\"deep\":" + std::to_string(i % 5) + "}}";
  };
  out.push_back({"every kind", {{generated(60, every_kind)}, {generated(45, every_kind)}}});
  // Shared and disjoint dictionary entries, in another order in each source.
  out.push_back(
      {"shared and disjoint entries",
       {{generated(40, [](int i) { return "{\"k\":\"e" + std::to_string(i % 6) + "\"}"; })},
        {generated(40, [](int i) { return "{\"k\":\"e" + std::to_string(9 - i % 7) + "\"}"; })},
        {generated(30, [](int i) { return "{\"k\":\"e" + std::to_string(i % 4 + 20) + "\"}"; })}}});
  // A column some sources lack, sparse rows, and a source with no document columns.
  out.push_back(
      {"absent columns",
       {{generated(20,
                   [](int i) {
                     return i % 3 == 0 ? std::string("{\"a\":\"x" + std::to_string(i % 5) + "\"}")
                                       : std::string("{\"b\":1}");
                   })},
        {repeat("{}", 7)},
        {generated(25, [](int i) {
          return "{\"c\":" + std::to_string(i % 4) + ",\"a\":\"y" + std::to_string(i % 6) + "\"}";
        })}}});
  // One column of numbers in one source and texts in another, and the other way round.
  out.push_back({"mixed kinds",
                 {{generated(15,
                             [](int i) {
                               return "{\"m\":" + std::to_string(i) + ".5,\"t\":\"w" +
                                      std::to_string(i % 5) + "\",\"q\":true}";
                             })},
                  {generated(15,
                             [](int i) {
                               return "{\"m\":\"v" + std::to_string(i % 5) +
                                      "\",\"t\":" + std::to_string(i % 3) + ",\"q\":\"no\"}";
                             })},
                  {generated(10, [](int i) {
                    return "{\"m\":" + std::to_string(-i) + ",\"t\":[" + std::to_string(i) +
                           "],\"q\":false}";
                  })}}});
  // Runs that go on across source boundaries, and escaped texts.
  out.push_back({"runs across boundaries",
                 {{joined(repeat("{\"r\":\"same\",\"n\":5,\"e\":\"a\\\"b\\u00e9\"}", 30),
                          repeat("{\"r\":\"other\",\"n\":6}", 2))},
                  {joined(repeat("{\"r\":\"other\",\"n\":6,\"e\":\"a\\\"b\\u00e9\"}", 40),
                          repeat("{\"r\":\"same\",\"n\":6}", 3))},
                  {repeat("{\"r\":\"same\",\"n\":6,\"e\":\"line\\nbreak\"}", 2500)}}});
  // Sources kept in part, and one kept not at all.
  out.push_back(
      {"kept ranges",
       {{generated(30,
                   [](int i) {
                     return "{\"k\":\"p" + std::to_string(i % 3) + "\",\"v\":" + std::to_string(i) +
                            "}";
                   }),
         5, 20},
        {generated(10, [](int i) { return "{\"k\":\"z\",\"w\":" + std::to_string(i) + "}"; }), 3,
         3},
        {generated(30,
                   [](int i) {
                     return "{\"k\":\"p" + std::to_string(i % 4) +
                            "\",\"v\":" + std::to_string(100 - i) + "}";
                   }),
         0, 12}}});
  return out;
}

void check_case(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  std::vector<bytes::ColumnSpanHandle> spans;
  spans.reserve(c.sources.size());
  std::vector<ConcatSource> sources;
  std::uint64_t time = 1000;
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    std::vector<Record> records;
    for (const std::string& d : c.sources[i].documents)
      records.push_back(Record{time % 3, time++, d});
    spans.push_back(write_records(dir.file(std::to_string(i) + ".cols"), records));
    ConcatSource s{&spans.back()};
    const Source& shape = c.sources[i];
    if (shape.to != 0) {
      s.start = make_u128(records[shape.from].timestamp, 0);
      s.end = shape.to < records.size() ? make_u128(records[shape.to].timestamp, 0) : ~u128(0);
      if (shape.from == shape.to) s.end = s.start;
    }
    sources.push_back(s);
  }
  auto bulk = concat_span_columns(sources);
  ASSERT_TRUE(bulk) << bulk.error().cause.full_message();
  auto reference = concat_row_by_row(sources);
  ASSERT_TRUE(reference) << reference.error().full_message();
  ASSERT_EQ(bulk->row_count(), reference->row_count());
  const std::uint64_t rows = bulk->row_count();

  // The same columns, encoded to the same bytes.
  std::optional<bytes::ColumnSpanHandle> target;
  {
    auto b = begin_span(dir.file("t.cols"));
    PresenceDedupTable dedup;
    RecordColumns copy = std::move(*bulk);
    const auto bulk_bytes = [&] {
      // Encoding spends the columns: write a second concatenation.
      auto again = concat_span_columns(sources);
      EXPECT_TRUE(again);
      return encoded(std::move(*again));
    }();
    const auto reference_bytes = encoded(std::move(*reference));
    EXPECT_EQ(bulk_bytes.size(), reference_bytes.size());
    for (const auto& [path, text] : reference_bytes) {
      auto it = bulk_bytes.find(path);
      EXPECT_TRUE(it != bulk_bytes.end() && it->second == text) << path;
    }
    ASSERT_TRUE(write_record_columns(std::move(copy), b, dedup));
    target = finish_span(std::move(b), dir.file("t.cols"));
  }

  // The answers: every document value of every kept source row at its shifted row.
  ColumnSpanReadContext context(*target);
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> expected;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ColumnSpanReadContext source(*sources[i].span);
    const Source& shape = c.sources[i];
    const std::size_t from = shape.to != 0 ? shape.from : 0;
    const std::size_t to =
        shape.to != 0 ? std::min(shape.to, shape.documents.size()) : shape.documents.size();
    (void)bytes::visit_series_columns(
        *sources[i].span, ColumnPathBuf::user({}),
        [&](const ColumnPathBuf& path,
            std::optional<bytes::ColumnSpanReader>& reader) -> Result<bool> {
          if (!reader || path.path.empty()) return true;
          for (auto& [row, json] : rows_of(source, path, shape.documents.size()))
            if (row >= from && row < to)
              expected[path.display()].emplace_back(offset + row - from, json);
          return true;
        });
    offset += to - from;
  }
  ASSERT_EQ(offset, rows);
  std::size_t checked = 0;
  (void)bytes::visit_series_columns(
      *target, ColumnPathBuf::user({}),
      [&](const ColumnPathBuf& path,
          std::optional<bytes::ColumnSpanReader>& reader) -> Result<bool> {
        if (!reader || path.path.empty()) return true;
        auto got = rows_of(context, path, rows);
        auto& want = expected[path.display()];
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << path.display();
        ++checked;
        return true;
      });
  std::size_t wanted = 0;
  for (auto& [name, values] : expected) wanted += values.empty() ? 0 : 1;
  EXPECT_EQ(checked, wanted);
}

TEST(ColumnConcatRuns, BulkRunsEncodeAsRowByRowPushesOverEverySourceShape) {
  for (const Case& c : cases()) check_case(c);
}

// A dictionary that fills up part way through a source turns into a list, as row by row.
TEST(ColumnConcatRuns, ADictionaryFillingUpInASourceBecomesAListAsRowByRow) {
  Case c{"full dictionary", {}};
  for (int s = 0; s < 2; ++s) {
    Source source;
    for (int i = 0; i < 33000; ++i)
      source.documents.push_back("{\"k\":\"" + std::to_string(s * 33000 + i) + "\",\"r\":\"" +
                                 std::to_string(i % 3) + "\"}");
    // A repeat after the entries fill up.
    source.documents.push_back("{\"k\":\"0\"}");
    source.documents.push_back("{\"k\":\"0\"}");
    c.sources.push_back(std::move(source));
  }
  check_case(c);
}

// A damaged source (bytes changed or cut off at positions all over its file) fails the
// concatenation with an error value or gives columns, never stops the program; it fails exactly
// when pushing its rows one by one fails, and otherwise gives the same bytes.
TEST(ColumnConcatRuns, DamagedSourcesFailAsRowByRowPushesDo) {
  TempDir dir;
  std::vector<Record> records;
  for (int i = 0; i < 300; ++i)
    records.push_back(
        Record{static_cast<std::uint64_t>(i % 4), 1000 + static_cast<std::uint64_t>(i),
               "{\"m\":" + std::to_string(i) + "." + std::to_string(i % 10) + ",\"k\":\"host-" +
                   std::to_string(i % 7) + "\",\"d\":" + std::to_string(i % 5) +
                   (i % 3 == 0 ? ",\"s\":true" : "") + "}"});
  const fs::path good_file = dir.file("good.cols");
  bytes::ColumnSpanHandle good = write_records(good_file, records);
  std::ifstream in(good_file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 64u);
  int opened = 0, failed = 0;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    for (int kind = 0; kind < 2; ++kind) {
      std::string damaged = bytes;
      if (kind == 0)
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
      else
        damaged.resize(at);
      const fs::path file = dir.file("bad.cols");
      {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
      }
      auto bad = bytes::ColumnSpanHandle::open(file);
      if (!bad) continue;
      ++opened;
      const ConcatSource sources[] = {{&good}, {&*bad}};
      auto bulk = concat_span_columns(sources);
      auto reference = concat_row_by_row(sources);
      if (!bulk) {
        ++failed;
        EXPECT_EQ(bulk.error().source, std::optional<std::size_t>(1)) << at;
        EXPECT_FALSE(reference) << "offset " << at << ": " << bulk.error().cause.message();
        continue;
      }
      ASSERT_TRUE(reference) << "offset " << at << ": " << reference.error().message();
      EXPECT_EQ(encoded(std::move(*bulk)), encoded(std::move(*reference))) << at;
    }
  }
  // Most damage is found when the file is opened; some of it only when its columns are read.
  EXPECT_GT(opened, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace oskel::columns

namespace oskel::columns {
namespace {

// Random source shapes: columns of small and wide whole numbers, signed numbers, decimals of
// mixed scales, dictionaries whose entries the sources share in part (one of them on every row),
// a column turning from numbers to texts, whole numbers and decimals on every row (in some
// sources texts or wide decimals), absent values and stretches of equal rows of random lengths
// (some past the run limits), sources kept in part. Fractions end in a digit other than 0, so
// that the texts read back compare: a source may give back 1.20 where the target's numbers
// column gives 1.2.
std::vector<Case> random_cases(std::uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  std::vector<Case> out;
  for (int c = 0; c < count; ++c) {
    Case k{"random " + std::to_string(c), {}};
    const std::size_t sources = 1 + rng() % 5;
    for (std::size_t s = 0; s < sources; ++s) {
      Source source;
      const std::size_t rows = rng() % 5 == 0 ? 1 + rng() % 3 : 1 + rng() % 3000;
      const int texts_from = static_cast<int>(rng() % 4);  // 0: "x" holds texts in this source
      while (source.documents.size() < rows) {
        const std::size_t lengths[] = {1, 1, 1, 1, 2, 3, 40, 2066, 2100};
        const std::size_t len = lengths[rng() % 9];
        std::string doc = "{";
        auto field = [&](const std::string& name, const std::string& value) {
          if (doc.size() > 1) doc += ',';
          doc += "\"" + name + "\":" + value;
        };
        if (rng() % 6 != 0) field("u", std::to_string(rng() % (rng() % 2 == 0 ? 7 : 70000)));
        if (rng() % 4 != 0) field("w", std::to_string(rng() >> (rng() % 64)));
        if (rng() % 3 != 0)
          field("i", std::to_string(static_cast<std::int64_t>(rng() % 1000) - 500));
        if (rng() % 5 != 0)
          field("m", std::to_string(rng() % 100000) +
                         (rng() % 3 == 0 ? ""
                                          : "." + std::to_string(rng() % 10) +
                                                std::to_string(1 + rng() % 9)));
        if (rng() % 4 != 0) field("k", "\"host-" + std::to_string(rng() % (5 + s * 3)) + "\"");
        if (rng() % 3 != 0) field("v", "\"value " + std::to_string(rng() % 400) + "\"");
        // On every row: a dictionary without a presence stream.
        field("a", "\"a" + std::to_string(rng() % (s % 2 == 0 ? 3 : 300)) + "\"");
        if (rng() % 2 == 0)
          field("x", texts_from == 0 ? "\"t" + std::to_string(rng() % 4) + "\""
                                     : std::to_string(rng() % 9));
        // On every row: decimals, in some sources with coefficients of more than 7 bytes.
        field("f", std::to_string(rng() % 100000) + (s % 4 == 3 ? "123456789012" : "") +
                       (rng() % 3 == 0
                            ? ""
                            : "." + std::to_string(rng() % 10) + std::to_string(1 + rng() % 9)));
        // On every row: whole numbers of a source's own width, and in some sources texts.
        field("e", texts_from == 1 && s % 2 == 1
                       ? "\"e" + std::to_string(rng() % 3) + "\""
                       : std::to_string((rng() % (s % 3 == 0 ? 4 : 100000)) << (8 * (s % 4))));
        doc += "}";
        for (std::size_t i = 0; i < len && source.documents.size() < rows; ++i)
          source.documents.push_back(doc);
      }
      if (rows > 4 && rng() % 4 == 0) {
        source.from = rng() % (rows / 2);
        source.to = source.from + 1 + rng() % (rows - source.from - 1);
      }
      k.sources.push_back(std::move(source));
    }
    out.push_back(std::move(k));
  }
  return out;
}

TEST(ColumnConcatRuns, RandomSourceShapesEncodeAsRowByRowPushes) {
  for (const Case& c : random_cases(54, 24)) check_case(c);
}

}  // namespace
}  // namespace oskel::columns
