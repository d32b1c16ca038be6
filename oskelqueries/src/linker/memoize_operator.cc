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

// The sink the upstream writes into while it is recorded.
struct RecordingSink final : value::RowSink {
  explicit RecordingSink(value::DataFrameWriteStage& s) : stage(&s) {}
  Result<RowAnswer> take_values(std::span<const value::Value> row) override { return stage->take_values(row); }
  Result<RowAnswer> take_frame(value::DataFrameRow row) override { return stage->take_frame(std::move(row)); }
  value::DataFrameWriteStage* stage;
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
        buffer_(cols) {}

  Result<StreamStep> step(value::RowSink& sink) override {
    if (finished_) return StreamStep::Finished;
    value::DataFrameWriteStage stage(sink, &buffer_);
    RecordingSink recording(stage);
    const StreamStep s = OSKEL_TRY(upstream_->step(recording));
    if (s == StreamStep::Finished) {
      finished_ = true;
      if (!buffer_.overflow()) ops_->set(computation_, partition_, encode_cached_rowset(std::move(buffer_)));
    }
    return s;
  }
  Result<void> run(value::RowSink& sink) override {
    while (OSKEL_TRY(step(sink)) == StreamStep::Continue) {
    }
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
  bool finished_ = false;
};

// Hands on the cached rows one per step; the upstream is never run.
class MemoizeReplay final : public value::RowStream {
 public:
  explicit MemoizeReplay(EncodedRowset rowset) : rows_(std::move(rowset)) {}

  Result<StreamStep> step(value::RowSink& sink) override {
    const std::optional<std::string_view> row = OSKEL_TRY(decode_cached_rowset(rows_));
    if (!row) return StreamStep::Finished;
    const RowAnswer a = OSKEL_TRY(sink.take_frame(rows_.rowset().bytes.frame(*row)));
    return a == RowAnswer::Stop ? StreamStep::Stop : StreamStep::Continue;
  }
  Result<void> run(value::RowSink& sink) override {
    while (OSKEL_TRY(step(sink)) == StreamStep::Continue) {
    }
    return {};
  }

 private:
  CachedRowset rows_;
};

}  // namespace

Stream make_memoize(Stream upstream, CompiledMemoize block, const std::optional<std::string>& partition,
                    const QueryRuntime& runtime) {
  if (!partition || !runtime.ns) return upstream;
  // A namespace without one rowset cache caches nothing.
  auto cache = runtime.ns->single_provider<runtime::CacheRowsetsCapability>();
  if (!cache || !*cache) return upstream;
  const auto* ops = dynamic_cast<const RowsetCacheOperations*>(cache->get());
  if (ops == nullptr) return upstream;
  if (std::optional<EncodedRowset> held = ops->get(block.computation_key, *partition)) {
    return std::make_unique<MemoizeReplay>(std::move(*held));
  }
  return std::make_unique<MemoizeRecorder>(std::move(upstream), std::move(*cache), ops,
                                           std::move(block.computation_key), *partition,
                                           block.propagated_cols);
}

}  // namespace oskel::queries::linker_detail
