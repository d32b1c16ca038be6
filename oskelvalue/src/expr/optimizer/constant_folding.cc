// Passes 1 and 2 of the optimizer: date-time texts and literal structures computed once.

#include <utility>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/rewrite.h"
#include "oskel/value/functions/datetime.h"

namespace oskel::expr {
namespace {

using E = Expression;

// Returns a pointer into `node`, usable only until that node is moved or changed, or null when the
// form, name or argument count differs. The form is tested before the name is read.
const E::Call* by_name_call(const E& node, std::string_view name, size_t arity) {
  const auto* call = node.get_if<E::Call>();
  if (call == nullptr || call->target.form() != CallTarget::Form::ByName) return nullptr;
  if (call->target.name() != name || call->args.size() != arity) return nullptr;
  return call;
}

// Replaces a `kiv_datetime` call on a constant string with the number it yields, so it is not
// computed again at each evaluation.
struct ConstantDatetimes {
  E post_visit(E node, const NoScope*) {
    const E::Call* call = by_name_call(node, "kiv_datetime", 1);
    if (call == nullptr) return node;
    const Constant* text = call->args[0].get_if<Constant>();
    if (text == nullptr || !text->is_str()) return node;
    value::Value ticks = value::fn_kiv_datetime(value::Value::str_view(text->as_str(), false));
    // A text that gives no value leaves the call in place, to be answered at evaluation.
    if (ticks.is_absent()) return node;
    if (!ticks.is_decimal()) panic("kiv_date_time returns nums");
    // The number is handed over as its decimal text, without a detour through floating point.
    return E::constant(Constant::num(ticks.as_decimal().to_string()));
  }
};

// Folds from the inside out: in `[1, [2, 3]]` the inner array becomes a constant first, which lets
// the outer one fold as well. An empty array or object folds too.
struct ConstantStructures {
  E post_visit(E node, const NoScope*) {
    if (auto* array = node.get_if<E::Array>()) {
      // All elements are checked before the first is moved, so `[1, x]` is returned intact rather
      // than half emptied.
      for (const E& e : array->elements) {
        if (!e.is<Constant>()) return node;
      }
      Constant::Array elements;
      elements.reserve(array->elements.size());
      for (E& e : array->elements) elements.push_back(std::move(e.as<Constant>()));
      return E::constant(Constant::array(std::move(elements)));
    }
    if (auto* object = node.get_if<E::Object>()) {
      for (const auto& m : object->members) {
        if (!m.second.is<Constant>()) return node;
      }
      // The members are already ordered by name, so the constant's map is filled in order.
      std::vector<Constant::Object::Entry> members;
      members.reserve(object->members.size());
      for (auto& m : object->members.entries()) {
        members.emplace_back(std::move(m.first), std::move(m.second.as<Constant>()));
      }
      return E::constant(Constant::object(Constant::Object::from_entries(std::move(members))));
    }
    return node;
  }
};

}  // namespace

Expression precompute_constant_datetimes(Expression tree) {
  ConstantDatetimes pass;
  return rewrite(std::move(tree), pass);
}

Expression precompute_constant_structures(Expression tree) {
  ConstantStructures pass;
  return rewrite(std::move(tree), pass);
}

}  // namespace oskel::expr
