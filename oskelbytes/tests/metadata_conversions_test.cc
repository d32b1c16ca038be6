// Model records to the metadata records that describe them: field by field, the file-name rule
// with its four stop messages, and file times as durations since the UNIX epoch.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kernel_test_support.h"
#include "oskel/bytes/store/kernel/model/metadata_conversions.h"

namespace oskel::bytes {
namespace {

using kerneltest::panic_message;

TEST(MetadataConversions, FileTimesBecomeDurationsSinceTheEpoch) {
  struct Case {
    const char* what;
    FileTime time;
    std::optional<MetadataDuration> want;
  };
  // A file time counts units of 100 ns, 10,000,000 to the second. So 12,345,678 units are 1 second
  // and 2,345,678 units, or 234,567,800 ns. A time before the epoch yields no duration, and the
  // largest file time must convert without overflow.
  const Case cases[] = {
      {"exactly the epoch", kUnixEpochAsFileTime, MetadataDuration{0, 0}},
      {"12,345,678 units after", kUnixEpochAsFileTime + 12'345'678,
       MetadataDuration{1, 234'567'800}},
      {"one unit after", kUnixEpochAsFileTime + 1, MetadataDuration{0, 100}},
      {"one unit before", kUnixEpochAsFileTime - 1, std::nullopt},
      {"1601-01-01", 0, std::nullopt},
      {"the largest file time", ~0ULL,
       MetadataDuration{
           (~0ULL - kUnixEpochAsFileTime) / 10'000'000,
           static_cast<std::uint32_t>((~0ULL - kUnixEpochAsFileTime) % 10'000'000 * 100)}},
  };
  for (const Case& c : cases) EXPECT_EQ(file_time_since_epoch(c.time), c.want) << c.what;
}

TEST(MetadataConversions, IngestBufRecordCarriesTheModelFieldsAndNoWriteHead) {
  IngestBufModel buf;
  // The high half of the tick start is 1, so a conversion that kept just the low 64 bits would
  // fail the comparison.
  buf.file_id = FileId::from_u128(9);
  buf.path = "/store/dir/s.0000000000000014.tick";
  buf.tick_range = {make_u128(1, 20), 10};
  buf.override_last_modified = kUnixEpochAsFileTime + 12'345'678;
  buf.override_file_size = 4096;
  buf.order_within_tick = 3;
  buf.sequence_recover_min = 17;
  buf.schema = Schema::Series;

  // The expected record is compared as a whole. The file id, the schema and the overriding file
  // size are set in the model but have no place in this record.
  StreamBufMetadata want;
  want.tick_start = make_u128(1, 20);
  want.file_name = "s.0000000000000014.tick";
  want.last_modified_since_epoch = MetadataDuration{1, 234'567'800};
  want.order_within_tick = 3;
  want.sequence_recover_min = 17;
  EXPECT_EQ(ingest_buf_metadata(buf), want);
  EXPECT_FALSE(ingest_buf_metadata(buf).write_head.has_value());

  // Absent, and before the epoch: no time recorded.
  buf.override_last_modified.reset();
  EXPECT_FALSE(ingest_buf_metadata(buf).last_modified_since_epoch.has_value());
  // One second before the epoch. It is treated like an absent time and does not wrap around to a
  // huge unsigned value.
  buf.override_last_modified = kUnixEpochAsFileTime - 10'000'000;
  EXPECT_FALSE(ingest_buf_metadata(buf).last_modified_since_epoch.has_value());
}

TEST(MetadataConversions, SpanAndCollectionRecordsCarryTheModelFields) {
  StableSpanModel span;
  span.file_id = FileId::from_u128(1);
  span.path = "/d/s.span";
  span.logical_range = {10, 20};
  span.physical_range = {5, 25};
  span.file_size = 777;
  span.physical_count = 12;
  span.sequence_recover_max = 99;
  // In order: logical range, physical range, file name, index set id, file size, physical count
  // and highest sequence to recover. The values all differ, so two swapped fields would show up.
  StreamSpanMetadata want_span{10, 20, 5, 25, "s.span", std::nullopt, 777, 12, 99};
  EXPECT_EQ(stable_span_metadata(span), want_span);

  IndexSetModel index;
  index.file_id = FileId::from_u128(make_u128(7, 8));
  index.path = "/d/x.index";
  span.index_set = index;
  // The span's record refers to its index set by file id alone. The index set's file name comes
  // from a separate conversion, checked below.
  want_span.index_set = FileId::from_u128(make_u128(7, 8));
  EXPECT_EQ(stable_span_metadata(span), want_span);
  EXPECT_EQ(index_set_file_name(index), "x.index");

  ColumnSpanModel cols;
  cols.file_id = FileId::from_u128(2);
  // A relative path works as well, since just its last component is kept.
  cols.path = "rel/c.cols";
  cols.logical_range = {100, 200};
  cols.physical_range = {90, 210};
  cols.file_size = 55;
  const SeriesSpanMetadata want_cols{100, 200, 90, 210, "c.cols", 55};
  EXPECT_EQ(column_span_metadata(cols), want_cols);

  DocumentCollectionModel coll;
  coll.file_id = FileId::from_u128(3);
  coll.path = "/d/s.0001.docc";
  coll.name = "orders";
  // A collection's record keeps the file name and the collection's own name side by side; neither
  // is derived from the other.
  const DocumentCollectionMetadata want_coll{"s.0001.docc", "orders"};
  EXPECT_EQ(document_collection_metadata(coll), want_coll);
}

TEST(MetadataConversions, FileNameIsTheLastNormalComponent) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  // Trailing slashes and "." components are skipped, so "/a/b/./" still gives "b". A path ending
  // in ".." has no name, even when a normal component comes before it. The name must be valid
  // UTF-8: the bytes c3 a9 form one character and pass, while ff fe are refused.
  const Case cases[] = {
      {"/a/b/c.tick", "c.tick"},
      {"c.tick", "c.tick"},
      {"/a/b/", "b"},
      {"/a/b/.", "b"},
      {"/a/b/./", "b"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"/a/..", std::nullopt},
      {"/a/\xff\xfe.tick", std::nullopt},
      {"/a/caf\xc3\xa9.tick", "caf\xc3\xa9.tick"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_file_name(c.path), c.want) << c.path;
}

TEST(MetadataConversions, PathsWithoutAFileNameStopWithTheConversionsMessage) {
  const std::filesystem::path bad = "/store/..";
  IngestBufModel buf;
  buf.path = bad;
  StableSpanModel span;
  span.path = bad;
  ColumnSpanModel cols;
  // The byte c3 opens a two-byte UTF-8 sequence that is not completed, so this path fails for its
  // text, while the others fail for lacking a normal last component.
  cols.path = "/store/\xc3";
  IndexSetModel index;
  index.path = bad;
  DocumentCollectionModel coll;
  coll.path = "";
  // The conversions return a record and not an error, so a bad path ends in a panic. The helper
  // catches it and hands back its message.
  EXPECT_EQ(panic_message([&] { (void)ingest_buf_metadata(buf); }),
            "ingest buf path has an invalid file name");
  EXPECT_EQ(panic_message([&] { (void)stable_span_metadata(span); }),
            "stable span path has an invalid file name");
  // Column spans stop with the same text as stable spans, so five conversions share four messages.
  EXPECT_EQ(panic_message([&] { (void)column_span_metadata(cols); }),
            "stable span path has an invalid file name");
  EXPECT_EQ(panic_message([&] { (void)index_set_file_name(index); }),
            "index model path has an invalid file name");
  EXPECT_EQ(panic_message([&] { (void)document_collection_metadata(coll); }),
            "document collection path has an invalid file name");
}

}  // namespace
}  // namespace oskel::bytes
