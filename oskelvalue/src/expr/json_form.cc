#include "oskel/value/expr/json_form.h"

#include <array>
#include <optional>

#include "oskel/json/escape.h"
#include "oskel/value/expr/token.h"

namespace oskel::expr {

namespace {

using E = Expression;

// --- writing ---------------------------------------------------------------------------------

void write_string(std::string_view s, std::string& out) { json::append_json_string(s, out); }

// `{"Name":` ... `}`
struct Tagged {
  std::string& out;
  Tagged(std::string& o, std::string_view name) : out(o) {
    out += "{\"";
    out += name;
    out += "\":";
  }
  ~Tagged() { out.push_back('}'); }
};

void write_constant(const Constant& c, std::string& out) {
  switch (c.form()) {
    case Constant::Form::Null:
      out += "\"Null\"";
      return;
    case Constant::Form::Bool: {
      Tagged t(out, "Bool");
      out += c.as_bool() ? "true" : "false";
      return;
    }
    case Constant::Form::Str: {
      Tagged t(out, "Str");
      write_string(c.as_str(), out);
      return;
    }
    case Constant::Form::Num: {
      Tagged t(out, "Num");
      write_string(c.num_text(), out);
      return;
    }
    case Constant::Form::Array: {
      Tagged t(out, "Array");
      out.push_back('[');
      bool first = true;
      for (const Constant& e : c.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_constant(e, out);
      }
      out.push_back(']');
      return;
    }
    case Constant::Form::Object: {
      Tagged t(out, "Object");
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : c.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(name, out);
        out.push_back(':');
        write_constant(value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

void write_variable_json(const Variable& v, std::string& out) {
  switch (v.form()) {
    case Variable::Form::Parameter: {
      Tagged t(out, "Parameter");
      out += std::to_string(v.number());
      return;
    }
    case Variable::Form::Column: {
      Tagged t(out, "Column");
      out += std::to_string(v.number());
      return;
    }
    case Variable::Form::This:
      out += "\"This\"";
      return;
    case Variable::Form::Id:
      out += "\"Id\"";
      return;
    case Variable::Form::Now:
      out += "\"Now\"";
      return;
  }
}

void write_target(const CallTarget& t, std::string& out) {
  switch (t.form()) {
    case CallTarget::Form::Symbolic: {
      Tagged tag(out, "Symbolic");
      out.push_back('"');
      out += operator_name(t.op());
      out.push_back('"');
      return;
    }
    case CallTarget::Form::ByName: {
      Tagged tag(out, "ByName");
      write_string(t.name(), out);
      return;
    }
    case CallTarget::Form::Aggregate: {
      Tagged tag(out, "Aggregate");
      out.push_back('"');
      out += aggregation_name(t.aggregation());
      out.push_back('"');
      return;
    }
    case CallTarget::Form::Set: {
      Tagged tag(out, "Set");
      out += "\"Unnest\"";
      return;
    }
  }
}

void write_node(const E& n, std::string& out) {
  switch (n.kind()) {
    case NodeKind::Constant: {
      Tagged t(out, "Constant");
      write_constant(n.as<Constant>(), out);
      return;
    }
    case NodeKind::Accessor: {
      Tagged t(out, "Accessor");
      out.push_back('[');
      write_node(n.as<E::Accessor>().target, out);
      out.push_back(',');
      write_string(n.as<E::Accessor>().name, out);
      out.push_back(']');
      return;
    }
    case NodeKind::Indexer: {
      Tagged t(out, "Indexer");
      out.push_back('[');
      write_node(n.as<E::Indexer>().target, out);
      out.push_back(',');
      write_node(n.as<E::Indexer>().index, out);
      out.push_back(']');
      return;
    }
    case NodeKind::Call: {
      Tagged t(out, "Call");
      out.push_back('[');
      write_target(n.as<E::Call>().target, out);
      out += ",[";
      bool first = true;
      n.as<E::Call>().args.for_each([&](const E& a) {
        if (!first) out.push_back(',');
        first = false;
        write_node(a, out);
      });
      out += "]]";
      return;
    }
    case NodeKind::Array: {
      Tagged t(out, "Array");
      out.push_back('[');
      bool first = true;
      for (const E& e : n.as<E::Array>().elements) {
        if (!first) out.push_back(',');
        first = false;
        write_node(e, out);
      }
      out.push_back(']');
      return;
    }
    case NodeKind::Object: {
      Tagged t(out, "Object");
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : n.as<E::Object>().members) {
        if (!first) out.push_back(',');
        first = false;
        write_string(name, out);
        out.push_back(':');
        write_node(value, out);
      }
      out.push_back('}');
      return;
    }
    case NodeKind::Variable: {
      Tagged t(out, "Variable");
      write_variable_json(n.as<Variable>(), out);
      return;
    }
    case NodeKind::Lambda: {
      Tagged t(out, "Lambda");
      out += "[[";
      bool first = true;
      for (const Variable& v : n.as<E::Lambda>().params) {
        if (!first) out.push_back(',');
        first = false;
        write_variable_json(v, out);
      }
      out += "],";
      write_node(n.as<E::Lambda>().body, out);
      out.push_back(']');
      return;
    }
    case NodeKind::Block: {
      Tagged t(out, "Block");
      out += "[[";
      bool first = true;
      for (const auto& [v, bound] : n.as<E::Block>().bindings) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        write_variable_json(v, out);
        out.push_back(',');
        write_node(bound, out);
        out.push_back(']');
      }
      out += "],";
      write_node(n.as<E::Block>().body, out);
      out.push_back(']');
      return;
    }
    case NodeKind::IfThenElse: {
      Tagged t(out, "IfThenElse");
      const auto& x = n.as<E::IfThenElse>();
      out.push_back('[');
      write_node(x.condition, out);
      out.push_back(',');
      write_node(x.then_branch, out);
      out.push_back(',');
      write_node(x.else_branch, out);
      out.push_back(']');
      return;
    }
  }
}

// --- reading ---------------------------------------------------------------------------------

constexpr std::string_view kNodeNames[] = {"Constant", "Accessor", "Indexer", "Call",
                                           "Array",    "Object",   "Variable", "Lambda",
                                           "Block",    "IfThenElse"};
constexpr std::string_view kTargetNames[] = {"Symbolic", "ByName", "Aggregate", "Set"};
constexpr std::string_view kVariableNames[] = {"Parameter", "Column", "This", "Id", "Now"};
constexpr std::string_view kConstantNames[] = {"Null", "Bool", "Str", "Num", "Array", "Object"};
constexpr std::string_view kSetNames[] = {"Unnest"};

std::array<std::string_view, kOperatorCount> operator_names() {
  std::array<std::string_view, kOperatorCount> a{};
  for (int i = 0; i < kOperatorCount; ++i) a[i] = operator_name(static_cast<Operator>(i));
  return a;
}
std::array<std::string_view, kAggregationCount> aggregation_names() {
  std::array<std::string_view, kAggregationCount> a{};
  for (int i = 0; i < kAggregationCount; ++i) a[i] = aggregation_name(static_cast<Aggregation>(i));
  return a;
}

std::string tuple_expectation(size_t kind) {
  return "tuple variant Expression::" + std::string(kNodeNames[kind]);
}

// The form's reading errors are the pull reader's, in this form's domain (same codes and
// messages) with the position as a JsonFormPosition detail.
Error form_error(const json::JsonReadError& e) {
  return Error(kExpressionJsonDomain, static_cast<int>(e.kind()), e.message())
      .with_detail(JsonFormPosition{e.position().line, e.position().column});
}

template <class T>
using R = json::JsonReadResult<T>;

// The shapes of the form over the pull reader. Every enumeration is a tagged variant.
struct FormReader {
  json::JsonPullReader& r;

  // A fixed-length array of `n` elements; `element(i)` reads element i.
  template <class F>
  R<void> tuple(std::string_view expected, size_t n, F&& element) {
    OSKEL_TRY(r.expect_array_begin(expected));
    for (size_t i = 0; i < n; ++i) {
      OSKEL_TRY(r.expect_element(i, n, expected));
      OSKEL_TRY(element(i));
    }
    return r.expect_array_end();
  }

  // An array of any length; `element()` reads the next element.
  template <class F>
  R<void> sequence(F&& element) {
    OSKEL_TRY(r.expect_array_begin("a sequence"));
    while (OSKEL_TRY(r.next_element())) OSKEL_TRY(element());
    return {};
  }

  R<Variable> variable() {
    const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kVariableNames));
    Variable out = Variable::this_();
    switch (head.index) {
      case 0:
      case 1: {
        OSKEL_TRY(r.expect_payload(head, "newtype variant"));
        const uint64_t n = OSKEL_TRY(r.expect_u64("u64"));
        out = head.index == 0 ? Variable::parameter(n) : Variable::column(n);
        break;
      }
      default:
        OSKEL_TRY(r.expect_unit_payload(head));
        out = head.index == 2 ? Variable::this_() : head.index == 3 ? Variable::id() : Variable::now();
    }
    OSKEL_TRY(r.end_variant(head));
    return out;
  }

  R<Constant> constant() {
    const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kConstantNames));
    if (head.index == 0) {
      OSKEL_TRY(r.expect_unit_payload(head));
      OSKEL_TRY(r.end_variant(head));
      return Constant::null();
    }
    OSKEL_TRY(r.expect_payload(head, "newtype variant"));
    Constant out;
    switch (head.index) {
      case 1: out = Constant::boolean(OSKEL_TRY(r.expect_bool("a boolean"))); break;
      case 2:
      case 3: {
        std::string s = OSKEL_TRY(r.expect_string("a string"));
        out = head.index == 2 ? Constant::str(std::move(s)) : Constant::num(std::move(s));
        break;
      }
      case 4: {
        Constant::Array elements;
        OSKEL_TRY(sequence([&]() -> R<void> {
          elements.push_back(OSKEL_TRY(constant()));
          return {};
        }));
        out = Constant::array(std::move(elements));
        break;
      }
      case 5: {
        std::vector<Constant::Object::Entry> members;
        OSKEL_TRY(r.expect_object_begin("a map"));
        while (std::optional<std::string> name = OSKEL_TRY(r.next_member())) {
          Constant c = OSKEL_TRY(constant());
          members.emplace_back(std::move(*name), std::move(c));
        }
        out = Constant::object(Constant::Object::from_entries(std::move(members)));
        break;
      }
    }
    OSKEL_TRY(r.end_variant(head));
    return out;
  }

