// Memoize: the rows of a cacheable fragment over one settled partition, recorded into the rowset
// cache or replayed from it. A rowset is stored only when the upstream ran to its end and every
// row was taken into the buffer: a stopped or refused recording would replay too few rows.

#include <utility>

#include "operators.h"
#include "oskel/queries/rowset_cache/cached_rowset.h"
#include "oskel/queries/rowset_cache/rowset_cache.h"
#include "oskel/runtime/capabilities/cache_rowsets.h"

namespace oskel::queries::linker_detail {

namespace {

using value::RowAnswer;
using value::StreamStep;

// Offers each row to the buffer in its cached form and hands it on in the form it came: a row of
// values as values, an encoded row undecoded, its bytes offered as they are.
struct RecordingStage final : value::RowSink {
  explicit RecordingStage(RowsetCacheBuffer& b) : buffer(&b) {}
  Result<RowAnswer> push_row(std::span<const value::Value> row) override {
    // Rows of another width than the block records could not be read back as rows.
    if (row.size() != buffer->n_cols()) unfit = true;
    if (!unfit && !buffer->overflow()) {
      bytes.clear();
      value::dataframe_write_row(row, bytes);
      (void)buffer->try_append(bytes);  // a refusal marks the buffer for good
    }
    return down->push_row(row);
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    if (!unfit && !buffer->overflow()) {
      // Measuring the row at the recorded width checks it without decoding a value.
      const Result<size_t> len = value::dataframe_row_len(row.bytes(), buffer->n_cols());
      if (!len || *len != row.bytes().size()) {
        unfit = true;
      } else {
        (void)buffer->try_append(row.bytes());
      }
    }
    return down->push_encoded_row(std::move(row));
  }
  RowsetCacheBuffer* buffer;
  bool unfit = false;
  std::string bytes;
  value::RowSink* down = nullptr;
};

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
        buffer_(cols),
        stage_(buffer_) {}

  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (finished_) return StreamStep::Finished;
    stage_.down = &sink;
    const StreamStep s = OSKEL_TRY(upstream_->run_step(stage_));
    if (s == StreamStep::Finished) {
      finished_ = true;
      if (!buffer_.overflow() && !stage_.unfit) {
        ops_->set(computation_, partition_, encode_cached_rowset(std::move(buffer_)));
      }
    }
    return s;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }
  value::RowStream* inner() override { return upstream_.get(); }

 private:
  Stream upstream_;
  std::unique_ptr<runtime::CacheRowsetsOperations> cache_;  // owns `ops_`
  const RowsetCacheOperations* ops_;
  std::string computation_;
  std::string partition_;
  RowsetCacheBuffer buffer_;
  RecordingStage stage_;
  bool finished_ = false;
};

// Hands on the cached rows one per step, each as an encoded row over the shared rowset bytes (a
// reference, no copy); the upstream was dropped when the block was linked.
class MemoizeReplay final : public Operator {
 public:
  MemoizeReplay(EncodedRowset rowset, runtime::TaskExecutionContext task)
      : Operator(std::move(task)), rows_(std::move(rowset)) {}

  Result<StreamStep> run_step(value::RowSink& sink) override {
    OSKEL_TRY(task_.check_budget());
    const std::optional<std::string_view> row = OSKEL_TRY(decode_cached_rowset(rows_));
    if (!row) return StreamStep::Finished;
    const RowAnswer a = OSKEL_TRY(sink.push_encoded_row(rows_.rowset().bytes.frame(*row)));
    return a == RowAnswer::Stop ? StreamStep::Stop : StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }

 private:
  CachedRowset rows_;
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
