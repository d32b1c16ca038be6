/*
 * Turns expression trees and constants into a tagged JSON form and back. Writing is a plain
 * recursion over the tree that appends to one string. Reading goes through FormReader, which
 * drives a pull reader and keeps its own stack of frames: a finished value is handed to the frame
 * on top, which then either asks for another part or is finished itself. The public functions wrap
 * these two halves. The reader's name tables must agree with the tags the writers emit, or a
 * written tree can no longer be read back.
 */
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
  // Writes the name without escaping, so it must be a plain tag such as the literals used below.
  Tagged(std::string& o, std::string_view name) : out(o) {
    out += "{\"";
    out += name;
    out += "\":";
  }
  // Closes the tag when the case's scope ends, after the payload was appended, so the early
  // returns need no closing code. Nested tags close innermost first.
  ~Tagged() { out.push_back('}'); }
};

// Recurses once per nested array or object, so unlike the reader its call depth grows with the
// height of the constant. Null is a bare string and the other forms are one-member objects: the
// array of true and null becomes {"Array":[{"Bool":true},"Null"]}.
void write_constant(const Constant& c, std::string& out) {
  switch (c.form()) {
    case Constant::Form::Null: out += "\"Null\""; return;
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
    // The number goes out as text inside a JSON string, so no conversion to a binary number can
    // change its digits: a number text of 1.50 is written {"Num":"1.50"}.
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
    case Variable::Form::This: out += "\"This\""; return;
    case Variable::Form::Id: out += "\"Id\""; return;
    case Variable::Form::Now: out += "\"Now\""; return;
  }
}

// Operator and aggregation names are put between quotes unescaped, so they must stay free of
// quotes and backslashes; a function name comes from the expression and does go through the
// escaper.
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
    // Unnest is written without looking at the target's function. Another set function would need
    // a choice here and an entry in kSetNames.
    case CallTarget::Form::Set: {
      Tagged tag(out, "Set");
      out += "\"Unnest\"";
      return;
    }
  }
}

// Each case must emit its parts in the order in which FormReader::resume() takes them, because the
// parts of a tuple are told apart by position only.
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
      // A call is a pair of target and argument list, so a call of f on column 0 comes out as
      // {"Call":[{"ByName":"f"},[{"Variable":{"Column":0}}]]}.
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
      // Each binding is a pair inside the list, so one binding and a body give
      // [[[variable,value]],body]; the first two brackets open the tuple and the list.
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

constexpr std::string_view kNodeNames[] = {"Constant", "Accessor",  "Indexer",  "Call",
                                           "Array",    "Object",    "Variable", "Lambda",
                                           "Block",    "IfThenElse"};
// These tables are matched by position: the switches in target(), variable() and constant() test
// the index of the name, so an entry can only move together with its case.
constexpr std::string_view kTargetNames[] = {"Symbolic", "ByName", "Aggregate", "Set"};
constexpr std::string_view kVariableNames[] = {"Parameter", "Column", "This", "Id", "Now"};
constexpr std::string_view kConstantNames[] = {"Null", "Bool", "Str", "Num", "Array", "Object"};
constexpr std::string_view kSetNames[] = {"Unnest"};

// Entry i is the name of the operator numbered i, so the index that read_unit_variant() finds can
// be cast straight back to Operator. This needs the operators to be numbered from 0 without gaps.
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

// The form's reading errors are the pull reader's, in this form's domain (same codes and
// messages) with the position as a JsonFormPosition detail.
Error form_error(const json::JsonReadError& e) {
  return Error(kExpressionJsonDomain, static_cast<int>(e.kind()), e.message())
      .with_detail(JsonFormPosition{e.position().line, e.position().column});
}

template <class T>
using R = json::JsonReadResult<T>;

// Indexed by NodeKind and by the index of kNodeNames, so the three orders must match. Array and
// Object have only the general text here because resume() passes texts of its own for their
// brackets.
constexpr std::string_view kTupleExpectations[] = {"newtype variant",
                                                   "tuple variant Expression::Accessor",
                                                   "tuple variant Expression::Indexer",
                                                   "tuple variant Expression::Call",
                                                   "newtype variant",
                                                   "newtype variant",
                                                   "newtype variant",
                                                   "tuple variant Expression::Lambda",
                                                   "tuple variant Expression::Block",
                                                   "tuple variant Expression::IfThenElse"};

// The shapes of the form over the pull reader. Every enumeration is a tagged variant.
//
// Trees and constants are read without recursion: each node (each array or object of a
// constant) being read is a frame on an explicit stack that knows which of its parts comes next,
// so the stack the reader needs does not grow with the height of what it reads.
struct FormReader {
  // The only state of the struct: a FormReader can be made anew for each read and the position
  // carries over in the pull reader, which must outlive it.
  json::JsonPullReader& r;

