// Properties over a generated corpus of expressions that covers every node kind, operator, call
// target and variable: the text form reads back to the same tree, the JSON form reads back to
// the same tree (also with whitespace between its tokens), and truncated or corrupted JSON gives
// an error value. Then random and mutated texts are fed to the tokenizer and the parser, bounded
// in time: every input gives a tree or an error value whose position and token agree with the
// text, never a crash.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/json_form.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/expr/tokenizer.h"

namespace oskel::expr {
namespace {

// Generates expression text. Operands of infix operators and receivers of `.` and `[ ]` are put
// in parentheses in the source. Forms whose text is ambiguous by design are kept out of the
// places where the text form writes them bare: `if`, `let` and lambdas in the left operand of
// an infix operator, in any operand of an `and`/`or` chain (chains are rebalanced, which moves
// operands to the left) or as a receiver; negated numbers as receivers (the text `-5.x` reads as
// the negation of `5.x`); and free members named like parameters (`$0`).
class Generator {
 public:
  // The engine's number sequence is fixed by the C++ standard, but how the distribution in pick()
  // maps it to a range is left to the library. One seed therefore repeats a corpus within one
  // build, not necessarily across platforms.
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Says where the text returned by expression() will stand. Free allows every form, Left and
  // Chain rule out lambda, `let` and `if`, and Receiver also rules out negation.
  enum class Place { Free, Left, Chain, Receiver };

  // Each recursive path passes depth - 1, so nesting is bounded by the first argument, and depth 0
  // or less gives a leaf. A draw that the place forbids is thrown away and repeated. The loop ends
  // because draws 0, 1 and 15 return a leaf in any place.
  std::string expression(int depth, Place place) {
    if (depth <= 0) return leaf();
    const bool compound_ok = place == Place::Free;
    const bool negate_ok = place != Place::Receiver;
    while (true) {
      switch (pick(16)) {
        case 0:
        case 1: return leaf();
        case 2:
        case 3: return binary(depth);
        case 4: return "not (" + expression(depth - 1, Place::Free) + ")";
        case 5:
          // This break leaves only the switch, so the loop draws again. The same holds for the
          // compound_ok checks below.
          if (!negate_ok) break;
          return pick(2) ? "-(" + expression(depth - 1, Place::Free) + ")" : "-" + number();
        case 6: return "(" + expression(depth - 1, Place::Receiver) + ")." + member_name();
        case 7: return "(" + expression(depth - 1, Place::Receiver) + ")[" + index(depth) + "]";
        case 8:
        case 9: return call(depth);
        case 10: return array(depth);
        case 11: return object(depth);
        case 12:
          if (!compound_ok) break;
          return lambda(depth);
        case 13:
          if (!compound_ok) break;
          return block(depth);
        case 14:
          if (!compound_ok) break;
          // The order in which operands of + are evaluated is unspecified, so the three parts may
          // draw from rng_ in a different order under another compiler. The result stays well
          // formed, because each part leaves scope_ as it found it.
          return "if " + expression(depth - 1, Place::Free) + " then " +
                 expression(depth - 1, Place::Free) + " else " + expression(depth - 1, Place::Free);
        case 15: return leaf();
      }
    }
  }

 private:
  // Gives 0 to n - 1 inclusive. n must be at least 1: with 0 the upper bound would wrap round to
  // the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // Taking the array by reference lets N be deduced, from a named table or from a braced list at
  // the call. Such a list is a temporary, which is fine because the result is a std::string
  // holding its own copy.
  template <size_t N>
  std::string one_of(const char* const (&items)[N]) {
    return items[pick(N)];
  }

