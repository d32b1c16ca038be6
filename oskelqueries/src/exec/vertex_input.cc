#include "oskel/queries/exec/vertex_input.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "oskel/queries/capabilities/execute.h"
#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/exec/rowset_cache_key.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/records/record_delete.h"
#include "oskel/runtime/capabilities/delete_json_records.h"
#include "oskel/runtime/capabilities/execute.h"
#include "oskel/runtime/capabilities/partition_select.h"
#include "oskel/runtime/alloc.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/channel/errors.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/runtime/system/sp_run_gc.h"
#include "oskel/runtime/task_context.h"
#include "oskel/value/expr/compiled_expression.h"

namespace oskel::queries {

namespace {

// PREPARE_INPUT_* in the query metric table, in the order of the input kinds.
constexpr std::size_t kPrepareInputFirst = 8;

void count_preparation(VertexInputKind kind) {
  runtime::QueryMetrics::get()
      .cells[kPrepareInputFirst + static_cast<std::size_t>(kind)]
      .increment();
}

using StreamResult = Result<std::unique_ptr<value::RowStream>>;

// Rows moved between a thread's own store and the shared stash at once.
constexpr std::size_t kBundle = 512;
// Bundles the shared stash keeps at most; beyond it, emptied rows are freed.
constexpr std::size_t kStashedBundles = 64;
// How far ahead of the row taken a kept row's storage, and its entry, are fetched.
constexpr std::size_t kPrefetchedRow = 4;
constexpr std::size_t kPrefetchedEntry = 12;
// How far ahead of the row a port stream takes it fetches a held row's values, and their texts;
// and how many values of a row have their texts fetched.
constexpr std::size_t kFetchedRowValues = 8;
constexpr std::size_t kFetchedRowTexts = 4;
constexpr std::size_t kFetchedTextsPerRow = 4;

struct RowStash {
  std::mutex mutex;
  std::vector<std::vector<PortRow>> bundles;
};
// Never destroyed: threads still running at exit may give rows back.
RowStash& row_stash() {
  static RowStash* stash = new RowStash;
  return *stash;
}
// The emptied rows this thread keeps.
thread_local std::vector<PortRow> kept_rows;
// The output rows gathered on this thread, to hand over before a port stream waits.
thread_local GatheredPortRows* gathered_rows = nullptr;

class PortRowStream final : public value::RowStream {
 public:
  PortRowStream(PortReceiver receiver, runtime::TaskExecutionContext task)
      : receiver_(std::move(receiver)), task_(std::move(task)) {}

  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (done_) return value::StreamStep::Finished;
    OSKEL_TRY(task_.check_budget());
    // A row the receiver holds already is taken as it is; the receive steps run once a batch.
    if (!receiver_.take_held(row_)) {
      Result<std::optional<PortRow>> next = receive();
      if (!next) {
        done_ = true;
        // A producer that stopped for a cancellation leaves its channel abandoned before this
        // task's next budget check is due: under a cancelled token the abandonment is the
        // cancellation's doing (or the stored failure's), so that is the answer, and nothing is
        // recorded in its name.
        if (runtime::is_channel_error(next.error(), runtime::ChannelErrc::kAbandoned)) {
          if (std::optional<Error> cancelled = task_.runtime().check_canceled()) {
            return fail(std::move(*cancelled));
          }
        }
        // A receive error fails the whole query: it is recorded as the query's failure (unless
        // a producer's failure, which may be why the channel ended, is stored already) and that
        // failure is the answer, so every other task of the query sees it at its next check.
        return fail(task_.runtime().fail(std::move(next).error()));
      }
      if (!*next) {
        done_ = true;
        // A producer that completes under a cancelled token drops the rows it still held (its
        // channel hands a batch over only while the token is unset), so an end met then may be
        // short of rows: under a cancelled token the end answers the cancellation (or the stored
        // failure), never a finished stream whose consumers would report a partial result whole.
        if (std::optional<Error> cancelled = task_.runtime().check_canceled()) {
          return fail(std::move(*cancelled));
        }
        return value::StreamStep::Finished;
      }
      row_ = std::move(**next);
    }
    // The rows come from other threads' caches, each in storage of its own, with its long texts
    // in blocks of their own: the storage of a row a few places on is fetched now, and the texts
    // of a nearer one (whose values were fetched steps ago), so that the waits overlap the work
    // of the rows between instead of adding up. (Written here, in a step that has effects: a
    // function holding only these fetches would count as free of effects and its call be
    // dropped.)
    if (const PortRow* ahead = receiver_.peek_held(kFetchedRowValues)) {
      __builtin_prefetch(ahead->data());
    }
    if (const PortRow* ahead = receiver_.peek_held(kFetchedRowTexts)) {
      const std::size_t n = std::min(ahead->size(), kFetchedTextsPerRow);
      for (std::size_t i = 0; i < n; ++i) {
        const value::Value& v = (*ahead)[i];
        if (v.kind() == value::Kind::Str || v.kind() == value::Kind::StrView) {
          __builtin_prefetch(v.as_str().data());
        }
      }
    }
    Result<value::RowAnswer> answer = sink.push_row(row_);
    recycle_port_row(std::move(row_));
    if (!answer) return fail(std::move(answer).error());
    return *answer == value::RowAnswer::Stop ? value::StreamStep::Stop
                                             : value::StreamStep::Continue;
  }

