// The metric series searches end to end: samples written through `series` into many ticks, part
// of them coalesced into column spans, searched through `exec` with and without worker threads;
// the answers equal those computed here from the same samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/metric_series/series_search.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/oskel/tables/series_object.h"
#include "oskel/queries/exec/rowset_cache_key.h"
#include "oskel/runtime/capabilities/execute.h"
#include "oskel/runtime/capabilities/stored_procedure_metadata.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/runtime/engine_metrics.h"
#include "../src/assembly/pending_objects.h"
#include "query_test_support.h"

namespace oskel::metric_series {
namespace {

using test_support::kStoreTick;
using Rows = std::vector<std::string>;

// One sample of the generator, with what the searches should learn from it.
struct Sample {
  std::string text;
  std::string host;
  // Set by the one record shape that has a `svc` object, and empty for the other three.
  std::optional<std::string> service;
  std::optional<std::string> region;
};

// The result depends on the arguments alone, so a test can work out expected answers for any tick.
// For `i` from 0 to 3, `(tick + i) % 4` takes each value once, so a tick holds all four record
// shapes. Sample (0, 0) has host h0, usage 0, idle 100 and region r0.
Sample sample(std::uint64_t tick, int i) {
  Sample s;
  // Four consecutive numbers modulo 5 give four different hosts within a tick, and the one left
  // out changes from tick to tick: tick 0 has h0 to h3, tick 1 has h4, h0, h1 and h2. The tracing
  // test counts on this for its 16 rows.
  s.host = "h" + std::to_string((tick * 4 + i) % 5);
  // The description carries the tick, which lets a test tell whose definition won. The four
  // records of one tick share the same text, so their order within the tick cannot change the
  // answer.
  std::string defs = R"("cpu.usage":{"kind":"gauge","unit":"%","description":"cpu d)" +
                     std::to_string(tick) + "\"}";
  std::string t = "{\"host\":\"" + s.host + "\",\"cpu\":{\"usage\":" + std::to_string(i * 7) +
                  ",\"idle\":" + std::to_string(100 - i) + "}";
  switch ((tick + i) % 4) {
    case 0:
      s.region = "r" + std::to_string(tick % 3);
      t += ",\"region\":\"" + *s.region + "\"";
      break;
    case 1:
      t += ",\"mem\":{\"free\":" + std::to_string(tick) + ",\"used\":3}";
      // `mem.free` gets a definition and `mem.used` does not, which is why the dimension search is
      // expected to report the second and leave out the first.
      defs += R"(,"mem.free":{"kind":"gauge","unit":"B","description":"mem d)" +
              std::to_string(tick) + "\"}";
      break;
    case 2:
      // A key with a space does not fit a dotted path. The dimension search names it `this()['a
      // b']` at the top level and `x['a b']` inside the object `x`.
      t += R"(,"a b":1,"x":{"a b":"v"})";
      break;
    default:
      s.service = "s" + std::to_string(tick % 2);
      t += ",\"svc\":{\"name\":\"" + *s.service + "\",\"ver\":" + std::to_string(tick % 3) + "}";
      break;
  }
  // The definitions travel in the same record as the values, under `@d`, keyed by the dotted path
  // of the value they describe.
  s.text = t + ",\"@d\":{" + defs + "}}";
  return s;
}

