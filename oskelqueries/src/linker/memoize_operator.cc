// Memoize: the rows of a cacheable fragment over one settled partition, recorded into the rowset
// cache or replayed from it. A rowset is stored only when the upstream ran to its end and every
// row was taken into the buffer: a stopped or refused recording would replay too few rows. While
// recording, every row is encoded at most once and reaches the sink in the form it came in.

#include <string>
#include <utility>

#include "operators.h"
#include "oskel/queries/linker/counted_rows.h"
#include "oskel/queries/rowset_cache/cached_rowset.h"
#include "oskel/queries/rowset_cache/rowset_cache.h"
#include "oskel/runtime/capabilities/cache_rowsets.h"

namespace oskel::queries::linker_detail {

namespace {

using value::RowAnswer;
using value::StreamStep;

// The sink the upstream is driven with while recording, fresh for every step. A row of values is
// encoded once into the sink's scratch bytes (reserved from the step's size hint) and offered to
// the buffer, and the values themselves go downstream: the next stage reads values (a port sends
// them as owned values), so handing it the encoding would only make it decode what was just
// written. A row that comes encoded is offered and handed on as it came. An encoded row that does
// not measure as one row of the block's width could not be read back and is refused (the
// recording is then abandoned, though no limit was passed); a row of values is of that width when
// it has that many values. The buffer applies the size limits and counts the work it discards
// once. After a refusal nothing of this recording is stored, so the step's later rows are neither
// encoded nor offered.
struct RecordingSink final : value::RowSink {
  RecordingSink(value::RowSink& down, RowsetCacheBuffer& buffer) : down(down), buffer(buffer) {}
  Result<RowAnswer> push_row(std::span<const value::Value> row) override {
    if (!abandoned) {
      scratch.clear();
      scratch.reserve(hint.record(previous_len));
      value::dataframe_write_row(row, scratch);
      previous_len = scratch.size();
      offer(row.size() == buffer.n_cols(), scratch);
    }
    return answered(down.push_row(row));
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    const std::string_view bytes = row.bytes();
    previous_len = bytes.size();
    if (!abandoned) {
      bool fits = true;
      if (buffer.n_cols() != 0) {
        const Result<size_t> len = value::dataframe_row_len(bytes, buffer.n_cols());
        fits = len && *len == bytes.size();
      }
      offer(fits, bytes);
    }
    return answered(down.push_encoded_row(std::move(row)));
  }
  void offer(bool fits, std::string_view bytes) {
    if (!fits || !buffer.try_append(bytes)) abandoned = true;
  }
  Result<RowAnswer> answered(Result<RowAnswer> answer) {
    if (answer) last = *answer;
    return answer;
  }

  value::RowSink& down;
  RowsetCacheBuffer& buffer;
  value::RowSizeHint hint;
  uint64_t previous_len = 0;
  std::string scratch;
  bool abandoned = false;
  RowAnswer last = RowAnswer::Continue;
};

// Records its upstream's rows while handing them on, and stores them once the upstream has
// finished with every row recorded and the sink never stopped. A recording abandoned (a row
// refused) hands the rest of the upstream straight to the sink from the next step on. Every
// step but the last checks the task first, so a cancellation ends a long recording.
class MemoizeRecorder final : public Operator {
 public:
  MemoizeRecorder(Stream upstream, runtime::TaskExecutionContext task,
                  std::unique_ptr<runtime::CacheRowsetsOperations> cache,
                  const RowsetCacheOperations* ops, std::string computation, std::string partition,
                  uint64_t cols)
      : Operator(std::move(task)),
        upstream_(std::move(upstream)),
        cache_(std::move(cache)),
        ops_(ops),
        computation_(std::move(computation)),
        partition_(std::move(partition)),
        buffer_(cols) {}

  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (state_ == State::Completed) return StreamStep::Finished;
    OSKEL_TRY(task_.check_budget());
    if (state_ == State::PassingThrough) {
      const StreamStep s = OSKEL_TRY(upstream_->run_step(sink));
      if (s != StreamStep::Continue) complete();
      return s;
    }
    RecordingSink recording(sink, buffer_);
    const StreamStep s = OSKEL_TRY(upstream_->run_step(recording));
    const bool abandoned = recording.abandoned;
    if (s != StreamStep::Continue) {
      if (s == StreamStep::Finished && !abandoned && !buffer_.overflow() &&
          recording.last != RowAnswer::Stop) {
        ops_->set(computation_, partition_, encode_cached_rowset(std::move(buffer_)));
      }
      complete();
      return s;
    }
    if (abandoned) {
      state_ = State::PassingThrough;
      buffer_ = RowsetCacheBuffer(0);
    }
    return s;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }
  value::RowStream* inner() override { return upstream_.get(); }

