// The conversions between a leader's in-memory vertex inputs and their wire records, and back on
// the receiving node: what travels (ports, partitioned reads and procedure calls, scalars) comes
// back equal after a trip through the JSON text, a metric series partition as one of the series;
// what reads this node's storage directly, an index look-up or a foreign partition is refused; a
// peer's out-of-range values are error values.

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oskel/oskel/cluster/protocol/vertexes/remote_vertex.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_exchange.h"
#include "oskel/oskel/tables/series_object.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/queries/exec/partition_files.h"
#include "oskel/queries/records/source_columns.h"
#include "oskel/value/functions/pattern_set.h"

namespace oskel::cluster::vertexes {
namespace {

// The wire record through its JSON text and back.
VertexInputData through_text(const VertexInputData& wire) {
  std::string text;
  append_json(text, wire);
  json::JsonPullReader r = make_vertexes_reader(text);
  auto read = read_vertex_input(r);
  EXPECT_TRUE(read.has_value()) << text;
  return read ? std::move(*read) : VertexInputData(ScalarInputData{});
}

queries::VertexInput round_trip(const queries::VertexInput& input) {
  Result<VertexInputData> wire = input_to_wire(input);
  EXPECT_TRUE(wire) << wire.error().full_message();
  if (!wire) return queries::ScalarVertexInput{};
  Result<queries::VertexInput> local = input_to_local(through_text(*wire));
  EXPECT_TRUE(local) << local.error().full_message();
  return local ? std::move(*local) : queries::VertexInput(queries::ScalarVertexInput{});
}

queries::PartitionHandle stream_partition() {
  tables::StreamPartition p;
  p.range = tables::IdRange{10, u128{1} << 100};
  p.files.push_back(tables::PartitionFile{5, tables::ByteRange{0, 4096}, std::nullopt});
  p.files.push_back(tables::PartitionFile{6, std::nullopt, tables::IdRange{11, 99}});
  return std::make_shared<const tables::StreamSourcePartition>(std::move(p));
}

const tables::StreamPartition& partition_of(const queries::PartitionHandle& h) {
  return dynamic_cast<const tables::StreamSourcePartition&>(*h).partition;
}

struct OtherPartition final : queries::SourcePartition {};

TEST(RemoteVertexConversions, TravellingInputsComeBackEqual) {
  queries::InputPortData port{7, true, 5000, 3, 2};
  auto back = round_trip(queries::PortVertexInput{port});
  ASSERT_TRUE(std::holds_alternative<queries::PortVertexInput>(back));
  EXPECT_EQ(std::get<queries::PortVertexInput>(back).port, port);

  EXPECT_TRUE(
      std::holds_alternative<queries::ScalarVertexInput>(round_trip(queries::ScalarVertexInput{})));

  // A read of raw-JSON columns: the condition reads the second path, the projection nothing.
  queries::ReadInput read;
  read.source = "stream";
  read.sparse_accessors = std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}};
  read.condition_source = std::vector<std::string>{queries::accessor_path_text({"b", "c"})};
  read.projection_source = std::vector<std::string>{};
  read.scan_direction = queries::ScanDirection::Backwards;
  read.bounds.start = queries::IdBound{queries::IdBound::Kind::Included, 5};
  read.bounds.end = queries::IdBound{queries::IdBound::Kind::Excluded, u128{1} << 90};
  read.directives.push_back(queries::BookmarkPlanDirective{9});
  const queries::PartitionHandle partition = stream_partition();
  back = round_trip(queries::ReadPartitionVertexInput{read, partition});
  ASSERT_TRUE(std::holds_alternative<queries::ReadPartitionVertexInput>(back));
  const auto& got = std::get<queries::ReadPartitionVertexInput>(back);
  EXPECT_EQ(got.read, read);
  EXPECT_EQ(partition_of(got.partition), partition_of(partition));