  Result<void> run_to_completion(value::RowSink& sink) override {
    while (true) {
      if (OSKEL_TRY(run_step(sink)) != value::StreamStep::Continue) return {};
    }
  }
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return &task_.runtime();
  }

 private:
  // The next row; when none is there yet, the rows this thread has gathered for its own output
  // are handed over before it waits.
  Result<std::optional<PortRow>> receive() {
    if (gathered_rows == nullptr) return receiver_.poll_next();
    Result<runtime::Poll<std::optional<PortRow>>> ready = receiver_.try_poll_next();
    if (!ready) return fail(std::move(ready).error());
    if (ready->is_ready()) return std::move(*ready).value();
    gathered_rows->hand_over();
    return receiver_.poll_next();
  }

  PortReceiver receiver_;
  runtime::TaskExecutionContext task_;
  // The row being pushed (empty between steps).
  PortRow row_;
  bool done_ = false;
};

// One empty row.
class ScalarRowStream final : public value::RowStream {
 public:
  explicit ScalarRowStream(runtime::TaskExecutionContext task) : task_(std::move(task)) {}
  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (done_) return value::StreamStep::Finished;
    done_ = true;
    OSKEL_TRY(task_.check_budget());
    const value::RowAnswer answer = OSKEL_TRY(sink.push_row({}));
    return answer == value::RowAnswer::Stop ? value::StreamStep::Stop : value::StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    OSKEL_TRY(run_step(sink));
    return {};
  }
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return &task_.runtime();
  }

 private:
  runtime::TaskExecutionContext task_;
  bool done_ = false;
};

// `sp_run_gc`: the collection pass at the first step, no rows.
class GcRunStream final : public value::RowStream {
 public:
  explicit GcRunStream(runtime::GcRun run) : run_(std::move(run)) {}
  Result<value::StreamStep> run_step(value::RowSink&) override {
    OSKEL_TRY(run_.run());
    return value::StreamStep::Finished;
  }
  Result<void> run_to_completion(value::RowSink&) override { return run_.run(); }

 private:
  runtime::GcRun run_;
};

runtime::TaskExecutionContext task_context(const VertexInputRequest& request) {
  return runtime::TaskExecutionContext(request.runtime.context, request.task);
}

Result<std::vector<expr::CompiledExpression>> compile_arguments(std::vector<Expression> arguments) {
  std::vector<expr::CompiledExpression> out;
  out.reserve(arguments.size());
  for (Expression& a : arguments)
    out.push_back(OSKEL_TRY(expr::link_and_compile_expression(std::move(a))));
  return out;
}

