// The JSON forms of replication operations and whole manifests, current and 2024.1: vectors
// written by hand from the layout, round trips, and readers that refuse what does not fit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/bytes/store/replication/snapshot/manifest_json.h"

namespace oskel::bytes {
namespace {

using json::JsonPullReader;
using MO = ManifestOperation;

const u128 kMax = ~u128(0);
constexpr std::string_view kMaxDigits = "340282366920938463463374607431768211455";

IngestBufSnapshot buf(u128 id, u128 start, u128 length) {
  IngestBufSnapshot b;
  b.file_id = FileId::from_u128(id);
  b.tick = TickRange{start, length};
  b.order_within_tick = 2;
  b.read_head = 4096;
  b.schema = Schema::Stream;
  return b;
}

StableSpanSnapshot span(u128 id) {
  StableSpanSnapshot s;
  s.file_id = FileId::from_u128(id);
  s.file_size = 4096;
  s.physical_range = {10, 90};
  s.physical_count = 7;
  s.logical_range = {20, 80};
  s.schema = Schema::Stream;
  return s;
}

ReplicationManifest manifest() {
  ReplicationManifest m;
  m.is_full_sync = true;
  m.replication_group = ReplicationGroupId{5};
  m.cluster_generation = 3;
  m.max_ingest_buf_ordering = 9;
  m.leader = FileId::from_u128(1);
  m.to_snapshot = {12, 3480};
  m.params.push_back({ManifestText::owned("tick_interval"), ManifestText::owned("6")});
  m.ops.push_back(MO::CreateIngestBuf{buf(4, 10, 5), 4096});
  m.ops.push_back(MO::CreateStableSpan{span(9)});
  return m;
}

std::string legacy_text(const ReplicationManifest& m) {
  std::string out;
  EXPECT_TRUE(append_legacy_json(out, m));
  return out;
}

TEST(ReplicationOperationJson, HandWrittenVectors) {
  // An identifier of fifteen zero bytes and a one; sixteen 0xFF bytes.
  EXPECT_EQ(
      [] {
        std::string s;
        append_json_identifier(s, FileId::from_u128(1));
        return s;
      }(),
      R"({"value":1})");
  std::string max;
  append_json_identifier(max, FileId::from_u128(kMax));
  EXPECT_EQ(max, "{\"value\":" + std::string(kMaxDigits) + "}");
  {
    JsonPullReader r(max);
    EXPECT_EQ(read_identifier(r, "struct InstanceId").value(), FileId::from_u128(kMax));
  }
  {
    JsonPullReader r(R"({"value":340282366920938463463374607431768211456})");
    EXPECT_NE(read_identifier(r, "struct InstanceId").error().message().find("number out of range"),
              std::string::npos);
  }
  EXPECT_EQ(to_json(SnapshotNumber{12, 3480}), R"({"model":12,"write_ops":3480})");
  EXPECT_EQ((SnapshotNumber{12, 3480}).debug(), "12:3480");

  // An ingest buffer step with start 5 and length 3 is written with end 8 and read back.
  const ReplicationOperation step{Kind::IngestBuf{buf(7, 5, 3)},
                                  Action::Write{4096, ByteRange{0, 4096}}};
  const std::string text = to_json(step);
  EXPECT_EQ(text, R"({"kind":{"IngestBuf":{"id":7,"schema":1,"range":{"start":5,"end":8},)"
                  R"("order_within_tick":2,"sequence_recover_min":null,"read_head":4096}},)"
                  R"("action":{"Write":{"src_len":4096,"chunk":{"start":0,"end":4096}}}})");
  auto back = parse_replication_operation(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, step);
  EXPECT_EQ(std::get<Kind::IngestBuf>(back->kind.value).buf.tick.tick_interval, 3u);

  // "Delete" both ways; the bare name of a variant with fields is a wrong type.
  const std::string kind = R"({"ColumnSpan":{"id":3,"file_size":1,"schema":2,)"
                           R"("logical_range":{"start":0,"end":1},"physical_range":[0,1]}})";
  for (const char* action : {R"("Delete")", R"({"Delete":null})"}) {
    auto d = parse_replication_operation("{\"kind\":" + kind + ",\"action\":" + action + "}");
    ASSERT_TRUE(d) << action << ": " << d.error().message();
    EXPECT_TRUE(std::holds_alternative<Action::Delete>(d->action.value));
  }
  auto bare = parse_replication_operation("{\"kind\":" + kind + ",\"action\":\"Write\"}");
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().message().find("unit variant"), std::string::npos)
      << bare.error().message();
  auto partial =
      parse_replication_operation("{\"kind\":" + kind + R"(,"action":{"Write":{"src_len":1}}})");
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().message().find("missing field `chunk`"), std::string::npos);
}