  json::JsonReadError too_high() const {
    return r.error_at(r.offset(), json::JsonReadErrorKind::RecursionLimit,
                      "recursion limit exceeded");
  }

  // Element `i` of a fixed-length array of `n`.
  R<void> element(std::string_view expected, size_t i, size_t n) {
    return r.expect_element(i, n, expected);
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
        out = head.index == 2   ? Variable::this_()
              : head.index == 3 ? Variable::id()
                                : Variable::now();
    }
    OSKEL_TRY(r.end_variant(head));
    return out;
  }

  // A list of variables: `[v, ...]`.
  R<std::vector<Variable>> variables() {
    std::vector<Variable> out;
    OSKEL_TRY(r.expect_array_begin("a sequence"));
    while (OSKEL_TRY(r.next_element())) out.push_back(OSKEL_TRY(variable()));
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
        out =
            CallTarget::aggregate(static_cast<Aggregation>(OSKEL_TRY(r.read_unit_variant(names))));
        break;
      }
      default:
        OSKEL_TRY(r.read_unit_variant(kSetNames));
        out = CallTarget::set(SetFunction::Unnest);
    }
    OSKEL_TRY(r.end_variant(head));
    return std::move(*out);
  }

  // --- constants ---

  // An array or object of a constant whose members are being read.
  struct ConstantFrame {
    json::JsonVariantHead head;
    bool array = true;
    Constant::Array elements;
    std::vector<Constant::Object::Entry> members;
    std::string name;  // of the member being read
  };

  // A constant at the reader's position, `levels` tree levels already open above it.
  R<Constant> constant(uint32_t levels) {
    // Example: for {"Array":["Null",{"Array":[]}]} the outer array becomes a frame, Null is
    // appended to it, the inner array becomes a second frame, finds no element, is built empty and
    // appended, and the outer one is then built and returned.
    std::vector<ConstantFrame> stack;
    while (true) {
      // Open one constant: a scalar is done at once, a structure becomes a frame.
      if (levels + stack.size() + 1 > kJsonFormMaxTreeHeight) return std::unexpected(too_high());
      const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kConstantNames));
      std::optional<Constant> value;
      if (head.index == 0) {
        OSKEL_TRY(r.expect_unit_payload(head));
        OSKEL_TRY(r.end_variant(head));
        value = Constant::null();
      } else {
        OSKEL_TRY(r.expect_payload(head, "newtype variant"));
        if (head.index == 1) {
          value = Constant::boolean(OSKEL_TRY(r.expect_bool("a boolean")));
        } else if (head.index == 2 || head.index == 3) {
          // Str and Num share this path because a number is written as a string; its text is
          // passed on as it stands, without a check of its digits here.
          std::string text = OSKEL_TRY(r.expect_string("a string"));
          value = head.index == 2 ? Constant::str(std::move(text)) : Constant::num(std::move(text));
        } else {
          ConstantFrame frame;
          frame.head = head;
          frame.array = head.index == 4;
          if (frame.array) {
            OSKEL_TRY(r.expect_array_begin("a sequence"));
          } else {
            OSKEL_TRY(r.expect_object_begin("a map"));
          }
          stack.push_back(std::move(frame));
        }
        // A structure's variant stays open until its members are read and is closed at the bottom
        // of the loop below.
        if (value) OSKEL_TRY(r.end_variant(head));
      }
      // Hand finished values to their frames until one wants another member.
      while (true) {
        if (value) {
          if (stack.empty()) return std::move(*value);
          ConstantFrame& top = stack.back();
          if (top.array) {
            top.elements.push_back(std::move(*value));
          } else {
            top.members.emplace_back(std::move(top.name), std::move(*value));
          }
          value.reset();
        }
        // The stack cannot be empty: without a value, a frame was just pushed or has just taken
        // one. The reference is taken anew each round because pop_back() ends the life of the
        // former top.
        ConstantFrame& top = stack.back();
        if (top.array) {
          // A true answer leaves the reader at the next element, and the break goes back to open
          // it. On false the closing bracket is consumed too, so no separate call is made for it.
          if (OSKEL_TRY(r.next_element())) break;
          value = Constant::array(std::move(top.elements));
        } else {
          std::optional<std::string> name = OSKEL_TRY(r.next_member());
          if (name) {
            top.name = std::move(*name);
            break;
          }
          // No check for a repeated name is made here; the entries go to from_entries() in text
          // order.
          value = Constant::object(Constant::Object::from_entries(std::move(top.members)));
        }
        // Must come before the pop, which destroys the frame that holds the head.
        OSKEL_TRY(r.end_variant(top.head));
        stack.pop_back();
      }
    }
  }

  // --- nodes ---

  // A node whose parts are being read. `step` counts the parts read so far.
  struct NodeFrame {
    json::JsonVariantHead head;
    NodeKind kind = NodeKind::Constant;
    uint32_t step = 0;
    // Finished child nodes not yet used. Object and Block move theirs out one by one, so they hold
    // one at most; the other kinds gather them until the node is built.
    std::vector<E> children;
    std::optional<CallTarget> target;
    std::string name;  // of an accessor, or of the object member being read
    std::vector<Variable> params;
    std::vector<E::Binding> bindings;
    // Doubles as a flag: set while a binding's value is read, empty while the block's body is
    // read.
    std::optional<Variable> bound;  // the variable of the binding being read
    std::vector<OrderedMap<E>::Entry> members;
  };

  // Child tells node() to open a new node at the reader's position; Done tells it to close the
  // variant and hand the built node on.
  enum class Next : uint8_t { Child, Done };

  // Reads what comes before the frame's next child node (Child), or the rest of the frame and
  // builds its node into `out` (Done).
  [[gnu::noinline]] R<Next> resume(NodeFrame& f, E& out) {
    const std::string_view expected = kTupleExpectations[static_cast<size_t>(f.kind)];
    // Counted before the work, so the value is 0 on the first call and n once n children have been
    // delivered.
    const uint32_t step = f.step++;
    switch (f.kind) {
      case NodeKind::Accessor:
        if (step == 0) {
          OSKEL_TRY(r.expect_array_begin(expected));
          OSKEL_TRY(element(expected, 0, 2));
          return Next::Child;
        }
        OSKEL_TRY(element(expected, 1, 2));
        f.name = OSKEL_TRY(r.expect_string("a string"));
        OSKEL_TRY(r.expect_array_end());
        out = E::accessor(std::move(f.children[0]), std::move(f.name));
        return Next::Done;
      case NodeKind::Indexer:
      case NodeKind::IfThenElse: {
        // Both kinds are fixed tuples of nodes, so one path serves them. An indexer has n = 2:
        // step 0 opens the tuple and asks for the target, step 1 asks for the index, step 2 closes
        // the tuple and builds the node.
        const size_t n = f.kind == NodeKind::Indexer ? 2 : 3;
        if (step == 0) OSKEL_TRY(r.expect_array_begin(expected));
        if (step < n) {
          OSKEL_TRY(element(expected, step, n));
          return Next::Child;
        }
        OSKEL_TRY(r.expect_array_end());
        auto& c = f.children;
        out = n == 2 ? E::indexer(std::move(c[0]), std::move(c[1]))
                     : E::if_then_else(std::move(c[0]), std::move(c[1]), std::move(c[2]));
        return Next::Done;
      }
      case NodeKind::Call:
        if (step == 0) {
          OSKEL_TRY(r.expect_array_begin(expected));
          OSKEL_TRY(element(expected, 0, 2));
          f.target = OSKEL_TRY(target());
          OSKEL_TRY(element(expected, 1, 2));
          OSKEL_TRY(r.expect_array_begin("a sequence"));
        }
        if (OSKEL_TRY(r.next_element())) return Next::Child;
        // The argument list has already ended with the false answer above; this closes the outer
        // pair.
        OSKEL_TRY(r.expect_array_end());
        out = E::call(std::move(*f.target), std::move(f.children));
        return Next::Done;
      case NodeKind::Array:
        if (step == 0) OSKEL_TRY(r.expect_array_begin("a sequence"));
        if (OSKEL_TRY(r.next_element())) return Next::Child;
        out = E::array(std::move(f.children));
        return Next::Done;
      case NodeKind::Object: {
        if (step == 0) {
          OSKEL_TRY(r.expect_object_begin("a map"));
        } else {
          // A resumed object has a value waiting: pair it with the name stored before it was read
          // and take it off the list.
          f.members.emplace_back(std::move(f.name), std::move(f.children.back()));
          f.children.pop_back();
        }
        std::optional<std::string> name = OSKEL_TRY(r.next_member());
        if (name) {
          f.name = std::move(*name);
          return Next::Child;
        }
        out = E::object(OrderedMap<E>::from_entries(std::move(f.members)));
        return Next::Done;
      }
      case NodeKind::Lambda:
        if (step == 0) {
          OSKEL_TRY(r.expect_array_begin(expected));
          OSKEL_TRY(element(expected, 0, 2));
          f.params = OSKEL_TRY(variables());
          OSKEL_TRY(element(expected, 1, 2));
          return Next::Child;
        }
        OSKEL_TRY(r.expect_array_end());
        out = E::lambda(std::move(f.params), std::move(f.children[0]));
        return Next::Done;
      case NodeKind::Block: {
        static constexpr std::string_view kPair = "a tuple of size 2";
        if (step == 0) {
          OSKEL_TRY(r.expect_array_begin(expected));
          OSKEL_TRY(element(expected, 0, 2));
          OSKEL_TRY(r.expect_array_begin("a sequence"));
        } else if (f.bound) {  // a binding's node was read
          OSKEL_TRY(r.expect_array_end());
          f.bindings.emplace_back(*f.bound, std::move(f.children.back()));
          f.children.pop_back();
          f.bound.reset();
        } else {  // the body was read
          OSKEL_TRY(r.expect_array_end());
          out = E::block(std::move(f.bindings), std::move(f.children.back()));
          return Next::Done;
        }
        // Reached at the start and after each binding. For one binding, step 0 reads its variable,
        // step 1 stores the pair and finds the list ended, and step 2 sees no bound variable and
        // builds the block. An empty list goes on to the body at step 0.
        if (OSKEL_TRY(r.next_element())) {
          OSKEL_TRY(r.expect_array_begin(kPair));
          OSKEL_TRY(element(kPair, 0, 2));
          f.bound = OSKEL_TRY(variable());
          OSKEL_TRY(element(kPair, 1, 2));
          return Next::Child;
        }
        OSKEL_TRY(element(expected, 1, 2));
        return Next::Child;
      }
      case NodeKind::Constant:
      case NodeKind::Variable: break;
    }
    return Next::Done;  // not reached: leaves never become frames
  }

  R<E> node() {
    std::vector<NodeFrame> stack;
    while (true) {
      // Open one node: a leaf is done at once, any other kind becomes a frame.
      if (stack.size() + 1 > kJsonFormMaxTreeHeight) return std::unexpected(too_high());
      const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kNodeNames));
      // Each node kind carries a payload, leaves included. The index is used unchecked, so
      // begin_variant() has to return one below the length of kNodeNames.
      OSKEL_TRY(r.expect_payload(head, kTupleExpectations[head.index]));
      const auto kind = static_cast<NodeKind>(head.index);
      std::optional<E> value;
      if (kind == NodeKind::Constant) {
        // The open frames and this node count as levels above the constant, so its first value
        // sits one level deeper: a lone {"Constant":"Null"} checks 1 + 0 + 1 = 2 against the
        // limit.
        value = E::constant(OSKEL_TRY(constant(static_cast<uint32_t>(stack.size()) + 1)));
      } else if (kind == NodeKind::Variable) {
        value = E::variable(OSKEL_TRY(variable()));
      } else {
        NodeFrame frame;
        frame.head = head;
        frame.kind = kind;
        stack.push_back(std::move(frame));
      }
      if (value) OSKEL_TRY(r.end_variant(head));
      // Hand finished nodes to their frames until one wants another child.
      while (true) {
        // A frame that was just pushed has no value yet and goes straight to its first resume().
        if (value) {
          if (stack.empty()) return std::move(*value);
          stack.back().children.push_back(std::move(*value));
          value.reset();
        }
        E out;
        if (OSKEL_TRY(resume(stack.back(), out)) == Next::Child) break;
        OSKEL_TRY(r.end_variant(stack.back().head));
        stack.pop_back();
        value = std::move(out);
      }
    }
  }
};

}  // namespace

