#include "oskel/value/expr/parameters.h"

#include "oskel/std/panic.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::expr {

namespace {

using PE = ParsedExpression;

struct ParameterNumbering {
  using State = ParameterScope;
  uint64_t& counter;

  std::optional<State> enter_scope(const PE& node, const State* outer) {
    auto number_all = [&](auto&& vars) {
      State scope = outer ? *outer : State();
      for (const ParsedVariable& v : vars) {
        if (!v.is_parameter()) panic("valid syntax only produces parameters in lambda arg list");
        scope.insert_or_assign(v.param().name, counter);
        counter += 1;
      }
      return scope;
    };
    if (const auto* l = node.get_if<PE::Lambda>()) return number_all(l->params);
    if (const auto* b = node.get_if<PE::Block>()) {
      State scope = outer ? *outer : State();
      for (const auto& binding : b->bindings) {
        if (!binding.first.is_parameter()) {
          panic("valid syntax only produces parameters in lambda arg list");
        }
        scope.insert_or_assign(binding.first.param().name, counter);
        counter += 1;
      }
      return scope;
    }
    return std::nullopt;
  }

  static void resolve(ParsedVariable& v, const State* scope, const char* not_param) {
    if (!v.is_parameter()) panic(not_param);
    auto it = scope->find(v.param().name);
    if (it == scope->end()) panic("map always includes current params");
    v.param().id = it->second;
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
        auto it = scope->find(a.name);
        if (it == scope->end()) return node;
        const auto* call = a.target.get_if<PE::Call>();
        if (!call || !call->target.is_function("this") || !call->args.empty()) return node;
        return PE::variable(ParsedVariable::parameter(a.name, it->second));
      }
      default:
        return node;
    }
  }
};

}  // namespace

ParsedExpression assign_parameter_ids(ParsedExpression tree, uint64_t& counter,
                                      const ParameterScope* scope) {
  ParameterNumbering v{counter};
  return rewrite(std::move(tree), v, scope);
}

}  // namespace oskel::expr
