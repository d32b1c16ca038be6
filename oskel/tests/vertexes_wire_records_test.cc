// The JSON forms of query fragments and of the "vertexes" messages: hand-written texts read and
// written back byte for byte, the exact numbers of 16-byte identifiers, and the refusals a peer's
// malformed text meets.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "oskel/oskel/cluster/protocol/vertexes/vertex_data.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_messages.h"

namespace oskel::cluster::vertexes {
namespace {

// The largest value of 16 bytes, 2^128 - 1, kept as text to be spliced into JSON. A double could
// not hold its 39 digits exactly, so a reader that went through one would be caught.
constexpr std::string_view kMax = "340282366920938463463374607431768211455";

// Everything but the file list is fixed. The member order is the writer's, because one test
// compares the encoded request with this text exactly.
std::string request_text(std::string_view files) {
  return std::string(R"({"address":"ws://127.0.0.1:7001","instance_id":9,"available_files":)") +
         std::string(files) + R"(,"available_capacity":[],"failed_jobs":[]})";
}

// A vertex text in the writer's own form; reading and writing it back gives the same bytes.
std::string vertex_text(std::string_view input, std::string_view fixed_now = "null") {
  // Member order and spacing must match the writer exactly. The \" in the output address is a JSON
  // escape, so the address itself contains a quote character and the round trip covers escaping
  // too.
  return std::string(R"({"job_id":)") + std::string(kMax) +
         R"(,"diagnostic_ctxt":{"trace_id":7,"span_parent":1,"span_id":2,"sampled":true},)" +
         R"("fixed_now":)" + std::string(fixed_now) + R"(,"input":)" + std::string(input) +
         R"(,"blocks":[{"Limit":{"propagated_cols":2,"limit":10}}],)" +
         R"("output":{"address":"ws://a\"b","instance_id":1329227995784915872903807060280344576,)" +
         R"("port_id":1,"segment":5,"channel_capacity":null},"requirements":["remote","v2"]})";
}

// Several tests cut pieces out of this text by searching for them, such as "direction":null or
// {"every":0}. Changing a piece here means changing those searches as well.
constexpr std::string_view kReadPartition =
    R"({"ReadPartition":{"producer":{"source_id":"stream","sparse_accessors":[],)"
    R"("condition":{"expr":{"Variable":{"Column":0}},"eval_requirements":{"SparseColumnRange":{"start":0,"end":2}}},)"
    R"("projection":{"exprs":[],"eval_requirements":"None"},"direction":null,)"
    R"("range":[{"Included":5},"Unbounded"],"args":[{"IndexInstruction":{"Union":[{"Index":[7,[104,105]]},)"
    R"({"Index":[8,[]]}]}},{"ByteFilter":["ab"]},{"Bookmark":{"every":0}}]},)"
    R"("data":{"range":{"start":0,"end":340282366920938463463374607431768211455},)"
    R"("files":[{"id":3,"byte_range":{"start":0,"end":4096},"id_range":null}]}}})";

// Returns an empty string when reading fails. It uses EXPECT and an explicit return because the
// ASSERT macros need a function returning void. The expect_end call makes text after the vertex a
// failure.
std::string rewrite_vertex(std::string_view text) {
  json::JsonPullReader r = make_vertexes_reader(text);
  auto v = read_vertex_data(r);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
  if (!v) return {};
  EXPECT_TRUE(r.expect_end().has_value());
  std::string out;
  append_json(out, *v);
  return out;
}

// The word "read" stands for success, so callers can compare one string for both outcomes. Text
// following the vertex is not looked at here.
std::string vertex_error(std::string_view text) {
  json::JsonPullReader r = make_vertexes_reader(text);
  auto v = read_vertex_data(r);
  if (v) return "read";
  return v.error().message();
}

TEST(VertexesWireRecords, VertexTextsReadAndWriteBackByteForByte) {
  for (const std::string& text :
       {vertex_text(kReadPartition), vertex_text(R"("Scalar")", "17"),
        vertex_text(R"({"Port":{"id":340282366920938463463374607431768211455,"merge":"Sequential",)"
                    R"("channel_capacity":10,"segment_count":0,"propagated_cols":3}})"),
        vertex_text(R"({"ExecutePartition":{"producer":{"procedure_id":"sp_x","arguments":[],)"
                    R"("output_cols":1},"data":{"range":{"start":1,"end":2},"files":[]}}})")}) {
    EXPECT_EQ(rewrite_vertex(text), text);
  }
  // A round trip alone would not notice a value misread and miswritten in the same way, so the
  // fields are also checked against known numbers.
  const std::string text = vertex_text(kReadPartition);
  json::JsonPullReader r = make_vertexes_reader(text);
  auto v = read_vertex_data(r);
  ASSERT_TRUE(v.has_value());
  // All bits set is the value that kMax spells out.
  EXPECT_EQ(v->job_id, ~u128{0});
  // The 37-digit number in the output part is 2^120, far beyond 64 bits, so both halves of the id
  // have to be read.
  EXPECT_EQ(v->output.instance_id, u128{1} << 120);
  EXPECT_FALSE(v->fixed_now.has_value());
  // std::get throws if the input was read as another alternative, so a wrong kind ends the test
  // here.
  const auto& read = std::get<PartitionReadData>(v->input);
  // An empty array must read as present but empty, which differs from the null form.
  ASSERT_TRUE(read.producer.sparse_accessors.has_value());
  EXPECT_TRUE(read.producer.sparse_accessors->empty());
  EXPECT_EQ(read.producer.range_start.kind, IdBound::Kind::Included);
  EXPECT_EQ(read.producer.range_start.id, 5);
  EXPECT_EQ(read.producer.range_end.kind, IdBound::Kind::Unbounded);
}

TEST(VertexesWireRecords, OtherFormsReadAsTheWriterWouldHaveWrittenThem) {
  // Missing optional members, the Scalar's object form, members in another order, unknown
  // members, whitespace, and the array form of a record.
  const std::string written = vertex_text(R"("Scalar")");
  // The second variant leaves fixed_now out, and it comes back as null. Its arrays fill members by
  // position: "Limit":[2,10] is propagated_cols 2 and limit 10, and [7,1,2,true] is trace_id,
  // span_parent, span_id and sampled.
  const std::string variants[] = {
      vertex_text(R"({"Scalar":null})"),
      R"( { "requirements" : ["remote","v2"], "extra": {"a":[1,2]}, "output":["ws://a\"b",)"
      R"(1329227995784915872903807060280344576,1,5,null],"blocks":[{"Limit":[2,10]}],)"
      R"("input":"Scalar","diagnostic_ctxt":[7,1,2,true],"job_id":)" +
          std::string(kMax) + "}",
  };
  for (const std::string& text : variants) EXPECT_EQ(rewrite_vertex(text), written) << text;
  // null and [] sparse accessors stay apart.
  std::string with_null(kReadPartition);
  // 21 is the length of the searched text "sparse_accessors":[] with its quotes, colon and
  // brackets. A wrong count would leave stray characters or eat into the next member.
  with_null.replace(with_null.find(R"("sparse_accessors":[])"), 21, R"("sparse_accessors":null)");
  EXPECT_EQ(rewrite_vertex(vertex_text(with_null)), vertex_text(with_null));
}

TEST(VertexesWireRecords, MalformedVertexesAreRefusedWithTheReadersMessages) {
  const std::string good = vertex_text(R"("Scalar")");
  // Works on a copy and changes the first match, so each case starts from the same good text. If
  // `from` does not occur, find gives npos and replace throws std::out_of_range, so a stale search
  // text cannot go unnoticed.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Each case breaks one thing. Member names are case-sensitive, so "Job_ID" counts as unknown and
  // job_id is then missing. The id ending in 456 is one above the largest value, and the quoted
  // "5" and the leading zero in 05 are not taken as numbers.
  const Case cases[] = {
      {replaced(R"("job_id")", R"("Job_ID")"), "missing field `job_id`"},
      {replaced(R"("input":"Scalar")", R"("input":"Scalar","input":"Scalar")"),
       "duplicate field `input`"},
      {replaced(R"("input":"Scalar")", R"("input":"Port")"),
       "invalid type: unit variant, expected newtype variant"},
      {replaced(R"("input":"Scalar")", R"("input":"Bogus")"),
       "unknown variant `Bogus`, expected one of `Port`, `ReadPartition`, `ExecutePartition`, "
       "`Scalar`"},
      {replaced(R"("job_id":340282366920938463463374607431768211455)",
                R"("job_id":340282366920938463463374607431768211456)"),
       "number out of range"},
      {replaced(R"("job_id":340282366920938463463374607431768211455)", R"("job_id":-1)"),
       "number out of range"},
      {replaced(R"("job_id":340282366920938463463374607431768211455)", R"("job_id":"5")"),
       "invalid number"},
      {replaced(R"("job_id":340282366920938463463374607431768211455)", R"("job_id":05)"),
       "invalid number"},
      {replaced(R"("span_id":2)", R"("span_id":-2)"), "invalid value: integer `-2`, expected u64"},
      {replaced(R"("span_id":2)", R"("span_id":2.5)"),
       "invalid type: floating point `2.5`, expected u64"},
      {replaced(R"("diagnostic_ctxt":{"trace_id":7,"span_parent":1,"span_id":2,"sampled":true})",
                R"("diagnostic_ctxt":[7,1,2])"),
       "invalid length 3, expected struct DiagnosticContextData with 4 elements"},
      {replaced(R"("diagnostic_ctxt":{"trace_id":7,"span_parent":1,"span_id":2,"sampled":true})",
                R"("diagnostic_ctxt":"x")"),
       "expected struct DiagnosticContextData"},
      {replaced(R"("blocks":[{"Limit":{"propagated_cols":2,"limit":10}}])", R"("blocks":null)"),
       "invalid type: unit value, expected a sequence"},
  };
  for (const Case& c : cases) {
    const std::string message = vertex_error(c.text);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.text << "\n -> " << message;
    // Every refusal also tells its position. The texts contain no line break, so the line is 1
    // throughout.
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
}

TEST(VertexesWireRecords, ProducerPartsRefuseWhatTheFormDoesNotAllow) {
  std::string producer(kReadPartition);
  // Edits a copy of the producer and places it inside a complete vertex, so the error has to
  // travel up from the nested part. `producer` itself stays unchanged between calls.
  auto refused = [&](std::string_view from, std::string_view to, std::string_view message) {
    std::string t = producer;
    t.replace(t.find(from), from.size(), to);
    const std::string got = vertex_error(vertex_text(t));
    EXPECT_NE(got.find(message), std::string::npos) << t << "\n -> " << got;
  };
  // The index prefix is an array of bytes, so 255 is the highest element allowed and 256 is the
  // first one refused.
  refused(R"([104,105])", R"([104,256])", "invalid value: integer `256`, expected u8");
  refused(R"("direction":null)", R"("direction":"forwards")",
          "unknown variant `forwards`, expected `Forwards` or `Backwards`");
  refused(R"({"every":0})", R"({})", "missing field `every`");
  refused(R"("range":[{"Included":5},"Unbounded"])", R"("range":["Unbounded"])",
          "invalid length 1, expected a tuple of size 2");
  // Too many elements are reported differently from too few: the pair is complete after two, and
  // the third counts as trailing characters.
  refused(R"("range":[{"Included":5},"Unbounded"])",
          R"("range":["Unbounded","Unbounded","Unbounded"])", "trailing characters");
  // The misspelt member is skipped as unknown, so the complaint is about the missing "segments".
  refused(R"("sparse_accessors":[])", R"("sparse_accessors":[{"segmentz":[]}])",
          "missing field `segments`");
  refused(R"("sparse_accessors":[])", R"("sparse_accessors":[[]])",
          "invalid length 0, expected struct AccessorPathData with 1 element");
  refused(R"({"Index":[8,[]]})", R"({"Index":[8]})",
          "invalid length 1, expected tuple variant IndexInstructionData::Index with 2 elements");
  // A range refuses members it does not know, whereas the vertex around it skips them, as "extra"
  // shows in the test before last.
  refused(R"({"start":0,"end":4096})", R"({"start":0,"end":4096,"x":1})",
          "unknown field `x`, expected `start` or `end`");
}

TEST(VertexesWireRecords, TaggedValuesReadInBothForms) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Evaluation requirements and id bounds.
  for (const Case& c : {Case{R"("Value")", true}, Case{R"({"None":null})", true},
                        Case{R"({"SparseColumnRange":[10,20]})", true},
                        Case{R"({"SparseColumnRange":{"start":10,"end":20}})", true},
                        Case{R"("SparseColumnRange")", false},
                        Case{R"({"Value":null,"None":null})", false}, Case{"7", false}}) {
    json::JsonPullReader r = make_vertexes_reader(c.text);
    EXPECT_EQ(read_eval_requirements(r).has_value(), c.ok) << c.text;
  }
  {
    // The array and the object form must give equal values, not merely both be accepted.
    json::JsonPullReader a = make_vertexes_reader(R"({"SparseColumnRange":[10,20]})");
    json::JsonPullReader b = make_vertexes_reader(R"({"SparseColumnRange":{"start":10,"end":20}})");
    EXPECT_EQ(*read_eval_requirements(a), *read_eval_requirements(b));
  }
  // The largest id has to survive inside a bound as well, with no rounding and no overflow.
  const std::string included = std::string(R"({"Included":)") + std::string(kMax) + "}";
  json::JsonPullReader r = make_vertexes_reader(included);
  auto bound = read_id_bound(r);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->id, ~u128{0});
  std::string out;
  append_json(out, *bound);
  EXPECT_EQ(out, included);
  // Expressions inside a fragment: variables in both forms, number constants only as text.
  for (const Case& c :
       {Case{R"({"Variable":"Now"})", true}, Case{R"({"Variable":{"Now":null}})", true},
        Case{R"({"Variable":{"Parameter":3}})", true}, Case{R"({"Variable":"Parameter"})", false},
        Case{R"({"Constant":{"Num":"1.50"}})", true}, Case{R"({"Constant":{"Num":1.5}})", false}}) {
    std::string producer(kReadPartition);
    // The condition expression in kReadPartition; each case swaps it for its own expression and
    // leaves the rest of the fragment valid, so the result depends on that expression alone.
    const std::string_view col = R"({"Variable":{"Column":0}})";
    producer.replace(producer.find(col), col.size(), c.text);
    EXPECT_EQ(vertex_error(vertex_text(producer)) == "read", c.ok) << c.text;
  }
  std::string producer(kReadPartition);
  const std::string_view col = R"({"Variable":{"Column":0}})";
  // The trailing zero matters: "1.50" must come back as written and not as "1.5", so the
  // constant's text is kept through reading and writing.
  producer.replace(producer.find(col), col.size(), R"({"Constant":{"Num":"1.50"}})");
  EXPECT_NE(rewrite_vertex(vertex_text(producer)).find(R"("1.50")"), std::string::npos);
}

TEST(VertexesWireRecords, EmptySparseRangeIsRefusedWhenTheProducerIsUsed) {
  RecordSourceReadProducerData p;
  // Equal bounds {3, 3} pass, so a range is refused as empty when its start lies above its end, as
  // {4, 3} does below.
  p.condition.eval_requirements = {EvalRequirementsData::Kind::SparseColumnRange, {3, 3}};
  EXPECT_TRUE(check_read_producer(p).has_value());
  // The condition still holds its accepted range, so the refusal comes from the projection. Both
  // expressions of the producer are examined.
  p.projection.eval_requirements = {EvalRequirementsData::Kind::SparseColumnRange, {4, 3}};
  auto refused = check_read_producer(p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "sparse column range must be non-empty");
}

TEST(VertexesWireMessages, RequestsAndResponsesInTheirWrittenForms) {
  ReceiveVertexesRequest q;
  q.address = "ws://127.0.0.1:7001";
  q.instance_id = 9;
  // With its lists left empty the request still writes them as [], not null, and leaves none out.
  EXPECT_EQ(encode_receive_vertexes_request(q), request_text("[]"));
  // The two kinds are written differently: Add carries the whole file object with null for an
  // absent range, Remove just the bare id.
  q.available_files = {
      {AvailableFileChange::Kind::Add, {7, U64Range{0, 4096}, std::nullopt}},
      {AvailableFileChange::Kind::Remove, {7, std::nullopt, std::nullopt}},
  };
  q.available_capacity = {{{"a", "b"}, 0}};
  q.failed_jobs = {~u128{0}};
  const std::string text = encode_receive_vertexes_request(q);
  EXPECT_EQ(text,
            R"({"address":"ws://127.0.0.1:7001","instance_id":9,"available_files":[)"
            R"({"Add":{"id":7,"byte_range":{"start":0,"end":4096},"id_range":null}},{"Remove":7}],)"
            R"("available_capacity":[{"features":["a","b"],"count":0}],"failed_jobs":[)" +
                std::string(kMax) + "]}");
  auto back = parse_receive_vertexes_request(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Compares the whole record, so a field that is written but not read back would show up here.
  EXPECT_EQ(*back, q);

  // A file without its ranges reads with both absent; an extra member is dropped.
  auto sparse = parse_receive_vertexes_request(request_text(R"([{"Update":{"id":4,"x":[]}}])"));
  ASSERT_TRUE(sparse.has_value()) << sparse.error().message();
  EXPECT_EQ(sparse->available_files[0], (AvailableFileChange{AvailableFileChange::Kind::Update,
                                                             {4, std::nullopt, std::nullopt}}));

  ReceiveVertexesResponse empty;
  EXPECT_EQ(encode_receive_vertexes_response(empty), R"({"vertexes":[],"inactive_jobs":[]})");
}

TEST(VertexesWireMessages, MalformedMessagesAreRefused) {
  struct Case {
    std::string text;
    std::string message;
    // Picks the parser for the text. Cases that leave it out go to the request parser.
    bool response = false;
  };
  // Variant names are case-sensitive, so "remove" is unknown. Remove takes a plain number and
  // rejects an object, while Add needs an object with at least an id, as its byte_range may be
  // null.
  const Case cases[] = {
      {request_text(R"([{"remove":7}])"),
       "unknown variant `remove`, expected one of `Add`, `Update`, `Remove`"},
      {request_text(R"([{"Remove":{"id":7}}])"), "invalid number"},
      {request_text(R"(["Add"])"), "invalid type: unit variant, expected newtype variant"},
      {request_text(R"([{"Add":{"byte_range":null}}])"), "missing field `id`"},
      {request_text(R"([{"Add":{"id":1,"byte_range":{"start":0,"end":1,"mid":0}}}])"),
       "unknown field `mid`, expected `start` or `end`"},
      {R"({"vertexes":[]})", "missing field `inactive_jobs`", true},
      {R"({"vertexes":[],"inactive_jobs":[]} {})", "trailing characters", true},
      {R"([[]])", "invalid length 1, expected struct ReceiveVertexesResponse with 2 elements",
       true},
      {R"({"vertexes":[],"inactive_jobs":[]})", "invalid length", false},
  };
  for (const Case& c : cases) {
    std::string message;
    if (c.response) {
      auto r = parse_receive_vertexes_response(c.text);
      message = r ? "read" : r.error().message();
    } else {
      auto r = parse_receive_vertexes_request(c.text);
      message = r ? "read" : r.error().message();
    }
    // This exact text marks the last case, a valid response given to the request parser. What is
    // checked for it is the complaint about the missing address. The case with the longer "invalid
    // length 1" message does not match and goes on to the normal check.
    if (c.message == "invalid length") {
      EXPECT_NE(message.find("missing field `address`"), std::string::npos) << message;
      continue;
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << c.text << "\n -> " << message;
  }
}

TEST(VertexesWireMessages, NestingStopsAtOneHundredTwentySevenLevels) {
  // The arrays sit in the unknown member "x", so the limit must hold even for content that is
  // skipped. The enclosing object counts as a level too: 126 arrays make 127 levels and pass, 127
  // arrays make 128 and are refused.
  auto nested = [](int arrays) {
    return R"({"x":)" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') +
           R"(,"vertexes":[],"inactive_jobs":[]})";
  };
  EXPECT_TRUE(parse_receive_vertexes_response(nested(126)).has_value());
  auto deep = parse_receive_vertexes_response(nested(127));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("recursion limit exceeded"), std::string::npos);
  // An index tree deeper than the limit ends the same way, never in a deep recursion.
  std::string tree = R"({"Index":[1,[]]})";
  // Each pass wraps the tree in one object and one array, adding two levels, so 200 passes give
  // over 400, well past the limit.
  for (int i = 0; i < 200; ++i) tree = R"({"Union":[)" + tree + R"(,{"Index":[1,[]]}]})";
  json::JsonPullReader r = make_vertexes_reader(tree);
  auto refused = read_index_instruction(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace oskel::cluster::vertexes
