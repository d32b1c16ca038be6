/*
 * Turns text into an expression tree: the text is tokenized, the tokens are parsed, and the tree
 * is normalized and its parameters numbered. Failures carry the position they happened at; error
 * text is built in reporting mode, and otherwise position alone decides which of two failed
 * alternatives is kept. Nesting depth is tracked both per parse and in process-wide atomics, while
 * the nesting limit sits behind a mutex and is cached per thread.
 */
#include "oskel/value/expr/parser.h"

#include <mutex>

#include "expr/parser_internal.h"
#include "oskel/value/expr/normalize.h"
#include "oskel/value/expr/parameters.h"
#include "oskel/value/expr/tokenizer.h"

namespace oskel::expr {

namespace {

std::atomic<uint64_t> g_depth_overflow{0};
std::atomic<uint64_t> g_depth_max{0};

constexpr std::string_view kOverflowDescription =
    "An expression passed to the query parser was rejected because of deep nesting, which would\n"
    "       otherwise be at risk of causing stack overflow";
constexpr std::string_view kMaxDescription =
    "The maximum recursive depth reached by the expression parser. Note that this is in terms of\n"
    "       grammar recursion and not stack frames, though the two are directly related.";

std::mutex g_limit_mutex;
std::optional<uint64_t> g_limit;

struct ThreadLimit {
  bool read = false;
  std::optional<uint64_t> limit;
};
thread_local ThreadLimit t_limit;

}  // namespace

// Takes effect for threads that have not read the limit yet; a thread that has keeps its cached
// value. Set it before any parsing if all threads must see it.
void set_expression_nesting_limit(std::optional<uint64_t> limit) {
  std::lock_guard lock(g_limit_mutex);
  g_limit = limit;
}

std::optional<uint64_t> thread_expression_nesting_limit() {
  ThreadLimit& t = t_limit;
  // The separate flag is needed because an empty limit is a valid cached answer. After the first
  // call a thread returns its copy without locking.
  if (!t.read) [[unlikely]] {
    std::lock_guard lock(g_limit_mutex);
    t.limit = g_limit;
    t.read = true;
  }
  return t.limit;
}

std::vector<runtime::MetricDescriptor> parser_metric_descriptors() {
  return {
      {"QUERY_PARSER_EXPR_DEPTH_OVERFLOW", expr_depth_overflow_count(),
       runtime::MetricKind::kCounter, kOverflowDescription},
      {"QUERY_PARSER_EXPR_DEPTH_MAX", expr_depth_max(), runtime::MetricKind::kMax, kMaxDescription},
  };
}
uint64_t expr_depth_overflow_count() { return g_depth_overflow.load(std::memory_order_relaxed); }
uint64_t expr_depth_max() { return g_depth_max.load(std::memory_order_relaxed); }

namespace detail {

ParseFailure nesting_overflow(const ParserState& st) {
  // The mark lives in the shared state, so it remains even if another alternative's failure
  // replaces the one returned here.
  st.shared->overflow = true;
  g_depth_overflow.fetch_add(1, std::memory_order_relaxed);
  return st.reporting ? fail_at(st, ParseError(MaximumDepth{})) : fail_quiet(st);
}

void note_depth(ParseShared& shared, uint64_t d) {
  if (d <= shared.deepest) return;
  shared.deepest = d;
  uint64_t cur = g_depth_max.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once d is stored or another thread has stored
  // at least as much. With cur 10 and d 12, a concurrent store of 15 makes cur 15 and the loop
  // stops.
  while (cur < d && !g_depth_max.compare_exchange_weak(cur, d, std::memory_order_relaxed)) {}
}

ParseShared make_parse_shared() {
  ParseShared s;
  // Starting from the global maximum saves atomic work: if it is 40, depths 1 to 40 return early
  // in note_depth for this whole parse.
  s.deepest = g_depth_max.load(std::memory_order_relaxed);
  return s;
}

void reporting_invariant_broken(bool produced_error) {
  panic(produced_error ? "reporting produces an error" : "reporting does not change flow");
}

}  // namespace detail

ParseFailure fail_at(const ParserState& st, ParseError error) {
  ParseFailure f;
  f.position = st.position;
  f.error = std::make_unique<ParseError>(std::move(error));
  return f;
}

ParseFailure fail_quiet(const ParserState& st) {
  ParseFailure f;
  f.position = st.position;
  return f;
}

void ParseFailure::add_expected(std::string text) {
  // A quiet failure has no error and some error kinds have no list; the text is dropped in both
  // cases.
  if (!error) return;
  if (auto* list = error->expected()) list->push_back(std::move(text));
}

// Keeps the first failure's position and error and appends the second's expected texts in order,
// duplicates included. The result carries no error unless both inputs do.
ParseFailure ParseFailure::merge(ParseFailure first, ParseFailure second) {
  ParseFailure out;
  out.position = first.position;
  out.backtrack = false;
  if (first.error && second.error) {
    out.error = std::move(first.error);
    if (const auto* more = second.error->expected()) {
      for (const std::string& s : *more) out.add_expected(s);
    }
  }
  return out;
}

// Prefers the failure that got further. From start 4, failures at 7 and 5 give the one at 7, two
// at 6 give the later one, and two at 4 are merged because neither alternative moved past the
// start.
ParseFailure combine_failures(ParseFailure earlier, ParseFailure later, const ParserState& start) {
  if (earlier.position == start.position && later.position == start.position) {
    if (start.reporting) return ParseFailure::merge(std::move(earlier), std::move(later));
    return fail_quiet(start);
  }
  if (earlier.position > later.position) return earlier;
  return later;
}

Step<Token> Parser::next_token(const ParserState& st) {
  if (st.at_end()) {
    if (!st.reporting) return std::unexpected(fail_quiet(st));
    return std::unexpected(fail_at(st, ParseError(UnexpectedEnd{})));
  }
  return Parsed<Token>{st.peek(), st.advanced()};
}

Step<Token> Parser::accept_token(const ParserState& st, TokenKind kind) {
  if (st.at_end()) {
    if (!st.reporting) return std::unexpected(fail_quiet(st));
    return std::unexpected(
        fail_at(st, ParseError(UnexpectedEnd{{std::string(token_kind_name(kind))}})));
  }
  const Token& t = st.peek();
  if (t.kind == kind) return Parsed<Token>{t, st.advanced()};
  // The failure is raised on the unadvanced state, so its position still equals the start and
  // combine_failures can merge what several alternatives expected.
  if (!st.reporting) return std::unexpected(fail_quiet(st));
  return std::unexpected(
      fail_at(st, ParseError(UnexpectedToken{std::string(token_kind_name(t.kind)),
                                             t.pos,
                                             t.span.size(),
                                             {std::string(token_kind_name(kind))}})));
}

Step<std::monostate> Parser::expect_end_of_input(const ParserState& st) {
  if (st.at_end()) return Parsed<std::monostate>{std::monostate{}, st};
  if (!st.reporting) return std::unexpected(fail_quiet(st));
  const Token& t = st.peek();
  return std::unexpected(fail_at(
      st, ParseError(UnexpectedToken{token_debug(t), t.pos, t.span.size(), {"end of input"}})));
}

Result<ParsedExpression, ParseError> parse_expression_tokens(std::span<const Token> tokens) {
  return run_parser<ParsedExpression>(tokens, [](const ParserState& st) -> Step<ParsedExpression> {
    auto e = Parser::expression(st);
    if (!e) return e;
    // Tokens left after a complete expression fail the parse instead of being ignored. The end
    // check consumes nothing, so the expression's own result is what gets returned.
    auto end = Parser::expect_end_of_input(e->state);
    if (!end) return std::unexpected(std::move(end.error()));
    return e;
  });
}

Result<ParsedExpression, ParseError> parse_expression(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  auto tree = parse_expression_tokens(*tokens);
  if (!tree) return tree;
  // Ids run from 0 across the whole tree, so if the first scope entered is a lambda with two
  // parameters, they get 0 and 1. The null scope means no outside names are known.
  uint64_t counter = 0;
  return assign_parameter_ids(normalize_parsed(std::move(*tree)), counter, nullptr);
}

}  // namespace oskel::expr
