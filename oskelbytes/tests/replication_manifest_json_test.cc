// The JSON form of replication records and manifest operations: vectors written by hand from the
// layout, round trips, and the errors a peer's text that does not fit gives.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "oskel/bytes/store/replication/snapshot/manifest_json.h"
#include "replication_record_test_support.h"

namespace oskel::bytes {
namespace {

using json::JsonPullReader;
using json::JsonReadErrorKind;
using testing::fid;
using testing::make_buf;
using testing::make_columns;
using testing::make_index;
using testing::make_span;
using MO = ManifestOperation;

// The hand-written forms of the test records.
constexpr std::string_view kBuf5 =
    R"({"id":5,"schema":1,"range":{"start":1000,"end":1060},"order_within_tick":0,)"
    R"("sequence_recover_min":3,"read_head":12})";
// What `make_span(7)` must be written as, with an empty optional shown as `null`. The text is
// compared for equality, so key order and the lack of spaces matter.
constexpr std::string_view kSpan7 =
    R"({"id":7,"schema":1,"physical_range":{"start":0,"end":100},"physical_count":9,)"
    R"("logical_range":{"start":0,"end":100},"sequence_recover_max":null,"file_size":4096})";
// Belongs to `make_columns(9, 10, 20)`: the two last arguments are the logical range, and the
// physical range runs on to 25, so the two ranges cannot be swapped unnoticed.
constexpr std::string_view kColumns9 =
    R"({"id":9,"schema":2,"logical_range":{"start":10,"end":20},)"
    R"("physical_range":{"start":10,"end":25},"file_size":512})";

// The parts are views, read during the call, so a temporary string may stand in the braces; the
// result is an owned copy.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Writes `value`, compares with the hand-written form, reads the form back.
template <class T, class Read>
void expect_vector(const T& value, std::string_view want, Read read) {
  // Puts the expected text into each failure message below, since one helper line serves many
  // vectors.
  SCOPED_TRACE(std::string(want));
  // Writer and reader are both held to the hand-written text. A plain round trip would also pass
  // if the two sides shared the same mistake, such as a wrong key name.
  EXPECT_EQ(to_json(value), want);
  JsonPullReader r(want);
  auto back = read(r);
  // Guards the `*back` below. In this helper a failed assertion returns to the calling test, which
  // goes on with its next vector.
  ASSERT_TRUE(back) << back.error().message();
  // Without this, a reader that stopped before the closing brace could still hand back an equal
  // value.
  EXPECT_TRUE(r.expect_end());
  EXPECT_EQ(*back, value);
}

TEST(ReplicationManifestJson, RecordsFollowTheLayout) {
  // The largest file id in its 39 digits, the tick as its covered range, an absent optional as
  // null, the docs schema as 3.
  IngestBufSnapshot big;
  // All six wire keys of the buffer record are set by hand here, with values unlike those of
  // `make_buf(5)`, so a key filled from the wrong member stands out.
  big.file_id = fid(kU128Max);
  // A tick is held as start and length but written as start and end: 1000 and 60 become
  // `"start":1000,"end":1060`.
  big.tick = TickRange{1000, 60};
  big.order_within_tick = 4;
  big.read_head = 77;
  // An absent optional keeps its key and is written as `null`; the key is not left out.
  big.sequence_recover_min = std::nullopt;
  big.schema = Schema::Docs;
  expect_vector(big,
                R"({"id":340282366920938463463374607431768211455,"schema":3,)"
                R"("range":{"start":1000,"end":1060},"order_within_tick":4,)"
                R"("sequence_recover_min":null,"read_head":77})",
                read_ingest_buf_snapshot);
  expect_vector(make_buf(5), kBuf5, read_ingest_buf_snapshot);
  expect_vector(make_span(7), kSpan7, read_stable_span_snapshot);
  expect_vector(make_columns(9, 10, 20), kColumns9, read_column_span_snapshot);
  // The index nests the complete span record, with its own `schema` beside the one of the index.
  expect_vector(make_index(11, 7), cat({R"({"index_set_id":11,"schema":1,"span":)", kSpan7, "}"}),
                read_index_set_snapshot);
}

TEST(ReplicationManifestJson, OperationsFollowTheLayout) {
  // `want` is used twice: as the form of the single operation and as an element of the array built
  // below.
  struct Case {
    MO op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {MO::CreateIngestBuf{make_buf(5), 150},
       cat({R"({"CreateIngestBuf":{"buf":)", kBuf5, R"(,"src_len":150}})"})},
      // "buf" before "range".
      {MO::AppendIngestBuf{make_buf(5), ByteRange{100, 150}},
       cat({R"({"AppendIngestBuf":{"buf":)", kBuf5, R"(,"range":{"start":100,"end":150}}})"})},
      {MO::DeleteIngestBuf{make_buf(5)}, cat({R"({"DeleteIngestBuf":{"buf":)", kBuf5, "}}"})},
      {MO::CreateStableSpan{make_span(7)}, cat({R"({"CreateStableSpan":{"span":)", kSpan7, "}}"})},
      {MO::ShrinkStableSpan{make_span(7), {40, 100}},
       cat({R"({"ShrinkStableSpan":{"span":)", kSpan7, R"(,"range":{"start":40,"end":100}}})"})},
      {MO::DeleteStableSpan{make_span(7)}, cat({R"({"DeleteStableSpan":{"span":)", kSpan7, "}}"})},
      {MO::CreateStableSpanIndexSet{make_index(11, 7)},
       cat({R"({"CreateStableSpanIndexSet":{"index":{"index_set_id":11,"schema":1,"span":)", kSpan7,
            "}}}"})},
      {MO::DeleteStableSpanIndexSet{make_index(11, 7)},
       cat({R"({"DeleteStableSpanIndexSet":{"index":{"index_set_id":11,"schema":1,"span":)", kSpan7,
            "}}}"})},
      {MO::CreateColumnSpan{make_columns(9, 10, 20)},
       cat({R"({"CreateColumnSpan":{"span":)", kColumns9, "}}"})},
      {MO::ShrinkColumnSpan{make_columns(9, 10, 20), {12, 20}},
       cat({R"({"ShrinkColumnSpan":{"span":)", kColumns9, R"(,"range":{"start":12,"end":20}}})"})},
      {MO::DeleteColumnSpan{make_columns(9, 10, 20)},
       cat({R"({"DeleteColumnSpan":{"span":)", kColumns9, "}}"})},
  };
  // `all` and `array` grow in step, one as values and one as text, so the list functions can be
  // checked against the same hand-written forms.
  std::vector<MO> all;
  std::string array = "[";
  for (const Case& c : cases) {
    expect_vector(c.op, c.want, read_manifest_operation);
    // `all` is still empty for the first operation, which is how the leading comma is avoided; the
    // `push_back` therefore has to stay after this test.
    if (!all.empty()) array += ',';
    array += c.want;
    all.push_back(c.op);
  }
  array += ']';
  // A new variant needs a row above and a higher count here.
  ASSERT_EQ(all.size(), 11u);  // every variant once
  EXPECT_EQ(to_json(std::span<const MO>(all)), array);
  // `parse_manifest_operations` takes the text itself, where `read_manifest_operation` works on a
  // reader that the caller sets up and checks for the end.
  auto back = parse_manifest_operations(array);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, all);
  // Spaces before, inside and after the brackets are accepted, and an empty array is an empty
  // list, not an error.
  EXPECT_TRUE(parse_manifest_operations(" [ ] ").value().empty());
}

TEST(ReplicationManifestJson, KindsFollowTheLayout) {
  // The buffer kind wraps the same record text that operations use, so `kBuf5` can be reused. The
  // other kinds below have layouts of their own.
  expect_vector(Kind(Kind::IngestBuf{make_buf(5)}), cat({R"({"IngestBuf":)", kBuf5, "}"}),
                read_kind);
  // The same span as `kSpan7`, but in another key order: `file_size` comes second and
  // `physical_count` last. The two forms cannot share one text.
  expect_vector(Kind(Kind::StableSpan{make_span(7)}),
                R"({"StableSpan":{"id":7,"file_size":4096,"schema":1,)"
                R"("physical_range":{"start":0,"end":100},"logical_range":{"start":0,"end":100},)"
                R"("sequence_recover_max":null,"physical_count":9}})",
                read_kind);
  // Here the span is not nested: its fields become flat keys with the prefix `span_`, and the
  // index's own number is called `id` instead of `index_set_id`.
  expect_vector(Kind(Kind::StableSpanIndexSet{make_index(11, 7)}),
                R"({"StableSpanIndexSet":{"id":11,"schema":1,"span_id":7,"span_file_size":4096,)"
                R"("span_schema":1,"span_physical_range":{"start":0,"end":100},)"
                R"("span_logical_range":{"start":0,"end":100},"span_sequence_recover_max":null,)"
                R"("span_physical_count":9}})",
                read_kind);
  // Compared with `kColumns9`, `file_size` moves up to stand right after `id`.
  expect_vector(Kind(Kind::ColumnSpan{make_columns(9, 10, 20)}),
                R"({"ColumnSpan":{"id":9,"file_size":512,"schema":2,)"
                R"("logical_range":{"start":10,"end":20},"physical_range":{"start":10,"end":25}}})",
                read_kind);
}

TEST(ReplicationManifestJson, LegacyFormsFollowTheLayout) {
  // The older record holds its range as start and end, so 1000 and 1060 are written unchanged,
  // unlike the start and length of `TickRange`.
  const LegacyIngestBuf buf{fid(5), {1000, 1060}, 2};
  expect_vector(buf, R"({"id":5,"range":{"start":1000,"end":1060},"order_within_tick":2})",
                read_legacy_ingest_buf);
  // The array of the three values in key order reads the same record.
  JsonPullReader array(R"([5, {"start": 1000, "end": 1060}, 2])");
  // Reading accepts more than writing produces: the array form is understood, while the writer
  // gives the object form checked above.
  EXPECT_EQ(read_legacy_ingest_buf(array).value(), buf);

  expect_vector(LegacyKind(LegacyKind::IngestBuf{buf}),
                R"({"IngestBuf":{"id":5,"range":{"start":1000,"end":1060},"order_within_tick":2}})",
                read_legacy_kind);
  // The values are given by position, so the ends 100 and 90 differ to show which range is the
  // physical one.
  expect_vector(LegacyKind(LegacyKind::StableSpan{fid(7), {0, 100}, {0, 90}, 9}),
                R"({"StableSpan":{"id":7,"physical_range":{"start":0,"end":100},)"
                R"("logical_range":{"start":0,"end":90},"physical_count":9}})",
                read_legacy_kind);
  // Both members are ids given by position; 11 and 7 keep the index and its span apart.
  expect_vector(LegacyKind(LegacyKind::StableSpanIndexSet{fid(11), fid(7)}),
                R"({"StableSpanIndexSet":{"index_set_id":11,"span_id":7}})", read_legacy_kind);

  // The older operation names: the head is read here, the payload by the older protocol.
  std::string head;
  // Writes the opening brace, the name and the colon, and leaves the object open. The caller must
  // add the payload and the closing brace, which `null}` does here.
  append_legacy_manifest_operation_head(head, LegacyManifestOperationName::TruncateIngestBuf);
  head += "null}";
  EXPECT_EQ(head, R"({"TruncateIngestBuf":null})");
  JsonPullReader r(head);
  // Reading mirrors this: the call stops in front of the payload and returns the name with a
  // handle that is needed to close the object.
  auto [name, h] = begin_legacy_manifest_operation(r).value();
  EXPECT_EQ(name, LegacyManifestOperationName::TruncateIngestBuf);
  // The payload has to be consumed between the two calls, because `end_variant` expects the
  // closing brace next.
  EXPECT_TRUE(r.expect_null());
  EXPECT_TRUE(r.end_variant(h));
  EXPECT_TRUE(r.expect_end());
}

TEST(ReplicationManifestJson, SchemaIsOneTwoThreeOnTheWire) {
  // A row with `want` set must read; `kind` and `sentence` are looked at just for rows where it is
  // empty.
  struct Case {
    std::string_view text;
    std::optional<Schema> want;
    JsonReadErrorKind kind = JsonReadErrorKind::InvalidValue;
    std::string_view sentence;
  };
  // A number outside 1 to 3 is an invalid value, while the name as a string is an invalid type:
  // the wire takes the number and not the name.
  const std::vector<Case> cases = {
      {"1", Schema::Stream, {}, {}},
      {"2", Schema::Series, {}, {}},
      {" 3", Schema::Docs, {}, {}},
      {"0", std::nullopt, JsonReadErrorKind::InvalidValue,
       "invalid value: integer `0`, expected a known schema value"},
      {"4", std::nullopt, JsonReadErrorKind::InvalidValue,
       "invalid value: integer `4`, expected a known schema value"},
      {"-1", std::nullopt, JsonReadErrorKind::InvalidValue,
       "invalid value: integer `-1`, expected a known schema value"},
      {R"("Stream")", std::nullopt, JsonReadErrorKind::InvalidType,
       R"(invalid type: string "Stream", expected a known schema value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    JsonPullReader r(c.text);
    auto got = read_schema(r);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
      std::string written;
      append_json(written, *c.want);
      // Takes the last character of the text, which drops the leading space of " 3" and leaves
      // "3", the single digit the writer must give.
      EXPECT_EQ(written, std::string_view(c.text).substr(c.text.size() - 1));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.kind);
      // `sentence()` is the message without its position, so these rows do not depend on where in
      // the text the error shows.
      EXPECT_EQ(got.error().sentence(), c.sentence);
    }
  }
}

