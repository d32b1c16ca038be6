// Every reader of the replication records, current and older forms, answers a sweep of texts
// near each record's form (members left out, repeated, of another type, unknown ones, array
// forms, cuts, the same inside nested records) exactly as fixed here: the value it reads written
// back by both writers, or its error with kind and position. Peers and stored manifests rely on
// each of those answers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "oskel/bytes/store/replication/snapshot/manifest_json.h"
#include "oskel/testing/json_record_mutations.h"

namespace oskel::bytes {
namespace {

using json::JsonPullReader;
using json::JsonReadResult;

// The kind goes in as its enum number and the message carries the position, so an answer changes
// when the kind, the wording or the place of an error changes. Renumbering the error kinds
// therefore also changes the fingerprints below.
std::string error_answer(const json::JsonReadError& e) {
  return "err " + std::to_string(static_cast<int>(e.kind())) + " " + e.message();
}

// The legacy writer can refuse a value, unlike the way `append_json` is used below. Its refusal is
// part of the answer: the error message takes the place of the text, and whatever was already
// appended to `out` is dropped.
template <class T>
std::string legacy_answer(const T& value) {
  std::string out;
  auto ok = append_legacy_json(out, value);
  return ok ? out : ok.error().message();
}

// Reads the whole text with `read` and writes what it read with `write`.
template <class T>
std::function<std::string(std::string_view)> answer(
    std::function<JsonReadResult<T>(JsonPullReader&)> read,
    std::function<std::string(const T&)> write) {
  // Both functions are captured by value because the returned function outlives this call and is
  // stored in a `Case`. Callers name `T` themselves, since it cannot be deduced from a plain
  // function or a lambda passed as a `std::function`.
  return [read, write](std::string_view text) -> std::string {
    JsonPullReader r(text);
    auto value = read(r);
    if (!value) return error_answer(value.error());
    // A reader stops after its own value, so without this check a text such as a full record
    // followed by stray characters would be answered with "ok".
    if (auto end = r.expect_end(); !end) return error_answer(end.error());
    return "ok " + write(*value);
  };
}

template <class T>
std::string current_json(const T& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// Gives "<current> | <legacy>". A value read from either form goes through both writers, so a
// fingerprint also notices a reader change that shows in one of the two outputs and not in the
// other.
template <class T>
std::string both_json(const T& value) {
  return current_json(value) + " | " + legacy_answer(value);
}

// The sample texts have no spaces and keep their keys in the writer's order, because the test
// looks for them character by character in what is written back. Reordering a key here fails that
// check even though the text still reads.
constexpr std::string_view kBuf =
    R"({"id":5,"schema":1,"range":{"start":1000,"end":1060},"order_within_tick":0,)"
    R"("sequence_recover_min":3,"read_head":12})";
// The logical range ends at 90 and the physical one at 100, so a reader that mixed up the two
// ranges would not give this text back.
constexpr std::string_view kSpan =
    R"({"id":7,"schema":1,"physical_range":{"start":0,"end":100},"physical_count":9,)"
    R"("logical_range":{"start":0,"end":90},"sequence_recover_max":8,"file_size":4096})";
constexpr std::string_view kColumns = R"({"id":9,"schema":2,"logical_range":{"start":10,"end":20},)"
                                      R"("physical_range":{"start":10,"end":25},"file_size":512})";
// The older buffer has no schema, `sequence_recover_min` or `read_head`; its three keys are the
// whole record.
constexpr std::string_view kLegacyBuf =
    R"({"id":5,"range":{"start":1000,"end":1060},"order_within_tick":2})";
constexpr std::string_view kLegacySpan =
    R"({"id":7,"physical_range":{"start":0,"end":100},"physical_count":9,)"
    R"("logical_range":{"start":0,"end":100}})";
// The older index names its span by id, where the current form in `index_text` nests the whole
// span record.
constexpr std::string_view kLegacyIndex = R"({"index_set_id":11,"span_id":7})";

// The parts are views, read during the call; the returned string owns its bytes, so temporaries
// may be passed in the braces.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Built once on first use and kept until the program ends, so the reference stays valid. The
// nested span makes the sweep reach a record inside a record.
const std::string& index_text() {
  static const std::string t = cat({R"({"index_set_id":11,"schema":1,"span":)", kSpan, "}"});
  return t;
}

struct Case {
  // Also the key into `kFingerprints`: it has to match a row there exactly, so renaming a case
  // means renaming its row.
  std::string name;
  // Serves twice: as the text that must come back from a writer, and as the starting point of the
  // sweep. Any edit to it changes the fingerprint.
  std::string text;
  std::function<std::string(std::string_view)> answer;
  // What one of the writers gives back for the text itself; empty: the text.
  std::string want;
};

// The fingerprint of each case's answers (json_answer_fingerprint).
std::uint64_t fingerprint_of(std::string_view name);

std::function<std::string(std::string_view)> operation_answer() {
  return answer<ManifestOperation>(read_manifest_operation, both_json<ManifestOperation>);
}
// The older reader yields the same `ManifestOperation` type as the current one, which is why
// `both_json` can be applied to its result too.
std::function<std::string(std::string_view)> legacy_operation_answer() {
  return answer<ManifestOperation>(read_legacy_manifest_operation, both_json<ManifestOperation>);
}
// `legacy` picks the reader alone; the value type and the two writers stay the same for both
// forms.
std::function<std::string(std::string_view)> replication_operation_answer(bool legacy) {
  return answer<ReplicationOperation>(
      legacy ? read_legacy_replication_operation : read_replication_operation,
      both_json<ReplicationOperation>);
}
std::function<std::string(std::string_view)> manifest_answer(bool legacy) {
  return answer<ReplicationManifest>(
      legacy ? read_legacy_replication_manifest : read_replication_manifest,
      both_json<ReplicationManifest>);
}

// Both forms share the outer members; the legacy one adds `version` and holds older operation
// records. In the raw string, `\n` inside the `params` key is a two-character JSON escape while
// `é` stands as itself, so the writer has to escape the first and leave the second as it is for
// the text to match.
std::string manifest_text(bool legacy) {
  const std::string ops =
      legacy ? cat({R"([{"CreateIngestBuf":{"buf":)", kLegacyBuf, R"(,"src_len":150}},)",
                    R"({"DeleteStableSpanIndexSet":{"index":)", kLegacyIndex, "}}]"})
             : cat({R"([{"CreateIngestBuf":{"buf":)", kBuf, R"(,"src_len":150}},)",
                    R"({"ShrinkColumnSpan":{"span":)", kColumns,
                    R"(,"range":{"start":12,"end":20}}}])"});
  return cat({R"({"is_full_sync":true,)", legacy ? R"("version":"2024.1",)" : "",
              R"("from_snapshot":{"model":3,"write_ops":7},"replication_group":{"value":18},)",
              R"("cluster_generation":9,"max_ingest_buf_ordering":44,"leader":{"value":86},)",
              R"("to_snapshot":{"model":4,"write_ops":1},"params":{"a":"1","b\n":"é"},)",
              R"("ops":)", ops, "}"});
}

// Single records and kinds are written back by the current writer alone; operations, replication
// operations and manifests go through `both_json`. An empty last member means that the text itself
// must appear in the answer.
std::vector<Case> cases() {
  const std::string kind_write = R"({"Write":{"src_len":10,"chunk":{"start":0,"end":10}}})";
  std::vector<Case> out = {
      {"ingest buffer", std::string(kBuf),
       answer<IngestBufSnapshot>(read_ingest_buf_snapshot, current_json<IngestBufSnapshot>), ""},
      {"stable span", std::string(kSpan),
       answer<StableSpanSnapshot>(read_stable_span_snapshot, current_json<StableSpanSnapshot>), ""},
      {"index set", index_text(),
       answer<IndexSetSnapshot>(read_index_set_snapshot, current_json<IndexSetSnapshot>), ""},
      {"column span", std::string(kColumns),
       answer<ColumnSpanSnapshot>(read_column_span_snapshot, current_json<ColumnSpanSnapshot>), ""},
      {"create buffer", cat({R"({"CreateIngestBuf":{"buf":)", kBuf, R"(,"src_len":150}})"}),
       operation_answer(), ""},
      {"append buffer",
       cat({R"({"AppendIngestBuf":{"buf":)", kBuf, R"(,"range":{"start":100,"end":150}}})"}),
       operation_answer(), ""},
      {"shrink span",
       cat({R"({"ShrinkStableSpan":{"span":)", kSpan, R"(,"range":{"start":40,"end":90}}})"}),
       operation_answer(), ""},
      {"create index", cat({R"({"CreateStableSpanIndexSet":{"index":)", index_text(), "}}"}),
       operation_answer(), ""},
      {"shrink columns",
       cat({R"({"ShrinkColumnSpan":{"span":)", kColumns, R"(,"range":{"start":12,"end":20}}})"}),
       operation_answer(), ""},
      {"kind buffer", cat({R"({"IngestBuf":)", kBuf, "}"}),
       answer<Kind>(read_kind, current_json<Kind>), ""},
      {"kind span",
       R"({"StableSpan":{"id":7,"file_size":4096,"schema":1,)"
       R"("physical_range":{"start":0,"end":100},"logical_range":{"start":0,"end":90},)"
       R"("sequence_recover_max":8,"physical_count":9}})",
       answer<Kind>(read_kind, current_json<Kind>), ""},
      {"kind index",
       R"({"StableSpanIndexSet":{"id":11,"schema":1,"span_id":7,"span_file_size":4096,)"
       R"("span_schema":1,"span_physical_range":{"start":0,"end":100},)"
       R"("span_logical_range":{"start":0,"end":90},"span_sequence_recover_max":8,)"
       R"("span_physical_count":9}})",
       answer<Kind>(read_kind, current_json<Kind>), ""},
      {"kind columns",
       R"({"ColumnSpan":{"id":9,"file_size":512,"schema":2,)"
       R"("logical_range":{"start":10,"end":20},"physical_range":{"start":10,"end":25}}})",
       answer<Kind>(read_kind, current_json<Kind>), ""},
      {"legacy buffer", std::string(kLegacyBuf),
       answer<LegacyIngestBuf>(read_legacy_ingest_buf, current_json<LegacyIngestBuf>), ""},
      {"legacy kind span",
       R"({"StableSpan":{"id":7,"physical_range":{"start":0,"end":100},)"
       R"("logical_range":{"start":0,"end":90},"physical_count":9}})",
       answer<LegacyKind>(read_legacy_kind, current_json<LegacyKind>), ""},
      {"legacy kind index", R"({"StableSpanIndexSet":{"index_set_id":11,"span_id":7}})",
       answer<LegacyKind>(read_legacy_kind, current_json<LegacyKind>), ""},
      {"legacy create buffer",
       cat({R"({"CreateIngestBuf":{"buf":)", kLegacyBuf, R"(,"src_len":150}})"}),
       legacy_operation_answer(), ""},
      {"legacy truncate buffer",
       cat({R"({"TruncateIngestBuf":{"buf":)", kLegacyBuf, R"(,"range":{"start":0,"end":50}}})"}),
       legacy_operation_answer(),
       // A truncation is the buffer fetched anew up to the range's end.
       cat({R"({"CreateIngestBuf":{"buf":)", kLegacyBuf, R"(,"src_len":50}})"})},
      {"legacy shrink span",
       cat({R"({"ShrinkStableSpan":{"span":)", kLegacySpan,
            R"(,"range":{"start":40,"end":100}}})"}),
       legacy_operation_answer(), ""},
      {"legacy delete index", cat({R"({"DeleteStableSpanIndexSet":{"index":)", kLegacyIndex, "}}"}),
       legacy_operation_answer(), ""},
      {"replication write",
       cat({R"({"kind":{"IngestBuf":)", kBuf, R"(},"action":)", kind_write, "}"}),
       replication_operation_answer(false), ""},
      {"replication update",
       cat({R"({"kind":{"ColumnSpan":{"id":9,"file_size":512,"schema":2,)",
            R"("logical_range":{"start":10,"end":20},"physical_range":{"start":10,"end":25}}},)",
            R"("action":{"UpdateMetadata":{"kind":{"IngestBuf":)", kBuf, "}}}}"}),
       replication_operation_answer(false), ""},
      {"legacy replication delete",
       cat({R"({"kind":{"IngestBuf":)", kLegacyBuf, R"(},"action":"Delete"})"}),
       replication_operation_answer(true), ""},
      {"legacy replication update",
       R"({"kind":{"StableSpanIndexSet":{"index_set_id":11,"span_id":7}},)"
       R"("action":{"UpdateMetadata":{"kind":{"StableSpan":{"id":7,)"
       R"("physical_range":{"start":0,"end":100},"logical_range":{"start":0,"end":90},)"
       R"("physical_count":9}}}}})",
       replication_operation_answer(true), ""},
      {"manifest", manifest_text(false), manifest_answer(false), ""},
      {"legacy manifest", manifest_text(true), manifest_answer(true), ""},
      {"identifier", R"({"value":340282366920938463463374607431768211455})",
       answer<FileId>([](JsonPullReader& r) { return read_identifier(r, "struct InstanceId"); },
                      [](const FileId& id) {
                        // The identifier writer appends to a string it is given, so this lambda
                        // adapts it to the returning shape that `answer` expects. The sample value
                        // is 2^128 - 1, the largest that fits in 128 bits.
                        std::string o;
                        append_json_identifier(o, id);
                        return o;
                      }),
       ""},
      {"snapshot number", R"({"model":3,"write_ops":7})",
       answer<SnapshotNumber>(
           [](JsonPullReader& r) { return read_snapshot_number(r, "struct LeaderSnapshotNumber"); },
           current_json<SnapshotNumber>),
       ""},
  };
  return out;
}

std::uint64_t fingerprint_of(std::string_view name) {
  // Each number condenses the answers to one case's whole sweep, so it cannot tell which answer
  // changed, just that at least one did. A different number means that the case's text, its
  // reader, its writers or the sweep itself behaves differently from before.
  static constexpr std::pair<std::string_view, std::uint64_t> kFingerprints[] = {
      {"ingest buffer", 10032119565369427868u},
      {"stable span", 8125401881268110474u},
      {"index set", 5421824569107450583u},
      {"column span", 5329071423508874485u},
      {"create buffer", 7552005905337021803u},
      {"append buffer", 8618883240101384789u},
      {"shrink span", 11935523212837517070u},
      {"create index", 7966649342047617559u},
      {"shrink columns", 10284969949018353046u},
      {"kind buffer", 17778688078061689762u},
      {"kind span", 766782386076432253u},
      {"kind index", 10424501136855093153u},
      {"kind columns", 667943939144303834u},
      {"legacy buffer", 9793380669149646179u},
      {"legacy kind span", 5141584685724352495u},
      {"legacy kind index", 3183477975304563810u},
      {"legacy create buffer", 6431536190506672855u},
      {"legacy truncate buffer", 13179605099184801372u},
      {"legacy shrink span", 3885208939240524436u},
      {"legacy delete index", 11760000832423768522u},
      {"replication write", 5975707089011872310u},
      {"replication update", 13991192652122055121u},
      {"legacy replication delete", 7093342595475442661u},
      {"legacy replication update", 957599776444122975u},
      {"manifest", 113965941985973061u},
      {"legacy manifest", 17292212062030746457u},
      {"identifier", 5681565536242415446u},
      {"snapshot number", 4948200954477207979u},
  };
  for (const auto& [n, f] : kFingerprints) {
    if (n == name) return f;
  }
  // A case without a row gets 0, which its computed fingerprint is not expected to equal, so a
  // forgotten row shows up as a failure instead of passing unnoticed.
  return 0;
}

TEST(ReplicationManifestJsonAnswers, EveryReaderAnswersItsSweepAsFixed) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string self = c.answer(c.text);
    // The untouched text has to read before its sweep means anything. A failure here ends the
    // whole test, so later cases are not run, while the two checks below let the loop go on.
    ASSERT_TRUE(self.starts_with("ok ")) << self;
    // A search instead of an equality, because the answer starts with "ok " and may hold two
    // outputs. A current operation is found before the " | " and a legacy one after it.
    EXPECT_NE(self.find(c.want.empty() ? c.text : c.want), std::string::npos) << self;
    const std::uint64_t got = testing::json_answer_fingerprint(c.text, c.answer);
    // The failure message is laid out as a row of `kFingerprints`, name and number, ready to
    // compare with the row in the table.
    EXPECT_EQ(got, fingerprint_of(c.name)) << "{\"" << c.name << "\", " << got << "u},";
  }
}

}  // namespace
}  // namespace oskel::bytes
