/*
 * Declares stream indexes, brings one span of the stream up to date with them, and computes single
 * partitions of that work. A declaration becomes a JSON document in sys_indexes; an update reads
 * the declarations back, compiles those it can, and drives a StoreIndexer. Without known
 * parallelism it steps the indexer in the calling thread. Otherwise it splits the span into jobs,
 * which a runner schedules as dataflow vertexes bound to this node, and merges their rows before
 * one commit. On the job side, the partition conversion opens the span again and wraps the
 * resulting scan in a stream that owns what it reads.
 */
#include "oskel/oskel/procedures/index_procedures.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "oskel/bytes/store/stream/index/store_indexer.h"
#include "oskel/bytes/store/stream/index/compiled_index_evaluator.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/oskel/tables/stream_object_snapshot.h"
#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/exec/scheduling.h"
#include "oskel/queries/exec/traced_vertex.h"
#include "oskel/runtime/capabilities/available_parallelism.h"
#include "oskel/runtime/capabilities/flags.h"
#include "oskel/runtime/capabilities/stored_procedure_metadata.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/saturate.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/linker.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/json/write.h"

namespace oskel::procedures {

namespace {

using bytes::StoreError;
using IK = IndexProcedureError::Kind;
using runtime::EngineMetric;
using runtime::EngineMetrics;

constexpr std::string_view kSysIndexes = "sys_indexes";

Error refuse(IK kind) { return IndexProcedureError::make(kind).to_error(); }

class DeclareIndexBody final : public ProcedureBody {
 public:
  explicit DeclareIndexBody(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}

  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    std::span<Value> args = call.arguments;
    // Arguments are taken by position as id, object, kind, encoding and expression, and the first
    // bad one decides the error. The call must therefore carry at least five values.
    const auto id = argument_integer(args[0]);
    if (!id) return fail(refuse(IK::InvalidId));
    const auto object = argument_text(args[1]);
    if (!object) return fail(refuse(IK::ObjectName));
    if (*object != "stream") return fail(refuse(IK::NotStream));
    const auto kind_name = argument_text(args[2]);
    // A value that is not text and a text that names no kind both end as InvalidKind. The encoding
    // below is treated the same way.
    const auto kind = kind_name ? value::index_kind_from_name(*kind_name) : std::nullopt;
    if (!kind) return fail(refuse(IK::InvalidKind));
    const auto encoding_name = argument_text(args[3]);
    const auto encoding =
        encoding_name ? value::index_encoding_from_name(*encoding_name) : std::nullopt;
    if (!encoding) return fail(refuse(IK::InvalidEncoding));
    const auto expr_text = argument_text(args[4]);
    // This covers only an argument that is not text. Text that does not parse is refused later,
    // inside declare_index, with the parser's own error.
    if (!expr_text) return fail(refuse(IK::InvalidExpression));
    OSKEL_TRY(call.task.check_budget());
    OSKEL_TRY(declare_index(*store_, *id, *object, *kind, *encoding, *expr_text));
    return emit_row(sink, {});
  }

