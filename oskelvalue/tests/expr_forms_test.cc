/*
 * Holds the two written forms of an expression tree to exact expectations: source text from
 * to_source and display_source, and JSON from to_json and deserialize_json. Trees are built by
 * hand with small helpers or come from text through the parser and into_intermediate, which ex
 * joins into one step. The round-trip and corruption tests share the list from every_form and
 * depend on the order of its entries. Other tests pin single texts, error messages with their
 * positions, and the tree height at which the JSON reader stops.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/json_form.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::expr {
namespace {

using E = Expression;

// For texts known to be valid: the checks report a failure, and both results are dereferenced
// after them.
E ex(std::string_view text) {
  auto p = parse_expression(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().message());
  auto e = into_intermediate(std::move(*p));
  EXPECT_TRUE(e.has_value()) << text;
  return std::move(*e);
}

// The placeholder turns a tree without a source form into an ordinary string mismatch, and the
// failure prints the marker.
std::string src(const E& e) { return to_source(e).value_or("<unwritable>"); }

// A bare name in source text is a member of this(), so "level" prints as level, while a name that
// cannot stand alone prints as this()['my key'].
E this_member(std::string name) {
  return E::accessor(E::variable(Variable::this_()), std::move(name));
}
E num(std::string t) { return E::constant(Constant::num(std::move(t))); }
E op(Operator o, E a, E b) {
  return E::call(CallTarget::symbolic(o), Arguments<E>::of(std::move(a), std::move(b)));
}
E op(Operator o, E a) { return E::call(CallTarget::symbolic(o), Arguments<E>::of(std::move(a))); }

TEST(ExpressionTextForm, Rendering) {
  // Nested operator calls get parentheses even where precedence would not ask for them, as in a +
  // (b * c). Negation wraps even a plain name, -(x), while not a stays bare. Keywords are matched
  // with case in mind: select needs this()['select'], but Select is written alone. TopDesc is
  // spelled bottom, and percentile(x, 95) comes back with a third argument of 1.
  const std::pair<E, std::string_view> cases[] = {
      {this_member("level"), "level"},
      {this_member("$x"), "this().$x"},
      {this_member("my key"), "this()['my key']"},
      {this_member("it's"), "this()['it''s']"},
      {this_member("select"), "this()['select']"},
      {this_member("Select"), "Select"},
      {this_member("@t"), "@t"},
      {E::constant(Constant::str("a\nb\\c")), "'a\nb\\c'"},
      {E::accessor(E::accessor(this_member("a"), "b"), "c"), "a.b.c"},
      {E::accessor(op(Operator::Add, this_member("x"), this_member("y")), "b"), "(x + y).b"},
      {E::accessor(op(Operator::Negate, this_member("x")), "b"), "(-(x)).b"},
      {E::accessor(E::call(CallTarget::by_name("f"), std::vector<E>{this_member("x")}), "b"),
       "f(x).b"},
      {E::indexer(op(Operator::Add, this_member("x"), this_member("y")), num("0")), "(x + y)[0]"},
      {op(Operator::Multiply, op(Operator::Add, this_member("a"), this_member("b")),
          this_member("c")),
       "(a + b) * c"},
      {op(Operator::Add, this_member("a"), op(Operator::Add, this_member("b"), this_member("c"))),
       "a + (b + c)"},
      {op(Operator::Add, this_member("a"),
          op(Operator::Multiply, this_member("b"), this_member("c"))),
       "a + (b * c)"},
      {op(Operator::Not, op(Operator::Equal, this_member("a"), this_member("b"))), "not (a = b)"},
      {op(Operator::Not, this_member("a")), "not a"},
      {op(Operator::Negate, op(Operator::Add, this_member("a"), this_member("b"))), "-(a + b)"},
      {op(Operator::Negate, this_member("x")), "-(x)"},
      {E::lambda({Variable::parameter(0), Variable::parameter(1)},
                 op(Operator::Add, E::variable(Variable::parameter(0)),
                    E::variable(Variable::parameter(1)))),
       "|$0, $1| $0 + $1"},
      {E::lambda({}, num("1")), "|| 1"},
      {E::block({{Variable::parameter(0), num("1")}, {Variable::parameter(1), num("2")}},
                op(Operator::Add, E::variable(Variable::parameter(0)),
                   E::variable(Variable::parameter(1)))),
       "let {$0: 1,$1: 2} in $0 + $1"},
      {E::block({}, num("1")), "let {} in 1"},
      {E::array({num("1"), E::constant(Constant::str("a")), E::constant(Constant::boolean(true)),
                 E::constant(Constant::null())}),
       "[1, 'a', true, null]"},
      {E::array({}), "[]"},
      {E::object({}), "{}"},
      {op(Operator::Add, E::if_then_else(this_member("a"), this_member("b"), this_member("c")),
          num("1")),
       "if a then b else c + 1"},
      {E::array({E::variable(Variable::parameter(0)), E::variable(Variable::column(3)),
                 E::variable(Variable::this_()), E::variable(Variable::id()),
                 E::variable(Variable::now())}),
       "[$0, col(3), this(), id(), now()]"},
      {E::call(CallTarget::by_name("undefined"), std::vector<E>{}), "undefined()"},
      {E::call(CallTarget::aggregate(Aggregation::Count), std::vector<E>{}), "count()"},
      {E::call(CallTarget::aggregate(Aggregation::TopDesc), std::vector<E>{this_member("x")}),
       "bottom(x)"},
      {E::call(CallTarget::set(SetFunction::Unnest), std::vector<E>{this_member("tags")}),
       "unnest(tags)"},
      {ex("percentile(x, 95)"), "percentile(x, 95, 1)"},
  };
  for (const auto& [tree, want] : cases) EXPECT_EQ(src(tree), want);

  // The if/then/else written bare reads back with the sum as its else-branch.
  EXPECT_EQ(src(ex("if a then b else c + 1")), "if a then b else c + 1");
}

TEST(ExpressionTextForm, UnwritableOperatorCalls) {
  // An operator call with the wrong number of operands has no source spelling. In the last row the
  // Negate without an operand sits inside an array, and the whole array becomes unwritable with
  // it.
  const E cases[] = {
      E::call(CallTarget::symbolic(Operator::Add), std::vector<E>{}),
      E::call(CallTarget::symbolic(Operator::Add), std::vector<E>{num("1")}),
      E::call(CallTarget::symbolic(Operator::Not), std::vector<E>{num("1"), num("2")}),
      E::call(CallTarget::symbolic(Operator::Add), std::vector<E>{num("1"), num("2"), num("3")}),
      E::array({num("1"), E::call(CallTarget::symbolic(Operator::Negate), std::vector<E>{})}),
  };
  for (const E& e : cases) EXPECT_FALSE(to_source(e).has_value()) << to_json(e);
  std::string partial;
  // display_source appends as it goes and reports failure by its return value. For cases[4] it
  // writes the bracket, the 1 and the separator, then stops at the Negate without an operand.
  EXPECT_FALSE(display_source(cases[4], partial));
  EXPECT_EQ(partial, "[1, ");  // what was written stays
}

// Every node kind, call target, operator, aggregation, variable and constant form.
std::vector<E> every_form() {
  // Order matters to the tests that use this list. Entries 0 to 7 come from text and must stay
  // ahead of the hand-built ones, because the round trip through source stops at index 8, and the
  // corruption test takes entry 7 by number.
  std::vector<E> out;
  out.push_back(ex("level = 'Error' and not (x <> 1.50 or -y.z >= 007)"));
  out.push_back(ex("a + b - c * d / e % f ^ g < h <= i > j"));
  out.push_back(ex("x['a b'][0][y]"));
  out.push_back(ex("[f(), g(1), h(1, 2), i(1, 2, 3), j(1, 2, 3, 4), k(1, 2, 3, 4, 5, 6)]"));
  out.push_back(
      ex("[count(*), count(distinct x), kiv_count_distinct(x), sum(x), min(x), max(x), "
         "mean(x), percentile(x, 9), last(x), first(x), all(x), any(x), top(x, 1), "
         "bottom(x, 1), unnest(x)]"));
  out.push_back(ex("{b: 1, a: {c: [], 'd e': {}}, B: null, '': true, 'it''s': false}"));
  out.push_back(ex("[col(3), this(), id(), now(), |x, y| x + y, || 1]"));
  // Entry 7, which the corruption test cuts and edits: a let with a lambda binding around an if
  // and a let without bindings.
  out.push_back(ex("let {a: 1, b: |q| q} in if a then b(a) else let {} in -a"));
  out.push_back(
      E::call(CallTarget::aggregate(Aggregation::TopDesc), std::vector<E>{ex("x"), num("2")}));
  Constant::Object members;
  // The string mixes a quote, a backslash, a newline, a tab and the control byte 0x01, which the
  // JSON writer has to escape and the reader has to restore.
  members.insert("b", Constant::array({Constant::num("1e3"), Constant::str("q\"\\\n\t\x01"),
                                       Constant::null()}));
  members.insert("a", Constant::object({}));
  members.insert("B", Constant::boolean(true));
  out.push_back(E::constant(Constant::object(std::move(members))));
  out.push_back(E::constant(Constant::array({})));
  return out;
}

TEST(ExpressionJsonForm, RoundTripsEveryForm) {
  const std::vector<E> forms = every_form();
  for (size_t i = 0; i < forms.size(); ++i) {
    const E& e = forms[i];
    const std::string json = to_json(e);
    auto back = deserialize_json(json);
    ASSERT_TRUE(back.has_value()) << json << ": " << back.error().message();
    EXPECT_EQ(*back, e) << json;
    // Comparing the written text as well catches a detail that the comparison of trees might
    // overlook.
    EXPECT_EQ(to_json(*back), json);
    // Trees that came from text are written back as text that reads as the same tree (the
    // hand-built constants at the end hold number texts such as 1e3 that are no literals).
    if (i >= 8) continue;
    auto reparsed = parse_expression(src(e));
    ASSERT_TRUE(reparsed.has_value()) << src(e);
    auto converted = into_intermediate(std::move(*reparsed));
    ASSERT_TRUE(converted.has_value());
    // The two texts are compared here: writing the reparsed tree must give back the text it was
    // read from.
    EXPECT_EQ(src(*converted), src(e));
  }
}

TEST(ExpressionJsonForm, HandWrittenVectors) {
  const std::pair<E, std::string_view> cases[] = {
      {op(Operator::Equal, this_member("level"), E::constant(Constant::str("Error"))),
       R"({"Call":[{"Symbolic":"Equal"},[{"Accessor":[{"Variable":"This"},"level"]},{"Constant":{"Str":"Error"}}]]})"},
      {E::lambda({Variable::parameter(0)},
                 op(Operator::GreaterThan, E::variable(Variable::parameter(0)), num("1.5"))),
       R"({"Lambda":[[{"Parameter":0}],{"Call":[{"Symbolic":"GreaterThan"},[{"Variable":{"Parameter":0}},{"Constant":{"Num":"1.5"}}]]}]})"},
      {E::block({{Variable::parameter(0), num("1")}}, E::variable(Variable::parameter(0))),
       R"({"Block":[[[{"Parameter":0},{"Constant":{"Num":"1"}}]],{"Variable":{"Parameter":0}}]})"},
      {E::call(CallTarget::by_name("undefined"), std::vector<E>{}),
       R"({"Call":[{"ByName":"undefined"},[]]})"},
      {E::lambda({}, E::variable(Variable::now())), R"({"Lambda":[[],{"Variable":"Now"}]})"},
      {E::block({}, E::variable(Variable::id())), R"({"Block":[[],{"Variable":"Id"}]})"},
      {E::constant(Constant::object({})), R"({"Constant":{"Object":{}}})"},
      {E::object({}), R"({"Object":{}})"},
      {E::constant(Constant::null()), R"({"Constant":"Null"})"},
      {E::constant(Constant::boolean(false)), R"({"Constant":{"Bool":false}})"},
      {E::constant(Constant::num("1e3")), R"({"Constant":{"Num":"1e3"}})"},
      {E::variable(Variable::column(7)), R"({"Variable":{"Column":7}})"},
      {E::indexer(E::array({num("1")}), num("0")),
       R"({"Indexer":[{"Array":[{"Constant":{"Num":"1"}}]},{"Constant":{"Num":"0"}}]})"},
      {E::if_then_else(E::constant(Constant::boolean(true)), num("1"), num("2")),
       R"({"IfThenElse":[{"Constant":{"Bool":true}},{"Constant":{"Num":"1"}},{"Constant":{"Num":"2"}}]})"},
      {E::call(CallTarget::aggregate(Aggregation::KivCountDistinct), std::vector<E>{}),
       R"({"Call":[{"Aggregate":"KivCountDistinct"},[]]})"},
      {E::call(CallTarget::set(SetFunction::Unnest), std::vector<E>{}),
       R"({"Call":[{"Set":"Unnest"},[]]})"},
      {E::constant(Constant::str("\"\\\b\f\n\r\t\x01\x1f\x7fé")),
       R"({"Constant":{"Str":"\"\\\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"(é"}})"},
  };
  for (const auto& [tree, json] : cases) {
    EXPECT_EQ(to_json(tree), json);
    auto back = deserialize_json(json);
    ASSERT_TRUE(back.has_value()) << json << ": " << back.error().message();
    EXPECT_EQ(*back, tree) << json;
  }
  {
    // Members are written in byte order of their names, not in order of insertion: B is 0x42 and a
    // is 0x61, so B comes first although a was inserted first.
    OrderedMap<E> m;
    m.insert("a", num("1"));
    m.insert("B", num("2"));
    EXPECT_EQ(to_json(E::object(std::move(m))),
              R"({"Object":{"B":{"Constant":{"Num":"2"}},"a":{"Constant":{"Num":"1"}}}})");
  }
}

TEST(ExpressionJsonForm, LenientReadingForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // A variant without data may come as an object whose member is null.
      {R"({"Variable":{"This":null}})", R"({"Variable":"This"})"},
      {R"({"Constant":{"Null":null}})", R"({"Constant":"Null"})"},
      {R"({"Call":[{"Symbolic":{"Add":null}},[]]})", R"({"Call":[{"Symbolic":"Add"},[]]})"},
      // Whitespace anywhere JSON allows it.
      {" { \"Constant\" : { \"Num\" : \"2\" } } \n", R"({"Constant":{"Num":"2"}})"},
      // A repeated member name keeps the later value.
      {R"({"Object":{"a":{"Constant":"Null"},"a":{"Constant":{"Bool":true}}}})",
       R"({"Object":{"a":{"Constant":{"Bool":true}}}})"},
      // Num text is not checked here.
      {R"({"Constant":{"Num":"abc"}})", R"({"Constant":{"Num":"abc"}})"},
      {R"({"Constant":{"Str":"\u00e9\ud83d\ude00"}})",
       "{\"Constant\":{\"Str\":\"é\xf0\x9f\x98\x80\"}}"},
  };
  for (const auto& [in, out] : cases) {
    auto e = deserialize_json(in);
    ASSERT_TRUE(e.has_value()) << in << ": " << e.error().message();
    EXPECT_EQ(to_json(*e), out);
  }
}

TEST(ExpressionJsonForm, ReaderErrors) {
  // Columns count from 1. An unknown variant is reported at its opening quote: in
  // {"Variable":"Self"} the brace, the ten-character key and the colon take columns 1 to 12, so
  // the string is at 13. A bad escape or byte inside a string is reported at that string's opening
  // quote as well. A tuple that is too short is reported at its closing bracket, and text that
  // ends early at its last character, which gives the empty text column 0.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"Foo":1})",
       "unknown variant `Foo`, expected one of `Constant`, `Accessor`, `Indexer`, `Call`, `Array`, "
       "`Object`, `Variable`, `Lambda`, `Block`, `IfThenElse` at line 1 column 2"},
      {R"({"Call":[{"Named":"f"},[]]})",
       "unknown variant `Named`, expected one of `Symbolic`, `ByName`, `Aggregate`, `Set` at line "
       "1 column 11"},
      {R"({"Call":[{"Set":"Nest"},[]]})",
       "unknown variant `Nest`, expected `Unnest` at line 1 column 17"},
      {R"({"Call":[{"Aggregate":"kivCountDistinct"},[]]})",
       "unknown variant `kivCountDistinct`, expected one of `Count`, `CountDistinct`, "
       "`KivCountDistinct`, "
       "`Sum`, `Min`, `Max`, `Mean`, `Percentile`, `Last`, `First`, `All`, `Any`, `Top`, "
       "`TopDesc`, "
       "`Bottom` at line 1 column 23"},
      {R"({"Variable":"Self"})",
       "unknown variant `Self`, expected one of `Parameter`, `Column`, `This`, `Id`, `Now` at line "
       "1 column 13"},
      {R"({"Constant":"Nil"})",
       "unknown variant `Nil`, expected one of `Null`, `Bool`, `Str`, `Num`, `Array`, `Object` at "
       "line 1 column 13"},
      {R"({"Accessor":[{"Variable":"This"}]})",
       "invalid length 1, expected tuple variant Expression::Accessor with 2 elements at line 1 "
       "column 33"},
      {R"({"IfThenElse":[]})",
       "invalid length 0, expected tuple variant Expression::IfThenElse with 3 elements at line 1 "
       "column 16"},
      {R"({"Indexer":[{"Variable":"Id"},{"Variable":"Id"},{"Variable":"Id"}]})",
       "trailing characters at line 1 column 49"},
      {R"({"Indexer":[{"Variable":"Id"},{"Variable":"Id"},]})",
       "trailing comma at line 1 column 49"},
      {R"({"Array":[{"Variable":"Id"},]})", "trailing comma at line 1 column 29"},
      {R"({"Constant":{"Num":15}})",
       "invalid type: integer `15`, expected a string at line 1 column 20"},
      {R"({"Variable":{"Parameter":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"Variable":{"Column":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {R"({"Call":5})",
       "invalid type: integer `5`, expected tuple variant Expression::Call at line 1 column 9"},
      {R"("Call")",
       "invalid type: unit variant, expected tuple variant Expression::Call at line 1 column 6"},
      {R"("Constant")", "invalid type: unit variant, expected newtype variant at line 1 column 10"},
      {R"({"Call":["ByName",[]]})",
       "invalid type: unit variant, expected newtype variant at line 1 column 18"},
      {R"({"Constant":{"Bool":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 21"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"([])", "expected value at line 1 column 1"},
      {R"({"Call":[null,[]]})", "expected value at line 1 column 10"},
      {R"({"Constant":"Null","Array":[]})", "expected value at line 1 column 19"},
      {R"({"Constant":"Null"} x)", "trailing characters at line 1 column 21"},
      {R"({"Constant":{"Str":"a)", "EOF while parsing a string at line 1 column 21"},
      {R"({"Array":[)", "EOF while parsing a list at line 1 column 10"},
      {R"({"Object":{"a")", "EOF while parsing an object at line 1 column 14"},
      {R"({"Constant":)", "EOF while parsing a value at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"Constant\":\n{\"Bool\":tru}}", "expected ident at line 2 column 12"},
      {R"({"Object":{1:2}})", "key must be a string at line 1 column 12"},
      {R"({"Constant":{"Str":"\q"}})", "invalid escape at line 1 column 20"},
      {"{\"Constant\":{\"Str\":\"\xff\"}}", "invalid unicode code point at line 1 column 20"},
      {"{\"Call\":[{\"ByName\":\"\xc3\"},[]]}", "invalid unicode code point at line 1 column 20"},
  };
  for (const auto& [in, message] : cases) {
    auto e = deserialize_json(in);
    ASSERT_FALSE(e.has_value()) << in;
    // The whole message is compared, position included, so a change in wording or in where the
    // reader stops needs its row updated.
    EXPECT_EQ(e.error().message(), message) << in;
    EXPECT_TRUE(e.error().is(kExpressionJsonDomain));
  }
}

TEST(ExpressionJsonForm, NestingLimit) {
  auto nested_arrays = [](uint32_t n) {
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s += R"({"Array":[)";
    s += R"({"Constant":"Null"})";
    for (uint32_t i = 0; i < n; ++i) s += "]}";
    return s;
  };
  // Each array is one tree level, the constant two (its node and its value).
  const uint32_t levels = kJsonFormMaxTreeHeight - 2;
  // The highest tree accepted and the next one up pin the limit from both sides:
  // kJsonFormMaxTreeHeight - 2 arrays plus the two levels of the constant reach it exactly.
  EXPECT_TRUE(deserialize_json(nested_arrays(levels)).has_value());
  auto deep = deserialize_json(nested_arrays(levels + 1));
  ASSERT_FALSE(deep.has_value());
  // The phrase is 24 characters long, so whatever follows it in the message is left out of the
  // comparison.
  EXPECT_EQ(deep.error().message().substr(0, 24), "recursion limit exceeded");
  // Nested constants count alike.
  std::string constant = R"({"Constant":)";
  // One level for the node, kJsonFormMaxTreeHeight - 1 arrays and one level for the Null make the
  // tree one level too high. If the limit were 5, the loop would open 4 arrays and the height
  // would be 1 + 4 + 1 = 6.
  for (uint32_t i = 0; i + 1 < kJsonFormMaxTreeHeight; ++i) constant += R"({"Array":[)";
  constant += R"("Null")";
  for (uint32_t i = 0; i + 1 < kJsonFormMaxTreeHeight; ++i) constant += "]}";
  constant += "}";
  auto too_high = deserialize_json(constant);
  ASSERT_FALSE(too_high.has_value());
  EXPECT_EQ(too_high.error().message().substr(0, 24), "recursion limit exceeded");
  // Far deeper input is refused just the same, without exhausting the stack.
  auto far = deserialize_json(nested_arrays(100000));
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message().substr(0, 24), "recursion limit exceeded");
  // Constant objects as well, however deep the text goes.
  std::string objects = R"({"Constant":)";
  // These objects are never closed, so a reader that went on to the end would report an EOF error.
  // The expected message shows that the limit is applied on the way down.
  for (uint32_t i = 0; i < 100000; ++i) objects += R"({"Object":{"a":)";
  auto wide = deserialize_json(objects);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message().substr(0, 24), "recursion limit exceeded");
}

// Every prefix of a valid text and random corruptions of it give an error value or a tree, never
// a crash.
TEST(ExpressionJsonForm, TruncatedAndCorruptedInput) {
  std::string json;
  for (const E& e : every_form()) json += to_json(e);
  const std::string one = to_json(every_form()[7]);
  // The outermost brace closes at the last character, so each shorter prefix, the empty one
  // included, is incomplete and has to be refused.
  for (size_t n = 0; n < one.size(); ++n) {
    EXPECT_FALSE(deserialize_json(one.substr(0, n)).has_value()) << n;
  }
  // A fixed seed with plain remainders repeats the same edits on each run and with each standard
  // library, where the standard distributions could differ, so a failing round can be reproduced.
  std::mt19937 rng(12345);
  const char noise[] = "{}[],:\"\\0123456789-.eE ntfuxyz";
  for (int round = 0; round < 3000; ++round) {
    std::string s = one;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      // The remainder needs a non-empty string, which the check at the end of this loop body
      // restores after an erase.
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        // sizeof counts the terminating null character of noise, and the minus one keeps it out of
        // the choice.
        case 0: s[at] = noise[rng() % (sizeof noise - 1)]; break;
        case 1: s.erase(at, 1 + rng() % 3); break;
        default: s.insert(at, 1, noise[rng() % (sizeof noise - 1)]);
      }
      if (s.empty()) s = "{";
    }
    auto r = deserialize_json(s);
    // Both outcomes are accepted. An edit such as another digit in a number can leave valid text,
    // and then the tree that was read must survive being written and read once more.
    if (r) {
      EXPECT_EQ(deserialize_json(to_json(*r)).value(), *r);
    }
  }
}

}  // namespace
}  // namespace oskel::expr
