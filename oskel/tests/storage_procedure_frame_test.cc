// The frame shared by the storage procedures: display signatures, the capabilities each answers,
// the reading of argument values, number results and the one-shot row stream.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/runtime/capabilities/stored_procedure_metadata.h"
#include "oskel/runtime/namespace/capability.h"
#include "procedure_call_support.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"

namespace oskel::procedures {
namespace {

using testing::CollectingSink;
using testing::compiled;

using value::Decimal;

// Exercises what the storage procedures share: the signature table, the helpers that read argument
// values and build number results, and the path of a call. That path starts at Echo, which joins a
// real signature to a test body; call_of takes the execute capability from it and turns compiled
// expressions into a row stream. Running the stream checks the argument count, runs the body at
// most once and sends its row to a sink. The body counts its runs through a pointer to an int in
// the test, so that int must outlive the stream.
TEST(StorageProcedureFrame, DisplaySignatures) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"sp_reclaim_storage",
       "sp_reclaim_storage(object, from, to, filter, index) -> [[maybe_next]]"},
      {"sp_update_next_index", "sp_update_next_index() -> [[maybe_next]]"},
      {"sp_compute_index_partition",
       "sp_compute_index_partition(partition, indexes) -> [[partition, index]]"},
      {"sp_declare_index", "sp_declare_index(id, object, kind, encoding, expr)"},
      {"sp_set_param", "sp_set_param(name, value)"},
      {"sp_coalesce_next", "sp_coalesce_next() -> [[maybe_next]]"},
      {"sp_make_writable", "sp_make_writable()"},
      {"sp_force_coalesce_all", "sp_force_coalesce_all()"},
      {"sp_create_document_collection", "sp_create_document_collection(collection_name)"},
      {"sp_set_document_collection_value",
       "sp_set_document_collection_value(collection_name, id, value)"},
      {"sp_ingest_json_record", "sp_ingest_json_record(object, id, value)"},
  };
  // A signature added to the table without a row here fails at this line; the lookups by name
  // below could not notice it.
  ASSERT_EQ(cases.size(), kStorageProcedureSignatures.size());
  for (const auto& [name, expected] : cases) {
    auto signature = storage_procedure_signature(name);
    ASSERT_TRUE(signature) << name;
    std::string out;
    write_display_signature(out, *signature);
    EXPECT_EQ(out, expected);
    // The argument and result names agree with the arity and result count planning reads.
    auto metadata = runtime::stored_procedure_metadata(name);
    ASSERT_TRUE(metadata) << name;
    EXPECT_EQ(signature->arguments.size(), metadata->arity) << name;
    EXPECT_EQ(signature->results.size(), metadata->result_columns) << name;
  }
  EXPECT_FALSE(storage_procedure_signature("sp_run_gc"));
}