 private:
  std::shared_ptr<bytes::Store> store_;
};

// The declarations the indexer keeps: id and kind.
std::vector<bytes::DeclaredIndex> declared_of(std::span<const IndexDeclaration> declarations) {
  std::vector<bytes::DeclaredIndex> out;
  out.reserve(declarations.size());
  for (const IndexDeclaration& d : declarations) {
    out.push_back({bytes::index_id_from_number(d.id), d.kind});
  }
  return out;
}

// The per-record programs of the declarations that compile; the number that do not.
std::pair<std::vector<value::IndexDefinitionEntry>, std::uint64_t> compile_declarations(
    std::span<const IndexDeclaration> declarations) {
  std::vector<value::IndexDefinitionEntry> entries;
  std::uint64_t skipped = 0;
  for (const IndexDeclaration& d : declarations) {
    // A declaration that does not compile is counted and passed over, so one bad expression does
    // not stop the others from being indexed. With three declarations of which one fails, the
    // result is two entries and a count of 1.
    auto compiled = expr::compile_index_expression(expr::optimize_expression_tree(d.expr));
    if (!compiled) {
      ++skipped;
      continue;
    }
    // The 128-bit id is split into its high and low 64 bits, in that order. An id of 2^64 + 5
    // gives 1 and 5.
    entries.push_back({static_cast<std::uint64_t>(d.id >> 64), static_cast<std::uint64_t>(d.id),
                       d.kind, d.encoding, std::move(*compiled)});
  }
  return {std::move(entries), skipped};
}

Error indexing_error(const bytes::StreamIndexerError& e) {
  return StoreError(StoreError::Kind::IndexStream, e.to_error()).to_error();
}

class UpdateNextIndexBody final : public ProcedureBody {
 public:
  // The runner may be null; run then takes the serial path.
  UpdateNextIndexBody(std::shared_ptr<bytes::Store> store, std::shared_ptr<IndexJobRunner> runner)
      : store_(std::move(store)), runner_(std::move(runner)) {}

  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    const std::vector<IndexDeclaration> declarations = OSKEL_TRY(read_index_declarations(*store_));
    // The evaluator must outlive the indexer, which holds it by reference.
    auto [entries, skipped] = compile_declarations(declarations);
    bytes::CompiledIndexEvaluator evaluator(entries);
    // The indexer is told of every declaration read, including those that did not compile, while
    // the evaluator holds only the compiled ones.
    auto created =
        bytes::StoreIndexer::create(*store_, declared_of(declarations), call.task, evaluator);
    if (!created) return fail(created.error().to_error());
    bytes::StoreIndexer indexer = std::move(*created);
    // One call handles at most one span. The single boolean in the row tells the caller whether
    // there was one: false here, true at the end of run.
    if (!indexer.has_span()) {
      EngineMetrics::cell(EngineMetric::kIndexerExecuteUpToDate).increment();
      (void)indexer.commit();
      const Value row[] = {Value::boolean(false)};
      return emit_row(sink, row);
    }
    // The counter is raised before the work starts, so a run that fails later is counted too.
    EngineMetrics::cell(indexer.new_span() ? EngineMetric::kIndexerExecuteUnindexed
                                           : EngineMetric::kIndexerExecuteOutdated)
        .increment();
    // Parallelism is missing in two cases, no runner or a runner that cannot tell its parallelism,
    // and both lead to the serial path.
    const std::optional<std::uint64_t> parallelism =
        runner_ ? runner_->available_parallelism() : std::nullopt;
    if (!parallelism) {
      EngineMetrics::cell(EngineMetric::kIndexerExecuteSerial).increment();
      // This stores the count, replacing the previous value, where the neighbouring metrics are
      // incremented.
      EngineMetrics::cell(EngineMetric::kIndexerInvalidDefinitionsLastUpdate).store(skipped);
      OSKEL_TRY(run_serial(indexer, call.task));
    } else {
      EngineMetrics::cell(EngineMetric::kIndexerExecuteParallel).increment();
      // The indexer is given away here. The declarations and the evaluator stay in this frame, so
      // they remain alive until the parallel run has returned.
      OSKEL_TRY(run_parallel(std::move(indexer), declarations, *parallelism, call.task));
    }
    const Value row[] = {Value::boolean(true)};
    return emit_row(sink, row);
  }

 private:
  static Result<void> run_serial(bytes::StoreIndexer& indexer,
                                 runtime::TaskExecutionContext& task) {
    // The budget is checked before each step, so a long span can be stopped between steps. A
    // budget or step failure aborts the indexer and leaves the span uncommitted; the commit is
    // reached only through Finished.
    for (;;) {
      if (auto budget = task.check_budget(); !budget) {
        (void)indexer.abort();
        // The budget error is passed on as it is, whereas errors of the indexer itself are wrapped
        // as IndexStream store errors.
        return budget;
      }
      auto step = indexer.step();
      if (!step) {
        (void)indexer.abort();
        return fail(indexing_error(step.error()));
      }
      if (*step == bytes::IndexStep::Finished) break;
    }
    if (auto committed = indexer.commit(); !committed)
      return fail(indexing_error(committed.error()));
    return {};
  }

