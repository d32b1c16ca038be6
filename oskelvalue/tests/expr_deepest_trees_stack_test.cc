// Trees of each kind of node that nests, as high as the JSON form reads them, link, compile,
// evaluate, copy and are released on the stack claimed for them. The linker and the compiler
// recurse once a level, and what a level costs depends on how they are built: this file also
// runs in a program with a copy of them compiled as the shipped library is (-O2, no sanitizers),
// where the stack is exactly the claim. Only linking, compiling, evaluating and releasing the
// program run on the small stack; the trees are made and read from JSON before, and the values
// are shown after.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "oskel/testing/bounded_stack.h"
#include "oskel/testing/expr_eval_support.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/json_form.h"

namespace oskel::expr {
namespace {

using testing::show;

Expression number(uint64_t n) { return Expression::constant(Constant::from_u64(n)); }
Expression text(std::string s) { return Expression::constant(Constant::str(std::move(s))); }
Expression boolean(bool b) { return testing::intermediate(b ? "true" : "false"); }
Expression op(Operator o, std::vector<Expression> args) {
  return Expression::call(CallTarget::symbolic(o), std::move(args));
}
Expression named(std::string name, std::vector<Expression> args) {
  return Expression::call(CallTarget::by_name(std::move(name)), std::move(args));
}
std::vector<Expression> list(Expression a) {
  std::vector<Expression> out;
  out.push_back(std::move(a));
  return out;
}
std::vector<Expression> list(Expression a, Expression b) {
  std::vector<Expression> out = list(std::move(a));
  out.push_back(std::move(b));
  return out;
}
std::vector<Expression> list(Expression a, Expression b, Expression c) {
  std::vector<Expression> out = list(std::move(a), std::move(b));
  out.push_back(std::move(c));
  return out;
}
std::string repeat(std::string_view s, uint32_t n) {
  std::string out;
  for (uint32_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Shape {
  const char* name;
  std::function<Expression()> leaf;
  std::function<Expression(Expression)> wrap;  // one level around the tree
  std::function<std::string(uint32_t levels)> expected;
};

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  out.push_back({"not", [] { return boolean(true); },
                 [](Expression e) { return op(Operator::Not, list(std::move(e))); },
                 [](uint32_t n) { return n % 2 == 0 ? "true" : "false"; }});
  out.push_back({"sum", [] { return number(0); },
                 [](Expression e) { return op(Operator::Add, list(std::move(e), number(1))); },
                 [](uint32_t n) { return std::to_string(n); }});
  out.push_back({"negation", [] { return number(1); },
                 [](Expression e) { return op(Operator::Negate, list(std::move(e))); },
                 [](uint32_t n) { return n % 2 == 0 ? "1" : "-1"; }});
  out.push_back({"and", [] { return boolean(true); },
                 [](Expression e) { return op(Operator::And, list(boolean(true), std::move(e))); },
                 [](uint32_t) { return "true"; }});
  out.push_back({"concat", [] { return text("b"); },
                 [](Expression e) { return named("concat", list(text("a"), std::move(e))); },
                 [](uint32_t n) { return "\"" + repeat("a", n) + "b\""; }});
  out.push_back(
      {"substring", [] { return text("ab"); },
       [](Expression e) { return named("substring", list(std::move(e), number(0), number(2))); },
       [](uint32_t) { return "\"ab\""; }});
  out.push_back({"array", [] { return number(1); },
                 [](Expression e) {
                   std::vector<Expression> elements;
                   elements.push_back(std::move(e));
                   return Expression::array(std::move(elements));
                 },
                 [](uint32_t n) { return repeat("[", n) + "1" + repeat("]", n); }});
  out.push_back({"object", [] { return number(1); },
                 [](Expression e) {
                   OrderedMap<Expression> members;
                   members.insert("a", std::move(e));
                   return Expression::object(std::move(members));
                 },
                 [](uint32_t n) { return repeat("{\"a\":", n) + "1" + repeat("}", n); }});
  out.push_back({"member", [] { return number(1); },
                 [](Expression e) { return Expression::accessor(std::move(e), "a"); },
                 [](uint32_t) { return "undefined"; }});
  out.push_back({"index", [] { return number(1); },
                 [](Expression e) { return Expression::indexer(std::move(e), number(0)); },
                 [](uint32_t) { return "undefined"; }});
  out.push_back({"if", [] { return number(1); },
                 [](Expression e) {
                   return Expression::if_then_else(boolean(true), std::move(e), number(2));
                 },
                 [](uint32_t) { return "1"; }});
  out.push_back({"let", [] { return number(1); },
                 [](Expression e) {
                   std::vector<Expression::Binding> bindings;
                   bindings.emplace_back(Variable::parameter(0), std::move(e));
                   return Expression::block(std::move(bindings),
                                            Expression::variable(Variable::parameter(0)));
                 },
                 [](uint32_t) { return "1"; }});
  out.push_back({"some", [] { return boolean(true); },
                 [](Expression e) {
                   Expression body = Expression::lambda({Variable::parameter(0)}, std::move(e));
                   return named("some", list(testing::intermediate("[1]"), std::move(body)));
                 },
                 [](uint32_t) { return "true"; }});
  return out;
}

Expression build(const Shape& shape, uint32_t levels) {
  Expression e = shape.leaf();
  for (uint32_t i = 0; i < levels; ++i) e = shape.wrap(std::move(e));
  return e;
}

bool read_back(const Shape& shape, uint32_t levels) {
  return deserialize_json(to_json(build(shape, levels))).has_value();
}

TEST(DeepestTrees, LinkCompileAndEvaluateOnTheClaimedStack) {
  constexpr size_t kStack = 1u << 20;
  for (const Shape& shape : shapes()) {
    // The most levels of the shape the JSON form reads.
    uint32_t low = 0, high = kJsonFormMaxTreeHeight;
    while (low + 1 < high) {
      const uint32_t mid = (low + high) / 2;
      (read_back(shape, mid) ? low : high) = mid;
    }
    ASSERT_GT(low, kJsonFormMaxTreeHeight / 3) << shape.name;
    auto read = deserialize_json(to_json(build(shape, low)));
    ASSERT_TRUE(read.has_value()) << shape.name;
    // The values are shown and released here: the JSON writer and the values' release are not
    // what this measures.
    value::Value result, copied;
    oskel::testing::on_bounded_stack(kStack, [&] {
      auto compiled = link_and_compile_expression(std::move(*read));
      ASSERT_TRUE(compiled.has_value()) << shape.name << ": " << compiled.error().message();
      result = compiled->evaluate_without_row(std::nullopt);
      CompiledExpression copy = compiled->clone();
      copied = copy.evaluate_without_row(std::nullopt);
    });
    EXPECT_EQ(show(result), shape.expected(low)) << shape.name;
    EXPECT_EQ(show(copied), shape.expected(low)) << shape.name;
  }
}

}  // namespace
}  // namespace oskel::expr