 private:
  enum class State : uint8_t { Recording, PassingThrough, Completed };

  void complete() {
    state_ = State::Completed;
    upstream_.reset();
    buffer_ = RowsetCacheBuffer(0);
  }

  Stream upstream_;
  std::unique_ptr<runtime::CacheRowsetsOperations> cache_;  // owns `ops_`
  const RowsetCacheOperations* ops_;
  std::string computation_;
  std::string partition_;
  RowsetCacheBuffer buffer_;
  State state_ = State::Recording;
};

// Hands on the cached rows one per step, each as an encoded row over the shared rowset bytes (a
// reference, no copy); the upstream was dropped when the block was linked.
class MemoizeReplay final : public Operator, public CountedRowSource {
 public:
  MemoizeReplay(EncodedRowset rowset, runtime::TaskExecutionContext task)
      : Operator(std::move(task)), rows_(std::move(rowset)) {}

  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (done_) return StreamStep::Finished;
    OSKEL_TRY(task_.check_budget());
    const std::optional<std::string_view> row = OSKEL_TRY(decode_cached_rowset(rows_));
    if (!row) {
      done_ = true;
      return StreamStep::Finished;
    }
    const RowAnswer a = OSKEL_TRY(sink.push_encoded_row(rows_.rowset().bytes.frame(*row)));
    return a == RowAnswer::Stop ? StreamStep::Stop : StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }
  Result<std::uint64_t> run_counted(value::RowSink& sink, std::uint64_t limit) override {
    std::uint64_t pushed = 0;
    while (pushed < limit) {
      const StreamStep s = OSKEL_TRY(run_step(sink));
      if (s == StreamStep::Finished) break;
      ++pushed;
      if (s == StreamStep::Stop) break;
    }
    return pushed;
  }

 private:
  CachedRowset rows_;
  bool done_ = false;
};

}  // namespace

Stream make_memoize(Stream upstream, CompiledMemoize block, runtime::TaskExecutionContext task,
                    const std::optional<std::string>& partition, const QueryRuntime& runtime) {
  // Without a partition key, or without exactly one rowset cache in the namespace, the block is
  // not there: its task context goes without touching the statistics.
  if (!partition || !runtime.ns) return upstream;
  auto cache = runtime.ns->single_provider<runtime::CacheRowsetsCapability>();
  if (!cache || !*cache) return upstream;
  const auto* ops = dynamic_cast<const RowsetCacheOperations*>(cache->get());
  if (ops == nullptr) return upstream;
  if (std::optional<EncodedRowset> held = ops->get(block.computation_key, *partition)) {
    // Rows held under this key at another width were not recorded by this block: compute them,
    // and leave the entry to the block that made it.
    if (held->n_cols != block.propagated_cols && !held->bytes.empty()) {
      task.set_pipeline_flag(false);
      return upstream;
    }
    task.set_pipeline_flag(true);
    return std::make_unique<MemoizeReplay>(std::move(*held), std::move(task));
  }
  task.set_pipeline_flag(false);
  return std::make_unique<MemoizeRecorder>(std::move(upstream), std::move(task), std::move(*cache),
                                           ops, std::move(block.computation_key), *partition,
                                           block.propagated_cols);
}

}  // namespace oskel::queries::linker_detail