// Rows render strings with their quotes, so expected values are wrapped the same way. Nothing is
// escaped here, so the text must not contain a quote or a backslash.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// Each test gets a fresh store in its own temporary directory, with as many worker threads as the
// test parameter says. `samples_` keeps what `write_tick` wrote, in write order, as the reference
// from which expected answers are computed.
class SeriesSearch : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = static_cast<std::uint64_t>(GetParam());
    o.job_queue_timeout = std::chrono::seconds(3);
    o.store_path = dir_.path / "s.oskel";
    auto store = assembly::StoreNamespace::open(o);
    // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
    // TearDown checks `store_` before closing it.
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    // The writer was taken from the store, so it is released while the store is still open.
    writer_.reset();
    if (store_) assembly::StoreNamespace::close(store_);
  }

  // The writer is taken on first use and then kept, so a test that only reads never takes one. The
  // checks are non-fatal because a fatal gtest assertion cannot be used in a function that returns
  // a value. The cast throws std::bad_cast if the writer lacks the stream interface.
  bytes::StreamWriteCapability& writer() {
    if (!writer_) {
      auto id = store_->resolve_name("series");
      EXPECT_TRUE(id);
      auto taken = store_->take_by_id<runtime::WriteJsonRecordsCapability>(*id);
      EXPECT_TRUE(taken) << taken.error().full_message();
      writer_ = std::move(*taken);
    }
    return dynamic_cast<bytes::StreamWriteCapability&>(*writer_);
  }

  // The four samples of a tick share one transaction and one id, whose high half is `(tick + 1) *
  // kStoreTick`; tick 0 therefore sits at one kStoreTick, not at zero. A failed assertion returns
  // from this helper, not from the calling test.
  void write_tick(std::uint64_t tick) {
    runtime::WriteTransaction txn;
    for (int i = 0; i < 4; ++i) {
      Sample s = sample(tick, i);
      auto written = writer().write_validating(txn, s.text, make_u128((tick + 1) * kStoreTick, 0));
      ASSERT_TRUE(written) << s.text << ": " << written.error().full_message();
      // The sample is moved away last, because the failure message above still reads its text.
      samples_.push_back(std::move(s));
    }
    ASSERT_TRUE(txn.commit_enlistments());
  }

  // Four rounds of four ticks coalesced into column spans, then sixty ticks in ingest buffers.
  void write_store() {
    // Round 1 writes ticks 4 to 7, for example, and coalesces them before round 2 starts, so spans
    // come from four separate runs. With the sixty ticks that follow, the store holds 76 ticks and
    // 304 samples.
    for (std::uint64_t round = 0; round < 4; ++round) {
      for (std::uint64_t t = round * 4; t < round * 4 + 4; ++t) write_tick(t);
      ASSERT_EQ(ok("exec sp_force_coalesce_all()"), Rows{""});
    }
    for (std::uint64_t t = 16; t < 76; ++t) write_tick(t);
  }

  // A failed query is reported here and answered as the single row "<failed>", so the caller's
  // comparison can go on without dereferencing an error.
  Rows ok(std::string_view text) {
    auto rows = test_support::query_rows(store_, text);
    EXPECT_TRUE(rows) << text << ": " << rows.error().full_message();
    return rows ? *rows : Rows{"<failed>"};
  }
  // For answers whose row order a test does not rely on. The order is that of the rendered text,
  // opening quote included, so expected lists have to be sorted the same way.
  Rows sorted(std::string_view text) {
    Rows rows = ok(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Answers the error message, or "<ok>" when the statement unexpectedly succeeds, so callers can
  // compare against that marker.
  std::string refused(std::string_view text) {
    auto rows = test_support::query_rows(store_, text);
    EXPECT_FALSE(rows) << text;
    return rows ? std::string("<ok>") : rows.error().full_message();
  }

  // Members are destroyed in reverse order of declaration, so the directory outlives the store and
  // the writer that use it.
  test_support::TempDir dir_;
  runtime::NamespaceHandle store_;
  std::unique_ptr<runtime::WriteJsonRecordsOperations> writer_;
  std::vector<Sample> samples_;
};

TEST_P(SeriesSearch, AnEmptyStoreAnswersNothing) {
  EXPECT_EQ(ok("exec sp_kiv_dimension_search('series', null, 100)"), Rows{});
  EXPECT_EQ(ok("exec sp_kiv_dimension_value_search('series', null, 'host', 100)"), Rows{});
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', null, [], 100)"), Rows{});
}

TEST_P(SeriesSearch, DimensionsOfSpansAndBuffersEqualTheSamples) {
  write_store();
  // `cpu.usage` and `mem.free` are absent because the records define them as metrics; the
  // remaining leaf paths count as dimensions, numeric ones such as `cpu.idle` included. The list
  // must stay sorted, since std::includes below requires it.
  const Rows expected = {q("cpu.idle"),      q("host"),      q("mem.used"),
                         q("region"),        q("svc.name"),  q("svc.ver"),
                         q("this()['a b']"), q("x['a b']")};
  EXPECT_EQ(sorted("exec sp_kiv_dimension_search('series', null, 100)"), expected);
  // Above the limit exactly `limit` distinct rows, each one of the answers.
  for (const std::uint64_t limit : {0u, 1u, 3u, 7u, 8u}) {
    // Which rows survive a limit is left open, so the checks cover their number, their membership
    // and their distinctness. With eight answers, limit 3 gives 3 rows and limit 8 gives them all.
    const Rows rows =
        sorted("exec sp_kiv_dimension_search('series', null, " + std::to_string(limit) + ")");
    EXPECT_EQ(rows.size(), std::min<std::size_t>(limit, expected.size())) << limit;
    EXPECT_TRUE(std::includes(expected.begin(), expected.end(), rows.begin(), rows.end()));
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), rows.size());
  }
  // Only the newest ticks (ingest buffers): a tick range of the id.
  const std::string from = format_u128(make_u128(70 * kStoreTick, 0));
  // Tick `t` is written at `(t + 1) * kStoreTick`, so the bound of 70 keeps ticks 69 to 75, well
  // past the 16 coalesced ones. A single tick already shows every record shape, so the answer is
  // still complete.
  EXPECT_EQ(sorted("exec sp_kiv_dimension_search('series', 'id() >= " + from + "', 100)"),
            expected);
  // A residual condition: only records with a service.
  EXPECT_EQ(sorted("exec sp_kiv_dimension_search('series', 'svc.name = ''s1''', 100)"),
            (Rows{q("cpu.idle"), q("host"), q("svc.name"), q("svc.ver")}));
}

