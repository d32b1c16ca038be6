/*
 * Copies, compares, releases, rewrites and prints parsed statements. An explain owns the statement
 * it explains through a pointer, which may be empty, and the code here follows such chains from
 * the outside in. normalize() and assign_parameter_ids() consume the statement, replace its
 * expressions in place and hand it back by move, in the order parse_query chains them. The
 * printers append to one string passed down by reference: statement_debug opens the explains,
 * writes the statement inside, then closes them, with expressions going through the recursive
 * write_expression.
 */
#include "oskel/queries/uql/statement.h"

#include <utility>

#include "oskel/value/expr/normalize.h"
#include "oskel/value/expr/parameters.h"
#include "oskel/value/expr/token.h"

namespace oskel::queries {

// --- explain boxes ---------------------------------------------------------------------------
//
// Copy, comparison and release go down a chain of nested explains in a loop, so a chain of any
// length costs no stack.

ExplainStatement::ExplainStatement(Statement inner, bool analyze_flag)
    : query(std::make_unique<Statement>(std::move(inner))), analyze(analyze_flag) {}

// to and from stand at the same depth of their two chains. An empty box ends the loop and is
// copied as an empty box; a statement other than an explain is copied whole and ends the chain.
ExplainStatement::ExplainStatement(const ExplainStatement& other) : analyze(other.analyze) {
  ExplainStatement* to = this;
  const ExplainStatement* from = &other;
  while (from->query) {
    const Statement& inner = *from->query;
    if (const auto* ex = std::get_if<ExplainStatement>(&inner.node)) {
      // Build the box empty and fill it on the next round instead of copying recursively.
      to->query = std::make_unique<Statement>(ExplainStatement());
      // The reference holds while to moves on, as the new box lives on the heap, owned by the
      // query set above.
      ExplainStatement& next = std::get<ExplainStatement>(to->query->node);
      next.analyze = ex->analyze;
      to = &next;
      from = ex;
    } else {
      to->query = std::make_unique<Statement>(inner);
      break;
    }
  }
}

ExplainStatement& ExplainStatement::operator=(const ExplainStatement& other) {
  // The copy is complete before *this changes, so a copy that throws leaves the target as it was,
  // and other may lie inside this chain.
  if (this != &other) *this = ExplainStatement(other);
  return *this;
}

ExplainStatement& ExplainStatement::operator=(ExplainStatement&& other) noexcept {
  if (this != &other) {
    ExplainStatement old(std::move(*this));  // released without recursion
    // old still owns the previous chain here, so other stays readable even if it is a box nested
    // in that chain.
    query = std::move(other.query);
    analyze = other.analyze;
  }
  return *this;
}

ExplainStatement::~ExplainStatement() {
  // For explain explain select, destroying the outer box first detaches the select from the inner
  // explain and frees that explain; the second round finds nothing nested, frees the select and
  // ends the loop.
  std::unique_ptr<Statement> next = std::move(query);
  while (next) {
    std::unique_ptr<Statement> after;
    if (auto* ex = std::get_if<ExplainStatement>(&next->node)) after = std::move(ex->query);
    next = std::move(after);  // the statement released here holds no nested box any more
  }
}

bool operator==(const ExplainStatement& a, const ExplainStatement& b) {
  const ExplainStatement* x = &a;
  const ExplainStatement* y = &b;
  while (true) {
    if (x->analyze != y->analyze) return false;
    // Two empty boxes are equal; an empty and a filled one are not.
    if (!x->query || !y->query) return !x->query && !y->query;
    const auto* xe = std::get_if<ExplainStatement>(&x->query->node);
    const auto* ye = std::get_if<ExplainStatement>(&y->query->node);
    // At most one side is an explain here, so this is not a comparison of two nested explains.
    if (!xe || !ye) return *x->query == *y->query;
    x = xe;
    y = ye;
  }
}

// --- walks -----------------------------------------------------------------------------------

Statement Statement::normalize() && {
  for_each_statement_expression(
      *this, [](ParsedExpression& e) { e = expr::normalize_parsed(std::move(e)); });
  return std::move(*this);
}

Statement Statement::assign_parameter_ids(uint64_t& counter) && {
  // The counter is shared by the expressions visited, so numbering runs on from one to the next
  // and the caller sees where it stopped. parse_query starts it at 0 and numbers the normalized
  // form.
  for_each_statement_expression(*this, [&counter](ParsedExpression& e) {
    e = expr::assign_parameter_ids(std::move(e), counter, nullptr);
  });
  return std::move(*this);
}

// --- diagnostic form -------------------------------------------------------------------------

namespace {

using PE = ParsedExpression;

void write_expression(const PE& n, std::string& out);

void write_parsed_variable(const expr::ParsedVariable& v, std::string& out) {
  // A variable that is not a parameter is written as a bare star. A parameter x with id 3 becomes
  // $x#3, so parameters of the same name but different ids can be told apart.
  if (!v.is_parameter()) {
    out += '*';
    return;
  }
  out += '$';
  out += v.param().name;
  out += '#';
  out += std::to_string(v.param().id);
}

template <class List, class F>
void write_list(const List& items, std::string& out, F&& each) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    each(item);
  }
}