TEST(ReplicationManifestJson, ReadsAnyWhitespaceAndKeyOrderAndPassesOverUnknownKeys) {
  // `range` comes before `span` and `end` before `start`, so the reader cannot depend on the
  // writer's order. The unknown `note` holds an array with an object in it, which has to be
  // skipped as a whole for `span` to be found after it.
  const std::string text = R"(
    [ { "ShrinkStableSpan" : {
          "range" : { "end" : 100 , "start" : 40 } ,
          "note" : [ 1 , { "deeper" : null } , "x" ] ,
          "span" : { "file_size" : 4096 , "sequence_recover_max" : 8 , "id" : 7 ,
                     "logical_range" : { "start" : 0 , "end" : 100 } , "schema" : 1 ,
                     "physical_count" : 9 , "physical_range" : { "start" : 0 , "end" : 100 } }
        } }
    ]
  )";
  auto ops = parse_manifest_operations(text);
  ASSERT_TRUE(ops) << ops.error().message();
  StableSpanSnapshot span = make_span(7);
  // `make_span(7)` leaves this optional empty, while the text gives 8.
  span.sequence_recover_max = 8;
  const std::vector<MO> want = {MO::ShrinkStableSpan{span, {40, 100}}};
  EXPECT_EQ(*ops, want);
}