StreamResult compile_read(VertexInputRequest& request, ReadInput read) {
  runtime::Namespace& ns = *request.runtime.ns;
  const runtime::ObjectId id = OSKEL_TRY(ns.resolve_name(read.source));
  std::unique_ptr<runtime::SelectConversion> select =
      OSKEL_TRY(ns.take_by_id<runtime::SelectCapability>(id));
  if (auto* query = dynamic_cast<QuerySelectConversion*>(select.get())) {
    return query->convert(std::nullopt, request.task, request.runtime, std::move(request.blocks),
                          select_request(std::move(read)));
  }
  return fail(ExecutionError::not_a_row_source(read.source).to_error());
}

StreamResult compile_read_partition(VertexInputRequest& request, ReadPartitionVertexInput input) {
  runtime::Namespace& ns = *request.runtime.ns;
  const runtime::ObjectId id = OSKEL_TRY(ns.resolve_name(input.read.source));
  std::unique_ptr<runtime::PartitionSelectOperations> ops =
      OSKEL_TRY(ns.take_by_id<runtime::PartitionSelectCapability>(id));
  auto* select = dynamic_cast<const QueryPartitionSelect*>(ops.get());
  if (select == nullptr) {
    return fail(
        ExecutionError::not_a_query_capability("partition records", input.read.source).to_error());
  }
  return select->select_partition(*request.snapshot, input.partition, request.task, request.runtime,
                                  std::move(request.blocks), select_request(std::move(input.read)));
}

StreamResult compile_execute(VertexInputRequest& request, ExecInput exec) {
  std::vector<expr::CompiledExpression> arguments =
      OSKEL_TRY(compile_arguments(std::move(exec.arguments)));
  runtime::Namespace& ns = *request.runtime.ns;
  const runtime::ObjectId id = OSKEL_TRY(ns.resolve_name(exec.procedure));
  std::unique_ptr<runtime::ExecuteConversion> conversion =
      OSKEL_TRY(ns.take_by_id<runtime::ExecuteCapability>(id));
  std::unique_ptr<value::RowStream> stream;
  if (auto* gc = dynamic_cast<runtime::SpRunGcConversion*>(conversion.get())) {
    // Procedure streams run with a task of their own, not the vertex's.
    runtime::GcRun run =
        OSKEL_TRY(gc->convert(ns, request.runtime.context, runtime::TaskDescriptor{}));
    stream = std::make_unique<GcRunStream>(std::move(run));
  } else if (auto* call = dynamic_cast<QueryExecuteConversion*>(conversion.get())) {
    stream = OSKEL_TRY(call->convert_call(request.runtime, std::move(arguments)));
  } else {
    return fail(ExecutionError::not_a_query_capability("exec", exec.procedure).to_error());
  }
  return link_select_source(std::move(stream), std::move(request.blocks), request.task,
                            request.runtime);
}

StreamResult compile_execute_partition(VertexInputRequest& request,
                                       ExecutePartitionVertexInput input) {
  std::vector<expr::CompiledExpression> arguments =
      OSKEL_TRY(compile_arguments(std::move(input.exec.arguments)));
  runtime::Namespace& ns = *request.runtime.ns;
  const runtime::ObjectId id = OSKEL_TRY(ns.resolve_name(input.exec.procedure_id));
  std::unique_ptr<runtime::PartitionExecuteConversion> conversion =
      OSKEL_TRY(ns.take_by_id<runtime::PartitionExecuteCapability>(id));
  auto* call = dynamic_cast<QueryPartitionExecuteConversion*>(conversion.get());
  if (call == nullptr) {
    return fail(ExecutionError::not_a_query_capability("exec partition", input.exec.procedure_id)
                    .to_error());
  }
  std::unique_ptr<value::RowStream> stream = OSKEL_TRY(call->convert_partition(
      request.runtime, *request.snapshot, input.partition, std::move(arguments)));
  // A settled partition's rows may be cached: its key lets the vertex's Memoize blocks record
  // and replay them.
  std::optional<std::string> partition_key;
  if (input.partition) {
    const std::optional<RowsetCacheKeySource> source = input.partition->rowset_cache_key_source();
    if (source && partition_cacheable(request.runtime.now, source->end)) {
      const std::vector<std::uint8_t> key = rowset_cache_key(*source);
      partition_key.emplace(key.begin(), key.end());
    }
  }
  return link_select_source(std::move(stream), std::move(request.blocks), request.task,
                            request.runtime, partition_key);
}