TEST_P(SeriesSearch, DimensionValuesEqualTheSamples) {
  write_store();
  // The sets drop duplicates and order the quoted text just as `sorted` does, so they can be
  // compared with its rows directly.
  std::set<std::string> hosts, services, hosts_of_s1;
  for (const Sample& s : samples_) {
    hosts.insert(q(s.host));
    if (s.service) services.insert(q(*s.service));
    // An empty optional compares unequal to a string, so samples without a service are left out.
    // Sample (1, 2) qualifies, for instance, and adds h1.
    if (s.service == "s1") hosts_of_s1.insert(q(s.host));
  }
  EXPECT_EQ(sorted("exec sp_kiv_dimension_value_search('series', null, 'host', 100)"),
            Rows(hosts.begin(), hosts.end()));
  EXPECT_EQ(sorted("exec sp_kiv_dimension_value_search('series', null, 'svc.name', 100)"),
            Rows(services.begin(), services.end()));
  EXPECT_EQ(sorted("exec sp_kiv_dimension_value_search('series', 'svc.name = ''s1''', 'host', "
                   "100)"),
            Rows(hosts_of_s1.begin(), hosts_of_s1.end()));
  EXPECT_EQ(ok("exec sp_kiv_dimension_value_search('series', null, 'host', 2)").size(), 2u);
  // An object value is no value of a dimension.
  EXPECT_EQ(ok("exec sp_kiv_dimension_value_search('series', null, 'svc', 100)"), Rows{});
}

TEST_P(SeriesSearch, DefinitionsKeepTheNewestDescription) {
  write_store();
  std::map<std::string, std::string> newest;
  // Later ticks overwrite earlier ones, so the map ends with the descriptions of tick 75: "cpu
  // d75" for `cpu.usage` and, from its sample 2 because (75 + 2) % 4 is 1, "mem d75" for
  // `mem.free`.
  for (std::uint64_t t = 0; t < 76; ++t) {
    newest["cpu.usage"] = "cpu d" + std::to_string(t);
    for (int i = 0; i < 4; ++i) {
      if ((t + i) % 4 == 1) newest["mem.free"] = "mem d" + std::to_string(t);
    }
  }
  const Rows expected = {
      "\"cpu.usage\" \"gauge\" \"%\" " + q(newest["cpu.usage"]),
      "\"mem.free\" \"gauge\" \"B\" " + q(newest["mem.free"]),
  };
  // These rows are compared unsorted: `cpu.usage` has to come before `mem.free`, and a limit of 1
  // has to keep the first of them.
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', null, [], 100)"), expected);
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', null, [], 1)"), Rows{expected[0]});
  // Repeated runs agree.
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', null, [], 100)"), expected);
  // `$name` stands for the name of the definition, not for a path in the record, so this condition
  // picks among definitions.
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', '$name = ''mem.free''', [], 100)"),
            Rows{expected[1]});
}

TEST_P(SeriesSearch, DefinitionRowsOfIngestBuffers) {
  runtime::WriteTransaction txn;
  const std::vector<std::string> texts = {
      R"({"host":"a","@d":{"cpu.usage":{"kind":"gauge","unit":"%"},"s":"text","k":{"unit":"x"}}})",
      R"({"host":"b","@d":{"cpu.usage":{"kind":"gauge","unit":"%"},"m":{"kind":"sum"}}})",
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(writer().write_validating(txn, text, make_u128(kStoreTick, 0)));
  }
  ASSERT_TRUE(txn.commit_enlistments());
  // A definition that is a string, or has no kind, yields nothing; a missing member is absent.
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', null, [], 100)"),
            (Rows{"\"cpu.usage\" \"gauge\" \"%\" -", "\"m\" \"sum\" - -"}));
  // A group adds its value as a column before the description and splits the rows by it:
  // `cpu.usage` appears once for host a and once for host b, while `m` appears for b alone.
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', null, ['host'], 100)"),
            (Rows{"\"cpu.usage\" \"gauge\" \"%\" \"a\" -",
                  "\"cpu.usage\" \"gauge\" \"%\" \"b\" -", "\"m\" \"sum\" - \"b\" -"}));
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', null, [], 0)"), Rows{});
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', null, ['host'], 2)").size(), 2u);
  // A condition holds only when it is the boolean true.
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', '1', [], 100)"), Rows{});
  // The record of host b defines `cpu.usage` and `m`, which makes two rows.
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', 'host = ''b''', [], 100)").size(), 2u);
  EXPECT_EQ(ok("exec sp_kiv_definition_search('series', '$name = ''m''', [], 100)"),
            Rows{"\"m\" \"sum\" - -"});
  // Group strings are parsed as expressions, so an incomplete one makes the whole statement fail.
  EXPECT_NE(refused("exec sp_kiv_definition_search('series', null, ['a +'], 100)"), "<ok>");
}