  // The whole record, and a scan without a direction.
  queries::ReadInput whole;
  whole.source = "stream";
  back = round_trip(queries::ReadPartitionVertexInput{whole, partition});
  EXPECT_EQ(std::get<queries::ReadPartitionVertexInput>(back).read, whole);

  queries::PartitionExecuteData exec{"sp_search", {}, 3};
  back = round_trip(queries::ExecutePartitionVertexInput{exec, partition});
  ASSERT_TRUE(std::holds_alternative<queries::ExecutePartitionVertexInput>(back));
  const auto& call = std::get<queries::ExecutePartitionVertexInput>(back);
  EXPECT_EQ(call.exec.procedure_id, "sp_search");
  EXPECT_EQ(call.exec.output_cols, 3u);
  EXPECT_EQ(partition_of(call.partition), partition_of(partition));
}

TEST(RemoteVertexConversions, AByteFilterTravelsAsItsPatterns) {
  std::vector<std::variant<std::string, std::string_view>> texts{std::string("error"),
                                                                 std::string("time-out")};
  auto set = value::compile_pattern_set(texts);
  ASSERT_TRUE(set && *set);
  queries::ReadInput read;
  read.source = "stream";
  read.directives.push_back(
      queries::FragmentsPlanDirective{std::make_shared<const value::PatternSet>(std::move(**set))});
  auto back = round_trip(queries::ReadPartitionVertexInput{read, stream_partition()});
  const auto& directives = std::get<queries::ReadPartitionVertexInput>(back).read.directives;
  ASSERT_EQ(directives.size(), 1u);
  const auto& f = std::get<queries::FragmentsPlanDirective>(directives[0]);
  ASSERT_TRUE(f.matcher);
  EXPECT_EQ(f.matcher->patterns(), (std::vector<std::string>{"error", "time-out"}));
  EXPECT_TRUE(f.matcher->matches_any("a time-out here"));
}

TEST(RemoteVertexConversions, WhatCannotTravelIsRefused) {
  const std::string unconvertible =
      "only Port, ReadPartition and Scalar VertexInputs may be converted to VertexInputData";
  queries::ReadInput read;
  read.source = "stream";
  const std::vector<queries::VertexInput> local_only = {
      queries::ReadRecordsVertexInput{read},
      queries::ExecuteProcedureVertexInput{queries::ExecInput{"sp_x", {}, 1}},
      queries::DeleteRecordsVertexInput{queries::DeleteInput{}}};
  for (const queries::VertexInput& input : local_only) {
    Result<VertexInputData> wire = input_to_wire(input);
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error().message(), unconvertible);
  }
  Result<VertexInputData> foreign = input_to_wire(
      queries::ReadPartitionVertexInput{read, std::make_shared<const OtherPartition>()});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "only event stream partitions can be sent to another node");

  queries::ReadInput indexed = read;
  indexed.directives.push_back(
      queries::IndexPlanDirective{queries::IndexPredicate::leaf("level", {1})});
  Result<VertexInputData> index =
      input_to_wire(queries::ReadPartitionVertexInput{indexed, stream_partition()});
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "index look-ups cannot be sent to another node");
}

TEST(RemoteVertexConversions, APeersOutOfRangeValuesAreErrorValues) {
  // A sparse column range whose start lies after its end; an equal start and end pass.
  PartitionReadData read;
  read.producer.source_id = "stream";
  read.producer.condition.eval_requirements.kind = EvalRequirementsData::Kind::SparseColumnRange;
  read.producer.condition.eval_requirements.range = U64Range{3, 2};
  Result<queries::VertexInput> refused = input_to_local(VertexInputData(read));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sparse column range must be non-empty");
  read.producer.condition.eval_requirements.range = U64Range{2, 2};
  EXPECT_TRUE(input_to_local(VertexInputData(read)));
  // A range beyond the accessor list reads the columns there are.
  read.producer.condition.eval_requirements.range = U64Range{0, 1000};
  EXPECT_TRUE(input_to_local(VertexInputData(read)));

  InputPortData port;
  port.segment_count = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  EXPECT_FALSE(input_to_local(VertexInputData(port)));
}