  std::string number() {
    // Includes leading zeros, trailing zeros after the point and integers too large for 64 bits:
    // 18446744073709551616 is one more than the largest uint64_t. The digits must survive both
    // round trips as far as tree equality can tell.
    static const char* const kNumbers[] = {"0",
                                           "1",
                                           "7",
                                           "007",
                                           "1.50",
                                           "42.0",
                                           "3.14159",
                                           "18446744073709551616",
                                           "99999999999999999999999999999999999"};
    return one_of(kNumbers);
  }
  std::string string_literal() {
    // A quote inside a literal is written twice, so `''''` holds a single quote. The backslash,
    // the line break and the double quotes are there for the JSON form, which has to escape them.
    static const char* const kStrings[] = {"''",      "'a'",           "'it''s'",
                                           "'a\\b'",  "'line\nbreak'", "'über 😀'",
                                           "'\"q\"'", "'select'",      "''''"};
    return one_of(kStrings);
  }
  std::string member_name() {
    // These are used both bare and after a dot. The round-trip test asserts that each source
    // parses, so `Select`, `AND` and a `this` without parentheses must be accepted as names in
    // both positions.
    static const char* const kNames[] = {"a",   "b",  "level", "Select", "über", "@t",
                                         "_x1", "$x", "id",    "this",   "x²",   "AND"};
    return one_of(kNames);
  }
  std::string leaf() {
    switch (pick(9)) {
      case 0: return number();
      case 1: return string_literal();
      case 2: return one_of({"true", "false", "null"});
      case 3:
      case 4:
        // Picks any enclosing parameter or binding, shadowed ones included; the text is the same
        // either way. The emptiness check is needed because pick(0) is not allowed.
        if (!scope_.empty()) return scope_[pick(scope_.size())];
        return member_name();
      case 5: return member_name();
      case 6:
        // This is where `col` with a single argument comes from, written with a number as it must
        // be; call() avoids that argument count.
        return one_of({"this()", "id()", "now()", "col(3)", "col(0)", "col(2.0)", "count(*)"});
      case 7: return "this()" + std::string(pick(2) ? "['a b']" : ".b");
      default: return number();
    }
  }
  // Both operands are put in parentheses whatever they are, so the source does not depend on
  // precedence. Deciding which parentheses can be dropped is left to to_source, and reading its
  // text back tests that decision.
  std::string binary(int depth) {
    static const char* const kOps[] = {"+",  "-", "*",  "/", "%",  "^",   "=",
                                       "<>", "<", "<=", ">", ">=", "and", "or"};
    const std::string op = one_of(kOps);
    const bool chain = op == "and" || op == "or";
    // The left operand is written bare in the text only when it is no operator call; a chain
    // operand can end up anywhere in the rebalanced chain.
    const Place left = chain ? Place::Chain : Place::Left;
    const Place right = chain ? Place::Chain : Place::Free;
    return "(" + expression(depth - 1, left) + ") " + op + " (" + expression(depth - 1, right) +
           ")";
  }
  // Half of the draws give a fixed constant, among them the empty string, null, a fraction and a
  // negative number. The other half nest a full expression, which may be of any form because the
  // brackets delimit it.
  std::string index(int depth) {
    switch (pick(4)) {
      case 0: return one_of({"'select'", "'a b'", "'x'", "'it''s'", "''"});
      case 1: return one_of({"0", "1.5", "null", "-1"});
      default: return expression(depth - 1, Place::Free);
    }
  }
  // With n == 0 the result is empty, so callers produce `f()` or `[]`. Otherwise the parts are
  // joined by a comma, as in `1, a` for n == 2.
  std::string args(int depth, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? ", " : "") + expression(depth - 1, Place::Free);
    return s;
  }
  std::string call(int depth) {
    static const char* const kNames[] = {"f",
                                         "g",
                                         "Count",
                                         "sum",
                                         "min",
                                         "max",
                                         "mean",
                                         "last",
                                         "first",
                                         "all",
                                         "any",
                                         "top",
                                         "bottom",
                                         "unnest",
                                         "kiv_count_distinct",
                                         "count_distinct",
                                         "this",
                                         "col",
                                         "SUM"};
    // Half of the draws go to `count` and `percentile`, whose argument lists get special treatment
    // here. The rest combine a name with 0 to 6 arguments, so aggregation names also appear with
    // unusual argument counts, and those must still parse and convert.
    switch (pick(6)) {
      case 0: return "count(distinct " + args(depth, 1 + pick(2)) + ")";
      case 1: return "percentile(" + args(depth, 1 + pick(3)) + ")";
      case 2: return "count(" + args(depth, pick(3)) + ")";
      default: {
        std::string name = one_of(kNames);
        size_t n = pick(7);
        if (name == "col") n = n == 1 ? 2 : n;  // col(x) with one argument must be a number
        return name + "(" + args(depth, n) + ")";
      }
    }
  }
  std::string array(int depth) { return "[" + args(depth, pick(6)) + "]"; }
  // Keys are drawn with replacement, so one object can repeat a key, as in `{a: 1, a: 2}`, or hold
  // both `b` and `B`. Equality after the round trips covers those cases too.
  std::string object(int depth) {
    static const char* const kKeys[] = {"a", "b", "B", "'a b'", "'select'", "''", "$k", "'it''s'"};
    std::string s = "{";
    const size_t n = pick(5);
    for (size_t i = 0; i < n; ++i) {
      s += (i ? ", " : "") + one_of(kKeys) + ": " + expression(depth - 1, Place::Free);
    }
    return s + "}";
  }
  // The pool is small so that nested scopes often shadow each other and one list can repeat a
  // name. `a` is also in member_name(), so the same word can be a local name in one place and a
  // free member in another.
  std::string fresh_name() { return one_of({"x", "y", "p", "q", "a"}); }
  // Takes 0 to 3 parameters; with none the text starts with `||`. The body has no parentheses
  // around it, which is why expression() offers this form only in a Free place.
  std::string lambda(int depth) {
    const size_t n = pick(4);
    std::string s = "|";
    const size_t before = scope_.size();
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
      names.push_back(fresh_name());
      s += (i ? ", " : "") + names.back();
    }
    // The parameters are visible in the body alone. Cutting scope_ back to its earlier length
    // afterwards removes exactly these names, since nested calls have already removed their own.
    scope_.insert(scope_.end(), names.begin(), names.end());
    s += "| " + expression(depth - 1, Place::Free);
    scope_.resize(before);
    return s;
  }
  // The new names wait in a local vector until all bindings are written and enter scope_ just
  // before the body. Adding them inside the loop would let a later binding refer to an earlier
  // one.
  std::string block(int depth) {
    const size_t n = pick(4);
    std::string s = "let {";
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
      names.push_back(fresh_name());
      // A binding cannot see the block's own names.
      s += (i ? ", " : "") + (pick(4) == 0 ? "'" + names.back() + "'" : names.back()) + ": " +
           expression(depth - 1, Place::Free);
    }
    const size_t before = scope_.size();
    scope_.insert(scope_.end(), names.begin(), names.end());
    s += "} in " + expression(depth - 1, Place::Free);
    scope_.resize(before);
    return s;
  }

  std::mt19937_64 rng_;
  // Names visible at the point being generated, innermost last and possibly repeated. Each call of
  // expression() must leave the length unchanged, or later leaves would use names that are out of
  // scope.
  std::vector<std::string> scope_;
};

