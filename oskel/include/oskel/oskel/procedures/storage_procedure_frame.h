#pragma once

// What every storage procedure shares: its display signature, the reading of its argument values
// as names, integers and null, the writing of a number result, and the one-shot row stream a call
// becomes. Each procedure adds only its body (the argument checks and the work).
//
// A call runs once: the first step (or run) sets the executed flag before anything else, so a
// second step returns finished without touching the sink, also after a failure.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/queries/capabilities/execute.h"
#include "oskel/runtime/capabilities/execute.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/json/row_stream.h"
#include "oskel/value/value/value.h"

namespace oskel::procedures {

using value::Value;

// Which capabilities a procedure answers after "is stored procedure".
enum class ProcedureAnswers : std::uint8_t {
  Exec,           // "exec"
  ExecImmediate,  // "exec", "require immediate"
  PartitionExec,  // "exec partition"
};

struct ProcedureSignature {
  std::string_view name;
  std::span<const std::string_view> arguments;
  std::span<const std::string_view> results;
  ProcedureAnswers answers;
};

namespace signature_detail {
inline constexpr std::array<std::string_view, 5> kReclaimArgs = {"object", "from", "to", "filter",
                                                                 "index"};
inline constexpr std::array<std::string_view, 1> kMaybeNext = {"maybe_next"};
inline constexpr std::array<std::string_view, 2> kPartitionArgs = {"partition", "indexes"};
inline constexpr std::array<std::string_view, 2> kPartitionResults = {"partition", "index"};
inline constexpr std::array<std::string_view, 5> kDeclareArgs = {"id", "object", "kind", "encoding",
                                                                 "expr"};
inline constexpr std::array<std::string_view, 2> kSetParamArgs = {"name", "value"};
inline constexpr std::array<std::string_view, 1> kCollectionArgs = {"collection_name"};
inline constexpr std::array<std::string_view, 3> kCollectionValueArgs = {"collection_name", "id",
                                                                         "value"};
inline constexpr std::array<std::string_view, 3> kIngestArgs = {"object", "id", "value"};
}  // namespace signature_detail

// The storage procedures, each with its argument and result column names.
inline constexpr auto kStorageProcedureSignatures = std::to_array<ProcedureSignature>({
    {"sp_reclaim_storage", signature_detail::kReclaimArgs, signature_detail::kMaybeNext,
     ProcedureAnswers::ExecImmediate},
    {"sp_update_next_index", {}, signature_detail::kMaybeNext, ProcedureAnswers::ExecImmediate},
    {"sp_compute_index_partition", signature_detail::kPartitionArgs,
     signature_detail::kPartitionResults, ProcedureAnswers::PartitionExec},
    {"sp_declare_index", signature_detail::kDeclareArgs, {}, ProcedureAnswers::Exec},
    {"sp_set_param", signature_detail::kSetParamArgs, {}, ProcedureAnswers::ExecImmediate},
    {"sp_coalesce_next", {}, signature_detail::kMaybeNext, ProcedureAnswers::Exec},
    {"sp_make_writable", {}, {}, ProcedureAnswers::ExecImmediate},
    {"sp_force_coalesce_all", {}, {}, ProcedureAnswers::Exec},
    {"sp_create_document_collection",
     signature_detail::kCollectionArgs,
     {},
     ProcedureAnswers::Exec},
    {"sp_set_document_collection_value",
     signature_detail::kCollectionValueArgs,
     {},
     ProcedureAnswers::Exec},
    {"sp_ingest_json_record", signature_detail::kIngestArgs, {}, ProcedureAnswers::Exec},
});

// The signature of the storage procedure `name`; none for any other name.
constexpr std::optional<ProcedureSignature> storage_procedure_signature(std::string_view name) {
  for (const ProcedureSignature& s : kStorageProcedureSignatures) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

// "name(a, b)" and, with result columns, " -> [[r1, r2]]".
void write_display_signature(std::string& out, const ProcedureSignature& signature);

// ---- argument values -------------------------------------------------------------------------

// The text of a name or text argument: any string kind; none for every other kind.
std::optional<std::string_view> argument_text(const Value& v);
// An unsigned 128-bit integer, or a decimal with no fractional part that is not negative; none
// for every other kind (null and the absent value included).
std::optional<u128> argument_integer(const Value& v);
// Only the null kind: the absent value is never null.
inline bool argument_is_null(const Value& v) { return v.is_null(); }

// A number result: a decimal of scale 0 when the value fits 96 bits, else the 128-bit unsigned
// integer kind; the absent value when there is no result.
Value number_result(std::optional<u128> n);

// Evaluates each argument expression once without a row, in order, and keeps owned copies.
std::vector<Value> evaluate_procedure_arguments(std::span<const expr::CompiledExpression> arguments,
                                                std::optional<std::uint64_t> query_time);

// ---- the call --------------------------------------------------------------------------------

// What a body works with: the call's task context, its evaluated arguments (exactly the
// procedure's arity of them; empty for a procedure without arguments) and the query's time (the
// value of `now()`, in 100-nanosecond ticks since 0001-01-01; none when the query has none).
struct ProcedureCall {
  runtime::TaskExecutionContext& task;
  std::span<Value> arguments;
  std::optional<std::uint64_t> query_time;
};

// A procedure's body: checks the arguments in order, does the work, emits its result row (one
// sink call at most) and returns. A sink error is returned as the body's error.
class ProcedureBody {
 public:
  virtual ~ProcedureBody() = default;
  virtual Result<void> run(ProcedureCall& call, value::RowSink& sink) = 0;
};

// Hands one row to the sink; its answer is not needed by a body that emits a single row.
inline Result<void> emit_row(value::RowSink& sink, std::span<const Value> row) {
  auto answer = sink.push_row(row);
  if (!answer) return fail(std::move(answer).error());
  return {};
}

class ProcedureRowStream final : public value::RowStream {
 public:
  ProcedureRowStream(runtime::TaskExecutionContext task, std::unique_ptr<ProcedureBody> body,
                     std::uint64_t arity, std::vector<expr::CompiledExpression> arguments,
                     std::optional<std::uint64_t> query_time)
      : task_(std::move(task)),
        body_(std::move(body)),
        arity_(arity),
        arguments_(std::move(arguments)),
        query_time_(query_time) {}

  // Both run the body the first time and return finished; later calls do nothing.
  Result<value::StreamStep> run_step(value::RowSink& sink) override;
  Result<void> run_to_completion(value::RowSink& sink) override;

  bool executed() const noexcept { return executed_; }
  runtime::TaskExecutionContext& task() noexcept { return task_; }

 private:
  Result<void> call(value::RowSink& sink);

  runtime::TaskExecutionContext task_;
  std::unique_ptr<ProcedureBody> body_;
  std::uint64_t arity_;
  std::vector<expr::CompiledExpression> arguments_;
  std::optional<std::uint64_t> query_time_;
  bool executed_ = false;
};

// The shared one-shot conversion: holds a copy of the procedure's state (its body) until the
// query engine turns the call into a row stream.
template <class Base>
class ProcedureConversionBase : public Base {
 public:
  ProcedureConversionBase(std::unique_ptr<ProcedureBody> body, std::uint64_t arity)
      : body_(std::move(body)), arity_(arity) {}

  // Consumes the conversion ("attempt to convert multiple times" the second time).
  std::unique_ptr<ProcedureRowStream> convert(runtime::RuntimeExecutionContext runtime,
                                              const runtime::TaskDescriptor& task,
                                              std::vector<expr::CompiledExpression> arguments,
                                              std::optional<std::uint64_t> query_time) {
    this->mark_converted();
    return std::make_unique<ProcedureRowStream>(
        runtime::TaskExecutionContext(std::move(runtime), task), std::move(body_), arity_,
        std::move(arguments), query_time);
  }

 private:
  std::unique_ptr<ProcedureBody> body_;
  std::uint64_t arity_;
};

// "exec": the procedure stream runs with a task context of its own (an empty descriptor) over
// the query's runtime context, at the query's time.
class ProcedureExecuteConversion final
    : public ProcedureConversionBase<queries::QueryExecuteConversion> {
 public:
  using ProcedureConversionBase::convert;
  using ProcedureConversionBase::ProcedureConversionBase;
  Result<std::unique_ptr<value::RowStream>> convert_call(
      const queries::QueryRuntime& runtime,
      std::vector<expr::CompiledExpression> arguments) override {
    return std::unique_ptr<value::RowStream>(
        convert(runtime.context, runtime::TaskDescriptor{}, std::move(arguments), runtime.now));
  }
};

// "exec partition" of a procedure whose call does not read its partition's input.
class ProcedurePartitionExecuteConversion final
    : public ProcedureConversionBase<queries::QueryPartitionExecuteConversion> {
 public:
  using ProcedureConversionBase::convert;
  using ProcedureConversionBase::ProcedureConversionBase;
  Result<std::unique_ptr<value::RowStream>> convert_partition(
      const queries::QueryRuntime& runtime, const queries::Snapshot&,
      const queries::PartitionHandle&, std::vector<expr::CompiledExpression> arguments) override {
    return std::unique_ptr<value::RowStream>(
        convert(runtime.context, runtime::TaskDescriptor{}, std::move(arguments), runtime.now));
  }
};

// The object side of a storage procedure: name, display and the capability answers come from
// its signature; a procedure supplies its type identity and a body holding a copy of its state.
class StorageProcedure : public runtime::Object {
 public:
  explicit StorageProcedure(const ProcedureSignature& signature) : signature_(signature) {}

  std::string_view name() const override { return signature_.name; }
  bool display(std::string& out) const override {
    write_display_signature(out, signature_);
    return true;
  }
  void provide(runtime::CapabilityRequest& request) const override;

  const ProcedureSignature& signature() const noexcept { return signature_; }
  std::uint64_t arity() const noexcept { return signature_.arguments.size(); }

  // A fresh body for one call.
  virtual std::unique_ptr<ProcedureBody> make_body() const = 0;
  // The "exec partition" answer: by default the shared conversion over a fresh body; a procedure
  // whose call reads its partition's input supplies its own conversion.
  virtual std::unique_ptr<runtime::PartitionExecuteConversion> make_partition_conversion() const {
    return std::make_unique<ProcedurePartitionExecuteConversion>(make_body(), arity());
  }

 private:
  ProcedureSignature signature_;
};

}  // namespace oskel::procedures
