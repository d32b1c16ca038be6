// Memoize: the rows of a cacheable fragment over one settled partition, recorded into the rowset
// cache or replayed from it. A rowset is stored only when the upstream ran to its end and every
// row was taken into the buffer: a stopped or refused recording would replay too few rows. While
// recording, the sink gets every row in its encoded form, encoded once.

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

// Where the recording offers each row: a row that does not measure as one row of the block's
// width could not be read back and is refused (the recording is then abandoned, though no limit
// was passed); every other row goes to the buffer, which applies the size limits and counts the
// work it discards once.
struct WidthCheckedBuffer final : value::RowsetCacheAppender {
  explicit WidthCheckedBuffer(RowsetCacheBuffer& b) : buffer(&b) {}
  bool try_append(std::string_view row) override {
    if (buffer->n_cols() != 0) {
      const Result<size_t> len = value::dataframe_row_len(row, buffer->n_cols());
      if (!len || *len != row.size()) return false;
    }
    return buffer->try_append(row);
  }
  RowsetCacheBuffer* buffer;
};

// The sink the upstream is driven with while recording, fresh for every step: each row is
// encoded once (a row of values with a capacity from the step's size hint), offered to the
// buffer and handed on in that encoded form; after a refusal the step's later rows are handed on
// without being offered.
struct RecordingSink final : value::RowSink {
  RecordingSink(value::RowSink& down, value::RowsetCacheAppender& buffer) : stage(down, &buffer) {}
  Result<RowAnswer> push_row(std::span<const value::Value> row) override {
    return stage.push_row(row);
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    return stage.push_encoded_row(std::move(row));
  }
  value::DataFrameWriteStage stage;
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
    WidthCheckedBuffer offer(buffer_);
    RecordingSink recording(sink, offer);
    const StreamStep s = OSKEL_TRY(upstream_->run_step(recording));
    const bool abandoned = recording.stage.caching_abandoned();
    if (s != StreamStep::Continue) {
      if (s == StreamStep::Finished && !abandoned && !buffer_.overflow() &&
          recording.stage.stop_cell() != RowAnswer::Stop) {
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
