#include "oskel/queries/uql/parse_query.h"

#include <utility>

#include "oskel/std/panic.h"
#include "oskel/value/expr/tokenizer.h"

namespace oskel::queries {

namespace {

using expr::Parsed;
using expr::ParseFailure;
using expr::Parser;
using expr::ParserState;
using expr::Step;
using expr::TokenKind;

template <class T>
std::unexpected<ParseFailure> failed(Step<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// One expression through the expression grammar. A failure leaving the expression grammar is a
// plain failure here: whether an alternative may still be tried is decided by this grammar's
// rules, by position only.
Step<ParsedExpression> expression(const ParserState& st) {
  Step<ParsedExpression> r = Parser::expression(st);
  if (!r) r.error().backtrack = false;
  return r;
}

Step<std::string> identifier(const ParserState& st) {
  auto t = Parser::accept_token(st, TokenKind::Identifier);
  if (!t) return failed(t);
  return Parsed<std::string>{std::string(t->value.span), t->state};
}

// The state past the keyword that the caller has just seen next.
ParserState after(const ParserState& st) { return st.advanced(); }

// `element {, element}`: a comma always needs a further element.
template <class T, class F>
Step<std::vector<T>> comma_list(ParserState st, F&& element) {
  std::vector<T> items;
  while (true) {
    Step<T> e = element(st);
    if (!e) return failed(e);
    items.push_back(std::move(e->value));
    st = e->state;
    if (!st.next_is(TokenKind::Comma)) break;
    st = st.advanced();
  }
  return Parsed<std::vector<T>>{std::move(items), st};
}

// Select list. An item is an expression with an optional `as` label, or `*` when no expression
// reads there. An item that reads as neither ends the list where it would have begun, silently:
// the list may be empty and a trailing comma is accepted; what stopped it fails later.
Step<std::vector<SelectItem>> select_list(ParserState st) {
  std::vector<SelectItem> items;
  while (true) {
    Step<ParsedExpression> e = expression(st);
    if (e) {
      ParserState cur = e->state;
      std::optional<std::string> label;
      if (cur.next_is(TokenKind::As)) {
        Step<std::string> name = identifier(after(cur));
        if (!name) return failed(name);
        label = std::move(name->value);
        cur = name->state;
      }
      items.emplace_back(Column{std::move(label), std::move(e->value)});
      st = cur;
    } else if (st.next_is(TokenKind::Asterisk)) {
      items.emplace_back(StarColumn{});
      st = st.advanced();
    } else {
      break;
    }
    if (!st.next_is(TokenKind::Comma)) break;
    st = st.advanced();
  }
  return Parsed<std::vector<SelectItem>>{std::move(items), st};
}

Step<OrderingKey> ordering_key(const ParserState& st) {
  Step<ParsedExpression> e = expression(st);
  if (!e) return failed(e);
  ParserState cur = e->state;
  OrderDirection direction = OrderDirection::Ascending;
  if (cur.next_is(TokenKind::Asc)) {
    cur = cur.advanced();
  } else if (cur.next_is(TokenKind::Desc)) {
    direction = OrderDirection::Descending;
    cur = cur.advanced();
  }
  return Parsed<OrderingKey>{OrderingKey{std::move(e->value), direction}, cur};
}

// `name` or `name(args)`; the arguments: `)` ends the list before any argument, and a comma is
// required between two (a missing one expects "Comma" only), so a trailing comma fails.
Step<Directive> directive(const ParserState& st) {
  Step<std::string> name = identifier(st);
  if (!name) return failed(name);
  Directive d{std::move(name->value), {}};
  ParserState cur = name->state;
  if (cur.next_is(TokenKind::LParen)) {
    auto args = expr::delimited<ParsedExpression>(after(cur), TokenKind::RParen, expression);
    if (!args) return failed(args);
    d.args = std::move(args->value);
    cur = args->state;
  }
  return Parsed<Directive>{std::move(d), cur};
}

// [`for` directive {, directive}]
Step<std::vector<Directive>> optional_directives(const ParserState& st) {
  if (!st.next_is(TokenKind::For)) return Parsed<std::vector<Directive>>{{}, st};
  return comma_list<Directive>(after(st), directive);
}

// `where expr`, `having expr`: absent unless the keyword is next, then the expression is required.
Step<std::optional<ParsedExpression>> optional_clause(const ParserState& st, TokenKind keyword) {
  if (!st.next_is(keyword)) return Parsed<std::optional<ParsedExpression>>{std::nullopt, st};
  Step<ParsedExpression> e = expression(after(st));
  if (!e) return failed(e);
  return Parsed<std::optional<ParsedExpression>>{std::move(e->value), e->state};
}

Step<Statement> select_statement(const ParserState& st) {
  SelectStatement s;
  ParserState cur = after(st);  // `select`
  if (cur.next_is(TokenKind::Distinct)) {
    s.distinct = true;
    cur = cur.advanced();
  }
  auto items = select_list(cur);
  if (!items) return failed(items);
  s.select = std::move(items->value);
  cur = items->state;

  if (cur.next_is(TokenKind::From)) {
    Step<std::string> source = identifier(after(cur));
    if (!source) return failed(source);
    s.from_clause.emplace_back(NamedSource{std::move(source->value)});
    cur = source->state;
    while (cur.next_is(TokenKind::Lateral)) {
      Step<ParsedExpression> e = expression(after(cur));
      if (!e) return failed(e);
      s.from_clause.emplace_back(LateralCrossJoin{std::move(e->value)});
      cur = e->state;
    }
  }

  auto where = optional_clause(cur, TokenKind::Where);
  if (!where) return failed(where);
  s.where_clause = std::move(where->value);
  cur = where->state;

  if (cur.next_is(TokenKind::Group)) {
    auto by = Parser::accept_token(after(cur), TokenKind::By);
    if (!by) return failed(by);
    auto keys = comma_list<ParsedExpression>(by->state, expression);
    if (!keys) return failed(keys);
    s.group_by = std::move(keys->value);
    cur = keys->state;
  }

  auto having = optional_clause(cur, TokenKind::Having);
  if (!having) return failed(having);
  s.having = std::move(having->value);
  cur = having->state;

  if (cur.next_is(TokenKind::Order)) {
    auto by = Parser::accept_token(after(cur), TokenKind::By);
    if (!by) return failed(by);
    auto keys = comma_list<OrderingKey>(by->state, ordering_key);
    if (!keys) return failed(keys);
    s.order_by = std::move(keys->value);
    cur = keys->state;
  }

  if (cur.next_is(TokenKind::Limit)) {
    Step<ParsedExpression> n = Parser::number(after(cur));
    if (!n) return failed(n);
    const expr::Constant* c = n->value.get_if<expr::Constant>();
    if (c == nullptr || !c->is_num()) panic("number parser always returns numbers");
    s.limit = ConstantNum{c->num_text()};
    cur = n->state;
  }

  auto directives = optional_directives(cur);
  if (!directives) return failed(directives);
  s.directives = std::move(directives->value);
  return Parsed<Statement>{Statement(std::move(s)), directives->state};
}

Step<Statement> delete_statement(const ParserState& st) {
  auto from = Parser::accept_token(after(st), TokenKind::From);  // after `delete`
  if (!from) return failed(from);
  Step<std::string> source = identifier(from->state);
  if (!source) return failed(source);
  DeleteStatement d{std::move(source->value), std::nullopt, {}};
  auto where = optional_clause(source->state, TokenKind::Where);
  if (!where) return failed(where);
  d.where_clause = std::move(where->value);
  auto directives = optional_directives(where->state);
  if (!directives) return failed(directives);
  d.directives = std::move(directives->value);
  return Parsed<Statement>{Statement(std::move(d)), directives->state};
}

// `exec name(args)`. Before the first argument, text that does not read as an expression is
// passed over silently and `)` is required there; after an argument a comma needs a further
// expression, and anything else than a comma requires `)`.
Step<Statement> exec_statement(const ParserState& st) {
  Step<std::string> name = identifier(after(st));  // after `exec`
  if (!name) return failed(name);
  auto open = Parser::accept_token(name->state, TokenKind::LParen);
  if (!open) return failed(open);
  ExecStatement x{std::move(name->value), {}};
  ParserState cur = open->state;
  Step<ParsedExpression> first = expression(cur);
  if (first) {
    x.arguments.push_back(std::move(first->value));
    cur = first->state;
    while (cur.next_is(TokenKind::Comma)) {
      Step<ParsedExpression> e = expression(after(cur));
      if (!e) return failed(e);
      x.arguments.push_back(std::move(e->value));
      cur = e->state;
    }
  }
  auto close = Parser::accept_token(cur, TokenKind::RParen);
  if (!close) return failed(close);
  return Parsed<Statement>{Statement(std::move(x)), close->state};
}

// Refuses a statement nested too deeply; the parse then fails with `MaximumDepth` whatever
// else happens in it.
ParseFailure refuse_nesting(const ParserState& st) {
  st.shared->overflow = true;
  return st.reporting ? expr::fail_at(st, expr::ParseError(expr::MaximumDepth{}))
                      : expr::fail_quiet(st);
}

}  // namespace

Step<Statement> statement_rule(const ParserState& start) {
  // `explain [analyze]` prefixes are read in a loop, not by recursion: an explained statement is
  // read by this same rule, so reading the prefixes first and the one statement they explain
  // after them takes the same path and gives the same failures. Each explain counts one level of
  // the recursion bound shared with the expression grammar.
  ParserState st = start;
  std::vector<bool> explains;  // the `analyze` flag of each explain, outermost first
  while (st.next_is(TokenKind::Explain)) {
    if (st.recursion >= expr::kMaxParseRecursion) return std::unexpected(refuse_nesting(st));
    st = st.advanced();
    st.recursion += 1;
    const bool analyze = st.next_is(TokenKind::Analyze);
    if (analyze) st = st.advanced();
    explains.push_back(analyze);
  }

  Step<Statement> inner = [&]() -> Step<Statement> {
    if (st.next_is(TokenKind::Select)) return select_statement(st);
    if (st.next_is(TokenKind::Delete)) return delete_statement(st);
    if (st.next_is(TokenKind::Exec)) return exec_statement(st);
    // No alternative can start here: every one fails at this position, and their expected
    // entries are listed in the order they are tried.
    ParseFailure f = std::move(Parser::accept_token(st, TokenKind::Explain).error());
    for (TokenKind k : {TokenKind::Select, TokenKind::Delete, TokenKind::Exec}) {
      f = expr::combine_failures(std::move(f), std::move(Parser::accept_token(st, k).error()), st);
    }
    return std::unexpected(std::move(f));
  }();
  if (!inner) return inner;
  auto end = Parser::expect_end_of_input(inner->state);
  if (!end) return failed(end);

  Statement result = std::move(inner->value);
  for (size_t i = explains.size(); i-- > 0;) {
    result = Statement(ExplainStatement(std::move(result), explains[i]));
  }
  ParserState out = end->state;
  out.recursion = start.recursion;
  return Parsed<Statement>{std::move(result), out};
}

Result<Statement, expr::ParseError> parse_statement_tokens(std::span<const expr::Token> tokens) {
  return expr::run_parser<Statement>(tokens, statement_rule);
}

Result<Statement, expr::ParseError> parse_query(std::string_view text) {
  auto tokens = expr::tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  auto statement = parse_statement_tokens(*tokens);
  if (!statement) return statement;
  uint64_t counter = 0;
  return std::move(*statement).normalize().assign_parameter_ids(counter);
}

}  // namespace oskel::queries
