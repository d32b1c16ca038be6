/*
 * Writes an expression tree as source text by recursion, appending to one output string. Operator
 * calls used as operands are put in parentheses, so the grouping shows without any precedence
 * rules. The writers return false when they meet a call that has no notation; that result passes
 * straight up, and to_source then discards the partial text.
 */
#include "oskel/value/expr/text_form.h"

#include "oskel/value/expr/tokenizer.h"

namespace oskel::expr {

namespace {

using E = Expression;

bool write(const E& node, std::string& out);

// True for calls with two arguments, or with one and a unary operator. Calls by name do not count,
// because their own parentheses already group them.
bool is_operator_call(const E& node) {
  const auto* c = node.get_if<E::Call>();
  if (!c || c->target.form() != CallTarget::Form::Symbolic) return false;
  const size_t n = c->args.size();
  return n == 2 || (n == 1 && is_unary_operator(c->target.op()));
}

// Parentheses do not depend on precedence: a sum inside a sum is written (a + b) + c, just like a
// sum inside a product. Other nodes are written bare.
bool write_operand(const E& node, std::string& out) {
  if (!is_operator_call(node)) return write(node, out);
  out.push_back('(');
  if (!write(node, out)) return false;
  out.push_back(')');
  return true;
}

void write_target(const CallTarget& t, std::string& out) {
  switch (t.form()) {
    case CallTarget::Form::ByName: out += t.name(); return;
    case CallTarget::Form::Set: out += "unnest"; return;
    case CallTarget::Form::Aggregate: out += aggregation_function_name(t.aggregation()); return;
    case CallTarget::Form::Symbolic: out += operator_symbol(t.op()); return;
  }
}

// Being out of line keeps this function's locals out of the stack frame of write, which recurses
// with the depth of the tree.
[[gnu::noinline]] bool write_call(const E::Call& c, std::string& out) {
  const size_t n = c.args.size();
  if (c.target.form() == CallTarget::Form::Symbolic) {
    const Operator op = c.target.op();
    if (n == 2 && !is_unary_operator(op)) {
      if (!write_operand(c.args[0], out)) return false;
      out.push_back(' ');
      out += operator_symbol(op);
      out.push_back(' ');
      return write_operand(c.args[1], out);
    }
    if (n == 1 && op == Operator::Not) {
      out += "not ";
      return write_operand(c.args[0], out);
    }
    // The parentheses are added here for any operand, so this calls write; write_operand would
    // double them around an operator call.
    if (n == 1 && op == Operator::Negate) {
      out += "-(";
      if (!write(c.args[0], out)) return false;
      out.push_back(')');
      return true;
    }
    // An operator with an argument count not handled above has no notation, which makes the whole
    // tree fail.
    return false;
  }
  write_target(c.target, out);
  out.push_back('(');
  // Arguments are already separated by commas, so they need no parentheses of their own, and an
  // empty list leaves just the pair of brackets.
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    if (!write(c.args[i], out)) return false;
  }
  out.push_back(')');
  return true;
}

void write_member_name(const std::string& name, std::string& out) {
  // Quoting is kept for names that could not be read back as a bare identifier, such as one
  // containing a space.
  if (is_identifier(name)) {
    out += name;
  } else {
    write_quoted_string(out, name);
  }
}

bool write(const E& node, std::string& out) {
  switch (node.kind()) {
    case NodeKind::Constant: node.as<Constant>().write_text(out); return true;
    case NodeKind::Variable: write_variable(node.as<Variable>(), out); return true;
    case NodeKind::Accessor: {
      const auto& a = node.as<E::Accessor>();
      const bool ident = is_identifier(a.name);
      const auto* v = a.target.get_if<Variable>();
      // A field of this() is shortened to its bare name, so this().a becomes a. A name starting
      // with $ keeps the this() prefix, because a bare $ name would look like a parameter.
      if (ident && v && v->form() == Variable::Form::This && a.name[0] != '$') {
        out += a.name;
        return true;
      }
      // The target may be an operator call, and without parentheses the accessor would appear to
      // apply to its last operand: (a + b).c, not a + b.c.
      if (!write_operand(a.target, out)) return false;
      if (ident) {
        out.push_back('.');
        out += a.name;
      } else {
        // A name that is not an identifier cannot follow a dot, so it is written as a quoted
        // string in brackets, the same shape an indexer has.
        out.push_back('[');
        write_quoted_string(out, a.name);
        out.push_back(']');
      }
      return true;
    }
    case NodeKind::Indexer: {
      const auto& x = node.as<E::Indexer>();
      if (!write_operand(x.target, out)) return false;
      out.push_back('[');
      // Brackets already delimit the index, so an operator call inside needs no parentheses: x[a +
      // b].
      if (!write(x.index, out)) return false;
      out.push_back(']');
      return true;
    }
    case NodeKind::Call: return write_call(node.as<E::Call>(), out);
    case NodeKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const E& e : node.as<E::Array>().elements) {
        if (!first) out += ", ";
        first = false;
        if (!write(e, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case NodeKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : node.as<E::Object>().members) {
        if (!first) out += ", ";
        first = false;
        write_member_name(name, out);
        out += ": ";
        if (!write(value, out)) return false;
      }
      out.push_back('}');
      return true;
    }
    case NodeKind::Lambda: {
      const auto& l = node.as<E::Lambda>();
      // One parameter gives |$0| before the body, and two give |$0, $1|.
      out.push_back('|');
      for (size_t i = 0; i < l.params.size(); ++i) {
        if (i) out += ", ";
        write_variable(l.params[i], out);
      }
      out += "| ";
      return write(l.body, out);
    }
    case NodeKind::Block: {
      const auto& b = node.as<E::Block>();
      // Two bindings with values 1 and 2 give let {$0: 1,$1: 2} in, followed by the body.
      out += "let {";
      for (size_t i = 0; i < b.bindings.size(); ++i) {
        if (i) out.push_back(',');
        write_variable(b.bindings[i].first, out);
        out += ": ";
        if (!write(b.bindings[i].second, out)) return false;
      }
      out += "} in ";
      return write(b.body, out);
    }
    case NodeKind::IfThenElse: {
      const auto& x = node.as<E::IfThenElse>();
      out += "if ";
      if (!write(x.condition, out)) return false;
      out += " then ";
      if (!write(x.then_branch, out)) return false;
      out += " else ";
      return write(x.else_branch, out);
    }
  }
  // The cases above all return, so this is reached just for a kind value outside them.
  return false;
}

}  // namespace

// Parameters and columns are told apart by their notation, not their number: parameter 3 is $3 and
// column 3 is col(3).
void write_variable(const Variable& v, std::string& out) {
  switch (v.form()) {
    case Variable::Form::Parameter:
      out.push_back('$');
      out += std::to_string(v.number());
      return;
    case Variable::Form::Column:
      out += "col(";
      out += std::to_string(v.number());
      out.push_back(')');
      return;
    case Variable::Form::This: out += "this()"; return;
    case Variable::Form::Id: out += "id()"; return;
    case Variable::Form::Now: out += "now()"; return;
  }
}

// Text already in out is kept and the new text follows it. On false, out still holds whatever was
// written before the failure, so the caller has to discard it.
bool display_source(const Expression& tree, std::string& out) { return write(tree, out); }

std::optional<std::string> to_source(const Expression& tree) {
  std::string out;
  if (!display_source(tree, out)) return std::nullopt;
  return out;
}

}  // namespace oskel::expr