TEST(StorageProcedureFrame, IntegerArguments) {
  struct Case {
    const char* what;
    Value value;
    std::optional<u128> expected;
  };
  // Decimals are read by value, not by scale: 30 with one decimal place is 3.0 and gives 3, while
  // 35 with one place is 3.5 and is refused. Text and booleans are not converted, and a refusal is
  // an empty optional.
  Case cases[] = {
      {"3.0", Value::decimal(*Decimal::from_parts(30, 1, false)), u128(3)},
      {"3", Value::decimal(Decimal::from_u64(3)), u128(3)},
      {"2^100 as u128", Value::uint128(u128(1) << 100), u128(1) << 100},
      {"3.5", Value::decimal(*Decimal::from_parts(35, 1, false)), std::nullopt},
      {"-1", Value::decimal(Decimal::from_i64(-1)), std::nullopt},
      {"'3'", Value::string("3"), std::nullopt},
      {"true", Value::boolean(true), std::nullopt},
      {"null", Value::null(), std::nullopt},
      {"absent", Value::absent(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(argument_integer(c.value), c.expected) << c.what;
}

TEST(StorageProcedureFrame, TextAndNullArguments) {
  EXPECT_EQ(argument_text(Value::str_view("abc", false)), "abc");
  EXPECT_EQ(argument_text(Value::inline_str("ab", false)), "ab");
  EXPECT_EQ(argument_text(Value::str("a longer owned string value", false)),
            "a longer owned string value");
  // An empty result says only that the value is not text; telling null apart takes
  // argument_is_null, which does not count the absent value as null.
  EXPECT_FALSE(argument_text(Value::decimal(Decimal::from_u64(3))));
  EXPECT_FALSE(argument_text(Value::null()));
  EXPECT_TRUE(argument_is_null(Value::null()));
  EXPECT_FALSE(argument_is_null(Value::absent()));
}

TEST(StorageProcedureFrame, NumberResults) {
  // 2^96 - 1 is the largest number that fits 96 bits and stays a decimal; one more switches the
  // result to uint128, so code reading such a column has to handle both types.
  Value small = number_result((u128(1) << 96) - 1);
  ASSERT_TRUE(small.is_decimal());
  EXPECT_EQ(small.as_decimal().coefficient(), (u128(1) << 96) - 1);
  Value big = number_result(u128(1) << 96);
  ASSERT_TRUE(big.is_uint128());
  EXPECT_EQ(big.as_uint128(), u128(1) << 96);
  EXPECT_TRUE(number_result(std::nullopt).is_absent());
}

// Echoes the argument count and the first argument's integer; fails when told to.
struct EchoBody final : ProcedureBody {
  // Not owned and without a default: make_body has to set it before run, which writes through it.
  int* runs;
  bool failing = false;
  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    // Counted before the failure check, so a failed run counts as well and a retry would show as
    // 2.
    ++*runs;
    if (failing) return fail(Error::generic("the call failed"));
    std::optional<u128> n;
    // With no arguments n stays empty, and the second column comes out absent.
    if (!call.arguments.empty()) n = argument_integer(call.arguments[0]);
    Value row[] = {number_result(call.arguments.size()), number_result(n)};
    // Returning the result of emit_row is what turns a failing sink into an error of the call.
    return emit_row(sink, row);
  }
};

class Echo final : public StorageProcedure {
 public:
  // The looked-up signature is dereferenced at once, so the name has to be in the table. It also
  // decides the arity and the capabilities the object answers, whatever the body does.
  Echo(std::string_view name, int* runs, bool failing = false)
      : StorageProcedure(*storage_procedure_signature(name)), runs_(runs), failing_(failing) {}
  runtime::TypeIdentity type_id() const override { return runtime::type_identity("test::Echo"); }
  std::unique_ptr<ProcedureBody> make_body() const override {
    auto body = std::make_unique<EchoBody>();
    body->runs = runs_;
    body->failing = failing_;
    return body;
  }

 private:
  int* runs_;
  bool failing_;
};

std::unique_ptr<ProcedureRowStream> call_of(const Echo& object,
                                            std::vector<expr::CompiledExpression> args) {
  auto conversion = runtime::take_capability<runtime::ExecuteCapability>(object);
  EXPECT_TRUE(conversion.has_value());
  // The cast reaches the procedure conversion behind the execute capability. That conversion is
  // released when call_of returns, so the stream has to keep what it needs by itself.
  auto* exec = dynamic_cast<ProcedureExecuteConversion*>(conversion->get());
  EXPECT_NE(exec, nullptr);
  return exec->convert(runtime::RuntimeExecutionContext::standalone(), runtime::TaskDescriptor{},
                       std::move(args), std::nullopt);
}

TEST(StorageProcedureFrame, CapabilitiesInAnswerOrder) {
  int runs = 0;
  auto labels = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : runtime::capability_labels(Echo(name, &runs))) out.emplace_back(e.label);
    return out;
  };
  using V = std::vector<std::string>;
  // The vectors compare element by element, so order counts. The partition procedure below answers
  // its own kind of exec in place of the plain one.
  EXPECT_EQ(labels("sp_reclaim_storage"), (V{"is stored procedure", "exec", "require immediate"}));
  EXPECT_EQ(labels("sp_declare_index"), (V{"is stored procedure", "exec"}));
  EXPECT_EQ(labels("sp_compute_index_partition"), (V{"is stored procedure", "exec partition"}));
  std::string display;
  ASSERT_TRUE(Echo("sp_set_param", &runs).display(display));
  EXPECT_EQ(display, "sp_set_param(name, value)");
}