// What a corpus covered, by kind.
struct Coverage {
  // Enum values stored as int. Only the sizes of the sets are compared, at the end of the
  // round-trip test.
  std::set<int> kinds, operators, targets, aggregations, variables, constants;

  // Records the node, then recurses into its children. The switch has no default, so a new node
  // kind would be counted in kinds while its children went unvisited until a case is added.
  void walk(const Expression& e) {
    kinds.insert(static_cast<int>(e.kind()));
    switch (e.kind()) {
      case NodeKind::Constant: constants.insert(static_cast<int>(e.as<Constant>().form())); break;
      case NodeKind::Accessor: walk(e.as<Expression::Accessor>().target); break;
      case NodeKind::Indexer:
        walk(e.as<Expression::Indexer>().target);
        walk(e.as<Expression::Indexer>().index);
        break;
      case NodeKind::Call: {
        const auto& c = e.as<Expression::Call>();
        targets.insert(static_cast<int>(c.target.form()));
        // The operator is read only for a symbolic target and the aggregation only for an
        // aggregate one; the other target forms are recorded by form alone.
        if (c.target.form() == CallTarget::Form::Symbolic)
          operators.insert(static_cast<int>(c.target.op()));
        if (c.target.form() == CallTarget::Form::Aggregate) {
          aggregations.insert(static_cast<int>(c.target.aggregation()));
        }
        c.args.for_each([&](const Expression& a) { walk(a); });
        break;
      }
      case NodeKind::Array:
        for (const auto& x : e.as<Expression::Array>().elements) walk(x);
        break;
      case NodeKind::Object:
        for (const auto& m : e.as<Expression::Object>().members) walk(m.second);
        break;
      case NodeKind::Variable: variables.insert(static_cast<int>(e.as<Variable>().form())); break;
      case NodeKind::Lambda: walk(e.as<Expression::Lambda>().body); break;
      case NodeKind::Block:
        for (const auto& b : e.as<Expression::Block>().bindings) walk(b.second);
        walk(e.as<Expression::Block>().body);
        break;
      case NodeKind::IfThenElse:
        walk(e.as<Expression::IfThenElse>().condition);
        walk(e.as<Expression::IfThenElse>().then_branch);
        walk(e.as<Expression::IfThenElse>().else_branch);
        break;
    }
  }
};