void write_expression(const PE& n, std::string& out) {
  switch (n.kind()) {
    case expr::NodeKind::Constant: n.as<expr::Constant>().write_text(out); return;
    case expr::NodeKind::Accessor: {
      const auto& a = n.as<PE::Accessor>();
      const auto* c = a.target.get_if<PE::Call>();
      // An accessor on a call of this without arguments is cut to its name: price on this() prints
      // as price, while price on parameter p with id 2 prints as $p#2.price.
      if (c && c->target.is_function("this") && c->args.empty()) {
        out += a.name;
        return;
      }
      write_expression(a.target, out);
      out += '.';
      out += a.name;
      return;
    }
    case expr::NodeKind::Indexer:
      write_expression(n.as<PE::Indexer>().target, out);
      out += '[';
      write_expression(n.as<PE::Indexer>().index, out);
      out += ']';
      return;
    case expr::NodeKind::Call: {
      const auto& c = n.as<PE::Call>();
      // Operators take the same call form as functions, name first and operands in parentheses, so
      // nesting shows without precedence rules.
      if (c.target.form() == expr::ParsedCallTarget::Form::Operator) {
        out += expr::operator_name(c.target.op());
      } else {
        out += c.target.name();
      }
      out += '(';
      bool first = true;
      c.args.for_each([&](const PE& a) {
        if (!first) out += ", ";
        first = false;
        write_expression(a, out);
      });
      out += ')';
      return;
    }
    case expr::NodeKind::Array:
      out += '[';
      write_list(n.as<PE::Array>().elements, out, [&](const PE& e) { write_expression(e, out); });
      out += ']';
      return;
    case expr::NodeKind::Object:
      out += '{';
      write_list(n.as<PE::Object>().members, out, [&](const auto& m) {
        expr::append_debug_quoted(out, m.first);
        out += ": ";
        write_expression(m.second, out);
      });
      out += '}';
      return;
    case expr::NodeKind::Variable: write_parsed_variable(n.as<expr::ParsedVariable>(), out); return;
    case expr::NodeKind::Lambda:
      out += '|';
      write_list(n.as<PE::Lambda>().params, out,
                 [&](const expr::ParsedVariable& v) { write_parsed_variable(v, out); });
      out += "| ";
      write_expression(n.as<PE::Lambda>().body, out);
      return;
    case expr::NodeKind::Block:
      out += "let {";
      write_list(n.as<PE::Block>().bindings, out, [&](const auto& b) {
        write_parsed_variable(b.first, out);
        out += ": ";
        write_expression(b.second, out);
      });
      out += "} in ";
      write_expression(n.as<PE::Block>().body, out);
      return;
    case expr::NodeKind::IfThenElse: {
      const auto& x = n.as<PE::IfThenElse>();
      out += "if ";
      write_expression(x.condition, out);
      out += " then ";
      write_expression(x.then_branch, out);
      out += " else ";
      write_expression(x.else_branch, out);
      return;
    }
  }
}

void write_optional_expression(const std::optional<PE>& e, std::string& out) {
  if (!e) {
    out += "None";
    return;
  }
  out += "Some(";
  write_expression(*e, out);
  out += ')';
}

void write_expressions(const std::vector<PE>& list, std::string& out) {
  out += '[';
  write_list(list, out, [&](const PE& e) { write_expression(e, out); });
  out += ']';
}

void write_directives(const std::vector<Directive>& list, std::string& out) {
  out += '[';
  write_list(list, out, [&](const Directive& d) {
    out += "Directive { name: ";
    expr::append_debug_quoted(out, d.name);
    out += ", args: ";
    write_expressions(d.args, out);
    out += " }";
  });
  out += ']';
}