// A partition's files and copies of them on another node, held or not.
struct FilesCase {
  std::vector<FileRangeRecord> local;
  bool held;
};

PartitionData two_file_partition() {
  PartitionData partition;
  partition.range = U128Range{0, 100};
  partition.files = {FileRangeRecord{5, U64Range{0, 4096}, std::nullopt},
                     FileRangeRecord{6, std::nullopt, U128Range{10, 90}}};
  return partition;
}

const std::vector<FilesCase>& files_cases() {
  static const std::vector<FilesCase> cases = {
      {{{5, U64Range{0, 4096}, std::nullopt}, {6, std::nullopt, U128Range{10, 90}}}, true},
      // More than the partition reads: a buffer that grew since, a span over a wider range.
      {{{5, U64Range{0, 8192}, std::nullopt}, {6, std::nullopt, U128Range{0, 100}}}, true},
      // A buffer copied only in part: the read would answer fewer rows.
      {{{5, U64Range{0, 4095}, std::nullopt}, {6, std::nullopt, U128Range{10, 90}}}, false},
      {{{5, U64Range{0, 4096}, std::nullopt}, {6, std::nullopt, U128Range{11, 90}}}, false},
      {{{5, U64Range{0, 4096}, std::nullopt}}, false},
      {{}, false},
  };
  return cases;
}

// Each case's files, reported by a follower, satisfy `wanted` exactly when the case holds them.
void expect_handed_out_as_the_cases_say(const std::vector<queries::FileRequirement>& wanted) {
  const auto& cases = files_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<AvailableFileChange> changes;
    for (const FileRangeRecord& f : cases[i].local) {
      changes.push_back({AvailableFileChange::Kind::Add, f});
    }
    queries::FileSet reported;
    ASSERT_TRUE(apply_file_changes(reported, changes));
    EXPECT_EQ(reported.satisfies(wanted), cases[i].held);
  }
}

TEST(RemoteVertexConversions, APartitionRunsOnlyWhereAllItsFilesAreHeld) {
  const PartitionData partition = two_file_partition();
  const auto& cases = files_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Result<void> r = check_partition_files(partition, cases[i].local);
    EXPECT_EQ(static_cast<bool>(r), cases[i].held);
    if (!r) {
      EXPECT_EQ(r.error().message(), "the partition's files are not all on this node");
    }
  }
}

// The leader's side of the same decision: the partition's file requirements against the file set
// a follower's reported files make; the vertex is handed out only where the follower would run it.
TEST(RemoteVertexConversions, ThePileHandsAPartitionOnlyToAPeerReportingAllItsFiles) {
  const queries::PartitionHandle partition = partition_to_local(two_file_partition());
  const std::vector<queries::FileRequirement> wanted =
      queries::partition_file_requirements(partition);
  ASSERT_EQ(wanted.size(), 2u);
  EXPECT_EQ(wanted[0].file_id, 5u);
  EXPECT_EQ(wanted[0].rows, (queries::FileRowRange{0, 4096}));
  EXPECT_EQ(wanted[0].mask, 0u);
  EXPECT_EQ(wanted[1].mask, ~u128{0});
  EXPECT_EQ(wanted[1].low, 10u);
  EXPECT_EQ(wanted[1].high, 90u);
  expect_handed_out_as_the_cases_say(wanted);
  // A partition naming no files asks for none.
  EXPECT_TRUE(queries::partition_file_requirements(nullptr).empty());
}