// Runs both stages, parsing and conversion, and turns a parse error into the general error type so
// that callers handle one kind of failure. check_input relies on the parse error's domain and kind
// still being found in the result.
Result<Expression> intermediate_of(std::string_view text) {
  auto parsed = parse_expression(text);
  if (!parsed) return fail(parsed.error().to_error());
  return into_intermediate(std::move(*parsed));
}

// Blanks and line breaks after every structural character outside strings.
std::string spread(std::string_view json) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    out.push_back(c);
    if (in_string) {
      if (c == '\\') {
        // Copies the escaped character together with its backslash, so that `\"` does not end the
        // string. The extra step forward needs a character after the backslash, which complete
        // JSON guarantees.
        out.push_back(json[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[' || c == ',' || c == ':') {
      // Blanks are added after openers, commas and colons, so `[1,2]` becomes `[ \n\t 1, \n\t 2]`,
      // with more at both ends from the return below.
      out += " \n\t ";
    }
  }
  return " " + out + " \r\n";
}

TEST(ExpressionReviewRoundTrip, TextAndJsonFormsReadBackToTheSameTree) {
  Generator gen(20261217);
  Coverage seen;
  int checked = 0;
  for (int i = 0; i < 4000; ++i) {
    // Depths cycle through 1 to 5, so small and deeply nested sources are spread evenly over the
    // run.
    const std::string source = gen.expression(1 + i % 5, Generator::Place::Free);
    auto first = intermediate_of(source);
    ASSERT_TRUE(first.has_value()) << source << "\n" << first.error().message();
    seen.walk(*first);

    const auto text = to_source(*first);
    ASSERT_TRUE(text.has_value()) << source;
    auto second = intermediate_of(*text);
    ASSERT_TRUE(second.has_value()) << source << "\n" << *text << "\n" << second.error().message();
    // Compares trees rather than texts, because the source may hold parentheses that the text form
    // leaves out. The next check asks that writing the second tree gives the same text again, so
    // one pass already reaches a stable form.
    EXPECT_EQ(*second, *first) << "source: " << source << "\ntext:   " << *text
                               << "\nagain:  " << to_source(*second).value_or("?");
    EXPECT_EQ(to_source(*second), text) << source;

    const std::string json = to_json(*first);
    auto back = deserialize_json(json);
    ASSERT_TRUE(back.has_value()) << json << "\n" << back.error().message();
    EXPECT_EQ(*back, *first) << json;
    EXPECT_EQ(to_json(*back), json);
    auto spaced = deserialize_json(spread(json));
    ASSERT_TRUE(spaced.has_value()) << spread(json) << "\n" << spaced.error().message();
    EXPECT_EQ(*spaced, *first) << json;
    ++checked;
    // EXPECT does not leave the function, so without this a single defect could be reported
    // thousands of times. After an early stop the count and coverage checks below may fail as
    // well; the first message is the one to read.
    if (HasFailure()) break;
  }
  EXPECT_EQ(checked, 4000);
  // The coverage checks guard the generator: if a change stops it from producing some form, the
  // round trips would still pass but test less. Ten is the number of cases in Coverage::walk.
  EXPECT_EQ(seen.kinds.size(), 10u);
  // The 14 infix operators of binary(), plus `not` and the prefix minus.
  EXPECT_EQ(seen.operators.size(), 16u);
  EXPECT_EQ(seen.targets.size(), 4u);
  EXPECT_EQ(seen.aggregations.size(), 14u);  // every one but TopDesc, which no text names
  EXPECT_EQ(seen.variables.size(), 5u);
  EXPECT_EQ(seen.constants.size(), 4u);  // Null, Bool, Str, Num: no text builds constant arrays
}

// Every prefix of a valid JSON form, and every single-byte corruption of a sample of them, reads
// as an error value or as a tree that writes back cleanly.
TEST(ExpressionReviewRoundTrip, TruncatedAndCorruptedJsonGiveErrorValues) {
  Generator gen(7);
  // Corruption has its own engine, so the number of bytes drawn here does not alter which
  // expressions gen produces.
  std::mt19937_64 rng(11);
  const char kBytes[] = "{}[],:\"\\ 0123456789-.eEtrufalsn\x01\x80\xff";
  int errors = 0;
  for (int i = 0; i < 120; ++i) {
    auto tree = intermediate_of(gen.expression(1 + i % 4, Generator::Place::Free));
    ASSERT_TRUE(tree.has_value());
    const std::string json = to_json(*tree);
    // Starts with the empty input and stops one byte short of the whole text. Demanding an error
    // each time requires that no proper prefix is itself complete JSON; a form that was a bare
    // number would break this, since `1` is a prefix of `12`.
    for (size_t n = 0; n < json.size(); ++n) {
      auto r = deserialize_json(std::string_view(json).substr(0, n));
      ASSERT_FALSE(r.has_value()) << json.substr(0, n);
      EXPECT_FALSE(r.error().message().empty());
      ++errors;
    }
    for (int k = 0; k < 40; ++k) {
      std::string bad = json;
      const size_t at = std::uniform_int_distribution<size_t>(0, bad.size() - 1)(rng);
      // Over 40 rounds this gives 14 overwritten bytes, 13 removed and 13 inserted.
      switch (k % 3) {
        case 0:
          // sizeof counts the terminating zero and the upper bound is inclusive, so subtracting 2
          // makes the last listed byte the highest choice.
          bad[at] = kBytes[std::uniform_int_distribution<size_t>(0, sizeof kBytes - 2)(rng)];
          break;
        case 1: bad.erase(at, 1); break;
        default:
          bad.insert(at, 1,
                     kBytes[std::uniform_int_distribution<size_t>(0, sizeof kBytes - 2)(rng)]);
      }
      auto r = deserialize_json(bad);
      // A corrupted text may still be valid, for instance when one digit replaces another or the
      // byte drawn equals the old one. The tree it gives must then survive its own round trip.
      if (r) {
        auto again = deserialize_json(to_json(*r));
        ASSERT_TRUE(again.has_value()) << bad;
        EXPECT_EQ(*again, *r) << bad;
      } else {
        EXPECT_FALSE(r.error().message().empty());
      }
    }
  }
  // Counts truncations only, and fails if the loops above never reached one.
  EXPECT_GT(errors, 0);
}

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // char may be signed, and a byte of 0x80 or more would then compare as negative in the ranges
    // below.
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length. 0xC0 and 0xC1 could only start overlong forms, and 0xF5
    // upward would lie beyond U+10FFFF, so they get 0, as do stray continuation bytes.
    size_t n = b < 0x80                ? 1
               : b >= 0xC2 && b < 0xE0 ? 2
               : b >= 0xE0 && b < 0xF0 ? 3
               : b >= 0xF0 && b < 0xF5 ? 4
                                       : 0;
    // The length test comes before the continuation bytes are read. The two bytes E2 82 at the end
    // of a text announce three bytes and are rejected here.
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The character at character index `pos` of a valid UTF-8 `text`.
std::optional<std::string> char_at(std::string_view text, uint64_t pos) {
  // Here i counts bytes and k counts characters: in `é+1` the plus is character 1 but starts at
  // byte 2. An index at or past the end gives nullopt. On invalid text the lengths may be off, so
  // callers use the result only for valid input.
  size_t i = 0;
  for (uint64_t k = 0; i < text.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (k == pos) return std::string(text.substr(i, n));
    i += n;
  }
  return std::nullopt;
}

// Checks one input; returns a description of what was wrong, or nothing.
std::string check_input(std::string_view text) {
  const bool valid = valid_utf8(text);
  auto tokens = tokenize(text);
  if (!tokens) {
    const ParseError& e = tokens.error();
    if (e.is<UnexpectedChar>()) {
      // The reported character sits at the reported character index.
      std::string ch;
      // Only an ASCII character is turned back into text and compared; for others the position is
      // not checked.
      const char32_t c = e.unexpected_char().ch;
      if (c < 0x80) ch = std::string(1, static_cast<char>(c));
      auto at = char_at(text, e.unexpected_char().pos);
      if (valid && c < 0x80 && (!at || *at != ch))
        return "unexpected char not at its position: " + e.message();
    } else if (e.is<UnterminatedString>()) {
      auto at = char_at(text, e.unterminated_string().start);
      if (valid && (!at || *at != "'")) return "unterminated string not at a quote: " + e.message();
    } else {
      return "tokenizer error of another kind: " + e.message();
    }
    auto whole = parse_expression(text);
    // The parser must pass the tokenizer's error on unchanged, so the same text has to give an
    // equal error through both entry points.
    if (whole || !(whole.error() == e)) return "parse_expression changed the tokenizer's error";
    return {};
  }
  for (const Token& t : *tokens) {
    // Positions count characters, which has no clear meaning in invalid text, so the whole loop is
    // skipped for it.
    if (!valid) break;
    auto at = char_at(text, t.pos);
    if (!at || t.span.substr(0, at->size()) != *at)
      return "token position is not its first character";
  }
  auto parsed = parse_expression(text);
  if (!parsed) {
    const ParseError& e = parsed.error();
    if (e.is<UnexpectedToken>()) {
      const UnexpectedToken u = e.unexpected_token();
      const Token* token = nullptr;
      for (const Token& t : *tokens) {
        // Finds the token by position, since the error holds no reference to it. A missing match
        // means that the reported position lies inside a token or between two.
        if (t.pos == u.pos) token = &t;
      }
      if (!token) return "no token at the reported position: " + e.message();
      // The length is in bytes while the position is in characters: `über` has length 5 but
      // advances the position by 4.
      if (u.len != token->span.size())
        return "length is not the token's byte length: " + e.message();
      // Two kinds of description are told apart by this prefix. A token left over after a complete
      // expression is described in full and expects exactly the end of input; any other unexpected
      // token is described by its kind name.
      if (u.description.starts_with("Token {")) {
        if (u.description != token_debug(*token))
          return "left-over token misdescribed: " + e.message();
        if (u.expected != std::vector<std::string>{"end of input"})
          return "left-over: " + e.message();
      } else if (u.description != token_kind_name(token->kind)) {
        return "kind name is not the token's: " + e.message();
      }
      if (u.expected.empty()) return "nothing expected: " + e.message();
    } else if (e.is<UnexpectedEnd>()) {
      if (e.unexpected_end().expected.empty()) return "nothing expected at the end: " + e.message();
    } else if (!e.is<MaximumDepth>()) {
      // The depth limit is a legitimate outcome for nested input. Any other kind belongs to the
      // tokenizer, which has already accepted this text.
      return "parser error of a tokenizer kind: " + e.message();
    }
    return {};
  }
  auto tree = into_intermediate(std::move(*parsed));
  if (!tree) return {};  // the two col() messages
  // Texts are valid UTF-8 by contract; past this point only such input is followed further.
  if (!valid) return {};
  auto source = to_source(*tree);
  if (!source) return "a converted tree could not be written";
  auto again = intermediate_of(*source);
  // The depth limit is the one failure accepted when reading the text back. Tree equality is not
  // demanded here, unlike in the round-trip test, because these inputs can contain the ambiguous
  // forms that Generator avoids. The JSON form has no such exception and must match exactly.
  if (!again && !again.error().contains(kParseErrorDomain,
                                        static_cast<int>(ParseError::Kind::MaximumDepth))) {
    return "its text does not parse: " + *source + ": " + again.error().message();
  }
  auto json = deserialize_json(to_json(*tree));
  if (!json || !(*json == *tree)) return "JSON form does not read back";
  return {};
}

TEST(ExpressionReviewRoundTrip, RandomAndMutatedTextNeverCrashes) {
  // Mixes whole tokens with fragments that cannot stand alone: a lone quote, control characters,
  // bytes that are not UTF-8 and a cut-off multi-byte character.
  static const char* const kPieces[] = {
      "a",      "b",   "x",    "f",      "count", "distinct", "percentile", "col",  "this",
      "id",     "now", "1",    "007",    "1.5",   "'s'",      "'it''s'",    "'",    "(",
      ")",      "[",   "]",    "{",      "}",     "|",        ",",          ".",    ":",
      "+",      "-",   "*",    "/",      "%",     "^",        "<",          "<=",   ">",
      ">=",     "=",   "<>",   "and",    "or",    "not",      "if",         "then", "else",
      "let",    "in",  "like", "select", "é",     "😀",        "²",          "#",    "!",
      "\\",     "\"",  "\x01", "\x80",   "\xff",  "\xe2\x82", " ",          "\t",   "\n",
      "\u3000", "$x",  "@t",   "Select", "true",  "null"};
  constexpr size_t kPieceCount = sizeof kPieces / sizeof kPieces[0];
  // A longer or differently seeded run: EXPR_REVIEW_FUZZ_SECONDS and EXPR_REVIEW_FUZZ_SEED.
  const char* seconds_env = std::getenv("EXPR_REVIEW_FUZZ_SECONDS");
  const char* seed_env = std::getenv("EXPR_REVIEW_FUZZ_SEED");
  // Read as decimal. A seed fixes the sequence of inputs, but how far the run gets along it
  // depends on the speed of the machine.
  const uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : 424242;
  std::mt19937_64 rng(seed);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  Generator gen(seed + 1);
  // The clock is read only between inputs, so one slow input can overrun the limit. A value that
  // is not a number counts as 0 seconds; the loop then does not run and the final check fails.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::seconds(seconds_env ? std::atoi(seconds_env) : 3);
  int inputs = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::string text;
    // Even rounds join random pieces, odd rounds damage a valid expression, which gets further
    // into the parser and converter.
    if (inputs % 2 == 0) {
      const size_t n = 1 + pick(30);
      for (size_t i = 0; i < n; ++i) {
        text += kPieces[pick(kPieceCount)];
        // Without the blank, neighbouring pieces can merge into another token, as `<` and `=` do
        // into `<=`.
        if (pick(2)) text += ' ';
      }
    } else {
      text = gen.expression(1 + pick(4), Generator::Place::Free);
      // Applies one to three changes. The emptiness test comes first on each pass because an erase
      // or a cut may have removed everything, and pick(0) is not allowed. Offsets are in bytes, so
      // a change can split a multi-byte character.
      for (size_t m = 1 + pick(3); m > 0 && !text.empty(); --m) {
        const size_t at = pick(text.size());
        switch (pick(4)) {
          case 0: text.erase(at, 1 + pick(4)); break;
          case 1: text.insert(at, kPieces[pick(kPieceCount)]); break;
          // substr returns a separate string, so inserting a piece of the text into itself is well
          // defined. The piece has at most 7 bytes and may be empty.
          case 2: text.insert(at, text.substr(pick(text.size()), pick(8))); break;
          default: text.resize(at);
        }
      }
    }
    const std::string problem = check_input(text);
    ASSERT_TRUE(problem.empty()) << "input: " << text << "\n" << problem;
    ++inputs;
  }
  // Also sets a minimum speed: with the default 3 seconds, more than 333 inputs a second are
  // needed. A much slower build needs a longer run.
  EXPECT_GT(inputs, 1000);
}

}  // namespace
}  // namespace oskel::expr