TEST_P(SeriesSearch, ArgumentsAreCheckedBeforeAnyStoreWork) {
  struct Case {
    const char* statement;
    const char* message;
  };
  // Each statement has one wrong argument, so the expected message can be tied to it. 'Series'
  // shows that the name is case sensitive, and '5' that a numeric string is not converted to a
  // limit.
  const Case cases[] = {
      {"exec sp_kiv_dimension_search('Series', null, 100)",
       "the first argument to `sp_kiv_dimension_search` must be `'series'`"},
      {"exec sp_kiv_dimension_search(1, null, 100)",
       "the first argument to `sp_kiv_dimension_search` must be `'series'`"},
      {"exec sp_kiv_dimension_search(null, null, 100)",
       "the first argument to `sp_kiv_dimension_search` must be `'series'`"},
      {"exec sp_kiv_dimension_search('series', null, 2.5)", "`limit` must be `usize`"},
      {"exec sp_kiv_dimension_search('series', null, -1)", "`limit` must be `usize`"},
      {"exec sp_kiv_dimension_search('series', null, '5')", "`limit` must be `usize`"},
      {"exec sp_kiv_dimension_search('series', 5, 10)", "`condition` must be `str`"},
      {"exec sp_kiv_definition_search('series', null, null, 10)", "`groups` must be an array"},
      {"exec sp_kiv_definition_search('series', null, [1], 10)",
       "`groups` must contain only strings"},
      {"exec sp_kiv_dimension_value_search('series', null, 'a + b', 10)",
       "the accessor expression passed to `sp_kiv_dimension_value_search` must identify a single "
       "logical column"},
      {"exec sp_kiv_dimension_value_search('series', null, 'f(a)', 10)",
       "the accessor expression passed to `sp_kiv_dimension_value_search` must identify a single "
       "logical column"},
      {"exec sp_kiv_dimension_value_search('series', null, null, 10)", "`accessor` is required"},
  };
  for (const Case& c : cases) {
    const std::string message = refused(c.statement);
    // The expected text is searched for within the message, so the message may carry more around
    // it.
    EXPECT_NE(message.find(c.message), std::string::npos) << c.statement << ": " << message;
  }
  EXPECT_NE(refused("exec sp_kiv_dimension_search('series', null, 1, 2)"), "<ok>");
  EXPECT_NE(refused("exec sp_kiv_dimension_search('series', '', 10)"), "<ok>");
}

// Every test of the fixture runs twice, once without worker threads and once with two.
INSTANTIATE_TEST_SUITE_P(Paths, SeriesSearch, ::testing::Values(0, 2));

