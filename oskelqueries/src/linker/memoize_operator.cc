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

// Offers each row to the buffer in its cached form and hands it on as values: the sinks after a
// vertex's blocks (a port's sender among them) take values.
struct RecordingStage final : ValueStage {
  explicit RecordingStage(RowsetCacheBuffer& b) : buffer(&b) {}
  Result<RowAnswer> take_values(std::span<const value::Value> row) override {
    // Rows of another width than the block records could not be read back as rows.
    if (row.size() != buffer->n_cols()) unfit = true;
    if (!unfit && !buffer->overflow()) {
      bytes.clear();
      value::dataframe_write_row(row, bytes);
      (void)buffer->try_append(bytes);  // a refusal marks the buffer for good
    }
    return down->take_values(row);
  }
  RowsetCacheBuffer* buffer;
  bool unfit = false;
  std::string bytes;
  value::RowSink* down = nullptr;
};

class MemoizeRecorder final : public value::RowStream {
 public:
  MemoizeRecorder(Stream upstream, std::unique_ptr<runtime::CacheRowsetsOperations> cache,
                  const RowsetCacheOperations* ops, std::string computation, std::string partition,
                  uint64_t cols)
      : upstream_(std::move(upstream)),
        cache_(std::move(cache)),
        ops_(ops),
        computation_(std::move(computation)),
        partition_(std::move(partition)),
        buffer_(cols),
        stage_(buffer_) {}

  Result<StreamStep> step(value::RowSink& sink) override {
    if (finished_) return StreamStep::Finished;
    stage_.down = &sink;
    const StreamStep s = OSKEL_TRY(upstream_->step(stage_));
    if (s == StreamStep::Finished) {
      finished_ = true;
      if (!buffer_.overflow() && !stage_.unfit) {
        ops_->set(computation_, partition_, encode_cached_rowset(std::move(buffer_)));
      }
    }
    return s;
  }
  Result<void> run(value::RowSink& sink) override {
    while (OSKEL_TRY(step(sink)) == StreamStep::Continue) {}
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

// Hands on the cached rows one per step; the upstream is never run.
class MemoizeReplay final : public value::RowStream {
 public:
  explicit MemoizeReplay(EncodedRowset rowset) : rows_(std::move(rowset)) {}

  Result<StreamStep> step(value::RowSink& sink) override {
    const std::optional<std::string_view> row = OSKEL_TRY(decode_cached_rowset(rows_));
    if (!row) return StreamStep::Finished;
    struct Clear {
      std::vector<value::Value>& v;
      ~Clear() { v.clear(); }
    } clear{reader_.values};
    value::TapePool::Cursor cursor = reader_.pool.cursor();
    const std::span<const value::Value> values =
        OSKEL_TRY(value::dataframe_read_row(*row, cursor, reader_.values));
    const RowAnswer a = OSKEL_TRY(sink.take_values(values));
    return a == RowAnswer::Stop ? StreamStep::Stop : StreamStep::Continue;
  }
  Result<void> run(value::RowSink& sink) override {
    while (OSKEL_TRY(step(sink)) == StreamStep::Continue) {}
    return {};
  }

 private:
  CachedRowset rows_;
  value::DataFrameRowReader reader_;
};

}  // namespace

Stream make_memoize(Stream upstream, CompiledMemoize block,
                    const std::optional<std::string>& partition, const QueryRuntime& runtime) {
  if (!partition || !runtime.ns) return upstream;
  // A namespace without one rowset cache caches nothing.
  auto cache = runtime.ns->single_provider<runtime::CacheRowsetsCapability>();
  if (!cache || !*cache) return upstream;
  const auto* ops = dynamic_cast<const RowsetCacheOperations*>(cache->get());
  if (ops == nullptr) return upstream;
  if (std::optional<EncodedRowset> held = ops->get(block.computation_key, *partition)) {
    // Rows held under this key at another width were not recorded by this block: compute them.
    if (held->n_cols != block.propagated_cols && !held->bytes.empty()) return upstream;
    return std::make_unique<MemoizeReplay>(std::move(*held));
  }
  return std::make_unique<MemoizeRecorder>(std::move(upstream), std::move(*cache), ops,
                                           std::move(block.computation_key), *partition,
                                           block.propagated_cols);
}

}  // namespace oskel::queries::linker_detail
