#include "oskel/oskel/tables/stream_object_select.h"

#include <utility>

#include "oskel/bytes/store/stream/index/compiled_index_evaluator.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/records/record_select.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/panic.h"
#include "oskel/std/tree_fold.h"
#include "oskel/value/index/index_expression.h"

namespace oskel::tables {

namespace {

// The read's text fragments as its byte filter: a text that holds none of them cannot match.
class FragmentByteFilter final : public ByteFilter {
 public:
  explicit FragmentByteFilter(std::shared_ptr<const value::PatternSet> set)
      : set_(std::move(set)) {}
  std::unique_ptr<ByteFilterMatcher> new_matcher_state() const override {
    return std::make_unique<Matcher>(set_.get());
  }

 private:
  struct Matcher final : ByteFilterMatcher {
    explicit Matcher(const value::PatternSet* s) : set(s) {}
    bool matches(std::string_view text) override { return set->matches_any(text); }
    const value::PatternSet* set;
  };
  std::shared_ptr<const value::PatternSet> set_;
};

bytes::KeyBound key_bound(const queries::IdBound& b) {
  switch (b.kind) {
    case queries::IdBound::Kind::Included: return bytes::KeyBound::included(b.id);
    case queries::IdBound::Kind::Excluded: return bytes::KeyBound::excluded(b.id);
    case queries::IdBound::Kind::Unbounded: break;
  }
  return bytes::KeyBound::unbounded();
}

// The store read as the record pipeline drives it.
struct StreamRecordRows {
  std::unique_ptr<StreamSource> source;

  template <class F>
  Result<bool> next(F&& consumer) {
    auto step = source->next([&](const bytes::DecodedRecord& r) -> Result<void> {
      return consumer(queries::RecordInput{r.id, r.payload});
    });
    if (!step) return std::unexpected(std::move(step).error());
    return *step == bytes::ReadStep::HandedOn;
  }

  // The next id; the payload stays undecoded. The reader records a damaged file itself.
  Result<std::optional<u128>> next_id() {
    auto event = source->reader().next_record();
    if (!event) {
      return std::unexpected(
          bytes::StoreError(bytes::StoreError::Kind::ReadStream, std::move(event).error())
              .to_error());
    }
    if (*event == nullptr) return std::optional<u128>();
    return std::optional<u128>((*event)->id);
  }

  // Nonzero once the read opened an index set for a span.
  std::uint64_t status_word() { return source->reader().statistics().values[0]; }