// A store with worker threads (and a rowset cache when asked), its `series` writer taken, and
// four samples in each of the first `ticks` ticks.
struct JobStore {
  // Fatal gtest assertions cannot be used in a constructor, so a failed open leaves `store` null
  // and a test has to assert on it before going on.
  JobStore(bool cache, std::uint64_t ticks) {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 2;
    o.rowset_cache = cache;
    o.job_queue_timeout = std::chrono::seconds(3);
    o.store_path = dir.path / "s.oskel";
    auto opened = assembly::StoreNamespace::open(o);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    if (!opened) return;
    store = std::move(*opened);
    auto id = store->resolve_name("series");
    EXPECT_TRUE(id);
    auto taken = store->take_by_id<runtime::WriteJsonRecordsCapability>(*id);
    EXPECT_TRUE(taken) << taken.error().full_message();
    writer = std::move(*taken);
    for (std::uint64_t tick = 0; tick < ticks; ++tick) {
      runtime::WriteTransaction txn;
      for (int i = 0; i < 4; ++i) {
        // The temporary sample lives until the end of this statement, so the view of its text
        // stays valid during the call.
        write(txn, sample(tick, i).text, make_u128((tick + 1) * kStoreTick, 0));
      }
      EXPECT_TRUE(txn.commit_enlistments());
    }
  }
  ~JobStore() {
    writer.reset();
    if (store) assembly::StoreNamespace::close(store);
  }
  void write(runtime::WriteTransaction& txn, std::string_view text, u128 id) {
    auto written =
        dynamic_cast<bytes::StreamWriteCapability&>(*writer).write_validating(txn, text, id);
    EXPECT_TRUE(written) << text << ": " << written.error().full_message();
  }
  Rows sorted(std::string_view text) {
    auto rows = test_support::query_rows(store, text);
    EXPECT_TRUE(rows) << text << ": " << rows.error().full_message();
    Rows out = rows ? *rows : Rows{"<failed>"};
    std::sort(out.begin(), out.end());
    return out;
  }

  test_support::TempDir dir;
  runtime::NamespaceHandle store;
  std::unique_ptr<runtime::WriteJsonRecordsOperations> writer;
};

