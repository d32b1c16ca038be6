// The expression grammar: operators with fixed precedence (loosest first: or, and, comparisons,
// + -, * / %, ^, prefix not and -, then primaries with postfix . and [ ]).
//
// Besides the tree, every rule here reports the height its tree will have once `and`/`or`
// chains are balanced, so that a text whose tree would be too high for the passes that recurse
// over it is refused while it is read (see kMaxTreeHeight).

#include <array>
#include <bit>

#include "expr/parser_internal.h"
#include "oskel/value/expr/parser.h"

namespace oskel::expr {

namespace {

using PE = ParsedExpression;

struct Built {
  PE node;
  uint32_t height;
};

using BStep = Step<Built>;

BStep too_high(const ParserState& st) { return std::unexpected(detail::nesting_overflow(st)); }

// Wraps a finished node, refusing it when it is too high.
BStep built(const ParserState& after, PE node, uint32_t height) {
  if (height > kMaxTreeHeight) return too_high(after);
  return Parsed<Built>{Built{std::move(node), height}, after};
}

uint32_t ceil_log2(uint32_t n) { return n <= 1 ? 0 : 32 - std::countl_zero(n - 1); }

BStep expression_rule(const ParserState& st);
BStep unary(const ParserState& st);
BStep primary(const ParserState& st);

// Levels of the infix operators, loosest first: or 1, and 2, comparisons 3, + - 4, * / % 5,
// ^ 6; all left-associative. Indexed by token kind; level 0 is no infix operator.
struct InfixOp {
  uint8_t level = 0;
  Operator op = Operator::Add;
};

constexpr std::array<InfixOp, kTokenKindCount> make_infix_table() {
  std::array<InfixOp, kTokenKindCount> t{};
  auto set = [&t](TokenKind k, uint8_t level, Operator op) {
    t[static_cast<size_t>(k)] = InfixOp{level, op};
  };
  set(TokenKind::Or, 1, Operator::Or);
  set(TokenKind::And, 2, Operator::And);
  set(TokenKind::Equal, 3, Operator::Equal);
  set(TokenKind::NotEqual, 3, Operator::NotEqual);
  set(TokenKind::LessThan, 3, Operator::LessThan);
  set(TokenKind::LessOrEqual, 3, Operator::LessOrEqual);
  set(TokenKind::GreaterThan, 3, Operator::GreaterThan);
  set(TokenKind::GreaterOrEqual, 3, Operator::GreaterOrEqual);
  set(TokenKind::Plus, 4, Operator::Add);
  set(TokenKind::Minus, 4, Operator::Subtract);
  set(TokenKind::Asterisk, 5, Operator::Multiply);
  set(TokenKind::ForwardSlash, 5, Operator::Divide);
  set(TokenKind::Percent, 5, Operator::Modulo);
  set(TokenKind::Caret, 6, Operator::Power);
  return t;
}

constexpr std::array<InfixOp, kTokenKindCount> kInfix = make_infix_table();

InfixOp infix_at(const ParserState& st) {
  return st.at_end() ? InfixOp{} : kInfix[static_cast<size_t>(st.peek().kind)];
}

// An operand waiting for its operator, with what is known of the `and`/`or` chain it heads:
// chains are balanced after parsing, so their height grows with the logarithm of their length.
struct Pending {
  Built operand;
  uint32_t chain_count = 1;    // operands of the chain this node heads (1: no chain)
  uint32_t chain_highest = 0;  // the highest of those operands
  Operator chain_op = Operator::Add;
};

// Joins the last two operands with `op`; false when the result would be too high.
bool reduce(std::vector<Pending>& operands, Operator op) {
  Pending right = std::move(operands.back());
  operands.pop_back();
  Pending& left = operands.back();
  uint32_t height;
  if (op == Operator::And || op == Operator::Or) {
    if (left.chain_count > 1 && left.chain_op == op) {
      left.chain_count += 1;
      left.chain_highest = std::max(left.chain_highest, right.operand.height);
    } else {
      left.chain_count = 2;
      left.chain_highest = std::max(left.operand.height, right.operand.height);
      left.chain_op = op;
    }
    height = left.chain_highest + ceil_log2(left.chain_count);
  } else {
    height = std::max(left.operand.height, right.operand.height) + 1;
    left.chain_count = 1;
  }
  if (height > kMaxTreeHeight) return false;
  left.operand.node =
      PE::call(ParsedCallTarget::op(op),
               Arguments<PE>::of(std::move(left.operand.node), std::move(right.operand.node)));
  left.operand.height = height;
  return true;
}

// Whether the right operand after the operator at `st` is known to fail. A failure recorded at
// this nesting or deeper stands here: the parse of an operand depends on the nesting only through
// the nesting checks, and a check that failed has already decided the whole parse (overflow).
bool operand_known_to_fail(const ParserState& st) {
  const std::vector<FailedOperand>& failed = st.shared->failed_operands;
  if (st.position >= failed.size()) return false;
  const FailedOperand& f = failed[st.position];
  return f.known && st.recursion <= f.recursion && st.depth <= f.depth;
}

void note_failed_operand(const ParserState& st) {
  std::vector<FailedOperand>& failed = st.shared->failed_operands;
  if (failed.size() < st.tokens.size()) failed.resize(st.tokens.size());
  failed[st.position] = FailedOperand{true, st.recursion, st.depth};
}

// The operators after a first operand, by operator precedence. Equivalent to one rule per
// level where each level repeats `operator operand` of the next tighter level: when a right
// operand fails, the failure is dropped and the expression ends before that operator (no looser
// level can use the operator of a tighter one, so every level would stop there). The failure is
// recorded, so that the enclosing rules that meet the same operator (a lambda body, an else
// branch or a let body ends there, inside another infix expression) stop at once instead of
// parsing the operand again: every operand is parsed once, and refusing a text takes time linear
// in its length.
[[gnu::noinline]] BStep infix_tail(Parsed<Built> first) {
  std::vector<Pending> operands;
  std::vector<InfixOp> ops;
  operands.push_back(Pending{std::move(first.value)});
  ParserState cur = first.state;
  while (true) {
    const InfixOp op = infix_at(cur);
    if (op.level == 0 || operand_known_to_fail(cur)) break;
    BStep rhs = unary(cur.advanced());
    if (!rhs) {  // the operator is left for the enclosing rule
      note_failed_operand(cur);
      break;
    }
    while (!ops.empty() && ops.back().level >= op.level) {
      if (!reduce(operands, ops.back().op)) return too_high(cur);
      ops.pop_back();
    }
    ops.push_back(op);
    operands.push_back(Pending{std::move(rhs->value)});
    cur = rhs->state;
  }
  while (!ops.empty()) {
    if (!reduce(operands, ops.back().op)) return too_high(cur);
    ops.pop_back();
  }
  return Parsed<Built>{std::move(operands.back().operand), cur};
}

BStep infix_expression(const ParserState& st) {
  BStep first = unary(st);
  if (!first || infix_at(first->state).level == 0) return first;
  return infix_tail(std::move(*first));
}

BStep unary(const ParserState& st) {
  if (st.next_is(TokenKind::Not)) {
    // A chain of `not`s recurses here without entering `Parser::expression`; it is bounded by
    // the recursion guard only, never by the configured limit.
    if (st.recursion >= kMaxParseRecursion) return too_high(st);
    ParserState inner = st.advanced();
    inner.recursion += 1;
    BStep operand = unary(inner);
    if (!operand) return operand;
    operand->state.recursion = st.recursion;
    return built(operand->state,
                 PE::call(ParsedCallTarget::op(Operator::Not),
                          Arguments<PE>::of(std::move(operand->value.node))),
                 operand->value.height + 1);
  }
  if (st.next_is(TokenKind::Minus)) {
    BStep operand = primary(st.advanced());
    if (!operand) return operand;
    return built(operand->state,
                 PE::call(ParsedCallTarget::op(Operator::Negate),
                          Arguments<PE>::of(std::move(operand->value.node))),
                 operand->value.height + 1);
  }
  return primary(st);
}

PE this_call() { return PE::call(ParsedCallTarget::function("this"), Arguments<PE>()); }

[[gnu::noinline]] BStep number_alt(const ParserState& st) {
  auto r = Parser::number(st);
  if (!r) return std::unexpected(std::move(r.error()));
  return Parsed<Built>{Built{std::move(r->value), 1}, r->state};
}

[[gnu::noinline]] BStep string_alt(const ParserState& st) {
  auto t = Parser::accept_token(st, TokenKind::Str);
  if (!t) return std::unexpected(std::move(t.error()));
  std::string_view span = t->value.span;
  return Parsed<Built>{
      Built{PE::constant(Constant::str(unescape_string_literal(span.substr(1, span.size() - 2)))),
            1},
      t->state};
}

template <TokenKind K>
[[gnu::noinline]] BStep literal_alt(const ParserState& st) {
  auto t = Parser::accept_token(st, K);
  if (!t) return std::unexpected(std::move(t.error()));
  Constant c = K == TokenKind::Null ? Constant::null() : Constant::boolean(K == TokenKind::True);
  return Parsed<Built>{Built{PE::constant(std::move(c)), 1}, t->state};
}

// Arguments of a call up to and including the closing parenthesis, with the highest argument.
struct BuiltList {
  std::vector<PE> nodes;
  uint32_t highest = 0;
};

Step<BuiltList> expression_list(const ParserState& st, TokenKind close) {
  uint32_t highest = 0;
  auto r = delimited<PE>(st, close, [&highest](const ParserState& s) -> Step<PE> {
    BStep e = expression_rule(s);
    if (!e) return std::unexpected(std::move(e.error()));
    highest = std::max(highest, e->value.height);
    return Parsed<PE>{std::move(e->value.node), e->state};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return Parsed<BuiltList>{BuiltList{std::move(r->value), highest}, r->state};
}

// The levels that the optimizer's rewrites add above the arguments of a call by this name, so
// that the rewritten tree stays within kMaxTreeHeight too: a case-insensitive comparison becomes
// a pattern match under `coalesce` (and `not`), the replacement of `replace_ci` may go under a
// `replace`, and the body of an `every` too large to unroll under `not not`.
uint32_t rewrite_growth(std::string_view name) {
  if (name == "ne_ci" || name == "every") return 2;
  if (name == "eq_ci" || name == "replace_ci") return 1;
  return 0;
}

[[gnu::noinline]] BStep call_alt(const ParserState& st) {
  auto name = Parser::accept_token(st, TokenKind::Identifier);
  if (!name) return std::unexpected(std::move(name.error()));
  auto open = Parser::accept_token(name->state, TokenKind::LParen);
  if (!open) {
    ParseFailure f = std::move(open.error());
    f.backtrack = true;  // not a call: the next alternative reads the name alone
    return std::unexpected(std::move(f));
  }
  std::string fname(name->value.span);
  ParserState args_start = open->state;
  if (fname == "count") {
    if (args_start.next_is(TokenKind::Asterisk)) {
      ParserState after_star = args_start.advanced();
      if (after_star.next_is(TokenKind::RParen)) {
        std::vector<PE> args;
        args.push_back(PE::variable(ParsedVariable::star()));
        return built(after_star.advanced(),
                     PE::call(ParsedCallTarget::function(std::move(fname)), std::move(args)), 2);
      }
    } else if (args_start.next_is(TokenKind::Distinct)) {
      auto list = expression_list(args_start.advanced(), TokenKind::RParen);
      if (!list) return std::unexpected(std::move(list.error()));
      if (list->value.nodes.size() == 1) fname = "count_distinct";
      uint32_t h = list->value.highest + 1;
      return built(
          list->state,
          PE::call(ParsedCallTarget::function(std::move(fname)), std::move(list->value.nodes)), h);
    }
  }
  auto list = expression_list(args_start, TokenKind::RParen);
  if (!list) return std::unexpected(std::move(list.error()));
  uint32_t h = list->value.highest + 1 + rewrite_growth(fname);
  return built(list->state,
               PE::call(ParsedCallTarget::function(std::move(fname)), std::move(list->value.nodes)),
               h);
}

[[gnu::noinline]] BStep name_alt(const ParserState& st) {
  auto name = Parser::accept_token(st, TokenKind::Identifier);
  if (!name) return std::unexpected(std::move(name.error()));
  return built(name->state, PE::accessor(this_call(), std::string(name->value.span)), 2);
}

[[gnu::noinline]] BStep array_alt(const ParserState& st) {
  auto open = Parser::accept_token(st, TokenKind::LBracket);
  if (!open) return std::unexpected(std::move(open.error()));
  auto list = expression_list(open->state, TokenKind::RBracket);
  if (!list) return std::unexpected(std::move(list.error()));
  uint32_t h = list->value.highest + 1;
  return built(list->state, PE::array(std::move(list->value.nodes)), h);
}

// A member key or `let` name: a string literal's content or an identifier.
Step<std::string> key(const ParserState& st) {
  return choice<std::string>(
      st,
      [](const ParserState& s) -> Step<std::string> {
        auto t = Parser::accept_token(s, TokenKind::Str);
        if (!t) return std::unexpected(std::move(t.error()));
        std::string_view span = t->value.span;
        return Parsed<std::string>{unescape_string_literal(span.substr(1, span.size() - 2)),
                                   t->state};
      },
      [](const ParserState& s) -> Step<std::string> {
        auto t = Parser::accept_token(s, TokenKind::Identifier);
        if (!t) return std::unexpected(std::move(t.error()));
        return Parsed<std::string>{std::string(t->value.span), t->state};
      });
}

struct KeyedValue {
  std::string key;
  PE value;
};

// `{ key: expression, ... }` up to and including the closing brace.
Step<std::vector<KeyedValue>> keyed_list(const ParserState& st, uint32_t& highest) {
  auto open = Parser::accept_token(st, TokenKind::LBrace);
  if (!open) return std::unexpected(std::move(open.error()));
  return delimited<KeyedValue>(
      open->state, TokenKind::RBrace, [&highest](const ParserState& s) -> Step<KeyedValue> {
        auto k = key(s);
        if (!k) return std::unexpected(std::move(k.error()));
        auto colon = Parser::accept_token(k->state, TokenKind::Colon);
        if (!colon) return std::unexpected(std::move(colon.error()));
        BStep v = expression_rule(colon->state);
        if (!v) return std::unexpected(std::move(v.error()));
        highest = std::max(highest, v->value.height);
        return Parsed<KeyedValue>{KeyedValue{std::move(k->value), std::move(v->value.node)},
                                  v->state};
      });
}

[[gnu::noinline]] BStep object_alt(const ParserState& st) {
  uint32_t highest = 0;
  auto members = keyed_list(st, highest);
  if (!members) return std::unexpected(std::move(members.error()));
  std::vector<OrderedMap<PE>::Entry> entries;
  entries.reserve(members->value.size());
  for (KeyedValue& kv : members->value)
    entries.emplace_back(std::move(kv.key), std::move(kv.value));
  return built(members->state, PE::object(OrderedMap<PE>::from_entries(std::move(entries))),
               highest + 1);
}

[[gnu::noinline]] BStep lambda_alt(const ParserState& st) {
  auto open = Parser::accept_token(st, TokenKind::Bar);
  if (!open) return std::unexpected(std::move(open.error()));
  auto params = delimited<ParsedVariable>(
      open->state, TokenKind::Bar, [](const ParserState& s) -> Step<ParsedVariable> {
        auto t = Parser::accept_token(s, TokenKind::Identifier);
        if (!t) return std::unexpected(std::move(t.error()));
        return Parsed<ParsedVariable>{ParsedVariable::parameter(std::string(t->value.span)),
                                      t->state};
      });
  if (!params) return std::unexpected(std::move(params.error()));
  BStep body = expression_rule(params->state);
  if (!body) return body;
  return built(body->state, PE::lambda(std::move(params->value), std::move(body->value.node)),
               body->value.height + 1);
}

[[gnu::noinline]] BStep if_alt(const ParserState& st) {
  auto kw = Parser::accept_token(st, TokenKind::If);
  if (!kw) return std::unexpected(std::move(kw.error()));
  BStep cond = expression_rule(kw->state);
  if (!cond) return cond;
  auto then_kw = Parser::accept_token(cond->state, TokenKind::Then);
  if (!then_kw) return std::unexpected(std::move(then_kw.error()));
  BStep then_branch = expression_rule(then_kw->state);
  if (!then_branch) return then_branch;
  auto else_kw = Parser::accept_token(then_branch->state, TokenKind::Else);
  if (!else_kw) return std::unexpected(std::move(else_kw.error()));
  BStep else_branch = expression_rule(else_kw->state);
  if (!else_branch) return else_branch;
  uint32_t h =
      std::max({cond->value.height, then_branch->value.height, else_branch->value.height}) + 1;
  return built(else_branch->state,
               PE::if_then_else(std::move(cond->value.node), std::move(then_branch->value.node),
                                std::move(else_branch->value.node)),
               h);
}

[[gnu::noinline]] BStep let_alt(const ParserState& st) {
  auto kw = Parser::accept_token(st, TokenKind::Let);
  if (!kw) return std::unexpected(std::move(kw.error()));
  uint32_t highest = 0;
  auto bindings = keyed_list(kw->state, highest);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  auto in_kw = Parser::accept_token(bindings->state, TokenKind::In);
  if (!in_kw) return std::unexpected(std::move(in_kw.error()));
  BStep body = expression_rule(in_kw->state);
  if (!body) return body;
  std::vector<PE::Binding> list;
  list.reserve(bindings->value.size());
  for (KeyedValue& kv : bindings->value) {
    list.emplace_back(ParsedVariable::parameter(std::move(kv.key)), std::move(kv.value));
  }
  return built(body->state, PE::block(std::move(list), std::move(body->value.node)),
               std::max(highest, body->value.height) + 1);
}

[[gnu::noinline]] BStep compound_alt(const ParserState& st) {
  return choice<Built>(st, if_alt, let_alt);
}

[[gnu::noinline]] BStep parenthesised(const ParserState& st) {
  auto open = Parser::accept_token(st, TokenKind::LParen);
  if (!open) return std::unexpected(std::move(open.error()));
  BStep inner = expression_rule(open->state);
  if (!inner) return inner;
  auto close = Parser::accept_token(inner->state, TokenKind::RParen);
  if (!close) return std::unexpected(std::move(close.error()));
  return Parsed<Built>{std::move(inner->value), close->state};
}

[[gnu::noinline]] BStep postfix(Parsed<Built> base) {
  Built acc = std::move(base.value);
  ParserState cur = base.state;
  while (true) {
    if (cur.next_is(TokenKind::Dot)) {
      auto name = Parser::accept_token(cur.advanced(), TokenKind::Identifier);
      if (!name) return std::unexpected(std::move(name.error()));
      acc.height += 1;
      if (acc.height > kMaxTreeHeight) return too_high(cur);
      acc.node = PE::accessor(std::move(acc.node), std::string(name->value.span));
      cur = name->state;
    } else if (cur.next_is(TokenKind::LBracket)) {
      BStep index = expression_rule(cur.advanced());
      if (!index) return index;
      auto close = Parser::accept_token(index->state, TokenKind::RBracket);
      if (!close) return std::unexpected(std::move(close.error()));
      acc.height = std::max(acc.height, index->value.height) + 1;
      if (acc.height > kMaxTreeHeight) return too_high(cur);
      acc.node = PE::indexer(std::move(acc.node), std::move(index->value.node));
      cur = close->state;
    } else {
      return Parsed<Built>{std::move(acc), cur};
    }
  }
}

using Alternative = BStep (*)(const ParserState&);

// The primary alternatives, tried in this order from the same token.
constexpr Alternative kPrimaryAlternatives[] = {
    number_alt,
    string_alt,
    literal_alt<TokenKind::True>,
    literal_alt<TokenKind::False>,
    literal_alt<TokenKind::Null>,
    call_alt,
    name_alt,
    array_alt,
    object_alt,
    lambda_alt,
    compound_alt,
};

BStep primary(const ParserState& st) {
  // The same combination as `choice`, over a table, so that this frame (on the path of every
  // nesting level) holds one result only.
  std::optional<ParseFailure> failed;
  for (Alternative alt : kPrimaryAlternatives) {
    BStep r = alt(st);
    if (r) return postfix(std::move(*r));
    ParseFailure f = std::move(r.error());
    const bool go_on = f.position == st.position || f.backtrack;
    failed = failed ? combine_failures(std::move(*failed), std::move(f), st) : std::move(f);
    if (!go_on) return std::unexpected(std::move(*failed));
  }
  if (failed->position != st.position) return std::unexpected(std::move(*failed));
  // Nothing could start here: only an opening parenthesis is reported as expected.
  BStep r = parenthesised(st);
  if (!r) return r;
  return postfix(std::move(*r));
}

BStep expression_rule(const ParserState& st) {
  if (st.recursion >= kMaxParseRecursion) return too_high(st);
  const std::optional<uint64_t> limit = thread_expression_nesting_limit();
  ParserState inner = st;
  inner.recursion += 1;
  if (limit) {
    if (st.depth == *limit) return too_high(st);
    inner.depth = st.depth + 1;
    detail::note_depth(*st.shared, inner.depth);
  }
  BStep r = infix_expression(inner);
  if (r) {
    r->state.depth = st.depth;
    r->state.recursion = st.recursion;
  }
  return r;
}

}  // namespace

Step<ParsedExpression> Parser::expression(const ParserState& st) {
  BStep r = expression_rule(st);
  if (!r) return std::unexpected(std::move(r.error()));
  return Parsed<ParsedExpression>{std::move(r->value.node), r->state};
}

Step<ParsedExpression> Parser::number(const ParserState& st) {
  auto t = accept_token(st, TokenKind::Num);
  if (!t) return std::unexpected(std::move(t.error()));
  return Parsed<ParsedExpression>{PE::constant(Constant::num(std::string(t->value.span))),
                                  t->state};
}

std::string unescape_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  return out;
}

}  // namespace oskel::expr
