// The evaluator over compiled index definitions: each declared index's program runs on the
// event's (id, document) row and its term is marked on the event's page.

#include "oskel/bytes/store/stream/index/compiled_index_evaluator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/bytes/persistent/index_set/kind_builders.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/bytes/store/stream/index/index_partition_computation.h"
#include "oskel/std/base64.h"
#include "oskel/runtime/context.h"
#include "oskel/value/json/read_complete.h"
#include "stable_span_test_support.h"

namespace oskel::bytes {
namespace {

value::Value json(std::string_view text) {
  return std::move(*value::parse_json_bytes(text)).into_owned_tree();
}

// Bits of a bitmap index's body: page p is bit 0x80 >> (p % 8) of byte p / 8; 0xFF alone is all.
std::vector<std::uint64_t> bitmap_pages(IndexSetBuilder& b, const IndexId& id,
                                        std::uint64_t pages) {
  auto* bitmap = dynamic_cast<BitmapIndexBuilder*>(b.kinds().at(id).builder.get_mut().get());
  EXPECT_NE(bitmap, nullptr);
  if (bitmap == nullptr) return {};
  const std::vector<std::uint8_t> body = bitmap->finish();
  std::vector<std::uint64_t> out;
  for (std::uint64_t p = 0; p < pages; ++p) {
    const bool all = body.size() == 1 && body[0] == 0xFF;
    if (all || (p / 8 < body.size() && (body[p / 8] & (0x80 >> (p % 8))) != 0)) out.push_back(p);
  }
  return out;
}

class CompiledIndexEvaluatorTest : public ::testing::Test {
 protected:
  CompiledIndexEvaluatorTest()
      : runtime_(runtime::RuntimeExecutionContext::standalone()), task_(runtime_, descriptor()) {}
  static runtime::TaskDescriptor descriptor() {
    runtime::TaskDescriptor d;
    d.task_id = runtime::TaskId{3};
    return d;
  }
  runtime::RuntimeExecutionContext runtime_;
  runtime::TaskExecutionContext task_;
};

TEST_F(CompiledIndexEvaluatorTest, IdsAndKindsOfTheDeclaredIndexes) {
  EXPECT_EQ(index_id_from_number((u128(0x0102030405060708) << 64) | 0x090A0B0C0D0E0F10),
            (IndexId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  // A declared kind is the kind the index set stores: one enum, the kind byte its value.
  EXPECT_EQ(static_cast<std::uint8_t>(IndexKind::Bitmap), 0);
  EXPECT_EQ(static_cast<std::uint8_t>(IndexKind::Hashmap4), 1);
  EXPECT_EQ(static_cast<std::uint8_t>(IndexKind::BTree4), 2);
}

// Definitions from the indexes argument, evaluated event by event: hits land on the event's page,
// values without a term and missing values are tallied, and `id()` reads the event's timestamp.
TEST_F(CompiledIndexEvaluatorTest, MarksTheTermsOfEachEventOnItsPage) {
  const std::string indexes =
      R"([{"object":"stream","id":1,"kind":"bitmap","encoding":"boolean","expr":"level = 'error'"},)"
      R"({"object":"stream","id":2,"kind":"bitmap","encoding":"true","expr":"tags.prod"},)"
      R"({"object":"stream","id":3,"kind":"hashmap4","encoding":"murmur3","expr":"host"},)"
      R"({"object":"stream","id":4,"kind":"bitmap","encoding":"true","expr":"id() = 110"}])";
  value::Value args[] = {json("0"), json(indexes)};
  auto prepared = value::prepare_index_definitions(args);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  ASSERT_EQ(prepared->entries.size(), 4u);

  std::vector<DeclaredIndex> declared = declared_indexes(prepared->entries);
  ASSERT_EQ(declared.size(), 4u);
  EXPECT_EQ(declared[2].id, index_id_from_number(3));
  EXPECT_EQ(declared[2].kind, IndexKind::Hashmap4);
  // An index the builder declares without a definition has no value on any event.
  const IndexId undefined = index_id_from_number(99);
  declared.push_back({undefined, IndexKind::Bitmap});

  CompiledIndexEvaluator evaluator(prepared->entries);
  constexpr std::uint64_t kSpan = 1 << 20;
  IndexSetBuilder builder(declared, kSpan, 0);
  IndexTallies tallies;
  IndexingContext context{task_, evaluator, declared, tallies};

  struct Event {
    u128 timestamp;
    std::uint64_t page;
    std::string_view text;
  };
  const Event events[] = {
      {100, 0, R"({"level":"error","tags":{"prod":true},"host":"a"})"},
      {110, 2, R"({"level":"info","tags":{"prod":false}})"},
      {120, 5, R"({"level":"error","host":"b"})"},
  };
  for (const Event& e : events) {
    IndexingRequest request{e.page, context, builder};
    auto r = evaluator.evaluate_event(e.timestamp, e.text, request);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Hits: level on every event (a boolean term each; the bitmap keeps only true), prod on 0,
  // host on 0 and 5, `id() = 110` on 2.
  EXPECT_EQ(tallies.hits, 3u + 1u + 2u + 1u);
  // Missing: host on 2, tags.prod on 5, the index without a definition on all three.
  EXPECT_EQ(tallies.missing, 1u + 1u + 3u);
  // Without a term: prod false on 2, `id() = 110` false on 0 and 5.
  EXPECT_EQ(tallies.without_term, 1u + 2u);

  const std::uint64_t pages = 8;
  EXPECT_EQ(bitmap_pages(builder, index_id_from_number(1), pages),
            (std::vector<std::uint64_t>{0, 5}));
  EXPECT_EQ(bitmap_pages(builder, index_id_from_number(2), pages), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(bitmap_pages(builder, index_id_from_number(4), pages), (std::vector<std::uint64_t>{2}));
}

// An id declared twice is one index: the first definition decides its kind and its values, so
// the builder's slot and the evaluator agree and each event is evaluated once per index.
TEST_F(CompiledIndexEvaluatorTest, ARepeatedIdKeepsItsFirstDefinition) {
  value::Value args[] = {
      json("0"),
      json(R"([{"object":"stream","id":5,"kind":"bitmap","encoding":"boolean","expr":"a"},)"
           R"({"object":"stream","id":6,"kind":"bitmap","encoding":"true","expr":"true"},)"
           R"({"object":"stream","id":5,"kind":"hashmap4","encoding":"murmur3","expr":"b"}])")};
  auto prepared = value::prepare_index_definitions(args);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_EQ(prepared->entries.size(), 3u);
  const std::vector<DeclaredIndex> declared = declared_indexes(prepared->entries);
  ASSERT_EQ(declared.size(), 2u);
  EXPECT_EQ(declared[0].id, index_id_from_number(5));
  EXPECT_EQ(declared[0].kind, IndexKind::Bitmap);
  EXPECT_EQ(declared[1].id, index_id_from_number(6));

  CompiledIndexEvaluator evaluator(prepared->entries);
  IndexSetBuilder builder(declared, 1 << 20, 0);
  IndexTallies tallies;
  IndexingContext context{task_, evaluator, declared, tallies};
  IndexingRequest request{3, context, builder};
  ASSERT_TRUE(evaluator.evaluate_event(1, R"({"a":true,"b":"x"})", request).has_value());
  EXPECT_EQ(tallies.hits, 2u);
  EXPECT_EQ(bitmap_pages(builder, index_id_from_number(5), 8), (std::vector<std::uint64_t>{3}));
}

// A stored event that is not JSON is damage: the evaluation fails and marks nothing.
TEST_F(CompiledIndexEvaluatorTest, AnEventThatIsNotJsonFails) {
  value::Value args[] = {
      json("0"),
      json(R"([{"object":"stream","id":1,"kind":"bitmap","encoding":"true","expr":"true"}])")};
  auto prepared = value::prepare_index_definitions(args);
  ASSERT_TRUE(prepared.has_value());
  const std::vector<DeclaredIndex> declared = declared_indexes(prepared->entries);
  CompiledIndexEvaluator evaluator(prepared->entries);
  IndexSetBuilder builder(declared, 1 << 20, 0);
  IndexTallies tallies;
  IndexingContext context{task_, evaluator, declared, tallies};
  for (std::string_view text :
       {std::string_view(R"({"a":)"), std::string_view("\xff"), std::string_view("")}) {
    IndexingRequest request{0, context, builder};
    EXPECT_FALSE(evaluator.evaluate_event(1, text, request).has_value()) << text;
  }
  EXPECT_EQ(tallies.hits, 0u);
}

// One record's terms, index by index in declaration order: a value the encoding cannot
// represent (33 hexadecimal digits for the identifier encoding) counts as without a term and
// marks nothing; an index the builder does not hold fails with an error naming the index, ends
// the record there and leaves the tallies as they were counted before it.
TEST_F(CompiledIndexEvaluatorTest, IndexRecordTermsStopsAtTheFirstRefusedMark) {
  value::Value args[] = {
      json("0"),
      json(
          R"([{"object":"stream","id":1,"kind":"hashmap4","encoding":"nzhex32murmur3","expr":"trace"},)"
          R"({"object":"stream","id":2,"kind":"bitmap","encoding":"true","expr":"ok"},)"
          R"({"object":"stream","id":3,"kind":"bitmap","encoding":"true","expr":"ok"}])")};
  auto prepared = value::prepare_index_definitions(args);
  ASSERT_TRUE(prepared.has_value());
  const std::vector<DeclaredIndex> declared = declared_indexes(prepared->entries);
  ASSERT_EQ(declared.size(), 3u);
  CompiledIndexEvaluator evaluator(prepared->entries);
  // The builder holds indexes 1 and 3 only.
  const std::vector<DeclaredIndex> held = {declared[0], declared[2]};
  IndexSetBuilder builder(held, 1 << 20, 0);
  IndexTallies tallies;
  IndexingContext context{task_, evaluator, declared, tallies};

  struct Case {
    std::string_view payload;
    bool ok;
    IndexTallies after;  // cumulative
  };
  const Case cases[] = {
      // 32 digits: a term; `ok` absent twice.
      {R"({"trace":"0123456789abcdef0123456789abcdef"})", true, {2, 0, 1}},
      // 33 digits: no term; `ok` absent twice.
      {R"({"trace":"0123456789abcdef0123456789abcdef0"})", true, {4, 1, 1}},
      // `ok` true: index 2 is counted and refused; index 3 is not evaluated.
      {R"({"trace":"","ok":true})", false, {4, 2, 2}},
  };
  for (const Case& c : cases) {
    IndexingRequest request{7, context, builder};
    auto r = index_record_terms(evaluator, request, 1, c.payload);
    ASSERT_EQ(r.has_value(), c.ok) << c.payload;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(),
                "error marking a hit on index " + index_id_text(index_id_from_number(2)));
    }
    EXPECT_EQ(tallies.missing, c.after.missing) << c.payload;
    EXPECT_EQ(tallies.without_term, c.after.without_term) << c.payload;
    EXPECT_EQ(tallies.hits, c.after.hits) << c.payload;
  }
  EXPECT_EQ(bitmap_pages(builder, index_id_from_number(3), 8), (std::vector<std::uint64_t>{}));
}

// Takes the one row of a partition: its number and its Base64 builder text.
class RowCopy final : public value::RowSink {
 public:
  std::vector<std::string> rows;
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    if (row.size() == 2 && row[0].is_decimal() && row[1].is_string())
      rows.push_back(row[0].as_decimal().to_string() + " " + std::string(row[1].as_str()));
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return fail(Error::generic("frames are not expected"));
  }
};

// The computation's row source over a stored span: the prepared definitions index the span's
// events and the one row carries the partition number and the builder with their hits. Pages
// count from file offset 0, and the span's meta frame fills page 0, so its first event starts on
// page 1; a long event pushes the third one onto page 2.
TEST_F(CompiledIndexEvaluatorTest, PartitionComputationOverASpan) {
  testing::ScratchDir dir;
  FileMetaValues meta;
  ASSERT_TRUE(meta.set(kCompressionMetaTag, testing::Bytes{kSchemeUncompressed}));
  const std::string texts[] = {R"({"level":"error"})",
                               R"({"level":"info","pad":")" + std::string(4000, 'x') + "\"}",
                               R"({"level":"error"})"};
  std::vector<testing::SpanEvent> events;
  for (const std::string& text : texts) {
    testing::Bytes stored;
    uncompressed_payload_encode(testing::to_bytes(text), stored);
    events.push_back({100 + 10 * u128(events.size()), std::move(stored)});
  }
  const auto span = testing::build_span(dir.path(), events, std::move(meta));
  ASSERT_EQ(span_pages(span.length), 3u);
  {
    auto reader = StableSpanReader::open_range(testing::handle_of(span), 0, 1000,
                                               HitSelection::all_pages(), false);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(testing::read_all(*reader).pages, (std::vector<std::uint64_t>{1, 1, 2}));
  }

  value::Value args[] = {
      json("4"),
      json(R"([{"object":"stream","id":7,"kind":"bitmap","encoding":"boolean",)"
           R"("expr":"level = 'error'"},)"
           R"x({"object":"stream","id":8,"kind":"bitmap","encoding":"true","expr":"col(0)"}])x")};
  auto prepared = value::prepare_index_definitions(args);
  ASSERT_TRUE(prepared.has_value());
  ASSERT_EQ(prepared->skipped, 1u);

  auto source = start_index_partition(
      IndexPartitionSpan{testing::handle_of(span), 0}, 0, 1000, std::move(*prepared), nullptr,
      std::make_unique<runtime::TaskExecutionContext>(runtime_, descriptor()));
  ASSERT_TRUE(source.has_value()) << source.error().message();
  RowCopy sink;
  ASSERT_TRUE((*source)->run_to_completion(sink).has_value());
  ASSERT_EQ(sink.rows.size(), 1u);
  ASSERT_EQ(sink.rows[0].substr(0, 2), "4 ");
  auto bytes = base64_decode(std::string_view(sink.rows[0]).substr(2));
  ASSERT_TRUE(bytes.has_value());
  auto builder = IndexSetBuilder::restore(*bytes);
  ASSERT_TRUE(builder.has_value()) << builder.error().message();
  EXPECT_EQ(builder->span_size(), span.length);
  ASSERT_EQ(builder->kinds().size(), 1u);
  EXPECT_EQ(bitmap_pages(*builder, index_id_from_number(7), 3), (std::vector<std::uint64_t>{1, 2}));
}

// A partition as the store's assembly would hand it over, recording what the step gives it.
class RecordingTarget final : public IndexPartitionTarget {
 public:
  bool source = true;
  std::size_t files = 1;
  std::optional<Error> refusal;  // what `start` answers instead of a row source

