/*
 * Gives expression trees a structural hash so that they can key maps, builds a map from columns to
 * expressions, and searches a condition for equalities that a declared index can answer. The
 * search follows And, Or and Equal calls and returns a tree of index terms, or nothing. Declared
 * indexes come from a source that loads them on first need, which is when an equality with a
 * constant is reached.
 */
#include "oskel/value/expr/planner_routines.h"

#include <functional>
#include <string_view>
#include <utility>

#include "oskel/value/index/index_term.h"

namespace oskel::expr {
namespace {

using E = Expression;

// The order of the inputs matters, so swapped children generally hash differently. A zero still
// counts: mix(0, 0) gives the added constant, not 0.
constexpr size_t mix(size_t h, size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

size_t hash_text(std::string_view s) { return std::hash<std::string_view>{}(s); }

size_t hash_constant(const Constant& c) {
  // The variant index goes in first because null and empty containers add nothing more below.
  size_t h = mix(0, c.variant().index());
  switch (c.form()) {
    case Constant::Form::Null: break;
    case Constant::Form::Bool: h = mix(h, c.as_bool()); break;
    case Constant::Form::Str: h = mix(h, hash_text(c.as_str())); break;
    case Constant::Form::Num: h = mix(h, hash_text(c.num_text())); break;
    case Constant::Form::Array:
      for (const Constant& e : c.as_array()) h = mix(h, hash_constant(e));
      break;
    case Constant::Form::Object:
      for (const auto& [name, v] : c.as_object())
        h = mix(mix(h, hash_text(name)), hash_constant(v));
      break;
  }
  return h;
}

size_t hash_variable(const Variable& v) { return mix(static_cast<size_t>(v.form()), v.number()); }

}  // namespace

size_t ExpressionHash::operator()(const Expression& tree) const {
  // An explicit stack: trees can be as deep as the parser allows.
  size_t h = 0;
  // Holds pointers into the tree, which must not change meanwhile. Children are pushed in a fixed
  // order, so equal trees are visited in the same sequence and get the same hash, which lookups in
  // an ExpressionMap depend on.
  std::vector<const E*> stack{&tree};
  while (!stack.empty()) {
    const E& n = *stack.back();
    stack.pop_back();
    h = mix(h, static_cast<size_t>(n.kind()));
    switch (n.kind()) {
      case NodeKind::Constant: h = mix(h, hash_constant(n.as<Constant>())); break;
      case NodeKind::Variable: h = mix(h, hash_variable(n.as<Variable>())); break;
      case NodeKind::Accessor:
        h = mix(h, hash_text(n.as<E::Accessor>().name));
        stack.push_back(&n.as<E::Accessor>().target);
        break;
      case NodeKind::Indexer:
        stack.push_back(&n.as<E::Indexer>().target);
        stack.push_back(&n.as<E::Indexer>().index);
        break;
      case NodeKind::Call: {
        const auto& c = n.as<E::Call>();
        h = mix(h, static_cast<size_t>(c.target.form()));
        if (c.target.form() == CallTarget::Form::ByName) {
          h = mix(h, hash_text(c.target.name()));
        } else {
          h = mix(h, static_cast<size_t>(c.target.op()));  // the code of any non-name target
        }
        // Nodes are folded as one flat sequence, so the count helps to tell where this call's
        // arguments end.
        h = mix(h, c.args.size());
        c.args.for_each([&](const E& a) { stack.push_back(&a); });
        break;
      }
      case NodeKind::Array:
        h = mix(h, n.as<E::Array>().elements.size());
        for (const E& e : n.as<E::Array>().elements) stack.push_back(&e);
        break;
      case NodeKind::Object:
        for (const auto& m : n.as<E::Object>().members) {
          h = mix(h, hash_text(m.first));
          stack.push_back(&m.second);
        }
        break;
      case NodeKind::Lambda:
        for (const Variable& p : n.as<E::Lambda>().params) h = mix(h, hash_variable(p));
        stack.push_back(&n.as<E::Lambda>().body);
        break;
      case NodeKind::Block:
        for (const auto& b : n.as<E::Block>().bindings) {
          h = mix(h, hash_variable(b.first));
          stack.push_back(&b.second);
        }
        stack.push_back(&n.as<E::Block>().body);
        break;
      case NodeKind::IfThenElse: {
        const auto& x = n.as<E::IfThenElse>();
        stack.push_back(&x.condition);
        stack.push_back(&x.then_branch);
        stack.push_back(&x.else_branch);
        break;
      }
    }
  }
  return h;
}

ExpressionMap column_substitution_map(std::vector<Expression> expressions) {
  ExpressionMap map;
  map.reserve(expressions.size());
  for (size_t i = 0; i < expressions.size(); ++i) {
    // Position decides the key: three expressions become the entries for columns 0, 1 and 2, each
    // moved out of the vector.
    map.insert_or_assign(E::variable(Variable::column(i)), std::move(expressions[i]));
  }
  return map;
}

// Loads the list once. A failed load is stored as an empty list, so later calls find no index and
// do not ask again.
const std::vector<DeclaredExpressionIndex>& DeclaredIndexSource::indexes() {
  if (!loaded_) {
    auto r = capability_->declared_indexes();
    loaded_.emplace(r ? std::move(*r) : std::vector<DeclaredExpressionIndex>());
  }
  return *loaded_;
}

IndexLookup IndexLookup::make_term(std::string term, const std::array<uint8_t, 16>& index) {
  IndexLookup l;
  l.kind = Kind::Term;
  l.term = std::move(term);
  l.index = index;
  return l;
}

// The new node owns both sides on the heap, which is what lets a lookup contain other lookups.
IndexLookup IndexLookup::join(Kind kind, IndexLookup left, IndexLookup right) {
  IndexLookup l;
  l.kind = kind;
  l.left = std::make_unique<IndexLookup>(std::move(left));
  l.right = std::make_unique<IndexLookup>(std::move(right));
  return l;
}

std::optional<IndexLookup> equality_index_lookup(const Expression& condition,
                                                 DeclaredIndexSource& source,
                                                 std::string_view object) {
  const auto* call = condition.get_if<E::Call>();
  // The form is tested before op() is read, and the count before args[1] is used. Calls by name
  // and operators with one argument yield no lookup.
  if (call == nullptr || call->target.form() != CallTarget::Form::Symbolic ||
      call->args.size() != 2) {
    return std::nullopt;
  }
  switch (call->target.op()) {
    case Operator::And: {
      auto first = equality_index_lookup(call->args[0], source, object);
      auto second = equality_index_lookup(call->args[1], source, object);
      if (first && second) {
        return IndexLookup::join(IndexLookup::Kind::And, std::move(*first), std::move(*second));
      }
      // One usable side is enough for And, since rows matching both sides are among those matching
      // one. For a = 1 and b > 2 with an index on a, the lookup covers a = 1 and says nothing
      // about b, so it can select too many rows. With neither side usable the result is empty.
      return first ? std::move(first) : std::move(second);
    }
    case Operator::Or: {
      auto first = equality_index_lookup(call->args[0], source, object);
      auto second = equality_index_lookup(call->args[1], source, object);
      if (first && second) {
        return IndexLookup::join(IndexLookup::Kind::Or, std::move(*first), std::move(*second));
      }
      // Or needs both sides, because a lookup for one would miss rows that match through the
      // other.
      return std::nullopt;
    }
    case Operator::Equal: {
      const Constant* constant = call->args[0].get_if<Constant>();
      const E* compared = &call->args[1];
      // The constant may stand on either side, so 5 = a and a = 5 lead to the same lookup. If both
      // sides are constants, the left one supplies the value and the right one is compared with
      // the index expression.
      if (constant == nullptr) {
        constant = call->args[1].get_if<Constant>();
        compared = &call->args[0];
      }
      if (constant == nullptr) return std::nullopt;
      for (const DeclaredExpressionIndex& index : source.indexes()) {
        const value::Value v = constant->to_value();
        auto encoding = value::index_encoding_from_byte(index.encoding);
        // An unrecognised encoding byte, or a value that has no term in this encoding, rules out
        // this index alone and the search goes on.
        if (!encoding) continue;
        auto term = value::index_term_for_value(*encoding, v);
        if (!term) continue;
        // The expression must equal the indexed one as a tree, and the index must belong to the
        // given object. The first declaration that fits wins.
        if (*compared == index.expression && index.object == object) {
          return IndexLookup::make_term(std::move(*term), index.id);
        }
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

}  // namespace oskel::expr