TEST(ReplicationManifestJson, TicksThatWrapAtTheTopReadBackUnchanged) {
  IngestBufSnapshot b = make_buf(5);
  // The start is 2^128 - 10, so adding 60 gives 2^128 + 50, which wraps to 50. Reading takes the
  // length back as end minus start in the same wrapping arithmetic, which gives 60 again; a reader
  // that refused an end below its start would break such records.
  b.tick = TickRange{kU128Max - 9, 60};  // its end wraps to 50
  const std::string text = to_json(b);
  EXPECT_NE(text.find(R"("range":{"start":340282366920938463463374607431768211446,"end":50})"),
            std::string::npos)
      << text;
  JsonPullReader r(text);
  EXPECT_EQ(read_ingest_buf_snapshot(r).value(), b);
}

// The readers return different types, so the table below names them by tag and `read_with` brings
// them to one result type.
enum class Reader { Operation, Operations, KindOf, LegacyBuf, LegacyKindOf, LegacyName };

// The value that was read is dropped and the first error is passed on. For `LegacyName` just the
// head is read, so that tag suits texts that fail at the operation name.
json::JsonReadResult<void> read_with(Reader which, std::string_view text) {
  JsonPullReader r(text);
  switch (which) {
    case Reader::Operation: OSKEL_TRY(read_manifest_operation(r)); break;
    case Reader::Operations: OSKEL_TRY(read_manifest_operations(r)); break;
    case Reader::KindOf: OSKEL_TRY(read_kind(r)); break;
    case Reader::LegacyBuf: OSKEL_TRY(read_legacy_ingest_buf(r)); break;
    case Reader::LegacyKindOf: OSKEL_TRY(read_legacy_kind(r)); break;
    case Reader::LegacyName: OSKEL_TRY(begin_legacy_manifest_operation(r)); break;
  }
  // Reached after a successful read; this is what turns "[] x" into a trailing characters error.
  return r.expect_end();
}