// The condition is compiled before the object is asked for its deleter, so that a condition that
// fails leaves the object untouched (a stream's deleter holds the store's maintenance).
StreamResult compile_delete(VertexInputRequest& request, DeleteInput del) {
  auto task =
      std::make_unique<runtime::TaskExecutionContext>(request.runtime.context, request.task);
  RecordTest test = OSKEL_TRY(compile_record_test(
      del.condition, del.sparse_accessors.value_or(std::vector<std::vector<std::string>>{}),
      RecordTask{task.get(), request.runtime.now}));
  runtime::Namespace& ns = *request.runtime.ns;
  const runtime::ObjectId id = OSKEL_TRY(ns.resolve_name(del.source));
  auto specification =
      std::make_shared<const QueryDeleteSpecification>(del.bounds, std::move(del.directives));
  std::unique_ptr<runtime::DeleteJsonRecordsOperations> ops =
      OSKEL_TRY(ns.take_by_id<runtime::DeleteJsonRecordsCapability>(id, std::move(specification)));
  auto* deleter = dynamic_cast<QueryDeleteOperations*>(ops.get());
  if (deleter == nullptr) {
    return fail(ExecutionError::not_a_query_capability("delete", del.source).to_error());
  }
  (void)ops.release();
  std::unique_ptr<value::RowStream> stage = make_delete_stage(
      std::unique_ptr<QueryDeleteOperations>(deleter), std::move(test), std::move(task));
  return link_select_source(std::move(stage), std::move(request.blocks), request.task,
                            request.runtime);
}

// Whether a value of this kind holds nothing of its own (its copy is its bits).
bool holds_nothing(value::Kind kind) {
  switch (kind) {
    case value::Kind::Null:
    case value::Kind::Bool:
    case value::Kind::Decimal:
    case value::Kind::UInt128:
    case value::Kind::InlineStr:
    case value::Kind::Absent: return true;
    default: return false;
  }
}

// Rows wider than this are not kept for reuse (their vectors are rare and large).
constexpr std::size_t kReusedWidth = 8;

// Whether a row's text goes in the row's own storage rather than in its value or a block.
bool carries_text(const value::Value& v) {
  return (v.kind() == value::Kind::StrView || v.kind() == value::Kind::Str) &&
         v.as_str().size() > value::ShortStr::kInlineCapacity;
}

// What building a row charged to the calling thread's account since it stood at `before`: the
// row's storage when it was not reused, and the owned copies of its values. That is what the
// channel moves to the account of the thread that takes the row, which releases it, so that a
// row handed on is no longer counted where it was made.
std::uint64_t charged_since(std::uint64_t before) {
  const std::uint64_t now = runtime::current_account_bytes();
  return now > before ? now - before : 0;
}

}  // namespace

