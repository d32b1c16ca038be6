// Mutated texts for every JSON reader a peer reaches through the "vertexes" channel: the
// vertexes messages, query fragments and their parts, plan blocks and expressions. Valid texts
// (vertexes a leader handed out for real queries, and hand-written ones) are damaged in many
// ways with fixed seeds; each reading ends in an error value or in a value that writes a text
// which reads back and writes the same text again. Nothing crashes, hangs or holds memory out of
// proportion to the text.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/oskel/cluster/protocol/vertexes/vertex_data.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_messages.h"
#include "oskel/queries/plan/plan_block_json.h"
#include "oskel/runtime/alloc.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/json_form.h"
#include "oskel/value/expr/parser.h"
#include "json_mutator.h"

namespace oskel::cluster::vertexes {
namespace {

using test_support::JsonMutator;

using namespace std::chrono_literals;

// Vertexes a leader handed to a peer for "select n from stream", for a grouped count and for an
// ordered, limited selection.
constexpr std::string_view kPartitionReadVertex =
    R"({"job_id":3756104634020431640760702411012960374,"diagnostic_ctxt":{"trace_id":0,)"
    R"("span_parent":6379349738730956188,"span_id":8669315912306361314,"sampled":true},)"
    R"("fixed_now":639334879393079622,)"
    R"("input":{"ReadPartition":{"producer":{"source_id":"stream",)"
    R"("sparse_accessors":[{"segments":["n"]}],"condition":{"expr":null,)"
    R"("eval_requirements":"None"},"projection":{"exprs":[{"Variable":{"Column":0}}],)"
    R"("eval_requirements":{"SparseColumnRange":{"start":0,"end":1}}},"direction":null,)"
    R"("range":["Unbounded","Unbounded"],"args":[]},)"
    R"("data":{"range":{"start":11068046444225730969600000000,)"
    R"("end":16602069666338596454400000000},)"
    R"("files":[{"id":183066624071850690709034159861606521000,"byte_range":{"start":0,)"
    R"("end":2689},"id_range":null}]}}},"blocks":[],"output":{"address":"ws://127.0.0.1:1",)"
    R"("instance_id":282109264791659606158064566826128574885,)"
    R"("port_id":275127793870262981717263044834978259337,"segment":0,"channel_capacity":null},)"
    R"("requirements":["remote","sched_class_0","v2"]})";

// Column 0 is the grouping key, and columns 1 and 2 feed the Sum and the Max, which is why the
// port propagates three columns. FragmentPartsReadOrFailWithoutHarm takes this vertex's input with
// std::get<InputPortData>, so the text must keep a Port input.
constexpr std::string_view kGroupingVertex =
    R"({"job_id":278467234743202861446992174217245058005,"diagnostic_ctxt":{"trace_id":0,)"
    R"("span_parent":2324333650791803912,"span_id":4708403766820773653,"sampled":true},)"
    R"("fixed_now":639334879402559427,)"
    R"("input":{"Port":{"id":26407780215765046599528924502957715138,"merge":"Unordered",)"
    R"("channel_capacity":1000,"segment_count":3,"propagated_cols":3}},)"
    R"("blocks":[{"Grouping":{"key":[{"Variable":{"Column":0}}],)"
    R"("group":{"Reducer":{"reductions":[{"arguments":[{"Variable":{"Column":1}}],)"
    R"("operation":"Sum"},{"arguments":[{"Variable":{"Column":2}}],"operation":"Max"}]}}}},)"
    R"({"Transform":{"columns":[{"Call":[{"ByName":"coalesce"},[{"Variable":{"Column":1}},)"
    R"({"Constant":{"Num":"0"}}]]},{"Variable":{"Column":2}}]}}],)"
    R"("output":{"address":"ws://127.0.0.1:1",)"
    R"("instance_id":282109264791659606158064566826128574885,)"
    R"("port_id":186555446828391026420134929152534571512,"segment":0,"channel_capacity":null},)"
    R"("requirements":["remote","sched_class_0","v2"]})";

// The only sort in the corpus with a numeric limit; the hand-written Sort block has a null one, so
// both forms of the field are read.
constexpr std::string_view kSortVertex =
    R"({"job_id":94473722146090036310325819562378591424,"diagnostic_ctxt":{"trace_id":0,)"
    R"("span_parent":12808856365785949712,"span_id":2109368296686757565,"sampled":true},)"
    R"("fixed_now":639334880070634091,)"
    R"("input":{"Port":{"id":174773321255182907431508328946501510859,"merge":"Unordered",)"
    R"("channel_capacity":21,"segment_count":3,"propagated_cols":1}},)"
    R"("blocks":[{"Sort":{"propagated_cols":1,"key":[[{"Variable":{"Column":0}},"Descending"]],)"
    R"("limit":7}}],"output":{"address":"ws://127.0.0.1:1",)"
    R"("instance_id":97115765596160480669039446843879688734,)"
    R"("port_id":66732224268103959154368178405200914024,"segment":0,"channel_capacity":null},)"
    R"("requirements":["remote","sched_class_0","v2"]})";
// How many mutations each reader meets; OSKEL_WIRE_MUTATIONS raises it for a long local run.
std::size_t mutation_count(std::size_t usual) {
  // The variable replaces the usual count in each test alike: a value of 50000 gives every reader
  // 50000 mutations, including those that otherwise get 4000.
  if (const char* env = std::getenv("OSKEL_WIRE_MUTATIONS")) return std::strtoull(env, nullptr, 10);
  return usual;
}

// What a reader gives for one whole text: the value written back, and the bytes the value held
// while it was alive (the thread's allocation account); no text when the reading failed.
struct Reading {
  // Also stays empty when a value was read but more text follows it.
  std::optional<std::string> written;
  // Remains 0 for a refused text, so the memory limit in expect_sound bears on accepted values.
  std::uint64_t held = 0;
};

// `r` must have been made over the same `text`, and `read` advances it in place. `write` appends
// to a string rather than returning one, which is what separates this helper from parse_whole.
template <class Read, class Write>
Reading read_whole(std::string_view text, json::JsonPullReader r, Read read, Write write) {
  // The reader was built as a parameter before this point, so whatever its construction allocated
  // is not charged to the value.
  const std::uint64_t before = runtime::current_account_bytes();
  auto value = read(r);
  Reading out;
  // The end is checked only after a value was read. For a number reader, "7 8" yields a value and
  // is still refused here.
  if (!value || !r.expect_end()) return out;
  // Taken while `value` is alive and before anything is written, so the output string does not
  // count as held memory.
  const std::uint64_t after = runtime::current_account_bytes();
  // The counts are unsigned: if the account went down during the reading, a plain subtraction
  // would wrap to a huge number and break the limit in expect_sound.
  out.held = after > before ? after - before : 0;
  out.written.emplace();
  write(*value, *out.written);
  (void)text;
  return out;
}

// A reader of a whole message text (`parse` checks that nothing follows the value).
template <class Parse, class Write>
Reading parse_whole(std::string_view text, Parse parse, Write write) {
  // Same order as in read_whole: account, parse, account again, and only then write, so that the
  // written text stays out of the measure.
  const std::uint64_t before = runtime::current_account_bytes();
  auto value = parse(text);
  Reading out;
  if (!value) return out;
  const std::uint64_t after = runtime::current_account_bytes();
  out.held = after > before ? after - before : 0;
  out.written = write(*value);
  return out;
}

// A reader on the vertexes channel's limits whose values have a JSON writer.
template <class Read>
std::function<Reading(std::string_view)> wire(Read read) {
  // `read` is captured by copy because the returned function outlives this call.
  return [read](std::string_view text) {
    // Each text gets a fresh reader. The append_json overload is picked by the type that `read`
    // yields, so a reader whose value has no such overload needs its own lambda, as "u128" does.
    return read_whole(text, make_vertexes_reader(text), read,
                      [](const auto& v, std::string& out) { append_json(out, v); });
  };
}

// One reader under test. `read` is called again on its own output, so it must not carry state from
// one text to the next, and each corpus text must be one that `read` accepts, or fuzz stops at
// once.
struct WireReader {
  std::string name;
  std::function<Reading(std::string_view)> read;
  std::vector<std::string> corpus;
};

// Totals of one fuzz call over corpus texts, cuts and mutants together. fuzz also compares
// `accepted` before and after a text to learn whether that text was taken.
struct Counts {
  std::size_t accepted = 0;
  std::size_t refused = 0;
  std::chrono::nanoseconds slowest{0};
  double most_held_per_byte = 0;
};

// One text: an error value, or a value that writes a text which reads back to the same text.
// The value holds at most a bounded multiple of the text's size, and the reading is quick.
void expect_sound(const WireReader& reader, std::string_view text, Counts& counts) {
  // The time covers reading and writing back, since reader.read does both.
  const auto start = std::chrono::steady_clock::now();
  const Reading first = reader.read(text);
  const auto took = std::chrono::steady_clock::now() - start;
  counts.slowest = std::max(counts.slowest, took);
  // A failed ASSERT returns from this function only, so fuzz tests HasFatalFailure after each call
  // to stop as well.
  ASSERT_LT(took, 2s) << reader.name << ": " << text;
  // The flat 65536 bytes leave room for short texts, where fixed costs outweigh the text. A
  // 1000-byte text may hold 256 * 1000 + 65536 = 321536 bytes.
  const std::uint64_t limit = 256 * text.size() + 65536;
  ASSERT_LE(first.held, limit) << reader.name << ": " << text;
  // The divisor is at least 1 because cutting a corpus text at 0 gives an empty text.
  counts.most_held_per_byte =
      std::max(counts.most_held_per_byte,
               static_cast<double>(first.held) / std::max<std::size_t>(1, text.size()));
  if (!first.written) {
    ++counts.refused;
    return;
  }
  ++counts.accepted;
  // The second reading is compared with the first written text, not with `text`: a mutant may
  // spell a value differently from the writer, but the writer's own spelling must be a fixed
  // point.
  const Reading again = reader.read(*first.written);
  // Must be fatal, since the next check dereferences the second result.
  ASSERT_TRUE(again.written.has_value())
      << reader.name << ": " << text << "\n wrote " << *first.written;
  ASSERT_EQ(*again.written, *first.written) << reader.name << ": " << text;
}

// Every corpus text as it is and cut at every byte, then `mutations` mutated texts.
void fuzz(const WireReader& reader, std::uint64_t seed, std::size_t mutations) {
  SCOPED_TRACE(reader.name);
  // The choice of a base text below takes a remainder by the corpus size, which must not be zero.
  ASSERT_FALSE(reader.corpus.empty());
  Counts counts;
  for (const std::string& text : reader.corpus) {
    const Reading whole = reader.read(text);
    // A corpus text that is refused would make its mutants test little but refusals, so this ends
    // the run early with a clear message.
    ASSERT_TRUE(whole.written.has_value()) << reader.name << " refuses its own corpus: " << text;
    // Runs from the empty text up to and including the whole one, so a text of 20 bytes gives 21
    // readings.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      expect_sound(reader, std::string_view(text).substr(0, cut), counts);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // The mutator and the pool's generator `g` start from the same seed but are separate objects, so
  // picks from the pool do not use up the mutator's random numbers.
  JsonMutator m(seed);
  // Accepted mutants are mutated again in turn with the corpus, so that the edits pile up.
  std::vector<std::string> accepted;
  std::mt19937_64 g(seed);
  for (std::size_t i = 0; i < mutations; ++i) {
    // Odd rounds start from an accepted mutant once there is one; until then they use the corpus
    // too.
    const bool again = !accepted.empty() && i % 2 == 1;
    // With i / 2, the even rounds 0, 2, 4 take corpus texts 0, 1, 2. Using i itself would make
    // them skip every second text of an even-sized corpus. `base` may refer into `accepted`, so
    // the mutation is finished before the pool changes below.
    const std::string& base = again ? accepted[g() % accepted.size()]
                                    : reader.corpus[(i / 2) % reader.corpus.size()];
    std::string text = m.mutate(base);
    const std::size_t before = counts.accepted;
    expect_sound(reader, text, counts);
    if (::testing::Test::HasFatalFailure()) return;
    // The size cap keeps repeated edits from growing the texts without end, and with at most 256
    // entries the pool stays under 16 MiB of text.
    if (counts.accepted > before && text.size() < 65536) {
      if (accepted.size() < 256) {
        accepted.push_back(std::move(text));
      } else {
        // A full pool replaces a random entry, so newer mutants keep coming in while some older
        // ones remain.
        accepted[g() % accepted.size()] = std::move(text);
      }
    }
  }
  // Both outcomes must occur, or the mutations are not reaching the reader.
  EXPECT_GT(counts.accepted, reader.corpus.size());
  // With 20000 mutations, more than 2000 texts must be refused; refused cuts count as well. The
  // check on acceptances is strict because the uncut corpus texts alone already bring that count
  // to the corpus size.
  EXPECT_GT(counts.refused, mutations / 10);
  std::printf("[ %s ] %zu accepted, %zu refused, slowest %.3f ms, most held %.1f bytes a byte\n",
              reader.name.c_str(), counts.accepted, counts.refused,
              std::chrono::duration<double, std::milli>(counts.slowest).count(),
              counts.most_held_per_byte);
}

// Parses the source text and then converts the tree to its intermediate form. Meant for fixed
// texts that are known to parse: the EXPECT calls report a failure but do not end the function
// before the result is dereferenced.
expr::Expression parsed(std::string_view text) {
  auto p = expr::parse_expression(text);
  EXPECT_TRUE(p.has_value()) << text;
  auto e = expr::into_intermediate(std::move(*p));
  EXPECT_TRUE(e.has_value()) << text;
  return std::move(*e);
}

// Expressions of every kind of node, as the parser makes them.
const std::vector<std::string_view> kExpressionTexts = {
    "n > 42 and @mt <> 'x'",
    "coalesce(sum(n), 0)",
    "if a then b else c + 1",
    "level = 'Error' and not (x <> 1.50 or -y.z >= 007)",
    "x['a b'][0][y]",
    "{b: 1, a: {c: [], 'd e': {}}, B: null, '': true, 'it''s': false}",
    "[col(3), this(), id(), now(), |x, y| x + y, || 1]",
    "let {a: 1, b: |q| q} in if a then b(a) else let {} in -a",
    "percentile(x, 95) ^ 2 % 3",
};

// Blocks of every kind, written by hand.
const std::vector<std::string_view> kBlockTexts = {
    R"({"Limit":{"propagated_cols":2,"limit":10}})",
    R"({"Sort":{"propagated_cols":1,"key":[[{"Variable":{"Column":0}},"Descending"]],)"
    R"("limit":null}})",
    R"({"Fill":{"range":[10,null],"origin":0,"interval":5,"fill_values":[null,"Null",)"
    R"({"Num":"7"}]}})",
    R"({"Reducer":{"reductions":[{"arguments":[],"operation":"Count"},{"arguments":)"
    R"([{"Variable":{"Column":0}}],"operation":{"ShortCircuiting":"Any"}}]}})",
    R"({"Grouping":{"key":[{"Variable":{"Column":0}}],"group":{"Reducer":{"reductions":[]}}}})",
    R"({"GroupedLimit":{"key":[],"value":[{"Variable":{"Column":0}}],"limit":1,)"
    R"("direction":"Ascending"}})",
    R"({"WindowedFill":{"range":[1,2],"origin":3,"interval":4,"fill_values":[{"Bool":true}],)"
    R"("sort_direction":"Descending"}})",
    R"({"Memoize":{"propagated_cols":0,"computation_key":"a\"\n"}})",
    R"({"Unnest":{"incoming_cols":2,"elements":{"Variable":{"Column":0}}}})",
};

