#pragma once

// The recursive-descent frame shared by the expression grammar and the query grammar: the state
// of a parse over a token list, the token primitives, how failures of alternatives combine into
// one error, the nesting limit, and the two-pass driver (a quiet pass first; only when it fails,
// a second pass along the same path that builds the error message).

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/runtime/metrics.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/parse_error.h"
#include "oskel/value/expr/token.h"
#include "oskel/value/expr/tree.h"

namespace oskel::expr {

// However the nesting limit is set, a parse refuses with `MaximumDepth` ("maximum expression
// complexity reached") input whose parsing would recurse deeper than kMaxParseRecursion (entries
// into `Parser::expression` plus prefix `not`s), or whose tree would be higher than
// kMaxTreeHeight levels once `and`/`or` chains are balanced and the optimizer's rewrites have
// added what they add above a call's arguments. Every later pass over a tree
// recurses once per level, so these bounds keep the stack use of parsing and of every pass over
// a parsed tree small and fixed, whatever the text.
inline constexpr uint32_t kMaxParseRecursion = 256;
inline constexpr uint32_t kMaxTreeHeight = 1024;

// A right operand found not to parse, recorded at the position of its operator with the nesting
// it was tried at.
struct FailedOperand {
  bool known = false;
  uint32_t recursion = 0;
  uint64_t depth = 0;
};

// The cells that every copy of a parse's state shares; they live for one driver call.
struct ParseShared {
  bool overflow = false;  // some nesting check of this parse failed
  uint64_t deepest = 0;   // deepest nesting reached, starting at the global maximum
  // Right operands that failed, by operator position (sized on first use). A failed right
  // operand ends the expression before its operator, and every enclosing infix level then meets
  // that same operator; without this record each level would parse the operand again, which
  // doubles the work per level of nesting.
  std::vector<FailedOperand> failed_operands;
};

struct ParserState {
  std::span<const Token> tokens;  // the whole token list
  ParseShared* shared = nullptr;
  uint64_t position = 0;   // tokens consumed: the index of the next token
  uint64_t depth = 0;      // nesting of `Parser::expression` counted against the limit
  bool reporting = false;  // whether failures carry an error value
  uint32_t recursion = 0;  // guard against deep recursion, counted whatever the limit

  bool at_end() const { return position >= tokens.size(); }
  const Token& peek() const { return tokens[position]; }
  bool next_is(TokenKind k) const { return !at_end() && tokens[position].kind == k; }
  ParserState advanced(uint64_t n = 1) const {
    ParserState s = *this;
    s.position += n;
    return s;
  }
};

struct ParseFailure {
  uint64_t position = 0;
  std::unique_ptr<ParseError> error;  // only in reporting mode
  bool backtrack = false;