  Result<void> close() {
    auto closed = source->close();
    if (!closed) {
      return std::unexpected(
          bytes::StoreError(bytes::StoreError::Kind::ReadStream, closed.error().to_error())
              .to_error());
    }
    return {};
  }
};

// The read's hints in the read's order: its index predicate as the reader's index instruction,
// and the byte filters of its fragments.
std::vector<ReadHint> read_hints(const std::vector<queries::PlanDirective>& args) {
  std::vector<ReadHint> hints;
  for (const queries::PlanDirective& d : args) {
    if (const auto* f = std::get_if<queries::FragmentsPlanDirective>(&d); f && f->matcher) {
      hints.push_back(ByteFilterHandle(std::make_shared<FragmentByteFilter>(f->matcher)));
    } else if (const auto* i = std::get_if<queries::IndexPlanDirective>(&d)) {
      if (auto instruction = index_instruction(i->predicate))
        hints.push_back(std::move(*instruction));
    }
  }
  return hints;
}

// The id a leaf names: the whole name read as one hexadecimal id.
std::optional<u128> leaf_index_id(std::string_view name) {
  auto term = value::index_expression_hex_term(value::IndexExpressionCursor::over(name));
  if (!term || !value::index_expression_expect_end(term->rest)) return std::nullopt;
  return term->value;
}

bytes::ReadDirection read_direction(bool backwards) {
  return backwards ? bytes::ReadDirection::Backwards : bytes::ReadDirection::Forwards;
}

}  // namespace

std::optional<IndexInstruction> index_instruction(const queries::IndexPredicate& predicate) {
  using Kind = queries::IndexPredicate::Kind;
  // Without recursion: a predicate may chain any number of operators.
  return fold_tree<IndexInstruction>(
      predicate, [](const queries::IndexPredicate& n) { return n.kind != Kind::Leaf; },
      [](const queries::IndexPredicate& n) -> std::optional<IndexInstruction> {
        std::optional<u128> id = leaf_index_id(n.name);
        if (!id) return std::nullopt;
        return bytes::IndexCondition::lookup(bytes::index_id_from_number(*id), n.numbers);
      },
      [](const queries::IndexPredicate& n, IndexInstruction left, IndexInstruction right) {
        return n.kind == Kind::Or ? bytes::IndexCondition::either(std::move(left), std::move(right))
                                  : bytes::IndexCondition::both(std::move(left), std::move(right));
      });
}

PartitionSelectRequest partition_select_request(const queries::PartitionRequest& request) {
  PartitionSelectRequest out;
  out.id_range = StreamIdRange{key_bound(request.bounds.start), key_bound(request.bounds.end)};
  out.sort_direction = read_direction(request.backwards);
  out.hints = read_hints(request.args);
  if (request.windowed) {
    out.windowing = StreamWindowing{request.window_origin, request.window_width};
  }
  out.single = request.single;
  return out;
}

StreamReadRequest stream_read_request(const queries::SelectRequest& request) {
  StreamReadRequest out;
  out.id_range = StreamIdRange{key_bound(request.bounds.start), key_bound(request.bounds.end)};
  out.sort_direction = read_direction(request.direction == queries::ScanDirection::Backwards);
  out.hints = read_hints(request.args);
  out.pipeline.row_budget = request.row_budget;
  return out;
}

StreamDeleteSpecification stream_delete_specification(
    const queries::QueryDeleteSpecification& specification) {
  const queries::IdBounds& bounds = specification.bounds();
  return StreamDeleteSpecification(StreamIdRange{key_bound(bounds.start), key_bound(bounds.end)},
                                   read_hints(specification.args()));
}

Result<std::unique_ptr<value::RowStream>> stream_source_rows(
    StreamSource source, const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime,
    std::deque<queries::Block> blocks, queries::SelectRequest request, queries::FirstStage first) {
  // A settled partition's key lets the vertex's Memoize block cache its rows.
  std::optional<std::string> partition_key = source.rowset_cache_key();
  auto rows = StreamRecordRows{std::make_unique<StreamSource>(std::move(source))};
  return queries::link_record_pipeline(std::move(rows), request, std::move(blocks), task, runtime,
                                       partition_key, first);
}

Result<std::unique_ptr<value::RowStream>> link_record_blocks(
    std::unique_ptr<value::RowStream> stream, std::deque<queries::Block> blocks,
    const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime,
    const std::optional<std::string>& partition_key) {
  if (blocks.empty()) return stream;
  return queries::link_select_source(std::move(stream), std::move(blocks), task, runtime,
                                     partition_key);
}

Result<std::unique_ptr<value::RowStream>> StreamSelect::convert(
    std::optional<queries::PartitionKeys> partition_keys, const runtime::TaskDescriptor& task,
    const queries::QueryRuntime& runtime, std::deque<queries::Block> blocks,
    queries::SelectRequest request) {
  (void)partition_keys;  // the whole stream is one source
  mark_converted();
  std::shared_ptr<bytes::Store> store = std::move(store_);
  StreamQueryArguments arguments{runtime.now};
  StreamSource source =
      OSKEL_TRY(stream_select(store, std::nullopt, arguments, stream_read_request(request)));
  return stream_source_rows(std::move(source), task, runtime, std::move(blocks),
                            std::move(request));
}

Result<std::unique_ptr<value::RowStream>> StreamPartitionSelect::read_partition_rows(
    const queries::Snapshot& snapshot, const StreamPartition& partition,
    const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime,
    std::deque<queries::Block> blocks, queries::SelectRequest request) const {
  StreamQueryArguments arguments{runtime.now};
  StreamSource source = OSKEL_TRY(
      event_stream_snapshot_source(snapshot, partition, arguments, stream_read_request(request)));
  return stream_source_rows(std::move(source), task, runtime, std::move(blocks),
                            std::move(request));
}

Result<std::vector<queries::PartitionHandle>> StreamPartitionSelect::partitions(
    const queries::Snapshot& snapshot, const queries::PartitionRequest& request) const {
  std::vector<StreamPartition> planned =
      OSKEL_TRY(plan_stream_partitions(snapshot, partition_select_request(request)));
  std::vector<queries::PartitionHandle> out;
  out.reserve(planned.size());
  for (StreamPartition& p : planned) {
    out.push_back(std::make_shared<const StreamSourcePartition>(std::move(p)));
  }
  return out;
}

Result<std::unique_ptr<value::RowStream>> StreamPartitionSelect::select_partition(
    const queries::Snapshot& snapshot, const queries::PartitionHandle& partition,
    const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime,
    std::deque<queries::Block> blocks, queries::SelectRequest request) const {
  const auto* own = dynamic_cast<const StreamSourcePartition*>(partition.get());
  if (own == nullptr) panic("the partition is not one of the event stream");
  return read_partition_rows(snapshot, own->partition, task, runtime, std::move(blocks),
                             std::move(request));
}

std::vector<queries::FileRequirement> partition_file_requirements(
    const StreamPartition& partition) {
  std::vector<queries::FileRequirement> out;
  out.reserve(partition.files.size());
  for (const PartitionFile& f : partition.files) {
    queries::FileRequirement r;
    r.file_id = f.id;
    if (f.id_range) {
      r.mask = ~u128{0};
      r.low = f.id_range->start;
      r.high = f.id_range->end;
    }
    if (f.byte_range) r.rows = queries::FileRowRange{f.byte_range->start, f.byte_range->end};
    out.push_back(r);
  }
  return out;
}

}  // namespace oskel::tables