Result<value::RowAnswer> PortSenderSink::push_row(std::span<const value::Value> row) {
  if (closed_) return value::RowAnswer::Stop;
  const std::size_t width = row.size();
  // The texts too long to be held inline in their values go, when they fit a reused row, in the
  // row's own storage past its values: no block of their own to allocate, account and release,
  // and on the consumer's side they are read from the lines the row brings anyway.
  std::size_t carried = 0;
  for (const value::Value& v : row) {
    if (carries_text(v)) carried += v.as_str().size();
  }
  const std::size_t extra = (carried + sizeof(value::Value) - 1) / sizeof(value::Value);
  if (width + extra > kReusedWidth) carried = 0;
  const std::uint64_t before = runtime::current_account_bytes();
  PortRow owned = take_port_row(carried == 0 ? width : width + extra);
  if (carried == 0) {
    for (const value::Value& v : row) {
      // Numbers and the like are copied as they are, with no call.
      owned.push_back(holds_nothing(v.kind()) ? v.view() : port_value(v));
    }
  } else {
    // Storage the row holds past its values (never handed out as values): the views stay valid
    // wherever the row moves, until its storage is reused.
    char* text = reinterpret_cast<char*>(owned.data() + width);
    for (const value::Value& v : row) {
      if (carries_text(v)) {
        const std::string_view t = v.as_str();
        std::memcpy(text, t.data(), t.size());
        owned.push_back(value::Value::str_view(std::string_view(text, t.size()),
                                               v.needs_escape()));
        text += t.size();
      } else {
        owned.push_back(holds_nothing(v.kind()) ? v.view() : port_value(v));
      }
    }
  }
  std::uint64_t bytes = charged_since(before);
  if (hold_last_) {
    std::swap(owned, held_);
    std::swap(bytes, held_bytes_);
    const bool had = std::exchange(holding_, true);
    if (!had) return value::RowAnswer::Continue;
  }
  bool offered = false;
  if (++gathered_ < kPortGroupRows) {
    offered = offer_now();
    if (!offered && sender_.append_if_room(owned, bytes)) return value::RowAnswer::Continue;
  }
  gathered_ = 0;
  if (!sender_.send(std::move(owned), bytes)) {
    closed_ = true;
    return value::RowAnswer::Stop;
  }
  // A send keeps a batch that is not full when it finds the channel busy (its lock taken by the
  // consumer that is just starting to wait, say); a row offered to a waiting consumer must reach
  // it now, not with the next group.
  if (offered && !sender_.flush()) {
    closed_ = true;
    return value::RowAnswer::Stop;
  }
  return value::RowAnswer::Continue;
}

Result<value::RowAnswer> PortSenderSink::push_encoded_row(value::EncodedRow&& row) {
  struct Clear {
    std::vector<value::Value>& v;
    ~Clear() { v.clear(); }
  } clear{reader_.values};
  value::TapePool::Cursor cursor = reader_.pool.cursor();
  const std::span<const value::Value> values =
      OSKEL_TRY(value::dataframe_read_row(row.bytes(), cursor, reader_.values));
  return push_row(values);
}

bool PortSenderSink::offer_now() {
  if (!sender_.receiver_waiting()) return false;
#if defined(__x86_64__)
  // While a consumer waits, every row would otherwise read the clock. The time-stamp counter is
  // far cheaper to read and never runs slower than 1 GHz, so before the tick at which at least
  // the rest of the interval (in nanoseconds) has gone by, the interval surely has not passed.
  // An unsynchronised counter on another core only makes the clock be read sooner or a little
  // later.
  const std::uint64_t tick = __rdtsc();
  if (static_cast<std::int64_t>(tick - next_clock_tick_) < 0) return false;
#endif
  const auto now = std::chrono::steady_clock::now();
  const auto since = now - last_offer_;
  if (since < kPortOfferInterval) {
#if defined(__x86_64__)
    next_clock_tick_ =
        tick + static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(kPortOfferInterval - since)
                       .count());
#endif
    return false;
  }
  last_offer_ = now;
#if defined(__x86_64__)
  next_clock_tick_ =
      tick + static_cast<std::uint64_t>(
                 std::chrono::duration_cast<std::chrono::nanoseconds>(kPortOfferInterval).count());
#endif
  return true;
}

void PortSenderSink::hand_over() {
  if (closed_) return;
  gathered_ = 0;
  if (!sender_.flush()) closed_ = true;
}

Result<void> PortSenderSink::complete() {
  if (!holding_) return sender_.complete();
  holding_ = false;
  return sender_.complete_with(std::exchange(held_, {}), std::exchange(held_bytes_, 0));
}