  int starts = 0;
  value::PreparedIndexDefinitions started;
  std::unique_ptr<runtime::TaskExecutionContext> task;

  bool has_stream_source() const override { return source; }
  std::size_t file_count() const override { return files; }
  Result<std::unique_ptr<value::RowStream>> start(
      value::PreparedIndexDefinitions definitions,
      std::unique_ptr<runtime::TaskExecutionContext> t) override {
    ++starts;
    started = std::move(definitions);
    task = std::move(t);
    if (refusal) return fail(*refusal);
    return std::unique_ptr<value::RowStream>(std::make_unique<EmptyStream>());
  }

 private:
  class EmptyStream final : public value::RowStream {
   public:
    Result<value::StreamStep> run_step(value::RowSink&) override {
      return value::StreamStep::Finished;
    }
    Result<void> run_to_completion(value::RowSink&) override { return {}; }
  };
};

// The step checks the partition before the arguments, and starts nothing on any refusal; the
// gauge of skipped definitions is set only once the arguments were read.
TEST_F(CompiledIndexEvaluatorTest, PreparingAPartitionRefusesInOrder) {
  auto& gauge = value::IndexDefinitionMetrics::get().last_update_invalid;
  struct Case {
    bool source;
    std::size_t files;
    std::string_view partition;
    std::string_view indexes;
    std::string_view message;
    bool arguments_read;
  };
  const Case cases[] = {
      {false, 2, "1.5", "{}", "the snapshot doesn't include a source for the event stream", false},
      {true, 2, "1.5", "{}", "index partitions must operate over a single file", false},
      {true, 0, "1", "[]", "index partitions must operate over a single file", false},
      {true, 1, "1.5", "[]", "the partition argument must be a number", false},
      {true, 1, "1", "{}", "the indexes argument must be an array", false},
      {true, 1, "1", R"([{"object":"stream","id":"x"}])",
       R"(the index id Some(Str("x")) is not a number)", false},
  };
  for (const Case& c : cases) {
    RecordingTarget target;
    target.source = c.source;
    target.files = c.files;
    gauge.store(99);
    value::Value args[] = {json(c.partition), json(c.indexes)};
    auto r = prepare_index_partition(runtime_, descriptor(), target, args);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().is(value::kIndexPartitionDomain)) << c.message;
    EXPECT_EQ(target.starts, 0) << c.message;
    EXPECT_EQ(gauge.load(), 99u) << c.message;
  }
  RecordingTarget target;
  value::Value one[] = {json("1")};
  EXPECT_EQ(prepare_index_partition(runtime_, descriptor(), target, one).error().message(),
            "unexpected number of input arguments");
  EXPECT_EQ(target.starts, 0);
}

// An accepted call starts the target once with the partition number, the compiled entries (bad
// kinds, encodings and expressions skipped and counted, other objects ignored) and a task context
// registered in the runtime; the start's failure comes back unchanged.
TEST_F(CompiledIndexEvaluatorTest, PreparingAPartitionStartsTheTargetWithATask) {
  runtime::TaskDescriptor task = descriptor();
  task.task_id = runtime::TaskId{41};
  task.word = 0x5EED;
  value::Value args[] = {
      json("9"),
      json(R"([{"object":"stream","id":7,"kind":"bitmap","encoding":"boolean","expr":"a"},)"
           R"({"object":"other","id":"not read","kind":"x"},)"
           R"({"object":"stream","id":8,"kind":"bitmap","encoding":"sha1","expr":"a"},)"
           R"({"object":"stream","id":9,"kind":"hashmap4","encoding":"murmur3","expr":"b"}])")};
  auto& gauge = value::IndexDefinitionMetrics::get().last_update_invalid;
  gauge.store(99);
  RecordingTarget target;
  auto r = prepare_index_partition(runtime_, task, target, args);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(*r, nullptr);
  EXPECT_EQ(target.starts, 1);
  EXPECT_EQ(target.started.partition, 9u);
  ASSERT_EQ(target.started.entries.size(), 2u);
  EXPECT_EQ(target.started.entries[0].id(), 7u);
  EXPECT_EQ(target.started.entries[1].id(), 9u);
  EXPECT_EQ(target.started.skipped, 1u);
  EXPECT_EQ(gauge.load(), 1u);
  ASSERT_NE(target.task, nullptr);
  EXPECT_EQ(runtime_->task_stats(runtime::TaskId{41}).word, 0x5EEDu);

  // An empty array starts a computation without entries.
  value::Value none[] = {json("0"), json("[]")};
  RecordingTarget empty;
  ASSERT_TRUE(prepare_index_partition(runtime_, task, empty, none).has_value());
  EXPECT_EQ(empty.starts, 1);
  EXPECT_TRUE(empty.started.entries.empty());
  EXPECT_EQ(gauge.load(), 0u);

  RecordingTarget refusing;
  refusing.refusal = Error::generic("the span is gone");
  auto refused = prepare_index_partition(runtime_, task, refusing, none);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the span is gone");
  EXPECT_TRUE(refused.error().is(kGenericDomain));
}

// Counts the completions of a partition's read transaction.
class CountingTransaction final : public PartitionReadTransaction {
 public:
  explicit CountingTransaction(int& completed) : completed_(completed) {}
  void complete() override { ++completed_; }