  Result<void> run_parallel(bytes::StoreIndexer indexer,
                            std::span<const IndexDeclaration> declarations,
                            std::uint64_t parallelism, runtime::TaskExecutionContext& task) {
    // into_parallel consumes the indexer. If the split fails there is no parallel indexer to
    // abort, so that error returns directly.
    auto split = indexer.into_parallel(index_partition_count(parallelism, indexer.new_span()));
    if (!split) return fail(indexing_error(split.error()));
    bytes::SpanParallelIndexer& parallel = *split;
    // Every way out before the commit ends the parallel indexer once.
    auto abort_with = [&parallel](Error e) -> Result<void> {
      (void)parallel.abort();
      return fail(std::move(e));
    };
    std::vector<IndexPartitionJob> jobs;
    // The partitions are all drawn before the first job is started, since run_jobs takes the
    // complete list.
    while (auto partition = parallel.next_partition()) {
      IndexPartitionJob job;
      // The job's arguments are the partition number and the full list of declarations as JSON.
      // The range and the span travel beside them as plain members, because they go into the
      // partition handle and not into the call's arguments.
      job.arguments.push_back(number_result(partition->first.index));
      job.arguments.push_back(index_declarations_to_json(declarations));
      job.range = partition->first;
      job.span = std::move(partition->second);
      jobs.push_back(std::move(job));
    }
    auto rows = runner_->run_jobs(std::move(jobs));
    if (!rows) return abort_with(std::move(rows).error());
    for (;;) {
      if (auto budget = task.check_budget(); !budget) return abort_with(std::move(budget).error());
      // Two layers are tested: a failed Result aborts, while a successful Result holding no row
      // means that the jobs have finished.
      auto row = (*rows)->next();
      if (!row) return abort_with(std::move(row).error());
      if (!*row) break;
      // The row comes from another task or node: every part of it is checked before use.
      auto decoded = bytes::decode_partition_row(**row);
      if (!decoded) return abort_with(std::move(decoded).error());
      // Merging happens row by row, but nothing is committed until the rows are exhausted, so a
      // failure in the last partition discards what the earlier ones merged.
      if (auto merged = parallel.merge_partition(decoded->first, std::move(decoded->second));
          !merged) {
        return abort_with(indexing_error(merged.error()));
      }
    }
    // A failed commit returns without going through abort_with, which is meant for exits before
    // the commit. The serial path does the same.
    if (auto committed = parallel.commit(); !committed)
      return fail(indexing_error(committed.error()));
    return {};
  }

  std::shared_ptr<bytes::Store> store_;
  std::shared_ptr<IndexJobRunner> runner_;
};

// A call made outside a partitioned execution has no snapshot source to read.
class UnpartitionedCallBody final : public ProcedureBody {
 public:
  Result<void> run(ProcedureCall&, value::RowSink&) override {
    // The refusal comes before the arguments are looked at, so even a well-formed call gets
    // NoStreamSource.
    return fail(value::IndexPartitionError::plain(value::IndexPartitionError::Kind::NoStreamSource)
                    .to_error());
  }
};

// The partition's own read view, completed when the partition completes.
class KernelPartitionRead final : public bytes::PartitionReadTransaction {
 public:
  explicit KernelPartitionRead(bytes::KernelReadTransaction read) : read_(std::move(read)) {}
  void complete() override {
    // The guard makes a second complete() harmless: the transaction is completed only if that has
    // not happened yet.
    if (!read_.completed()) read_.complete();
  }

 private:
  bytes::KernelReadTransaction read_;
};

}  // namespace

// Links the tree against an environment that takes notes, and throws the linked result away.
// Despite the wider name, only a reference to `now` makes the answer true; declare_index then
// refuses the expression as Temporal.
bool is_temporal_or_impure(const expr::Expression& tree) {
  // The linker resolves every variable of the tree (lambdas and blocks included); `now` is the
  // one whose value changes from one evaluation to the next. A tree the linker refuses is not
  // refused here: an update skips a declaration that does not link.
  struct Environment {
    expr::OptimizerEnvironment inner{0, 1, 2};
    bool reads_now = false;
    expr::Resolved resolve_variable(const expr::Variable& v) {
      // The flag is set before the lookup is passed on, so the linker gets the same answer as from
      // the inner environment and carries on normally.
      if (v.form() == expr::Variable::Form::Now) reads_now = true;
      return inner.resolve_variable(v);
    }
  } env;
  (void)expr::link_expression(tree, env);
  return env.reads_now;
}

// Builds the text stored for a declaration, for example
// {"encoding":"...","expr":"...","kind":"...","object":"stream"}. The id is absent because it is
// the key of the record. The expression is kept as the text that was given, only escaped, and not
// printed back from its parsed tree.
std::string index_declaration_document(std::string_view object, value::IndexKind kind,
                                       value::IndexEncoding encoding, std::string_view expr) {
  std::string out;
  auto member = [&out](std::string_view name, std::string_view text) {
    // An empty buffer marks the first member, which opens the brace; later members start with a
    // comma. The lambda must therefore run at least once before the closing brace is added.
    out.append(out.empty() ? "{\"" : ",\"");
    value::escape_json_text(name, out);
    out.append("\":\"");
    value::escape_json_text(text, out);
    out.push_back('"');
  };
  member("encoding", value::index_encoding_name(encoding));
  member("expr", expr);
  member("kind", index_kind_name(kind));
  member("object", object);
  out.push_back('}');
  return out;
}

