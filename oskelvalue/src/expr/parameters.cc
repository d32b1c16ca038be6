#include "oskel/value/expr/parameters.h"

#include "oskel/std/panic.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::expr {

namespace {

using PE = ParsedExpression;

// The names a lambda or block adds, over the scope that encloses it (or, at the top, the
// caller's scope). Entering a lambda or block adds only its own names instead of copying every
// name in scope: a block with many bindings over many lambdas would otherwise cost bindings
// times lambdas. Lookups walk outwards, innermost first, so inner names shadow outer ones; the
// walk is as long as the nesting of lambdas and blocks, which parsing bounds.
struct Scope {
  const Scope* outer = nullptr;
  const ParameterScope* base = nullptr;  // the caller's scope, held by the outermost Scope only
  ParameterScope own;

  const uint64_t* find(std::string_view name) const {
    for (const Scope* s = this; s; s = s->outer) {
      if (auto it = s->own.find(name); it != s->own.end()) return &it->second;
      if (s->base) {
        if (auto it = s->base->find(name); it != s->base->end()) return &it->second;
      }
    }
    return nullptr;
  }
};

struct ParameterNumbering {
  using State = Scope;
  uint64_t& counter;

  std::optional<State> enter_scope(const PE& node, const State* outer) {
    auto open = [&](auto&& vars, auto&& variable_of) {
      State scope;
      scope.outer = outer;
      for (const auto& v : vars) {
        const ParsedVariable& var = variable_of(v);
        if (!var.is_parameter()) panic("valid syntax only produces parameters in lambda arg list");
        scope.own.insert_or_assign(var.param().name, counter);
        counter += 1;
      }
      return scope;
    };
    if (const auto* l = node.get_if<PE::Lambda>()) {
      return open(l->params, [](const ParsedVariable& v) -> const ParsedVariable& { return v; });
    }
    if (const auto* b = node.get_if<PE::Block>()) {
      return open(b->bindings,
                  [](const PE::Binding& b) -> const ParsedVariable& { return b.first; });
    }
    return std::nullopt;
  }

  static void resolve(ParsedVariable& v, const State* scope, const char* not_param) {
    if (!v.is_parameter()) panic(not_param);
    const uint64_t* number = scope->find(v.param().name);
    if (!number) panic("map always includes current params");
    v.param().id = *number;
  }

  PE post_visit(PE node, const State* scope) {
    switch (node.kind()) {
      case NodeKind::Lambda:
        if (!scope) panic("created state in preorder");
        for (ParsedVariable& v : node.as<PE::Lambda>().params) {
          resolve(v, scope, "lambda args are parameters");
        }
        return node;
      case NodeKind::Block:
        if (!scope) panic("created state in preorder");
        for (auto& binding : node.as<PE::Block>().bindings) {
          resolve(binding.first, scope, "block bindings are parameters");
        }
        return node;
      case NodeKind::Accessor: {
        if (!scope) return node;
        auto& a = node.as<PE::Accessor>();
        const uint64_t* number = scope->find(a.name);
        if (!number) return node;
        const auto* call = a.target.get_if<PE::Call>();
        if (!call || !call->target.is_function("this") || !call->args.empty()) return node;
        return PE::variable(ParsedVariable::parameter(a.name, *number));
      }
      default: return node;
    }
  }
};

}  // namespace

ParsedExpression assign_parameter_ids(ParsedExpression tree, uint64_t& counter,
                                      const ParameterScope* scope) {
  ParameterNumbering v{counter};
  if (!scope) return rewrite(std::move(tree), v, nullptr);
  Scope top;
  top.base = scope;
  return rewrite(std::move(tree), v, &top);
}

}  // namespace oskel::expr