TEST(ReplicationOperationJson, ManifestForms) {
  const ReplicationManifest m = manifest();
  const std::string current = to_json(m);
  EXPECT_EQ(
      current.rfind(R"({"is_full_sync":true,"from_snapshot":null,"replication_group":{"value":5},)"
                    R"("cluster_generation":3,"max_ingest_buf_ordering":9,"leader":{"value":1},)"
                    R"("to_snapshot":{"model":12,"write_ops":3480},"params":{"tick_interval":"6"},)"
                    R"("ops":[{"CreateIngestBuf":)",
                    0),
      0u)
      << current;
  auto back = parse_replication_manifest(current);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(to_json(*back), current);

  // The 2024.1 form: "version" second, the older operation shapes.
  const std::string legacy = legacy_text(m);
  EXPECT_EQ(legacy.rfind(R"({"is_full_sync":true,"version":"2024.1","from_snapshot":null,)", 0), 0u)
      << legacy;
  EXPECT_NE(legacy.find(R"({"CreateIngestBuf":{"buf":{"id":4,"range":{"start":10,"end":15},)"
                        R"("order_within_tick":2},"src_len":4096}})"),
            std::string::npos)
      << legacy;
  EXPECT_NE(
      legacy.find(R"({"CreateStableSpan":{"span":{"id":9,"physical_range":{"start":10,"end":90},)"
                  R"("physical_count":7,"logical_range":{"start":20,"end":80}}}})"),
      std::string::npos)
      << legacy;
  auto old = parse_legacy_replication_manifest(legacy);
  ASSERT_TRUE(old) << old.error().message();
  const auto ops = copy_manifest_ops(old->ops);
  ASSERT_EQ(ops.size(), 2u);
  // What the older form does not carry comes back with fixed values.
  EXPECT_EQ(ops[0].as<MO::CreateIngestBuf>().buf.read_head, 4096u);
  EXPECT_EQ(ops[1].as<MO::CreateStableSpan>().span.file_size, 0u);
  EXPECT_EQ(ops[1].as<MO::CreateStableSpan>().span.physical_count, 7u);
  // Any version text is read; none is a missing field.
  std::string other = legacy;
  other.replace(other.find("2024.1"), 6, "1999.9");
  EXPECT_TRUE(parse_legacy_replication_manifest(other));
  std::string none = legacy;
  none.erase(none.find(R"("version":"2024.1",)"),
             std::string_view(R"("version":"2024.1",)").size());
  auto missing = parse_legacy_replication_manifest(none);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `version`"), std::string::npos);
  // The current reader passes over "version".
  EXPECT_TRUE(parse_replication_manifest(
      R"({"is_full_sync":false,"version":"x","replication_group":{"value":1},)"
      R"("cluster_generation":0,"max_ingest_buf_ordering":0,"leader":{"value":2},)"
      R"("to_snapshot":{"model":0,"write_ops":0},"ops":[]})"));
}