// Parses and checks the expression before it opens a writer, so a refused expression leaves the
// collection untouched. The text is stored, and the tree serves only for these checks. Whether the
// expression compiles is not tested here: an update finds that out and skips it if it does not.
Result<void> declare_index(bytes::Store& store, u128 id, std::string_view object,
                           value::IndexKind kind, value::IndexEncoding encoding,
                           std::string_view expr) {
  auto parsed = expr::parse_expression(expr);
  if (!parsed) return fail(parsed.error().to_error());
  const expr::Expression tree = OSKEL_TRY(expr::into_intermediate(std::move(*parsed)));
  if (is_temporal_or_impure(tree)) return fail(refuse(IK::Temporal));
  const std::string document = index_declaration_document(object, kind, encoding, expr);
  auto writer = store.write_document_collection(kSysIndexes);
  if (!writer) return fail(writer.error().to_error());
  // Both a failed set and a failed commit go through here, so the writer is aborted before the
  // error is wrapped and returned.
  auto write_failed = [&writer](const bytes::DocumentCollectionWriteError& e) {
    writer->abort();
    return StoreError(StoreError::Kind::WriteDocumentCollection, e.to_error()).to_error();
  };
  if (auto set = writer->set(id, document); !set) return fail(write_failed(set.error()));
  if (auto committed = writer->commit(); !committed) return fail(write_failed(committed.error()));
  return {};
}

// Reads the declarations in the order the reader delivers them. A failure at any point, including
// the final complete(), returns an error and drops what was collected, so an update never works
// from a partial list.
Result<std::vector<IndexDeclaration>> read_index_declarations(bytes::Store& store) {
  auto reader = store.open_sys_indexes_reader();
  if (!reader) return fail(reader.error().to_error());
  std::vector<IndexDeclaration> out;
  for (;;) {
    auto document = reader->next_document();
    if (!document) {
      return fail(StoreError(StoreError::Kind::ReadDocumentCollection, document.error().to_error())
                      .to_error());
    }
    // An empty optional inside a successful result marks the end of the collection.
    if (!*document) break;
    // The list is passed in to be appended to, and no status is tested here, so the number of
    // declarations need not equal the number of documents.
    value::read_stored_index_definition((*document)->id, (*document)->document, out);
  }
  if (auto completed = reader->complete(); !completed) {
    return fail(StoreError(StoreError::Kind::ReadDocumentCollection, completed.error().to_error())
                    .to_error());
  }
  return out;
}

// Produces the argument that carries the declarations to a partition job: an array with one object
// per declaration, in the same order. Unlike the stored document, an object here includes the id,
// because no record key travels with it. The expression goes as text, not as a tree.
Value index_declarations_to_json(std::span<const IndexDeclaration> declarations) {
  std::vector<Value> elements;
  elements.reserve(declarations.size());
  for (const IndexDeclaration& d : declarations) {
    std::vector<value::Member> members;
    auto add = [&members](std::string_view name, Value v) {
      // The name is handed over as a borrowed view, so pass string literals, which last as long as
      // the program.
      members.emplace_back(value::ShortStr::borrowed(name), false, std::move(v));
    };
    // Object values keep their members ordered by name.
    add("encoding", Value::string(value::index_encoding_name(d.encoding)));
    add("expr", Value::string(d.expr_text));
    add("id", number_result(d.id));
    add("kind", Value::string(index_kind_name(d.kind)));
    // A declaration without an object falls back to "stream", the one object name that
    // sp_declare_index accepts.
    add("object", Value::string(d.object.value_or("stream")));
    elements.push_back(Value::object(std::move(members)));
  }
  return Value::array(std::move(elements));
}

// Derives how many partitions to ask for. With a parallelism of 10, a new span gets 10 / 2.5 = 4
// and an outdated one 10 / 5 = 2, so new spans get about twice the share. The result is at least
// 1: a parallelism of 4 on an outdated span divides to 0 and is raised to 1.
std::uint64_t index_partition_count(std::uint64_t parallelism, bool new_span) {
  std::uint64_t count;
  if (new_span) {
    const double share = static_cast<double>(parallelism) / 2.5;
    // Saturating: a share beyond the 64-bit range is the largest count.
    count = saturate_to_u64(share);
  } else {
    count = parallelism / 5;
  }
  return std::max<std::uint64_t>(count, 1);
}

Result<std::unique_ptr<bytes::IndexPartitionTarget>> span_partition_target(
    bytes::Store& store, const bytes::StableSpanModel& span, const bytes::PartitionRange& range) {
  // The read view is begun before the span is opened. It ends up owned by the returned target, and
  // on the error exits below it is dropped with this scope.
  auto read = store.kernel().read();
  if (!read)
    return fail(StoreError(StoreError::Kind::BeginTransaction, read.error().to_error()).to_error());
  bytes::LiveSet* live = store.kernel().live_set();
  if (live == nullptr) return fail(bytes::LiveSetError::missing().to_error());
  auto opened = live->open_stable_span(span);
  if (!opened) return fail(opened.error().to_error());
  // A quarantined span and a span without a handle are reported as the same quarantined error.
  if (opened->quarantined || !opened->handle) {
    return fail(bytes::StreamIndexerError::quarantined(span).to_error());
  }
  return std::unique_ptr<bytes::IndexPartitionTarget>(
      std::make_unique<bytes::SpanIndexPartitionTarget>(
          bytes::IndexPartitionSpan{*opened->handle, 0}, range.start, range.end,
          std::make_unique<KernelPartitionRead>(std::move(*read))));
}