  R<CallTarget> target() {
    const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kTargetNames));
    OSKEL_TRY(r.expect_payload(head, "newtype variant"));
    std::optional<CallTarget> out;
    switch (head.index) {
      case 0: {
        static const auto names = operator_names();
        out = CallTarget::symbolic(static_cast<Operator>(OSKEL_TRY(r.read_unit_variant(names))));
        break;
      }
      case 1: out = CallTarget::by_name(OSKEL_TRY(r.expect_string("a string"))); break;
      case 2: {
        static const auto names = aggregation_names();
        out = CallTarget::aggregate(static_cast<Aggregation>(OSKEL_TRY(r.read_unit_variant(names))));
        break;
      }
      default:
        OSKEL_TRY(r.read_unit_variant(kSetNames));
        out = CallTarget::set(SetFunction::Unnest);
    }
    OSKEL_TRY(r.end_variant(head));
    return std::move(*out);
  }

  R<std::vector<E>> node_list() {
    std::vector<E> out;
    OSKEL_TRY(sequence([&]() -> R<void> {
      out.push_back(OSKEL_TRY(node()));
      return {};
    }));
    return out;
  }

  R<E> node();
};

R<E> FormReader::node() {
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kNodeNames));
  const size_t kind = head.index;
  const bool is_tuple = kind == 1 || kind == 2 || kind == 3 || kind == 7 || kind == 8 || kind == 9;
  const std::string expected = is_tuple ? tuple_expectation(kind) : std::string("newtype variant");
  OSKEL_TRY(r.expect_payload(head, expected));
  E out;
  switch (static_cast<NodeKind>(kind)) {
    case NodeKind::Constant: out = E::constant(OSKEL_TRY(constant())); break;
    case NodeKind::Accessor: {
      E target;
      std::string name;
      OSKEL_TRY(tuple(expected, 2, [&](size_t i) -> R<void> {
        if (i == 0) {
          target = OSKEL_TRY(node());
        } else {
          name = OSKEL_TRY(r.expect_string("a string"));
        }
        return {};
      }));
      out = E::accessor(std::move(target), std::move(name));
      break;
    }
    case NodeKind::Indexer: {
      E target, index;
      OSKEL_TRY(tuple(expected, 2, [&](size_t i) -> R<void> {
        (i == 0 ? target : index) = OSKEL_TRY(node());
        return {};
      }));
      out = E::indexer(std::move(target), std::move(index));
      break;
    }
    case NodeKind::Call: {
      std::optional<CallTarget> t;
      std::vector<E> args;
      OSKEL_TRY(tuple(expected, 2, [&](size_t i) -> R<void> {
        if (i == 0) {
          t = OSKEL_TRY(target());
        } else {
          args = OSKEL_TRY(node_list());
        }
        return {};
      }));
      out = E::call(std::move(*t), std::move(args));
      break;
    }
    case NodeKind::Array: out = E::array(OSKEL_TRY(node_list())); break;
    case NodeKind::Object: {
      std::vector<OrderedMap<E>::Entry> members;
      OSKEL_TRY(r.expect_object_begin("a map"));
      while (std::optional<std::string> name = OSKEL_TRY(r.next_member())) {
        E value = OSKEL_TRY(node());
        members.emplace_back(std::move(*name), std::move(value));
      }
      out = E::object(OrderedMap<E>::from_entries(std::move(members)));
      break;
    }
    case NodeKind::Variable: out = E::variable(OSKEL_TRY(variable())); break;
    case NodeKind::Lambda: {
      std::vector<Variable> params;
      E body;
      OSKEL_TRY(tuple(expected, 2, [&](size_t i) -> R<void> {
        if (i == 1) {
          body = OSKEL_TRY(node());
          return {};
        }
        return sequence([&]() -> R<void> {
          params.push_back(OSKEL_TRY(variable()));
          return {};
        });
      }));
      out = E::lambda(std::move(params), std::move(body));
      break;
    }
    case NodeKind::Block: {
      std::vector<E::Binding> bindings;
      E body;
      OSKEL_TRY(tuple(expected, 2, [&](size_t i) -> R<void> {
        if (i == 1) {
          body = OSKEL_TRY(node());
          return {};
        }
        return sequence([&]() -> R<void> {
          Variable v = Variable::this_();
          E bound;
          OSKEL_TRY(tuple("a tuple of size 2", 2, [&](size_t j) -> R<void> {
            if (j == 0) {
              v = OSKEL_TRY(variable());
            } else {
              bound = OSKEL_TRY(node());
            }
            return {};
          }));
          bindings.emplace_back(v, std::move(bound));
          return {};
        });
      }));
      out = E::block(std::move(bindings), std::move(body));
      break;
    }
    case NodeKind::IfThenElse: {
      E c, t, e;
      OSKEL_TRY(tuple(expected, 3, [&](size_t i) -> R<void> {
        (i == 0 ? c : i == 1 ? t : e) = OSKEL_TRY(node());
        return {};
      }));
      out = E::if_then_else(std::move(c), std::move(t), std::move(e));
      break;
    }
  }
  OSKEL_TRY(r.end_variant(head));
  return out;
}

}  // namespace