// Appends to out without clearing it, so a caller can write the tree into a larger text.
void serialize_json(const Expression& tree, std::string& out) { write_node(tree, out); }

std::string to_json(const Expression& tree) {
  std::string out;
  serialize_json(tree, out);
  return out;
}

ExpressionJsonReader::ExpressionJsonReader(std::string_view text)
    : reader_(text, json::JsonPullOptions{kJsonFormMaxDepth, &append_debug_quoted}) {}

// Leaves the reader just after the expression and does not look at what follows; expect_end() does
// that.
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

// For callers who make their own pull reader and hand it to read_expression() or read_constant().
json::JsonPullOptions expression_json_options() {
  return json::JsonPullOptions{kJsonFormMaxDepth, &append_debug_quoted};
}

// Returns the pull reader's own error, where the class method of the same name converts it with
// form_error().
json::JsonReadResult<Expression> read_expression(json::JsonPullReader& reader) {
  return FormReader{reader}.node();
}

// Starts with no levels above, so the constant may use the whole height limit by itself.
json::JsonReadResult<Constant> read_constant(json::JsonPullReader& reader) {
  return FormReader{reader}.constant(0);
}

void serialize_constant_json(const Constant& constant, std::string& out) {
  write_constant(constant, out);
}

// The text must hold one expression and nothing after it: if expect_end() fails, the tree already
// read is dropped and the error is returned.
Result<Expression> deserialize_json(std::string_view text) {
  ExpressionJsonReader reader(text);
  auto e = reader.read_expression();
  if (!e) return e;
  auto end = reader.expect_end();
  if (!end) return fail(std::move(end.error()));
  return e;
}

}  // namespace oskel::expr