Result<std::unique_ptr<value::RowStream>> IndexPartitionConversion::convert(
    const runtime::RuntimeExecutionContext& runtime, const runtime::TaskDescriptor& task,
    bytes::IndexPartitionTarget& target, std::span<const expr::CompiledExpression> arguments,
    std::optional<std::uint64_t> query_time) {
  mark_converted();
  // Counted before the partition is prepared, so a partition that is then refused is included.
  EngineMetrics::cell(EngineMetric::kIndexerExecuteParallelPartition).increment();
  // The source checks come first inside, before the values are read.
  const std::vector<Value> values = evaluate_procedure_arguments(arguments, query_time);
  // The evaluated values live only until this function returns, so the returned stream must not
  // keep a view of them.
  return bytes::prepare_index_partition(runtime, task, target, values);
}

namespace {

// A partition call's stream together with the span range it reads, which the scan holds by
// reference: the scan goes first, then the range.
class OpenedPartitionStream final : public value::RowStream {
 public:
  // The stream starts out without a scan. set_inner has to be called before anything else but
  // target(), since the other methods forward to inner_ without a null check.
  explicit OpenedPartitionStream(std::unique_ptr<bytes::IndexPartitionTarget> target)
      : target_(std::move(target)) {}
  bytes::IndexPartitionTarget& target() { return *target_; }
  void set_inner(std::unique_ptr<value::RowStream> inner) { inner_ = std::move(inner); }
  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    return inner_->run_step(sink);
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    return inner_->run_to_completion(sink);
  }
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return inner_->runtime_context_of();
  }
  value::RowStream* inner() override { return inner_.get(); }

 private:
  // Members are destroyed in reverse order of declaration, so this one has to stay above inner_.
  std::unique_ptr<bytes::IndexPartitionTarget> target_;
  std::unique_ptr<value::RowStream> inner_;
};

// The constant of an argument value, so that a job vertex carries the arguments as the
// expressions of its call.
expr::Constant constant_of(const Value& v) {
  // Converts recursively, so nested arrays and objects keep their shape: [1, {"a": true}] becomes
  // an array of a number and an object with one boolean. Decimals pass through their text form.
  if (v.is_bool()) return expr::Constant::boolean(v.as_bool());
  if (v.is_decimal()) return expr::Constant::num(v.as_decimal().to_string());
  if (v.is_string()) return expr::Constant::from_str(v.as_str());
  if (v.is_array()) {
    expr::Constant::Array elements;
    for (const Value& e : v.as_elements()) elements.push_back(constant_of(e));
    return expr::Constant::array(std::move(elements));
  }
  if (v.is_object()) {
    // Object values keep their members ordered by name, as the constant's map wants them.
    std::vector<expr::Constant::Object::Entry> members;
    for (const value::Member& m : v.as_members()) {
      members.emplace_back(std::string(m.name.as_str()), constant_of(m.value));
    }
    return expr::Constant::object(expr::Constant::Object::from_entries(std::move(members)));
  }
  // A value that matches none of the cases above, not only a null, becomes the null constant.
  return expr::Constant::null();
}

// The trace context of the update's partition jobs: a span of its own in the calling thread's
// trace, as its child; none without a trace context.
std::optional<queries::DiagnosticContextData> distributed_job_context() {
  const std::optional<runtime::TraceContext> ambient = runtime::current_trace_context();
  if (!ambient) return std::nullopt;
  queries::DiagnosticContextData d;
  d.trace_id = ambient->trace_id;
  d.span_parent = ambient->span_id;
  // Only the span id is new. The trace id and the sampling decision are taken over, so the jobs
  // are sampled exactly when the calling thread's trace is.
  d.span_id = runtime::random_span_id();
  d.sampled = ambient->sampled();
  return d;
}

// Runs `work` in `context`'s trace context when there is one.
template <class F>
decltype(auto) in_context(const std::optional<queries::DiagnosticContextData>& context, F&& work) {
  // The return type is deduced from both returns, so with_trace_context has to give back the same
  // type that `work` returns.
  if (!context) return std::forward<F>(work)();
  return runtime::with_trace_context(queries::vertex_trace_context(*context),
                                     std::forward<F>(work));
}

