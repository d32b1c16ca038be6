// The diagnostic texts of the replication records: the type name and the in-memory fields in
// their order, ids in decimal, ranges by their own type names, optional values as Some/None.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"
#include "replication_record_test_support.h"

namespace oskel::bytes {
namespace {

using testing::make_buf;
using testing::make_columns;
using testing::make_index;
using testing::make_span;
using MO = ManifestOperation;

// Also the expected inner text of the AppendIngestBuf case, so a change to the buffer's format
// shows both alone and nested. A set sequence_recover_min prints as Some(3); the unset field in
// the next constant prints as None.
constexpr std::string_view kBuf5 =
    "IngestBufSnapshot { file_id: 5, tick: TickRange { start: 1000, tick_interval: 60 }, "
    "order_within_tick: 0, read_head: 12, sequence_recover_min: Some(3), schema: Stream }";
// Physical and logical range hold the same 0 to 100 here, and only their type names tell them
// apart in the text.
constexpr std::string_view kSpan7 =
    "StableSpanSnapshot { file_id: 7, file_size: 4096, physical_range: StableSpanPhysicalRange { "
    "start: 0, end: 100 }, physical_count: 9, logical_range: StableSpanLogicalRange { start: 0, "
    "end: 100 }, sequence_recover_max: None, schema: Stream }";

TEST(ReplicationSnapshotRecords, DiagnosticTexts) {
  // Whole strings are compared, so a renamed, reordered or missing field fails its case. The
  // column span has different ends, 20 logical and 25 physical, so swapped ranges would show. The
  // largest 128-bit id must print all 39 digits. ByteRange prints bare as 100..150, unlike the
  // span ranges, which carry their type names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {make_buf(5).text(), std::string(kBuf5)},
      {make_span(7).text(), std::string(kSpan7)},
      {make_index(11, 7).text(), "IndexSetSnapshot { file_id: 11, source: StableSpan(" +
                                     std::string(kSpan7) + "), schema: Stream }"},
      {make_columns(9, 10, 20).text(),
       "ColumnSpanSnapshot { file_id: 9, file_size: 512, logical_range: ColumnSpanLogicalRange { "
       "start: 10, end: 20 }, physical_range: ColumnSpanPhysicalRange { start: 10, end: 25 }, "
       "schema: Series }"},
      {ReplicationGroupId{kU128Max}.text(),
       "ReplicationGroupId(340282366920938463463374607431768211455)"},
      {MO(MO::AppendIngestBuf{make_buf(5), ByteRange{100, 150}}).text(),
       "AppendIngestBuf { buf: " + std::string(kBuf5) + ", range: 100..150 }"},
      {MO(MO::ShrinkStableSpan{make_span(7), {40, 100}}).text(),
       "ShrinkStableSpan { span: " + std::string(kSpan7) +
           ", range: StableSpanLogicalRange { start: 40, end: 100 } }"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ReplicationSnapshotRecords, OperationsNameTheirFile) {
  // Index set operations name the index set's own file, not its span's.
  EXPECT_EQ(MO(MO::DeleteStableSpanIndexSet{make_index(11, 7)}).file_id(), testing::fid(11));
  // The id comes from the buffer inside the operation, 5, and not from the 1 beside it.
  EXPECT_EQ(MO(MO::CreateIngestBuf{make_buf(5), 1}).file_id(), testing::fid(5));
  EXPECT_EQ(MO(MO::ShrinkColumnSpan{make_columns(9), {1, 2}}).file_id(), testing::fid(9));
  // name() gives the bare name of the alternative, without the fields that text() prints.
  EXPECT_EQ(MO(MO::DeleteColumnSpan{make_columns(9)}).name(), "DeleteColumnSpan");
  EXPECT_EQ(Kind(Kind::StableSpanIndexSet{make_index(11, 7)}).name(), "StableSpanIndexSet");
}

}  // namespace
}  // namespace oskel::bytes