// The same two files as a metric series partition: an ingest buffer read to its first 4096
// bytes and a column span (read whole, 500 bytes) of which the ids 10..90 are kept. It travels as
// the same record, comes back on the receiving node as a series partition of those files, and
// goes only to a peer holding them, as an event stream partition does.
TEST(RemoteVertexConversions, AMetricSeriesPartitionTravelsAndGoesOnlyWhereItsFilesAre) {
  tables::SeriesPartitionData data;
  data.range = bytes::StreamRegionRange{0, 100};
  data.files = {tables::SeriesPartitionFile{5, 4096, std::nullopt},
                tables::SeriesPartitionFile{6, 500, bytes::StreamRegionRange{10, 90}}};
  const queries::PartitionHandle partition = tables::series_partition_handle(data);
  queries::ReadInput read;
  read.source = "series";
  for (const bool execute : {false, true}) {
    SCOPED_TRACE(execute);
    const queries::VertexInput input =
        execute ? queries::VertexInput(queries::ExecutePartitionVertexInput{
                      queries::PartitionExecuteData{"sp_x_child", {}, 1}, partition})
                : queries::VertexInput(queries::ReadPartitionVertexInput{read, partition});
    const queries::VertexInput back = round_trip(input);
    const queries::PartitionHandle received =
        execute ? std::get<queries::ExecutePartitionVertexInput>(back).partition
                : std::get<queries::ReadPartitionVertexInput>(back).partition;
    Result<tables::SeriesPartitionData> again = tables::series_partition_data(received);
    ASSERT_TRUE(again) << again.error().full_message();
    EXPECT_EQ(again->range.start, 0u);
    EXPECT_EQ(again->range.end, 100u);
    ASSERT_EQ(again->files.size(), 2u);
    EXPECT_EQ(again->files[0].id, 5u);
    EXPECT_EQ(again->files[0].byte_limit, std::optional<std::uint64_t>(4096));
    EXPECT_FALSE(again->files[0].id_range);
    // The span, read whole, travels by its ids as a peer reports it.
    EXPECT_EQ(again->files[1].id, 6u);
    EXPECT_FALSE(again->files[1].byte_limit);
    ASSERT_TRUE(again->files[1].id_range);
    EXPECT_EQ(again->files[1].id_range->start, 10u);
    EXPECT_EQ(again->files[1].id_range->end, 90u);
  }

  const std::vector<queries::FileRequirement> wanted =
      queries::partition_file_requirements(partition);
  ASSERT_EQ(wanted.size(), 2u);
  expect_handed_out_as_the_cases_say(wanted);

  // A received file read from a position past its start is refused, not read from its start.
  PartitionData shifted = two_file_partition();
  shifted.files[0].byte_range = U64Range{16, 4096};
  Result<tables::SeriesPartitionData> refused =
      tables::series_partition_data(partition_to_local(shifted));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "byte ranges starting at positions other than zero are not currently supported");
}

TEST(RemoteVertexConversions, OutputColumnsComeFromTheLastBlockOrTheInput) {
  queries::ReadInput read;
  read.projection.resize(0);
  EXPECT_EQ(vertex_output_columns(queries::ReadPartitionVertexInput{read, stream_partition()}, {}),
            0u);
  EXPECT_EQ(vertex_output_columns(
                queries::PortVertexInput{queries::InputPortData{1, false, {}, 1, 4}}, {}),
            4u);
  EXPECT_EQ(vertex_output_columns(
                queries::ExecutePartitionVertexInput{queries::PartitionExecuteData{"p", {}, 6},
                                                     stream_partition()},
                {}),
            6u);
  EXPECT_EQ(vertex_output_columns(queries::ScalarVertexInput{}, {}), 0u);
}

TEST(RemoteVertexConversions, AMergedPortHoldsWhatItsSegmentsHoldTogether) {
  struct Case {
    std::optional<std::uint64_t> requested;
    std::uint64_t segments;
    std::uint64_t capacity;
  };
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {1, 64, 64},  // the partial results of a reduction over 64 partitions
      {1, 1, 1},       {3, 3, 9}, {10, 100, 1000}, {10, 99, 990},          {std::nullopt, 2, 1000},
      {5000, 1, 1000}, {1, 0, 1}, {2, huge, 1000}, {1000, huge / 2, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments);
    EXPECT_EQ(merged_port_capacity(c.requested, c.segments), c.capacity);
  }
}

}  // namespace
}  // namespace oskel::cluster::vertexes