// The rows of the partition calls as the dataflow's root hands them on, each as owned values.
// When the jobs' context is sampled, the reading is one "distributor" span (computation
// "sp_update_next_index", no vertex) that ends with the last row, a failure, or the drop.
class ScheduledPartitionRows final : public IndexPartitionRows {
 public:
  ScheduledPartitionRows(queries::ScheduledExecution run,
                         std::optional<queries::DiagnosticContextData> context)
      : run_(std::move(run)), context_(context) {
    // The span exists only if the context is sampled and someone is listening; the later uses of
    // span_ therefore test it first.
    if (context && context->sampled && runtime::diagnostics_listening()) {
      span_.emplace(*context, queries::SpanDescription{"sp_update_next_index"},
                    queries::kLocationDistributor);
    }
  }
  // Hands out queued rows first and steps the root only when the queue is empty. A step may bring
  // no row, in which case the loop steps again, or several. If one step brings three rows and
  // finishes, this call and the next two return them, and the one after returns an empty optional.
  Result<std::optional<std::vector<Value>>> next() override {
    while (sink_.rows.empty()) {
      if (finished_) return std::optional<std::vector<Value>>();
      // Stepping happens on the caller's thread, so the jobs' trace context is set again for every
      // step and not only while scheduling.
      Result<value::StreamStep> step =
          in_context(context_, [&] { return run_.root().run_step(sink_); });
      if (!step) {
        if (span_) span_->complete(span_->metrics(&run_.task()), &step.error());
        // finished_ stays false after a failure, and another call would step the root again. The
        // caller has to stop at the first error, as run_parallel does.
        return fail(std::move(step).error());
      }
      finished_ = *step == value::StreamStep::Finished;
      if (finished_ && span_) span_->complete(span_->metrics(&run_.task()), nullptr);
    }
    std::vector<Value> row = std::move(sink_.rows.front());
    sink_.rows.pop_front();
    return std::optional<std::vector<Value>>(std::move(row));
  }

 private:
  struct Rows final : value::RowSink {
    std::deque<std::vector<Value>> rows;
    value::DataFrameRowReader reader;
    Result<value::RowAnswer> push_row(std::span<const Value> row) override {
      std::vector<Value> owned;
      owned.reserve(row.size());
      // The row span belongs to the pusher and may be reused after this call. push_encoded_row,
      // for one, clears its values on return, so the queue has to hold owned copies.
      for (const Value& v : row) owned.push_back(v.to_owned());
      rows.push_back(std::move(owned));
      // The sink does not ask the root to pause, so the queue holds however many rows one step
      // pushes.
      return value::RowAnswer::Continue;
    }
    Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
      // The guard empties the shared value buffer on both exits, the failed read and the normal
      // return, so the next row starts clean. It runs after push_row has copied the values.
      struct Clear {
        std::vector<Value>& v;
        ~Clear() { v.clear(); }
      } clear{reader.values};
      value::TapePool::Cursor cursor = reader.pool.cursor();
      const std::span<const Value> values =
          OSKEL_TRY(value::dataframe_read_row(row.bytes(), cursor, reader.values));
      return push_row(values);
    }
  };

  queries::ScheduledExecution run_;
  std::optional<queries::DiagnosticContextData> context_;
  // Declared after the run, so that a drop completes the span before the jobs go.
  std::optional<queries::TracedSpan> span_;
  Rows sink_;
  bool finished_ = false;
};

class QueryIndexJobRunner final : public IndexJobRunner {
 public:
  QueryIndexJobRunner(runtime::NamespaceHandle ns, runtime::RuntimeExecutionContext runtime,
                      std::shared_ptr<bytes::Store> store, std::optional<std::uint64_t> now)
      : ns_(std::move(ns)), runtime_(std::move(runtime)), store_(std::move(store)), now_(now) {}

  std::optional<std::uint64_t> available_parallelism() const override {
    // An empty namespace or a missing provider gives no parallelism, which sends the update down
    // the serial path before run_jobs is ever called.
    if (!ns_) return std::nullopt;
    auto parallelism = ns_->single_provider<runtime::AvailableParallelismMetadata>();
    if (!parallelism) return std::nullopt;
    return parallelism->count;
  }