// A partitioned read with every part the real vertexes leave out: a condition, index look-ups,
// a byte filter, a bookmark, id bounds, a direction, a file's id range.
VertexData hand_made_read() {
  // The parts are chosen to reach forms the leader's texts lack.
  // FragmentPartsReadOrFailWithoutHarm takes this value apart by position, so args[0] must stay an
  // index instruction and the partition must keep at least two files.
  RecordSourceReadProducerData p;
  p.source_id = "stream";
  p.sparse_accessors = std::vector<AccessorPathData>{{{"a", "b c"}}, {{}}};
  p.condition.expr = parsed("n > 42 and @mt <> 'x'");
  p.condition.eval_requirements = {EvalRequirementsData::Kind::Value, {}};
  p.projection.exprs = {parsed("n"), parsed("[n, {b: 2.50}]")};
  p.projection.eval_requirements = {EvalRequirementsData::Kind::SparseColumnRange, {1, 3}};
  p.direction = ReadDirectionData::Backwards;
  p.range_start = {IdBound::Kind::Included, 5};
  // ~u128{0} is 340282366920938463463374607431768211455, the largest 128-bit value, so the number
  // reader is tried at its upper edge.
  p.range_end = {IdBound::Kind::Excluded, ~u128{0}};
  IndexInstructionData leaf{IndexInstructionData::Kind::Index, 7, {104, 105}, {}};
  IndexInstructionData other{IndexInstructionData::Kind::Index, ~u128{0}, {}, {}};
  IndexInstructionData both{IndexInstructionData::Kind::Intersect, 0, {}, {leaf, other}};
  // The instruction nests three levels deep: a Union of an Intersect and a leaf, where the
  // Intersect holds that same leaf and another. The byte filter includes a quote that has to be
  // escaped, and the bookmark is the largest 32-bit value.
  p.args = {IndexInstructionData{IndexInstructionData::Kind::Union, 0, {}, {both, leaf}},
            ByteFilterArg{{"ab", "c\"d"}}, BookmarkArg{0xFFFF'FFFFu}};
  // The first file has both a byte range and an id range, the second has neither, so present and
  // absent optional fields are both written.
  PartitionData data{{0, ~u128{0}}, {{3, U64Range{0, 4096}, U128Range{1, 9}}, {4, {}, {}}}};
  VertexData v;
  v.job_id = ~u128{0};
  v.diagnostic_ctxt = {1, 2, 3, false};
  v.fixed_now = 17;
  v.input = PartitionReadData{std::move(p), std::move(data)};
  // The block text is wrapped in brackets because the parser used here takes a list; the result is
  // a single Limit block.
  v.blocks = *queries::block_list_from_json("[" + std::string(kBlockTexts[0]) + "]");
  // The quote in the address needs escaping, and 1 << 120 does not fit in 64 bits.
  v.output = {"ws://a\"b", u128{1} << 120, 1, 5, 10};
  v.requirements = {"remote", "v2"};
  return v;
}

// Supplies the PartitionExecute input, which no other corpus vertex has, over a partition without
// files. Fields not set here keep their defaults, so a nearly bare vertex is read as well.
VertexData hand_made_execute() {
  VertexData v;
  v.input = PartitionExecuteData{{"sp_x", {parsed("now()"), parsed("'a'")}, 1}, {{1, 2}, {}}};
  v.output.address = "ws://127.0.0.1:1";
  return v;
}

// Uses the same append_json overloads as `wire`, so corpus texts made here are already in the
// writer's own spelling.
template <class T>
std::string json_of(const T& v) {
  std::string out;
  append_json(out, v);
  return out;
}

VertexData read_vertex(std::string_view text) {
  json::JsonPullReader r = make_vertexes_reader(text);
  auto v = read_vertex_data(r);
  EXPECT_TRUE(v.has_value()) << text;
  return std::move(*v);
}

// The order matters: the response test picks texts 0, 1 and 3 by index.
std::vector<std::string> vertex_corpus() {
  return {std::string(kPartitionReadVertex), std::string(kGroupingVertex), std::string(kSortVertex),
          json_of(hand_made_read()), json_of(hand_made_execute())};
}

// Uses each change kind with a different set of ranges: Add with bytes only, Update with bytes and
// ids, Remove with neither. The second capacity entry has no requirements and a count of 0, to
// cover the empty case.
ReceiveVertexesRequest hand_made_request() {
  ReceiveVertexesRequest q;
  q.address = "ws://127.0.0.1:7001";
  q.instance_id = ~u128{0};
  q.available_files = {{AvailableFileChange::Kind::Add, {7, U64Range{0, 4096}, std::nullopt}},
                       {AvailableFileChange::Kind::Update, {8, U64Range{0, 8192}, U128Range{5, 9}}},
                       {AvailableFileChange::Kind::Remove, {7, std::nullopt, std::nullopt}}};
  q.available_capacity = {{{"v2", "sched_class_0"}, 3}, {{}, 0}};
  q.failed_jobs = {1, ~u128{0}};
  return q;
}

TEST(WireMutations, VertexesReadOrFailWithoutHarm) {
  // Each fuzz call in these tests has its own seed, so a failure can be repeated by running that
  // test again with the same mutation count.
  fuzz({"vertex", wire(read_vertex_data), vertex_corpus()}, 61, mutation_count(20000));
}

TEST(WireMutations, VertexesMessagesReadOrFailWithoutHarm) {
  const std::vector<std::string> vertexes = vertex_corpus();
  const std::string response = R"({"vertexes":[)" + vertexes[0] + "," + vertexes[1] + "," +
                               vertexes[3] + R"(],"inactive_jobs":[5,)" +
                               "340282366920938463463374607431768211455]}";
  auto whole_response = [](std::string_view text) {
    return parse_whole(text, parse_receive_vertexes_response, encode_receive_vertexes_response);
  };
  // The second text has both lists empty, a valid response that the first one does not cover.
  fuzz({"response", whole_response, {response, R"({"vertexes":[],"inactive_jobs":[]})"}}, 62,
       mutation_count(10000));
  // A request read back is also the same value.
  auto whole_request = [](std::string_view text) {
    // Comparing values catches what comparing texts cannot: if the writer left a field out, both
    // written texts would lack it and still be equal.
    return parse_whole(text, parse_receive_vertexes_request, [&](const ReceiveVertexesRequest& v) {
      std::string written = encode_receive_vertexes_request(v);
      auto again = parse_receive_vertexes_request(written);
      EXPECT_TRUE(again.has_value() && *again == v) << text;
      return written;
    });
  };
  fuzz({"request", whole_request, {encode_receive_vertexes_request(hand_made_request())}}, 63,
       mutation_count(10000));
}

TEST(WireMutations, PlanBlocksReadOrFailWithoutHarm) {
  // The blocks of the real vertexes and every kind written by hand, in a vertexes message and
  // as whole texts under the plan form's own (deeper) limit.
  std::vector<std::string> lists;
  // Vertexes without blocks contribute an empty list, so "[]" is part of the corpus.
  for (const std::string& text : vertex_corpus()) {
    std::string out;
    queries::serialize_block_list_json(read_vertex(text).blocks, out);
    lists.push_back(std::move(out));
  }
  std::string all = "[";
  // The closing bracket is chosen by comparing contents with the last block text, so that text
  // must not also occur earlier in kBlockTexts, or the list would close too soon.
  for (std::string_view b : kBlockTexts)
    all += std::string(b) + (b == kBlockTexts.back() ? "]" : ",");
  lists.push_back(all);
  auto in_message = [](std::string_view text) {
    return read_whole(text, make_vertexes_reader(text), queries::read_block_list_json,
                      [](const std::vector<Block>& v, std::string& out) {
                        queries::serialize_block_list_json(v, out);
                      });
  };
  fuzz({"blocks in a message", in_message, lists}, 64, mutation_count(10000));
  auto whole_block = [](std::string_view text) {
    return parse_whole(text, queries::block_from_json,
                       [](const Block& b) { return queries::block_to_json(b); });
  };
  // The inner braces hold a pair of iterators, which makes every block text a corpus entry of its
  // own.
  fuzz({"block", whole_block, {kBlockTexts.begin(), kBlockTexts.end()}}, 65, mutation_count(10000));
}

TEST(WireMutations, ExpressionsReadOrFailWithoutHarm) {
  std::vector<std::string> corpus;
  // The corpus holds the JSON form of each expression, not its source text, because the JSON
  // reader is what is tested.
  for (std::string_view text : kExpressionTexts) corpus.push_back(expr::to_json(parsed(text)));
  auto whole = [](std::string_view text) {
    return parse_whole(text, expr::deserialize_json,
                       [](const expr::Expression& e) { return expr::to_json(e); });
  };
  fuzz({"expression", whole, corpus}, 66, mutation_count(20000));
}

TEST(WireMutations, FragmentPartsReadOrFailWithoutHarm) {
  const VertexData read = hand_made_read();
  // Refers into `read`, which therefore has to stay alive and unchanged while the corpora are
  // built; json_of then copies each part into a string of its own.
  const auto& partition = std::get<PartitionReadData>(read.input);
  const VertexData port = read_vertex(kGroupingVertex);
  const VertexData execute = hand_made_execute();
  std::vector<std::string> args;
  for (const auto& a : partition.producer.args) args.push_back(json_of(a));
  // The hand-made read has an Included start and an Excluded end; the bare string adds the
  // unbounded form.
  std::vector<std::string> bounds = {json_of(partition.producer.range_start),
                                     json_of(partition.producer.range_end), R"("Unbounded")"};
  const std::vector<WireReader> readers = {
      {"u128",
       [](std::string_view text) {
         // Written with append_u128 rather than append_json, hence no `wire`. Of the corpus
         // numbers, 18446744073709551616 is 2^64, the first that needs more than 64 bits, and the
         // last is 2^128 - 1, the largest that fits.
         return read_whole(text, make_vertexes_reader(text), read_wire_u128,
                           [](u128 v, std::string& out) { append_u128(out, v); });
       },
       {"0", "7", "18446744073709551616", "340282366920938463463374607431768211455"}},
      {"id bound", wire(read_id_bound), bounds},
      {"eval requirements",
       wire(read_eval_requirements),
       {json_of(partition.producer.projection.eval_requirements), R"("Value")", R"("None")"}},
      {"index instruction",
       wire(read_index_instruction),
       {json_of(std::get<IndexInstructionData>(partition.producer.args[0]))}},
      {"producer arg", wire(read_producer_arg), args},
      {"read producer", wire(read_read_producer), {json_of(partition.producer)}},
      {"partition data", wire(read_partition_data), {json_of(partition.data)}},
      {"stored procedure",
       wire(read_stored_procedure),
       {json_of(std::get<PartitionExecuteData>(execute.input).producer)}},
      {"vertex input",
       wire(read_vertex_input),
       {json_of(read.input), json_of(port.input), json_of(execute.input), R"("Scalar")"}},
      {"outgoing edge", wire(read_outgoing_edge), {json_of(read.output), json_of(port.output)}},
      {"input port", wire(read_input_port), {json_of(std::get<InputPortData>(port.input))}},
      {"diagnostic context", wire(read_diagnostic_context), {json_of(read.diagnostic_ctxt)}},
      {"file record",
       [](std::string_view text) {
         // read_file_record takes a second argument besides the reader, so it is wrapped in a
         // lambda instead of being passed to `wire`.
         return read_whole(
             text, make_vertexes_reader(text),
             [](json::JsonPullReader& r) { return read_file_record(r, "struct PartitionFile"); },
             [](const FileRangeRecord& v, std::string& out) { append_json(out, v); });
       },
       {json_of(partition.data.files[0]), json_of(partition.data.files[1])}},
      {"file change",
       wire(read_available_file_change),
       {json_of(hand_made_request().available_files[1]),
        json_of(hand_made_request().available_files[2])}},
  };
  // Seeds follow the order of the list: "u128" gets 70, "id bound" 71. Adding a reader at the end
  // keeps the others' mutations as they were; adding one in the middle shifts all that follow.
  std::uint64_t seed = 70;
  // HasFatalFailure holds for the whole test, so after a fatal failure in one reader the later
  // ones stop after their first checked text; look at the first failure reported.
  for (const WireReader& reader : readers) fuzz(reader, seed++, mutation_count(4000));
}

}  // namespace
}  // namespace oskel::cluster::vertexes