void serialize_json(const Expression& tree, std::string& out) { write_node(tree, out); }

std::string to_json(const Expression& tree) {
  std::string out;
  serialize_json(tree, out);
  return out;
}

ExpressionJsonReader::ExpressionJsonReader(std::string_view text)
    : reader_(text, json::JsonPullOptions{kJsonFormMaxDepth, &append_debug_quoted}) {}

Result<Expression> ExpressionJsonReader::read_expression() {
  auto e = FormReader{reader_}.node();
  if (!e) return fail(form_error(e.error()));
  return std::move(*e);
}

Result<void> ExpressionJsonReader::expect_end() {
  auto end = reader_.expect_end();
  if (!end) return fail(form_error(end.error()));
  return {};
}

json::JsonPullOptions expression_json_options() {
  return json::JsonPullOptions{kJsonFormMaxDepth, &append_debug_quoted};
}

json::JsonReadResult<Expression> read_expression(json::JsonPullReader& reader) {
  return FormReader{reader}.node();
}

json::JsonReadResult<Constant> read_constant(json::JsonPullReader& reader) {
  return FormReader{reader}.constant();
}

void serialize_constant_json(const Constant& constant, std::string& out) { write_constant(constant, out); }

Result<Expression> deserialize_json(std::string_view text) {
  ExpressionJsonReader reader(text);
  auto e = reader.read_expression();
  if (!e) return e;
  auto end = reader.expect_end();
  if (!end) return fail(std::move(end.error()));
  return e;
}

}  // namespace oskel::expr