SelectRequest select_request(ReadInput read) {
  SelectRequest out;
  out.bounds = read.bounds;
  out.projection = std::move(read.projection);
  out.condition = std::move(read.condition);
  for (PlanDirective& d : read.directives) {
    // The bookmark stays among the arguments: the record producers take its period from
    // there, while the row budget only paces the source pump.
    if (const auto* bookmark = std::get_if<BookmarkPlanDirective>(&d)) {
      out.row_budget = bookmark->every;
    }
    out.args.push_back(std::move(d));
  }
  // Column k of the rewritten expressions is path k of the read's list, each path as its member
  // names (the source statuses hold only display texts, for explain output). A read that needs
  // the whole record passes no list.
  out.sparse_accessors = std::nullopt;
  if (read.projection_source || read.condition_source) {
    out.sparse_accessors =
        std::move(read.sparse_accessors).value_or(std::vector<std::vector<std::string>>{});
  }
  out.direction = read.scan_direction.value_or(ScanDirection::Forwards);
  return out;
}

GatheredPortRowsScope::GatheredPortRowsScope(GatheredPortRows* rows)
    : previous_(std::exchange(gathered_rows, rows)) {}

GatheredPortRowsScope::~GatheredPortRowsScope() { gathered_rows = previous_; }

namespace {

// Values whose release a row that is given back may leave to the next taker: owned texts of up to
// this many bytes, and values that hold nothing of their own.
constexpr std::size_t kKeptTextBytes = 64;

// What a row given back holds: only values that hold nothing of their own (a partial grouping's
// numbers and short keys), also short owned texts, or anything else.
enum class HeldValues : std::uint8_t { Nothing, ShortTexts, Other };

HeldValues held_values(const PortRow& row) {
  HeldValues held = HeldValues::Nothing;
  for (const value::Value& v : row) {
    switch (v.kind()) {
      case value::Kind::Str:
        if (v.as_str().size() > kKeptTextBytes) return HeldValues::Other;
        held = HeldValues::ShortTexts;
        break;
      default:
        if (!holds_nothing(v.kind())) return HeldValues::Other;
        break;
    }
  }
  return held;
}

// The owned texts of a kept row, by the heap's usable sizes (as the counted allocations measure
// them): credited to this thread's account (`charge` false: this thread leaves them to another to
// release) or charged to it (`charge` true: this thread is about to release them).
void move_text_accounts(const PortRow& row, bool charge) {
  for (const value::Value& v : row) {
    if (v.kind() != value::Kind::Str || v.as_str().data() == nullptr) continue;
    const std::size_t bytes = malloc_usable_size(const_cast<char*>(v.as_str().data()));
    if (charge) {
      runtime::account_charge(bytes);
    } else {
      runtime::account_credit(bytes);
    }
  }
}

}  // namespace

PortRow take_port_row(std::size_t width) {
  // One look-up of the thread's store: each use of a thread-local with a destructor goes through
  // its initialisation check, a call, on a path taken once per row.
  std::vector<PortRow>& kept = kept_rows;
  if (kept.empty()) {
    RowStash& stash = row_stash();
    std::lock_guard lock(stash.mutex);
    if (!stash.bundles.empty()) {
      kept.swap(stash.bundles.back());
      stash.bundles.pop_back();
    }
  }
  PortRow row;
  if (!kept.empty()) {
    row = std::move(kept.back());
    kept.pop_back();
    // The values a consumer left in the row (short texts) are released here.
    if (!row.empty()) {
      move_text_accounts(row, true);
      row.clear();
    }
    // Kept rows were last written by the thread that consumed them: the storage of a row a few
    // places on, and its entry further on, are fetched for writing now, so that waiting for them
    // overlaps the work of the rows before.
    const std::size_t left = kept.size();
    if (left > kPrefetchedRow) __builtin_prefetch(kept[left - kPrefetchedRow].data(), 1);
    if (left > kPrefetchedEntry) __builtin_prefetch(&kept[left - kPrefetchedEntry], 1);
  }
  row.reserve(width);
  return row;
}