// Writes the fields in a fixed order, not that of the query text, and leaves none out: an absent
// clause shows as None and an empty list as [].
void write_select(const SelectStatement& s, std::string& out) {
  out += "SelectStatement { from_clause: [";
  write_list(s.from_clause, out, [&](const FromItem& item) {
    if (const auto* named = std::get_if<NamedSource>(&item)) {
      out += "Named(";
      expr::append_debug_quoted(out, named->name);
    } else {
      out += "LateralCrossJoin(";
      write_expression(std::get<LateralCrossJoin>(item).expression, out);
    }
    out += ')';
  });
  out += "], select: [";
  write_list(s.select, out, [&](const SelectItem& item) {
    if (std::holds_alternative<StarColumn>(item)) {
      out += "Star";
      return;
    }
    const Column& c = std::get<Column>(item);
    out += "Column(Column { label: ";
    if (c.label) {
      out += "Some(";
      expr::append_debug_quoted(out, *c.label);
      out += ')';
    } else {
      out += "None";
    }
    out += ", value: ";
    write_expression(c.value, out);
    out += " })";
  });
  out += "], where_clause: ";
  write_optional_expression(s.where_clause, out);
  out += ", group_by: ";
  write_expressions(s.group_by, out);
  out += ", having: ";
  write_optional_expression(s.having, out);
  out += ", distinct: ";
  out += s.distinct ? "true" : "false";
  out += ", order_by: [";
  write_list(s.order_by, out, [&](const OrderingKey& k) {
    out += "OrderingKey(";
    write_expression(k.key, out);
    out += k.direction == OrderDirection::Ascending ? ", Ascending)" : ", Descending)";
  });
  out += "], directives: ";
  write_directives(s.directives, out);
  out += ", limit: ";
  if (s.limit) {
    out += "Some(ConstantNum(";
    // The limit is held as text and printed from it, so the number is not reformatted.
    expr::append_debug_quoted(out, s.limit->text);
    out += "))";
  } else {
    out += "None";
  }
  out += " }";
}

}  // namespace

std::string parsed_expression_debug(const ParsedExpression& expression) {
  std::string out;
  write_expression(expression, out);
  return out;
}

std::string statement_debug(const Statement& statement) {
  std::string out;
  size_t open = 0;  // explains whose closing text is still due
  const Statement* s = &statement;
  while (const auto* ex = std::get_if<ExplainStatement>(&s->node)) {
    out += "Explain(ExplainStatement { query: ";
    ++open;
    // s stays on the empty explain, so the switch below takes its Explain case and adds nothing
    // before the closing text.
    if (!ex->query) {
      out += "None";
      break;
    }
    s = ex->query.get();
  }
  switch (s->kind()) {
    case Statement::Kind::Select:
      out += "Select(";
      write_select(s->as<SelectStatement>(), out);
      out += ')';
      break;
    case Statement::Kind::Delete: {
      const auto& d = s->as<DeleteStatement>();
      out += "Delete(DeleteStatement { from: ";
      expr::append_debug_quoted(out, d.from);
      out += ", where_clause: ";
      write_optional_expression(d.where_clause, out);
      out += ", directives: ";
      write_directives(d.directives, out);
      out += " })";
      break;
    }
    case Statement::Kind::Exec: {
      const auto& e = s->as<ExecStatement>();
      out += "Exec(ExecStatement { procedure: ";
      expr::append_debug_quoted(out, e.procedure);
      out += ", arguments: ";
      write_expressions(e.arguments, out);
      out += " })";
      break;
    }
    case Statement::Kind::Explain: break;  // only an explain without its box ends the loop above
  }
  // Close the explains from the inside out, each with its own flag.
  std::vector<bool> flags;
  // Walks the same chain again, outermost first, so flags ends up with exactly open elements and
  // flags[i] belongs to the explain at depth i.
  for (const Statement* t = &statement; const auto* ex = std::get_if<ExplainStatement>(&t->node);
       t = ex->query.get()) {
    flags.push_back(ex->analyze);
    // Without this stop the loop step would set t to null and the condition would read through it.
    if (!ex->query) break;
  }
  // For explain analyze explain select, flags is {true, false}: i = 1 closes the inner explain
  // with false, then i = 0 closes the outer one with true. The test comes before the decrement
  // takes effect, so the unsigned index does not wrap inside the body.
  for (size_t i = open; i-- > 0;) {
    out += ", analyze: ";
    out += flags[i] ? "true" : "false";
    out += " })";
  }
  return out;
}

}  // namespace oskel::queries