TEST(StorageProcedureFrame, SecondRunYieldsNothing) {
  for (bool by_step : {true, false}) {
    int runs = 0;
    Echo object("sp_set_param", &runs);
    std::vector<expr::CompiledExpression> args;
    // sp_set_param takes two arguments, so two are given. 1 + 2.0 is 3.0, which the body reads as
    // the integer 3, and the row comes out as 2, the argument count, and 3.
    args.push_back(compiled("1 + 2.0"));
    args.push_back(compiled("'x'"));
    auto stream = call_of(object, std::move(args));
    CollectingSink sink;
    for (int i = 0; i < 2; ++i) {
      if (by_step) {
        auto s = stream->run_step(sink);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(*s, value::StreamStep::Finished);
      } else {
        ASSERT_TRUE(stream->run_to_completion(sink).has_value());
      }
    }
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(sink.rows.size(), 1u);
    EXPECT_EQ(sink.rows[0][0].as_decimal().coefficient(), 2u);
    EXPECT_EQ(argument_integer(sink.rows[0][1]), u128(3));
  }
}

struct FailingSink final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const Value>) override {
    return fail(Error::generic("the sink failed"));
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return fail(Error::generic("the sink failed"));
  }
};

// A failure of the body or of the sink is the call's error, and a later step does not retry.
TEST(StorageProcedureFrame, FailedCallIsNotRetried) {
  for (bool body_fails : {true, false}) {
    int runs = 0;
    Echo object("sp_make_writable", &runs, /*failing=*/body_fails);
    auto stream = call_of(object, {});
    CollectingSink sink;
    FailingSink failing_sink;
    // The sinks are sibling types, so the conditional needs one side cast to their common base.
    // Either the body fails with a working sink, or the body works and the sink fails.
    value::RowSink& first_sink = body_fails ? static_cast<value::RowSink&>(sink) : failing_sink;
    auto first = stream->run_step(first_sink);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), body_fails ? "the call failed" : "the sink failed");
    // This step gets the working sink in both rounds, so a retry after a sink failure would
    // deliver a row here and be seen.
    auto second = stream->run_step(sink);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, value::StreamStep::Finished);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sink.rows.empty());
  }
}

TEST(StorageProcedureFrame, ArgumentCountOtherThanArityStops) {
  int runs = 0;
  Echo object("sp_set_param", &runs);
  std::vector<expr::CompiledExpression> args;
  args.push_back(compiled("1"));
  auto stream = call_of(object, std::move(args));
  CollectingSink sink;
  // One argument for an arity of two ends in a thrown Panic, not in an error result. The stream is
  // built before the try, so the stop is expected from running it and not from call_of.
  try {
    (void)stream->run_to_completion(sink);
    FAIL() << "no stop";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "procedure arity has been validated");
  }
  // The count is checked before the body starts, so a body can index its arguments up to the
  // arity.
  EXPECT_EQ(runs, 0);
}

TEST(StorageProcedureFrame, ArgumentsAreOwnedCopiesInOrder) {
  std::vector<expr::CompiledExpression> args;
  args.push_back(compiled("'a string long enough to live outside the value'"));
  args.push_back(compiled("[1, 'b']"));
  std::vector<Value> values = evaluate_procedure_arguments(args, std::nullopt);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(argument_text(values[0]), "a string long enough to live outside the value");
  EXPECT_TRUE(values[1].is_array());
  for (const Value& v : values) EXPECT_TRUE(v.is_independent());
  EXPECT_TRUE(evaluate_procedure_arguments({}, std::nullopt).empty());
}

// An argument that yields nothing keeps its place as the absent value; a constant object with
// nested arrays comes out owned at every level.
TEST(StorageProcedureFrame, AbsentAndNestedArgumentsKeepTheirPlaces) {
  std::vector<expr::CompiledExpression> args;
  // The object has no field b, so this yields nothing. Dropping it would move the later values
  // forward by one, and a body reading by position would take the wrong argument.
  args.push_back(compiled("{'a': 1}.b"));
  args.push_back(compiled("{'x': [1, [2, {'y': 'a string long enough to live outside'}]]}"));
  args.push_back(compiled("3"));
  std::vector<Value> values = evaluate_procedure_arguments(args, std::nullopt);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_TRUE(values[0].is_absent());
  ASSERT_TRUE(values[1].is_object());
  EXPECT_TRUE(values[1].is_independent());
  EXPECT_FALSE(values[2].is_absent());
}

}  // namespace
}  // namespace oskel::procedures