void recycle_port_row(PortRow&& row) {
  if (row.capacity() == 0 || row.capacity() > kReusedWidth) {
    row.clear();
    return;
  }
  // A row of short texts keeps its values: the sender that takes the row next releases them, on
  // its own thread, where the text blocks go back to the store the same sender then takes its
  // next texts' blocks from. Released here, each would go back to the store of the thread that
  // made it, with a synchronisation with that thread per row, on the consumer, which all the
  // senders of a port wait for. Values that hold nothing cost nothing to drop here, and the
  // taker then finds the row empty.
  switch (held_values(row)) {
    case HeldValues::ShortTexts:
      // The accounts stay as if the texts were released here and made again by the taker.
      move_text_accounts(row, false);
      break;
    case HeldValues::Nothing:
    case HeldValues::Other: row.clear(); break;
  }
  std::vector<PortRow>& kept = kept_rows;
  if (kept.capacity() == 0) kept.reserve(kBundle);
  kept.push_back(std::move(row));
  if (kept.size() < kBundle) return;
  // The whole store goes as one bundle; the thread starts a new one.
  std::vector<PortRow> bundle = std::exchange(kept, {});
  RowStash& stash = row_stash();
  {
    std::lock_guard lock(stash.mutex);
    if (stash.bundles.size() < kStashedBundles) {
      stash.bundles.push_back(std::move(bundle));
      return;
    }
  }
  // The stash is full: the bundle is freed here, with the values its rows kept.
  for (const PortRow& r : bundle) move_text_accounts(r, true);
}

value::Value port_value(const value::Value& v) {
  if (v.kind() == value::Kind::StrView || v.kind() == value::Kind::Str) {
    const std::string_view text = v.as_str();
    if (text.size() <= value::ShortStr::kInlineCapacity) {
      return value::Value::inline_str(text, v.needs_escape());
    }
  }
  return v.to_owned();
}

std::unique_ptr<value::RowStream> port_row_stream(PortReceiver receiver,
                                                  runtime::TaskExecutionContext task) {
  return std::make_unique<PortRowStream>(std::move(receiver), std::move(task));
}

Result<std::unique_ptr<value::RowStream>> compile_vertex_input(VertexInputRequest request) {
  const VertexInputKind kind = vertex_input_kind(request.input);
  VertexInput input = std::move(request.input);
  switch (kind) {
    case VertexInputKind::kReadRecords:
      if (request.snapshot) return fail(ExecutionError::unpartitioned_read_snapshot().to_error());
      count_preparation(kind);
      return compile_read(request, std::move(std::get<ReadRecordsVertexInput>(input).read));
    case VertexInputKind::kReadPartition:
      if (!request.snapshot) return fail(ExecutionError::partitioned_read_no_snapshot().to_error());
      count_preparation(kind);
      return compile_read_partition(request, std::move(std::get<ReadPartitionVertexInput>(input)));
    case VertexInputKind::kExecuteProcedure:
      count_preparation(kind);
      return compile_execute(request, std::move(std::get<ExecuteProcedureVertexInput>(input).exec));
    case VertexInputKind::kExecutePartition:
      if (!request.snapshot) {
        return fail(ExecutionError::partitioned_procedure_no_snapshot().to_error());
      }
      count_preparation(kind);
      return compile_execute_partition(request,
                                       std::move(std::get<ExecutePartitionVertexInput>(input)));
    case VertexInputKind::kDeleteRecords: {
      if (request.snapshot) return fail(ExecutionError::delete_snapshot().to_error());
      count_preparation(kind);
      return compile_delete(request, std::move(std::get<DeleteRecordsVertexInput>(input).del));
    }
    case VertexInputKind::kPort: {
      count_preparation(kind);
      if (!request.receiver) return fail(ExecutionError::port_without_receiver().to_error());
      std::unique_ptr<value::RowStream> source =
          port_row_stream(std::move(*request.receiver), task_context(request));
      return link_select_source(std::move(source), std::move(request.blocks), request.task,
                                request.runtime);
    }
    case VertexInputKind::kScalar: {
      count_preparation(kind);
      std::unique_ptr<value::RowStream> source =
          std::make_unique<ScalarRowStream>(task_context(request));
      return link_select_source(std::move(source), std::move(request.blocks), request.task,
                                request.runtime);
    }
  }
  panic("unknown vertex input");
}

}  // namespace oskel::queries