// With worker threads and a rowset cache, each partition runs as a job vertex under a Memoize
// block keyed by the search and the partition's stored files: the same search again replays
// every partition from the cache with the same answer; a record added to one tick's buffer
// changes that partition's key, so it alone is searched again and the new dimension shows.
TEST(SeriesSearchMemoize, ARepeatedSearchReplaysFromTheCacheUntilTheDataChanges) {
  constexpr std::uint64_t kTicks = 6;
  JobStore s(true, kTicks);
  ASSERT_TRUE(s.store);
  // Reads one engine counter by name. The counters keep accumulating, so the test compares
  // differences between readings and not absolute values. An unknown name fails the test and reads
  // as 0.
  auto metric = [](std::string_view name) {
    for (const runtime::MetricCell& cell : runtime::QueryMetrics::get().cells) {
      if (cell.name() == name) return cell.load();
    }
    ADD_FAILURE() << "no " << name;
    return std::uint64_t{0};
  };
  struct Counts {
    std::uint64_t jobs, hits, misses, sets;
  };
  auto counts = [&] {
    return Counts{metric("JOB_ENQUEUE"), metric("ROWSET_CACHE_GET_HIT"),
                  metric("ROWSET_CACHE_GET_MISS"), metric("ROWSET_CACHE_SET")};
  };
  // The condition holds for the generated hosts h0 to h4 and for the h9 record added later, so it
  // filters nothing out. The statement has to stay the same between calls, because the search is
  // part of the cache key.
  auto search = [&] {
    return s.sorted("exec sp_kiv_dimension_search('series', 'host <> ''x''', 100)");
  };

  const Counts before = counts();
  const Rows first = search();
  const Counts recorded = counts();
  // Each search submits its partition vertexes as jobs; every tick is one settled partition,
  // looked up, missed and recorded.
  EXPECT_GT(recorded.jobs, before.jobs);
  EXPECT_EQ(recorded.hits - before.hits, 0u);
  EXPECT_EQ(recorded.misses - before.misses, kTicks);
  EXPECT_EQ(recorded.sets - before.sets, kTicks);
  EXPECT_TRUE(std::binary_search(first.begin(), first.end(), q("host")));

  const Rows second = search();
  const Counts replayed = counts();
  EXPECT_EQ(second, first);
  EXPECT_EQ(replayed.hits - recorded.hits, kTicks);
  EXPECT_EQ(replayed.misses - recorded.misses, 0u);
  EXPECT_EQ(replayed.sets - recorded.sets, 0u);

  // A new record in the last tick's buffer: that partition reads more bytes, so its key is new.
  {
    runtime::WriteTransaction txn;
    // Tick 5, the last one, was written at `6 * kStoreTick`, and this id equals it. The record
    // therefore joins an existing partition instead of opening a seventh.
    s.write(txn, R"({"host":"h9","zone":"z1"})", make_u128(kTicks * kStoreTick, 0));
    ASSERT_TRUE(txn.commit_enlistments());
  }
  const Rows third = search();
  const Counts changed = counts();
  Rows expected = first;
  expected.push_back(q("zone"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(third, expected);
  // Five of the six partitions are replayed, and the changed one is missed once and recorded once
  // under its new key.
  EXPECT_EQ(changed.hits - replayed.hits, kTicks - 1);
  EXPECT_EQ(changed.misses - replayed.misses, 1u);
  EXPECT_EQ(changed.sets - replayed.sets, 1u);
}

// The rowset cache key of a series partition covers each file with the ids kept from it and the
// bytes read of it, in the canonical order whatever the plan's order; a file read to whatever end
// it has makes the partition uncacheable.
TEST(SeriesSearchMemoize, APartitionKeyCoversEveryFileAndTheBytesReadOfIt) {
  tables::SeriesPartitionData data;
  data.range = bytes::StreamRegionRange{10, 20};
  // File 9 is added before file 7, yet the key text starts with 7. It has no id range, so its part
  // of the text has no `id[...]`.
  data.files.push_back(tables::SeriesPartitionFile{9, 100, std::nullopt});
  data.files.push_back(tables::SeriesPartitionFile{7, 4096, bytes::StreamRegionRange{1, 5}});
  const auto source = tables::series_partition_handle(data)->rowset_cache_key_source();
  ASSERT_TRUE(source);
  EXPECT_EQ(queries::rowset_cache_key_text(*source),
            "7 id[1..5] bytes[0..4096], 9 bytes[0..100] @10..20");
  // After the reversal file 9 is at index 1, which the changes to `byte_limit` below depend on.
  std::reverse(data.files.begin(), data.files.end());
  const auto reversed = tables::series_partition_handle(data)->rowset_cache_key_source();
  ASSERT_TRUE(reversed);
  EXPECT_EQ(queries::rowset_cache_key(*reversed), queries::rowset_cache_key(*source));
  // More bytes of a buffer: another key.
  data.files[1].byte_limit = 101;
  EXPECT_NE(queries::rowset_cache_key(*tables::series_partition_handle(data)->rowset_cache_key_source()),
            queries::rowset_cache_key(*source));
  data.files[1].byte_limit = std::nullopt;
  EXPECT_FALSE(tables::series_partition_handle(data)->rowset_cache_key_source());
}

// A distributed search in a sampled trace reports one "distributor" span named after the child
// procedure, in the caller's trace, with the rows it received; the search's own dataflow runs
// inside it. An unsampled trace reports none.
TEST(SeriesSearchTracing, ASampledDistributedSearchReportsItsDistributorSpan) {
  JobStore s(false, 4);
  ASSERT_TRUE(s.store);
  auto buffer = std::make_shared<runtime::LocalAnalyzerBuffer>();
  runtime::analyzer_buffer::set(buffer);
  constexpr u128 kTrace = make_u128(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  auto text = [](const runtime::CapturedEvent& e, std::string_view name) {
    const runtime::DiagnosticValue* v = e.property(name);
    return v ? runtime::diagnostic_value_text(*v) : std::string("<absent>");
  };
  const std::string search = "exec sp_kiv_dimension_value_search('series', null, 'host', 100)";
  Rows found;
  {
    // The third value is what differs from the scope further down: 1 makes the trace sampled, 0
    // leaves it unsampled. The block ends the scope as soon as the search is done.
    runtime::TraceContextScope scope(runtime::TraceContext{kTrace, 42, 1});
    found = s.sorted(search);
  }
  EXPECT_EQ(found, (Rows{q("h0"), q("h1"), q("h2"), q("h3"), q("h4")}));
  std::vector<runtime::CapturedEvent> events = buffer->take_all();
  const runtime::CapturedEvent* distributor = nullptr;
  for (const runtime::CapturedEvent& e : events) {
    if (text(e, "location") != "distributor") continue;
    EXPECT_EQ(distributor, nullptr) << "a second distributor span";
    // The pointer refers to an element of `events`, so that vector must not be changed while the
    // checks below use it.
    distributor = &e;
  }
  ASSERT_NE(distributor, nullptr);
  EXPECT_EQ(distributor->rendered_message(),
            "distributor vertex sp_kiv_dimension_value_search_child");
  EXPECT_EQ(text(*distributor, "vertex"), "null");
  EXPECT_EQ(text(*distributor, "trace_id"), "0123456789abcdeffedcba9876543210");
  // Each partition reports its own values: four ticks, each with four distinct hosts.
  EXPECT_EQ(text(*distributor, "metrics"), R"({"rows_out":16,"cached":null,"indexed":null})");
  // The root of the search's dataflow is the distributor span's child.
  bool child = false;
  for (const runtime::CapturedEvent& e : events) {
    child = child || (text(e, "location") == "immediate" &&
                      text(e, "span_parent") == text(*distributor, "span_id"));
  }
  EXPECT_TRUE(child);

  {
    runtime::TraceContextScope scope(runtime::TraceContext{kTrace, 42, 0});
    EXPECT_EQ(s.sorted(search), found);
  }
  // This relies on the earlier `take_all` having emptied the buffer; otherwise the distributor
  // event of the sampled search would turn up again here.
  for (const runtime::CapturedEvent& e : buffer->take_all()) {
    EXPECT_NE(text(e, "location"), "distributor");
  }
  // The analyzer buffer is shared state outside this test, so it is removed before other tests
  // run.
  runtime::analyzer_buffer::clear();
}

TEST(SeriesSearchRegistrations, SignaturesAndCapabilities) {
  struct Entry {
    runtime::ObjectHandle object;
    const char* display;
    runtime::StoredProcedureMetadataValue metadata;
    bool partition;
  };
  // The factories are given a null store, which is enough here because the test reads descriptions
  // and capabilities and runs no procedure.
  const std::shared_ptr<bytes::Store> none;
  // The two numbers of the metadata match the signature: arguments first, then result columns,
  // with `..group` counted as one. `sp_kiv_definition_search` has four arguments and five columns,
  // hence {4, 5}.
  const Entry entries[] = {
      {procedures::make_sp_kiv_dimension_search(none),
       "sp_kiv_dimension_search(object, condition, limit) -> [[accessor]]", {3, 1}, false},
      {procedures::make_sp_kiv_definition_search(none),
       "sp_kiv_definition_search(object, condition, groups, limit) -> [[name, kind, unit, ..group, "
       "description]]",
       {4, 5},
       false},
      {procedures::make_sp_kiv_dimension_value_search(none),
       "sp_kiv_dimension_value_search(object, condition, accessor, limit) -> [[value]]", {4, 1},
       false},
      {procedures::make_sp_kiv_dimension_search_child(none),
       "sp_kiv_dimension_search_child(object, range_start, range_end, condition, limit) -> "
       "[[accessor]]",
       {5, 1},
       true},
      {procedures::make_sp_kiv_definition_search_child(none),
       "sp_kiv_definition_search_child(object, range_start, range_end, condition, "
       "definition_predicate, groups, limit) -> [[name, kind, unit, ..group, description]]",
       {7, 5},
       true},
      {procedures::make_sp_kiv_dimension_value_search_child(none),
       "sp_kiv_dimension_value_search_child(object, range_start, range_end, condition, accessor, "
       "limit) -> [[value]]",
       {6, 1},
       true},
  };
  for (const Entry& e : entries) {
    std::string display;
    ASSERT_TRUE(e.object->display(display));
    EXPECT_EQ(display, e.display);
    auto metadata = runtime::take_capability<runtime::StoredProcedureMetadata>(*e.object);
    ASSERT_TRUE(metadata) << display;
    EXPECT_EQ(*metadata, e.metadata) << display;
    // Each procedure offers exactly one of the two ways to execute: the searches called by name
    // have the plain capability, and their `_child` counterparts have the partition one.
    EXPECT_EQ(runtime::take_capability<runtime::ExecuteCapability>(*e.object).has_value(),
              !e.partition)
        << display;
    EXPECT_EQ(
        runtime::take_capability<runtime::PartitionExecuteCapability>(*e.object).has_value(),
        e.partition)
        << display;
  }
}

}  // namespace
}  // namespace oskel::metric_series
