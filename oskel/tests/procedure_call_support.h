#pragma once

// What the procedure tests share to call a procedure: compiling argument texts, a sink that keeps
// owned copies of the rows, and the row stream of one "exec" conversion.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/runtime/namespace/capability.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"

namespace oskel::procedures::testing {

inline expr::CompiledExpression compiled(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  auto intermediate = expr::into_intermediate(std::move(*parsed));
  EXPECT_TRUE(intermediate.has_value()) << text;
  auto c = expr::link_and_compile_expression(std::move(*intermediate));
  EXPECT_TRUE(c.has_value()) << text;
  return std::move(*c);
}

struct CollectingSink final : value::RowSink {
  std::vector<std::vector<Value>> rows;
  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    std::vector<Value> copy;
    for (const Value& v : row) copy.push_back(v.to_owned());
    rows.push_back(std::move(copy));
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Continue;
  }
};

// One call: the stream made by the procedure's "exec" conversion, its arguments given as
// expression texts; none (with a test failure) when the object offers no such conversion.
template <class Texts = std::vector<std::string_view>>
std::unique_ptr<ProcedureRowStream> exec_stream(const runtime::Object& procedure,
                                                const Texts& arguments,
                                                std::optional<std::uint64_t> query_time) {
  auto conversion = runtime::take_capability<runtime::ExecuteCapability>(procedure);
  EXPECT_TRUE(conversion.has_value()) << procedure.name();
  if (!conversion) return nullptr;
  std::vector<expr::CompiledExpression> compiled_arguments;
  for (const auto& a : arguments) compiled_arguments.push_back(compiled(a));
  auto* exec = dynamic_cast<ProcedureExecuteConversion*>(conversion->get());
  if (exec == nullptr) {
    // A procedure whose call looks for the query's job system: called outside any query.
    auto* query = dynamic_cast<queries::QueryExecuteConversion*>(conversion->get());
    EXPECT_NE(query, nullptr);
    if (query == nullptr) return nullptr;
    auto stream = query->convert_call(
        queries::QueryRuntime{runtime::NamespaceHandle(),
                              runtime::RuntimeExecutionContext::standalone(), query_time},
        std::move(compiled_arguments));
    EXPECT_TRUE(stream);
    if (!stream || dynamic_cast<ProcedureRowStream*>(stream->get()) == nullptr) return nullptr;
    return std::unique_ptr<ProcedureRowStream>(static_cast<ProcedureRowStream*>(stream->release()));
  }
  return exec->convert(runtime::RuntimeExecutionContext::standalone(), runtime::TaskDescriptor{},
                       std::move(compiled_arguments), query_time);
}

}  // namespace oskel::procedures::testing