  Result<std::unique_ptr<IndexPartitionRows>> run_jobs(
      std::vector<IndexPartitionJob> jobs) override {
    // The same column count goes into the root's input port and into each partition call; the two
    // have to agree.
    constexpr std::uint64_t kColumns = 2;
    auto source = tables::StorageEngineSnapshot::create(*store_);
    if (!source) return fail(source.error().to_error());
    auto snapshot = std::make_shared<queries::Snapshot>();
    OSKEL_TRY(tables::add_storage_source(*snapshot, std::move(*source)));
    // One fresh port id ties the root's input to the output of each vertex created below.
    const u128 port = queries::random_port_id();
    queries::Dataflow flow;
    // The root is told how many jobs feed the port, and vertex i writes as sender i. With three
    // jobs the port expects 3 and the vertexes use 0, 1 and 2.
    flow.root.input = queries::PortVertexInput{queries::InputPortData{
        port, false, std::nullopt, static_cast<std::uint32_t>(jobs.size()), kColumns}};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      IndexPartitionJob& job = jobs[i];
      std::vector<expr::Expression> arguments;
      // A vertex carries expressions and not values, so each argument is wrapped as a constant.
      for (const Value& a : job.arguments)
        arguments.push_back(expr::Expression::constant(constant_of(a)));
      queries::DataflowVertex vertex;
      // The range and the span go into an IndexSourcePartition, the type that convert_partition
      // looks for on the receiving side. The span is moved out of the job, which must not be used
      // for it afterwards.
      vertex.input = queries::ExecutePartitionVertexInput{
          queries::PartitionExecuteData{std::string(job.procedure), std::move(arguments), kColumns},
          std::make_shared<const IndexSourcePartition>(job.range, std::move(job.span))};
      vertex.job_id = runtime_->task_id();
      vertex.requirements.insert("v2");
      vertex.requirements.insert("sched_class_1");
      // The partition names a span of this node's store: no other node may take it.
      vertex.requirements.insert("local");
      vertex.output =
          queries::VertexOutput{port, static_cast<std::uint32_t>(i), std::nullopt, {}, 0};
      // Each job gets the query's own fixed time, so the partitions do not evaluate against
      // different clocks.
      vertex.fixed_now = now_;
      flow.vertexes.push_back(std::move(vertex));
    }
    flow.snapshot = std::move(snapshot);
    // The jobs' vertexes are spans inside the update's own.
    const std::optional<queries::DiagnosticContextData> context = distributed_job_context();
    // The lambda runs at once, inside in_context, so capturing the local flow by reference and
    // moving it out is sound. The same context then goes to the row reader, which steps the root
    // under it.
    queries::ScheduledExecution run = OSKEL_TRY(in_context(context, [&] {
      // An analyzed call's buffer also collects what its jobs emit on the workers.
      return queries::schedule_execution(
          std::move(flow),
          queries::QueryContext{ns_, runtime_, runtime::analyzer_buffer::current()});
    }));
    return std::unique_ptr<IndexPartitionRows>(
        std::make_unique<ScheduledPartitionRows>(std::move(run), context));
  }

 private:
  runtime::NamespaceHandle ns_;
  runtime::RuntimeExecutionContext runtime_;
  std::shared_ptr<bytes::Store> store_;
  std::optional<std::uint64_t> now_;
};

// "exec" of the update through a query: the body's partitions run on that query's job system.
class UpdateNextIndexConversion final : public queries::QueryExecuteConversion {
 public:
  UpdateNextIndexConversion(std::shared_ptr<bytes::Store> store, std::uint64_t arity)
      : store_(std::move(store)), arity_(arity) {}
  Result<std::unique_ptr<value::RowStream>> convert_call(
      const queries::QueryRuntime& runtime,
      std::vector<expr::CompiledExpression> arguments) override {
    mark_converted();
    // The runner is made per call, because namespace, runtime context and time belong to the query
    // that is being converted.
    auto runner = query_index_job_runner(runtime.ns, runtime.context, store_, runtime.now);
    // The arguments are passed on as compiled expressions together with the query's time; they are
    // not evaluated here.
    return std::unique_ptr<value::RowStream>(std::make_unique<ProcedureRowStream>(
        runtime::TaskExecutionContext(runtime.context, runtime::TaskDescriptor{}),
        std::make_unique<UpdateNextIndexBody>(store_, std::move(runner)), arity_,
        std::move(arguments), runtime.now));
  }

 private:
  std::shared_ptr<bytes::Store> store_;
  std::uint64_t arity_;
};

}  // namespace

std::shared_ptr<IndexJobRunner> query_index_job_runner(runtime::NamespaceHandle ns,
                                                       runtime::RuntimeExecutionContext runtime,
                                                       std::shared_ptr<bytes::Store> store,
                                                       std::optional<std::uint64_t> now) {
  return std::make_shared<QueryIndexJobRunner>(std::move(ns), std::move(runtime), std::move(store),
                                               now);
}

