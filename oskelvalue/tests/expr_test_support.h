/*
 * Renders a parsed tree as one line of text by switching on the node kind and calling itself for
 * each child, so a test can compare a whole shape as a string. Two local helpers do the shared
 * work: one joins the items of a sequence with commas, the other prints a variable together with
 * its number, so the result shows parameter numbering as well as structure.
 */
#pragma once

// A compact rendering of parsed expression trees that tests compare against.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/tree.h"

namespace oskel::expr {

// A compact rendering of parsed trees for comparisons: operators by name (Add(a, b)), a bare
// name for a member of this(), calls by name as name(args), parameters as $name#id.
inline std::string sexpr(const ParsedExpression& n) {
  using PE = ParsedExpression;
  // The separator goes before each item but the first, so an empty sequence gives an empty string
  // and an empty array prints as [].
  auto list = [](const auto& items, auto&& f) {
    std::string s;
    bool first = true;
    for (const auto& i : items) {
      if (!first) s += ", ";
      first = false;
      s += f(i);
    }
    return s;
  };
  // Printing the id beside the name keeps shadowing visible: two parameters called x numbered 0
  // and 1 give $x#0 and $x#1.
  auto var = [](const ParsedVariable& v) {
    return v.is_parameter() ? "$" + v.param().name + "#" + std::to_string(v.param().id)
                            : std::string("*");
  };
  switch (n.kind()) {
    case NodeKind::Constant: return n.as<Constant>().to_text();
    case NodeKind::Accessor: {
      const auto& a = n.as<PE::Accessor>();
      const auto* c = a.target.get_if<PE::Call>();
      // Only a call of this without arguments is dropped. A member b of the bare member a has an
      // accessor as its target, not a call, so it prints as Accessor(a, b).
      if (c && c->target.is_function("this") && c->args.empty()) return a.name;
      return "Accessor(" + sexpr(a.target) + ", " + a.name + ")";
    }
    case NodeKind::Indexer:
      return "Indexer(" + sexpr(n.as<PE::Indexer>().target) + ", " +
             sexpr(n.as<PE::Indexer>().index) + ")";
    case NodeKind::Call: {
      const auto& c = n.as<PE::Call>();
      std::string s = c.target.form() == ParsedCallTarget::Form::Operator
                          ? std::string(operator_name(c.target.op()))
                          : c.target.name();
      s += "(";
      bool first = true;
      c.args.for_each([&](const PE& a) {
        if (!first) s += ", ";
        first = false;
        s += sexpr(a);
      });
      return s + ")";
    }
    case NodeKind::Array: return "[" + list(n.as<PE::Array>().elements, sexpr) + "]";
    case NodeKind::Object:
      return "{" +
             list(n.as<PE::Object>().members,
                  [](const auto& m) { return m.first + ": " + sexpr(m.second); }) +
             "}";
    case NodeKind::Variable: return var(n.as<ParsedVariable>());
    case NodeKind::Lambda:
      return "|" + list(n.as<PE::Lambda>().params, var) + "| " + sexpr(n.as<PE::Lambda>().body);
    case NodeKind::Block:
      return "let{" +
             list(n.as<PE::Block>().bindings,
                  [&](const auto& b) { return var(b.first) + ": " + sexpr(b.second); }) +
             "} " + sexpr(n.as<PE::Block>().body);
    case NodeKind::IfThenElse: {
      const auto& x = n.as<PE::IfThenElse>();
      return "if(" + sexpr(x.condition) + ", " + sexpr(x.then_branch) + ", " +
             sexpr(x.else_branch) + ")";
    }
  }
  // Reached only if kind() holds none of the values handled above.
  return "?";
}

}  // namespace oskel::expr