TEST(ReplicationOperationJson, ManifestReaderRefusals) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::string head =
      R"({"is_full_sync":false,"replication_group":{"value":1},)"
      R"("cluster_generation":0,"max_ingest_buf_ordering":0,"leader":{"value":2},)"
      R"("to_snapshot":{"model":0,"write_ops":0},)";
  const std::vector<Case> cases = {
      {"eight elements", R"([false,null,{"value":1},0,0,{"value":2},{"model":0,"write_ops":0},{}])",
       "invalid length 8, expected struct ReplicationManifest with 9 elements"},
      {"params holding a number", head + R"("params":{"tick_interval":5},"ops":[]})",
       "invalid type: integer `5`, expected a string"},
      {"no ops", head + R"("params":{}})", "missing field `ops`"},
      {"schema 0",
       head + R"("ops":[{"CreateStableSpan":{"span":{"id":1,"schema":0,"physical_range":[0,1],)"
              R"("physical_count":1,"logical_range":[0,1],"file_size":1}}}]})",
       "invalid value: integer `0`, expected a known schema value"},
      {"schema 4",
       head + R"("ops":[{"CreateStableSpan":{"span":{"id":1,"schema":4,"physical_range":[0,1],)"
              R"("physical_count":1,"logical_range":[0,1],"file_size":1}}}]})",
       "invalid value: integer `4`, expected a known schema value"},
      {"a len in a range",
       head +
           R"("ops":[{"CreateStableSpan":{"span":{"id":1,"schema":1,"physical_range":{"start":0,"end":1,"len":1},)"
           R"("physical_count":1,"logical_range":[0,1],"file_size":1}}}]})",
       "unknown field `len`, expected `start` or `end`"},
      {"a repeated member", head + R"("ops":[],"ops":[]})", "duplicate field `ops`"},
      {"trailing value", head + R"("ops":[]} {})", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_replication_manifest(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
  // `tick_interval` twice keeps the later text; `from_snapshot` null or missing is no snapshot.
  auto twice = parse_replication_manifest(
      head + R"("params":{"tick_interval":"5","tick_interval":"6"},"ops":[]})");
  ASSERT_TRUE(twice) << twice.error().message();
  ASSERT_EQ(twice->params.size(), 1u);
  EXPECT_EQ(twice->params[0].value.view(), "6");
  EXPECT_FALSE(twice->from_snapshot);
  EXPECT_TRUE(twice->ops.empty());
}

TEST(ReplicationOperationJson, LegacyConversions) {
  // A 2024.1 truncation is a fresh copy up to the truncation's end.
  auto truncated = parse_legacy_manifest_operation(
      R"({"TruncateIngestBuf":{"buf":{"id":3,"range":{"start":100,"end":160},"order_within_tick":1},)"
      R"("range":{"start":0,"end":4096}}})");
  ASSERT_TRUE(truncated) << truncated.error().message();
  const auto& c = truncated->as<MO::CreateIngestBuf>();
  EXPECT_EQ(c.src_len, 4096u);
  EXPECT_EQ(c.buf.read_head, 4096u);
  EXPECT_EQ(c.buf.tick, (TickRange{100, 60}));
  EXPECT_EQ(c.buf.schema, Schema::Stream);
  // A range may come as the array of its two bounds.
  {
    JsonPullReader rr(R"({"id":5,"range":[1,9],"order_within_tick":2})");
    auto lb = read_legacy_ingest_buf(rr);
    ASSERT_TRUE(lb) << lb.error().message();
    EXPECT_EQ(lb->range, (LegacyRange{1, 9}));
  }
  // An index set of a 2024.1 step names its span by id alone.
  auto index = parse_legacy_replication_operation(
      R"({"kind":{"StableSpanIndexSet":{"index_set_id":3,"span_id":9}},"action":"Delete"})");
  ASSERT_TRUE(index) << index.error().message();
  const auto& x = std::get<Kind::StableSpanIndexSet>(index->kind.value).index;
  EXPECT_EQ(x.file_id, FileId::from_u128(3));
  EXPECT_EQ(x.source.span().file_id, FileId::from_u128(9));
  EXPECT_EQ(x.source.span().logical_range, (StableSpanLogicalRange{0, 0}));
  // Column spans have no 2024.1 form: refused, nothing written.
  ReplicationManifest m = manifest();
  ColumnSpanSnapshot cs;
  cs.file_id = FileId::from_u128(8);
  m.ops.push_back(MO::CreateColumnSpan{cs});
  std::string out = "x";
  auto refused = append_legacy_json(out, m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "column spans are not supported in this protocol version");
  EXPECT_EQ(out, "x");
  auto step = append_legacy_json(out, ReplicationOperation{Kind::ColumnSpan{cs}, Action::Delete{}});
  ASSERT_FALSE(step);
  EXPECT_EQ(out, "x");
  // A stable span step round-trips through the 2024.1 form with what that form carries.
  const ReplicationOperation shrink{Kind::StableSpan{span(9)},
                                    Action::UpdateMetadata{Kind::StableSpan{span(9)}}};
  std::string legacy;
  ASSERT_TRUE(append_legacy_json(legacy, shrink));
  auto read = parse_legacy_replication_operation(legacy);
  ASSERT_TRUE(read) << read.error().message() << " in " << legacy;
  const auto& s = std::get<Kind::StableSpan>(read->kind.value).span;
  EXPECT_EQ(s.physical_count, 7u);
  EXPECT_EQ(s.file_size, 0u);
  EXPECT_FALSE(s.sequence_recover_max);
}

// Every manifest and step text cut at every byte, and with every byte changed, reads as an error
// value or as some record, never a crash.
TEST(ReplicationOperationJson, CutAndDamagedTextsAreErrorValues) {
  const std::vector<std::string> texts = {
      to_json(manifest()), legacy_text(manifest()),
      to_json(ReplicationOperation{Kind::IngestBuf{buf(7, 5, 3)}, Action::Write{9, {0, 9}}})};
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      const std::string part = text.substr(0, cut);
      EXPECT_FALSE(parse_replication_manifest(part));
      EXPECT_FALSE(parse_legacy_replication_manifest(part));
      EXPECT_FALSE(parse_replication_operation(part));
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      for (char c : {'\0', '"', '}', '9', '-', 'x'}) {
        std::string damaged = text;
        damaged[i] = c;
        (void)parse_replication_manifest(damaged);
        (void)parse_legacy_replication_manifest(damaged);
        (void)parse_replication_operation(damaged);
        (void)parse_legacy_replication_operation(damaged);
      }
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