Result<std::unique_ptr<value::RowStream>> IndexPartitionConversion::convert_partition(
    const queries::QueryRuntime& runtime, const queries::Snapshot&,
    const queries::PartitionHandle& partition, std::vector<expr::CompiledExpression> arguments) {
  // The cast yields null for a partition of another source as well as for an empty handle. Both
  // cases, like a procedure without a store, are answered with NoStreamSource.
  const auto* own = dynamic_cast<const IndexSourcePartition*>(partition.get());
  if (own == nullptr || store_ == nullptr) {
    // This exit does not reach convert(), which marks the conversion on the normal path, so the
    // mark is set here.
    mark_converted();
    return fail(value::IndexPartitionError::plain(value::IndexPartitionError::Kind::NoStreamSource)
                    .to_error());
  }
  // The owning stream is built first, so that convert() receives a reference to a target already
  // in its final place on the heap. If convert() fails, the stream is dropped and takes the target
  // with it.
  auto opened = std::make_unique<OpenedPartitionStream>(
      OSKEL_TRY(span_partition_target(*store_, own->span, own->range)));
  std::unique_ptr<value::RowStream> scan = OSKEL_TRY(convert(
      runtime.context, runtime::TaskDescriptor{}, opened->target(), arguments, runtime.now));
  opened->set_inner(std::move(scan));
  return std::unique_ptr<value::RowStream>(std::move(opened));
}

DeclareIndexProcedure::DeclareIndexProcedure(std::shared_ptr<bytes::Store> store)
    : StorageProcedure(*storage_procedure_signature("sp_declare_index")),
      store_(std::move(store)) {}

std::unique_ptr<ProcedureBody> DeclareIndexProcedure::make_body() const {
  return std::make_unique<DeclareIndexBody>(store_);
}

UpdateNextIndexProcedure::UpdateNextIndexProcedure(std::shared_ptr<bytes::Store> store,
                                                   std::shared_ptr<IndexJobRunner> runner)
    : StorageProcedure(*storage_procedure_signature("sp_update_next_index")),
      store_(std::move(store)),
      runner_(std::move(runner)) {}

std::unique_ptr<ProcedureBody> UpdateNextIndexProcedure::make_body() const {
  // Without a runner the body gets a null pointer and indexes serially. Execution through a query
  // avoids this by way of the conversion set up in provide().
  return std::make_unique<UpdateNextIndexBody>(store_, runner_);
}

void UpdateNextIndexProcedure::provide(runtime::CapabilityRequest& request) const {
  // A procedure built with its own runner uses the standard capabilities. Without one, execution
  // goes through UpdateNextIndexConversion, which takes a runner from the calling query; metadata
  // and the immediate requirement are then provided by hand, since the base method is not called.
  if (runner_) {
    StorageProcedure::provide(request);
    return;
  }
  runtime::provide_stored_procedure_metadata(request, *runtime::stored_procedure_metadata(name()));
  // The lambda keeps a bare `this`, so the procedure object must be alive whenever the capability
  // is used.
  request.provide<runtime::ExecuteCapability>(
      [this]() -> std::unique_ptr<runtime::ExecuteConversion> {
        return std::make_unique<UpdateNextIndexConversion>(store_, arity());
      });
  runtime::provide_require_immediate(request);
}

ComputeIndexPartitionProcedure::ComputeIndexPartitionProcedure(std::shared_ptr<bytes::Store> store)
    : StorageProcedure(*storage_procedure_signature("sp_compute_index_partition")),
      store_(std::move(store)) {}

std::unique_ptr<ProcedureBody> ComputeIndexPartitionProcedure::make_body() const {
  // The ordinary body does nothing but refuse; the real work is reached only through
  // make_partition_conversion.
  return std::make_unique<UnpartitionedCallBody>();
}

std::unique_ptr<runtime::PartitionExecuteConversion>
ComputeIndexPartitionProcedure::make_partition_conversion() const {
  return std::make_unique<IndexPartitionConversion>(store_);
}

runtime::ObjectHandle make_sp_declare_index(std::shared_ptr<bytes::Store> store) {
  return std::make_shared<const DeclareIndexProcedure>(std::move(store));
}

runtime::ObjectHandle make_sp_update_next_index(std::shared_ptr<bytes::Store> store,
                                                std::shared_ptr<IndexJobRunner> runner) {
  // The runner may be empty, and that choice decides which set of capabilities provide() offers.
  return std::make_shared<const UpdateNextIndexProcedure>(std::move(store), std::move(runner));
}

runtime::ObjectHandle make_sp_compute_index_partition(std::shared_ptr<bytes::Store> store) {
  return std::make_shared<const ComputeIndexPartitionProcedure>(std::move(store));
}

}  // namespace oskel::procedures