TEST(ReplicationManifestJson, TextThatDoesNotFitIsAnErrorValue) {
  // The record is complete apart from the schema of 0, so no missing key can be reported first.
  // The error is the same sentence that a bare `read_schema` gives, though it arises two objects
  // deep.
  const std::string buf_schema0 =
      cat({R"({"DeleteIngestBuf":{"buf":)",
           R"({"id":5,"schema":0,"range":{"start":1000,"end":1060},)"
           R"("order_within_tick":0,"sequence_recover_min":3,"read_head":12}}})"});
  // Again one wrong value in a full record: the order is unsigned, so -1 is an invalid value and
  // not a wrong type.
  const std::string buf_negative =
      cat({R"({"DeleteIngestBuf":{"buf":)",
           R"({"id":5,"schema":1,"range":{"start":1000,"end":1060},)"
           R"("order_within_tick":-1,"sequence_recover_min":3,"read_head":12}}})"});
  // Nesting past the reader's depth limit inside a key that is passed over.
  const std::string deep = R"({"DeleteStableSpan":{"note":)" + std::string(5000, '[');
  const std::string id_too_big =
      cat({R"({"DeleteStableSpan":{"span":{"id":340282366920938463463374607431768211456,)",
           std::string(kSpan7).substr(7), "}}"});
  // `text` owns its bytes because many rows are put together by `cat`.
  struct Case {
    Reader reader;
    std::string text;
    JsonReadErrorKind kind;
    std::string sentence;  // empty: not checked
  };
  // Unknown keys are passed over in an operation's payload, but a range refuses them, as the row
  // with `len` shows. In the array form, two elements are an invalid length, while a fourth one is
  // reported as trailing characters. The current and the legacy readers each list their own
  // variant names, so adding an operation changes the expected sentences here.
  const std::vector<Case> cases = {
      // A second key after the variant's object.
      {Reader::Operation, cat({R"({"DeleteColumnSpan":{"span":)", kColumns9, R"(},"x":1})"}),
       JsonReadErrorKind::Syntax, "expected value"},
      {Reader::Operation, R"("DeleteColumnSpan")", JsonReadErrorKind::InvalidType,
       "invalid type: unit variant, expected struct variant ManifestOperation::DeleteColumnSpan"},
      {Reader::Operation, R"({"TruncateIngestBuf":{}})", JsonReadErrorKind::UnknownVariant,
       "unknown variant `TruncateIngestBuf`, expected one of `CreateIngestBuf`, `AppendIngestBuf`, "
       "`DeleteIngestBuf`, `CreateStableSpan`, `ShrinkStableSpan`, `DeleteStableSpan`, "
       "`CreateStableSpanIndexSet`, `DeleteStableSpanIndexSet`, `CreateColumnSpan`, "
       "`ShrinkColumnSpan`, `DeleteColumnSpan`"},
      {Reader::Operation, cat({R"({"CreateIngestBuf":{"buf":)", kBuf5, "}}"}),
       JsonReadErrorKind::MissingField, "missing field `src_len`"},
      {Reader::Operation,
       cat({R"({"DeleteStableSpan":{"span":)", kSpan7, R"(,"span":)", kSpan7, "}}"}),
       JsonReadErrorKind::DuplicateField, "duplicate field `span`"},
      {Reader::Operation, R"({"CreateIngestBuf":5})", JsonReadErrorKind::InvalidType,
       "invalid type: integer `5`, expected struct variant ManifestOperation::CreateIngestBuf"},
      {Reader::Operation, R"({"CreateStableSpan":{"span":"x"}})", JsonReadErrorKind::InvalidType,
       R"(invalid type: string "x", expected struct StableSpanSnapshot)"},
      {Reader::Operation, R"({"CreateStableSpanIndexSet":{"index":[]}})",
       JsonReadErrorKind::InvalidType,
       "invalid type: sequence, expected struct StableSpanIndexSetSnapshot"},
      {Reader::Operation, R"({"CreateIngestBuf":{"buf":null,"src_len":1}})",
       JsonReadErrorKind::InvalidType,
       "invalid type: unit value, expected struct IngestBufSnapshot"},
      {Reader::Operation, buf_schema0, JsonReadErrorKind::InvalidValue,
       "invalid value: integer `0`, expected a known schema value"},
      {Reader::Operation, buf_negative, JsonReadErrorKind::InvalidValue,
       "invalid value: integer `-1`, expected u64"},
      {Reader::Operation, id_too_big, JsonReadErrorKind::InvalidValue, "number out of range"},
      {Reader::Operation, R"({"DeleteStableSpan":{"span":)", JsonReadErrorKind::Eof, ""},
      {Reader::Operation, deep, JsonReadErrorKind::RecursionLimit, "recursion limit exceeded"},
      {Reader::Operation, "", JsonReadErrorKind::Eof, "EOF while parsing a value"},
      {Reader::Operation, R"({"DeleteStableSpan" {)", JsonReadErrorKind::Syntax, "expected `:`"},
      {Reader::Operation, "[]", JsonReadErrorKind::Syntax, "expected value"},
      {Reader::Operations, cat({R"([{"DeleteStableSpan":{"span":)", kSpan7, "}},]"}),
       JsonReadErrorKind::Syntax, "trailing comma"},
      {Reader::Operations, "{}", JsonReadErrorKind::InvalidType,
       "invalid type: map, expected a sequence"},
      {Reader::Operations, "[] x", JsonReadErrorKind::Trailing, "trailing characters"},
      {Reader::KindOf, R"({"StableSpanIndexSet":{"id":11}})", JsonReadErrorKind::MissingField,
       "missing field `schema`"},
      {Reader::KindOf, R"("IngestBuf")", JsonReadErrorKind::InvalidType,
       "invalid type: unit variant, expected struct variant Kind::IngestBuf"},
      {Reader::KindOf, R"({"ColumnSpan":true})", JsonReadErrorKind::InvalidType,
       "invalid type: boolean `true`, expected struct variant Kind::ColumnSpan"},
      {Reader::KindOf, R"({"Docs":{}})", JsonReadErrorKind::UnknownVariant,
       "unknown variant `Docs`, expected one of `IngestBuf`, `StableSpan`, `StableSpanIndexSet`, "
       "`ColumnSpan`"},
      {Reader::LegacyBuf, R"([5,{"start":1,"end":2}])", JsonReadErrorKind::InvalidLength,
       "invalid length 2, expected struct IngestBuf with 3 elements"},
      {Reader::LegacyBuf, "[]", JsonReadErrorKind::InvalidLength,
       "invalid length 0, expected struct IngestBuf with 3 elements"},
      {Reader::LegacyBuf, R"([5,{"start":1,"end":2},3,4])", JsonReadErrorKind::Trailing,
       "trailing characters"},
      {Reader::LegacyBuf, R"("x")", JsonReadErrorKind::InvalidType,
       R"(invalid type: string "x", expected struct IngestBuf)"},
      {Reader::LegacyBuf, R"({"id":5,"range":{"start":1,"end":2,"len":1},"order_within_tick":2})",
       JsonReadErrorKind::InvalidValue, "unknown field `len`, expected `start` or `end`"},
      {Reader::LegacyKindOf, R"({"StableSpanIndexSet":{"index_set_id":11}})",
       JsonReadErrorKind::MissingField, "missing field `span_id`"},
      {Reader::LegacyKindOf, R"({"ColumnSpan":{}})", JsonReadErrorKind::UnknownVariant,
       "unknown variant `ColumnSpan`, expected one of `IngestBuf`, `StableSpan`, "
       "`StableSpanIndexSet`"},
      {Reader::LegacyName, R"({"CreateColumnSpan":{}})", JsonReadErrorKind::UnknownVariant,
       "unknown variant `CreateColumnSpan`, expected one of `CreateIngestBuf`, `AppendIngestBuf`, "
       "`TruncateIngestBuf`, `DeleteIngestBuf`, `CreateStableSpan`, `ShrinkStableSpan`, "
       "`DeleteStableSpan`, `CreateStableSpanIndexSet`, `DeleteStableSpanIndexSet`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_with(c.reader, c.text);
    // Ends the test before `error()` is asked of a successful result.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
    if (!c.sentence.empty()) {
      EXPECT_EQ(got.error().sentence(), c.sentence);
    }
  }
}

TEST(ReplicationManifestJson, ErrorsNameWhereTheyShow) {
  // A repeated key at its value, a missing one at the closing brace of its object.
  const std::string dup = "{\"DeleteStableSpan\":{\"span\":{},\n  \"span\": 1}}";
  // The reader works from left to right, so the empty first object fails at its closing brace,
  // column 30, before the second `span` is seen.
  auto d = parse_manifest_operation(dup);
  ASSERT_FALSE(d);
  // The first span object already lacks its keys.
  EXPECT_EQ(d.error().message(), "missing field `id` at line 1 column 30");

  const std::string two = cat({"{\"DeleteStableSpan\":{\"span\":", kSpan7, ",\n  \"span\": 1}}"});
  auto t = parse_manifest_operation(two);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "duplicate field `span` at line 2 column 11");
  // Turned into the general error type, the kind survives as its number in `code()`, so callers
  // can still tell the kinds apart.
  EXPECT_EQ(t.error().to_error().code(), static_cast<int>(JsonReadErrorKind::DuplicateField));
}

}  // namespace
}  // namespace oskel::bytes
