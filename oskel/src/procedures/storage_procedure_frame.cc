/*
 * Runs a stored procedure as a row stream and declares which capabilities the procedure answers.
 * Arguments are evaluated without a row, checked against the arity and passed to the body with the
 * task and query time, and the body writes to the sink. Stepping and running to completion share
 * one call path, which starts the body at most once. The small helpers convert between values and
 * text or 128-bit integers.
 */
#include "oskel/oskel/procedures/storage_procedure_frame.h"

#include <utility>

#include "oskel/runtime/capabilities/flags.h"
#include "oskel/runtime/capabilities/stored_procedure_metadata.h"
#include "oskel/std/panic.h"

namespace oskel::procedures {

namespace {
void join(std::string& out, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(names[i]);
  }
}
}  // namespace

// With arguments a and b and result x, a procedure p is written as `p(a, b) -> [[x]]`. Without
// results the arrow part is dropped, but the parentheses stay even when there are no arguments.
void write_display_signature(std::string& out, const ProcedureSignature& signature) {
  out.append(signature.name).push_back('(');
  join(out, signature.arguments);
  out.push_back(')');
  if (!signature.results.empty()) {
    out.append(" -> [[");
    join(out, signature.results);
    out.append("]]");
  }
}

std::optional<std::string_view> argument_text(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.as_str();
}

// Accepts both forms that number_result emits for an integer. A string of digits is not parsed; it
// gives nullopt like any other kind.
std::optional<u128> argument_integer(const Value& v) {
  if (v.is_uint128()) return v.as_uint128();
  if (!v.is_decimal()) return std::nullopt;
  // Refuses a fractional part and a negative value alike.
  auto n = v.as_decimal().to_u128();
  if (!n) return std::nullopt;
  return *n;
}

Value number_result(std::optional<u128> n) {
  if (!n) return Value::absent();
  // Values below 2^96 become decimals and 2^96 itself is the first to become a uint128. The
  // from_parts result is dereferenced unchecked, so the range test has to come first.
  if ((*n >> 96) == 0) return Value::decimal(*value::Decimal::from_parts(*n, 0, false));
  return Value::uint128(*n);
}

std::vector<Value> evaluate_procedure_arguments(std::span<const expr::CompiledExpression> arguments,
                                                std::optional<std::uint64_t> query_time) {
  std::vector<Value> values;
  values.reserve(arguments.size());
  for (const expr::CompiledExpression& argument : arguments) {
    values.push_back(argument.evaluate_without_row(query_time).to_owned());
  }
  return values;
}

// Success from a repeated call means only that the body was started before, not that it succeeded;
// no further rows are written.
Result<void> ProcedureRowStream::call(value::RowSink& sink) {
  if (executed_) return {};
  // Set first: a failed call is not retried by a later step.
  executed_ = true;
  std::vector<Value> values;
  if (arity_ != 0) {
    values = evaluate_procedure_arguments(arguments_, query_time_);
    // A wrong count here is a broken internal invariant rather than a user error, hence a panic
    // and not a failed result.
    if (values.size() != arity_) panic("procedure arity has been validated");
  }
  ProcedureCall procedure_call{task_, values, query_time_};
  return body_->run(procedure_call, sink);
}

// The body writes all its rows within this one step, so the stream is finished as soon as the call
// succeeds.
Result<value::StreamStep> ProcedureRowStream::run_step(value::RowSink& sink) {
  OSKEL_TRY(call(sink));
  return value::StreamStep::Finished;
}

Result<void> ProcedureRowStream::run_to_completion(value::RowSink& sink) { return call(sink); }

void StorageProcedure::provide(runtime::CapabilityRequest& request) const {
  runtime::provide_stored_procedure_metadata(request, *runtime::stored_procedure_metadata(name()));
  switch (signature_.answers) {
    case ProcedureAnswers::Exec:
    case ProcedureAnswers::ExecImmediate:
      // Exec and ExecImmediate share this conversion; the immediate requirement is added
      // separately below. The lambda captures `this`, so the procedure must still exist when the
      // factory is invoked.
      request.provide<runtime::ExecuteCapability>(
          [this]() -> std::unique_ptr<runtime::ExecuteConversion> {
            return std::make_unique<ProcedureExecuteConversion>(make_body(), arity());
          });
      break;
    case ProcedureAnswers::PartitionExec:
      request.provide<runtime::PartitionExecuteCapability>(
          [this]() -> std::unique_ptr<runtime::PartitionExecuteConversion> {
            return make_partition_conversion();
          });
      break;
  }
  if (signature_.answers == ProcedureAnswers::ExecImmediate) {
    runtime::provide_require_immediate(request);
  }
}

}  // namespace oskel::procedures