 private:
  int& completed_;
};

// The whole step over a stable span: the row carries the partition number and the builder with
// the hits, the partition's transaction completes, and the span cannot be started twice.
TEST_F(CompiledIndexEvaluatorTest, PreparingAPartitionOverASpan) {
  testing::ScratchDir dir;
  FileMetaValues meta;
  ASSERT_TRUE(meta.set(kCompressionMetaTag, testing::Bytes{kSchemeUncompressed}));
  std::vector<testing::SpanEvent> events;
  for (const std::string_view text : {R"({"n":1})", R"({"n":2})", R"({"n":3})"}) {
    testing::Bytes stored;
    uncompressed_payload_encode(testing::to_bytes(std::string(text)), stored);
    events.push_back({100 + 10 * u128(events.size()), std::move(stored)});
  }
  const auto span = testing::build_span(dir.path(), events, std::move(meta));

  int completed = 0;
  // The range holds the events of timestamps 110 and 120.
  SpanIndexPartitionTarget target(IndexPartitionSpan{testing::handle_of(span), 0}, 105, 1000,
                                  std::make_unique<CountingTransaction>(completed));
  value::Value args[] = {
      json("12"),
      json(R"([{"object":"stream","id":3,"kind":"bitmap","encoding":"boolean","expr":"n = 1"},)"
           R"({"object":"stream","id":4,"kind":"bitmap","encoding":"boolean","expr":"n = 3"}])")};
  auto source = prepare_index_partition(runtime_, descriptor(), target, args);
  ASSERT_TRUE(source.has_value()) << source.error().message();
  RowCopy sink;
  ASSERT_TRUE((*source)->run_to_completion(sink).has_value());
  EXPECT_EQ(completed, 1);
  ASSERT_EQ(sink.rows.size(), 1u);
  ASSERT_EQ(sink.rows[0].substr(0, 3), "12 ");
  auto bytes = base64_decode(std::string_view(sink.rows[0]).substr(3));
  ASSERT_TRUE(bytes.has_value());
  auto builder = IndexSetBuilder::restore(*bytes);
  ASSERT_TRUE(builder.has_value()) << builder.error().message();
  // All three events start on page 1, but the one of timestamp 100 (n = 1) is outside the range.
  EXPECT_EQ(bitmap_pages(*builder, index_id_from_number(3), 2), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(bitmap_pages(*builder, index_id_from_number(4), 2), (std::vector<std::uint64_t>{1}));

  EXPECT_THROW((void)target.start({}, nullptr), Panic);
}

}  // namespace
}  // namespace oskel::bytes