  // Appends `text` to the error's expected list when it has one.
  void add_expected(std::string text);
  // A failure at `first`'s position, backtrack cleared; with both errors present, `first`'s
  // error with `second`'s expected items appended, else no error.
  static ParseFailure merge(ParseFailure first, ParseFailure second);
};

template <class T>
struct Parsed {
  T value;
  ParserState state;
};

template <class T>
using Step = std::expected<Parsed<T>, ParseFailure>;

// Failure helpers.
ParseFailure fail_at(const ParserState& st, ParseError error);
ParseFailure fail_quiet(const ParserState& st);

// Token primitives and the expression entry points (the grammar lives in grammar.cc).
struct Parser {
  static Step<Token> next_token(const ParserState& st);
  static Step<Token> accept_token(const ParserState& st, TokenKind kind);
  template <class T>
  static Step<T> map_token(const ParserState& st, TokenKind kind, T value) {
    auto r = accept_token(st, kind);
    if (!r) return std::unexpected(std::move(r.error()));
    return Parsed<T>{std::move(value), r->state};
  }
  static Step<std::monostate> expect_end_of_input(const ParserState& st);
  // One expression, under the nesting limit. The grammar stops silently at the first token it
  // cannot use; the caller decides what may follow.
  static Step<ParsedExpression> expression(const ParserState& st);
  // A number literal as a `Num` constant holding a copy of the token's text.
  static Step<ParsedExpression> number(const ParserState& st);
};

// Combines two failures of alternatives tried from position `start` (see `choice`).
ParseFailure combine_failures(ParseFailure earlier, ParseFailure later, const ParserState& start);

// Tries the alternatives in order from `st`: the first success wins; after a failure, the next
// alternative is tried only when the failure lies at the start position or is marked backtrack.
// The failures met are combined: at the start position they merge their expected lists,
// otherwise the one that got furthest (the later on a tie) decides.
template <class T, class... Alt>
Step<T> choice(const ParserState& st, Alt&&... alts) {
  std::optional<ParseFailure> failed;
  std::optional<Step<T>> won;
  auto attempt = [&](auto& alt) -> bool {
    Step<T> r = alt(st);
    if (r) {
      won.emplace(std::move(r));
      return true;
    }
    ParseFailure f = std::move(r.error());
    const bool go_on = f.position == st.position || f.backtrack;
    failed = failed ? combine_failures(std::move(*failed), std::move(f), st) : std::move(f);
    return !go_on;
  };
  (attempt(alts) || ...);
  if (won) return std::move(*won);
  return std::unexpected(std::move(*failed));
}

// A delimited list: repeat { the closing token ends it; after the first element a comma is
// required; then one element }. No trailing comma.
template <class T, class F>
Step<std::vector<T>> delimited(const ParserState& start, TokenKind close, F&& element) {
  std::vector<T> items;
  ParserState st = start;
  while (true) {
    if (st.next_is(close)) return Parsed<std::vector<T>>{std::move(items), st.advanced()};
    if (!items.empty()) {
      auto comma = Parser::accept_token(st, TokenKind::Comma);
      if (!comma) return std::unexpected(std::move(comma.error()));
      st = comma->state;
    }
    Step<T> e = element(st);
    if (!e) return std::unexpected(std::move(e.error()));
    items.push_back(std::move(e->value));
    st = e->state;
  }
}

// Runs `rule` over `tokens` with the two-pass driver: a quiet pass; `MaximumDepth` when any
// nesting check failed; the value on success; otherwise the error of a reporting pass.
template <class T, class Rule>
Result<T, ParseError> run_parser(std::span<const Token> tokens, Rule&& rule);

// --- the nesting limit and its metrics ---------------------------------------------------------

// Sets the process-wide limit (none: no limit). Each thread copies the setting the first time it
// parses and keeps that copy for its life.
void set_expression_nesting_limit(std::optional<uint64_t> limit);
// This thread's copy (reading the process-wide setting if this thread has not yet parsed).
std::optional<uint64_t> thread_expression_nesting_limit();

// The parser's metrics with their current values, for the engine's metric catalogue:
// QUERY_PARSER_EXPR_DEPTH_OVERFLOW (counter), then QUERY_PARSER_EXPR_DEPTH_MAX (max).
std::vector<runtime::MetricDescriptor> parser_metric_descriptors();
uint64_t expr_depth_overflow_count();
uint64_t expr_depth_max();

// --- entry points ------------------------------------------------------------------------------

// One expression followed by the end of input, not yet normalised or numbered.
Result<ParsedExpression, ParseError> parse_expression_tokens(std::span<const Token> tokens);
// Tokenizes and parses `text`, then normalises the tree and numbers its parameters (from 0).
Result<ParsedExpression, ParseError> parse_expression(std::string_view text);

// Replaces every doubled quote '' by one quote, left to right.
std::string unescape_string_literal(std::string_view text);

namespace detail {
ParseShared make_parse_shared();
[[noreturn]] void reporting_invariant_broken(bool produced_error);
}  // namespace detail

template <class T, class Rule>
Result<T, ParseError> run_parser(std::span<const Token> tokens, Rule&& rule) {
  ParseShared shared = detail::make_parse_shared();
  {
    ParserState st{tokens, &shared, 0, 0, false, 0};
    Step<T> r = rule(st);
    if (shared.overflow) return std::unexpected(ParseError(MaximumDepth{}));
    if (r) return std::move(r->value);
  }
  ParserState st{tokens, &shared, 0, 0, true, 0};
  Step<T> r = rule(st);
  if (r) detail::reporting_invariant_broken(false);
  if (!r.error().error) detail::reporting_invariant_broken(true);
  return std::unexpected(std::move(*r.error().error));
}

}  // namespace oskel::expr
