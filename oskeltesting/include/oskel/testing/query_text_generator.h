#pragma once

// Query texts put together from clauses at random, for tests that hand outside input to the query
// path: odd counts and ranks, directives with and without a source, directives repeated, group
// keys around `fill`, explains, deletes and execs. Most texts parse; what they plan to is left to
// the test. The same seed gives the same texts.

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace oskel::queries::testing {

class QueryTextGenerator {
 public:
  explicit QueryTextGenerator(uint32_t seed) : rng_(seed) {}

  std::string next() {
    switch (pick(12)) {
      case 0: return "explain " + statement();
      case 1: return "explain analyze " + statement();
      default: return statement();
    }
  }

 private:
  static constexpr const char* kNumbers[] = {"0",
                                             "1",
                                             "2",
                                             "1.5",
                                             "-1",
                                             "2.0",
                                             "007",
                                             "-0",
                                             "0.5",
                                             "95",
                                             "100",
                                             "101",
                                             "1.000000000000000000001",
                                             "99999999999999999999",
                                             "18446744073709551615",
                                             "18446744073709551616",
                                             "4294967296"};
  static constexpr const char* kLeaves[] = {
      "a",      "b",          "@t",    "@l",  "1",    "'x'",    "null",   "true",
      "id()",   "this()",     "now()", "a.b", "c[0]", "[1, 2]", "{k: 1}", "timestamp(id())",
      "col(0)", "undefined()"};
  static constexpr const char* kScalars[] = {"a = 1",
                                             "a > b",
                                             "not a",
                                             "ne_ci(@l, 'error')",
                                             "eq_ci(a, 'x')",
                                             "some([1, 2], |x| x = a)",
                                             "every([1], |x| a)",
                                             "if a then 1 else 2",
                                             "let {v: a} in v + 1",
                                             "length(a)",
                                             "a + 1",
                                             "coalesce(a, 0)",
                                             "unnest(a)",
                                             "x(1)",
                                             "length(a, b)",
                                             "|x| x",
                                             "(|| 1)",
                                             "a['b']"};
  static constexpr const char* kAggregates[] = {"count(*)",
                                                "count(a)",
                                                "sum(a)",
                                                "min(a)",
                                                "max(a)",
                                                "mean(a)",
                                                "first(a)",
                                                "last(a)",
                                                "any(a > 1)",
                                                "all(a > 1)",
                                                "count_distinct(a)",
                                                "kiv_count_distinct(a)",
                                                "count(count(a))"};
  static constexpr const char* kIndexTexts[] = {"'1'", "'1a'", "'1f|2'", "'1&2'", "''", "'x'", "1"};

  uint32_t pick(uint32_t n) { return rng_() % n; }
  bool maybe(uint32_t in) { return pick(in) == 0; }
  template <size_t N>
  std::string one_of(const char* const (&list)[N]) {
    return list[pick(N)];
  }
  std::string number() { return one_of(kNumbers); }

  std::string scalar() {
    switch (pick(4)) {
      case 0: return one_of(kLeaves);
      case 1: return one_of(kScalars);
      case 2: return one_of(kLeaves) + " = " + one_of(kLeaves);
      default: return "(" + one_of(kScalars) + ") and " + one_of(kLeaves);
    }
  }

  std::string item() { return maybe(2) ? ranked() : scalar(); }

  std::string list(uint32_t most, std::string (QueryTextGenerator::*element)()) {
    std::string out;
    const uint32_t n = 1 + pick(most);
    for (uint32_t i = 0; i < n; ++i) out += (i ? ", " : "") + (this->*element)();
    return out;
  }

  std::string interval() {
    return "interval(" + (maybe(3) ? number() : std::string("0")) + ", " +
           (maybe(3) ? number() : std::string("10")) + ", " +
           (maybe(4) ? std::string("a") : std::string("timestamp(id())")) + ")";
  }

  std::string directive() {
    switch (pick(15)) {
      case 0:
      case 1: return "index(" + one_of(kIndexTexts) + ")";
      case 2: return "fill(0, " + std::string(maybe(2) ? "null" : number()) + ", 0, 10)";
      case 3: return "fill(" + number() + ", " + number() + ", " + number() + ", " + number() + ")";
      case 4: return "bookmark(" + number() + ")";
      case 5: return "fragment('x', " + std::string(maybe(2) ? "1" : "'(y'") + ")";
      case 6: return "fixed_now(" + number() + ")";
      case 7: return "initial";
      case 8: return "no_cache";
      case 9: return "immediate";
      case 10: return "background";
      case 11: return "remote";
      case 12: return "index('1'), index('2')";
      case 13: return "fill(0, 100, 0, 10), fill(0, 50, 0, 10)";
      default: return "frobnicate(1)";
    }
  }

  std::string directives() {
    if (maybe(2)) return "";
    return " for " + list(2, &QueryTextGenerator::directive);
  }

  // A count or rank: mostly one that is taken, sometimes any of the odd ones.
  std::string count() { return maybe(3) ? number() : std::to_string(pick(4)); }

  std::string ranked() {
    switch (pick(5)) {
      case 0: return "top(" + one_of(kLeaves) + ", " + count() + ")";
      case 1: return "bottom(" + one_of(kLeaves) + ", " + count() + ")";
      case 2:
        return "percentile(" + one_of(kLeaves) + ", " + count() + ", " +
               (maybe(2) ? "1" : count()) + ")";
      default: return one_of(kAggregates);
    }
  }

  std::string select() {
    std::string s = "select ";
    if (maybe(6)) s += "distinct ";
    // Aggregate queries select their keys and aggregates; the others select scalars. Now and
    // then the two are mixed, which validation refuses.
    const bool aggregate = maybe(2);
    const bool mixed = maybe(8);
    std::vector<std::string> keys;
    if (aggregate && maybe(2)) {
      switch (pick(4)) {
        case 0: keys = {interval()}; break;
        case 1: keys = {interval(), "b"}; break;
        case 2: keys = {"a"}; break;
        default: keys = {"a", one_of(kLeaves)}; break;
      }
    }
    std::vector<std::string> items = keys;
    switch (pick(10)) {
      case 0: break;  // an empty select list (or the keys alone)
      case 1: items.push_back("*"); break;
      case 2: items = {"timestamp(id())", "sequence(id())", "this()"}; break;
      default:
        for (uint32_t i = 0, n = 1 + pick(2); i < n; ++i)
          items.push_back(aggregate ? ranked() : scalar());
    }
    if (mixed) items.push_back(aggregate ? scalar() : ranked());
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
    const uint32_t source = pick(8);
    if (source >= 2) s += " from stream";
    if (source == 1) s += " from nothere";
    if (source == 7) s += " lateral unnest(a)";
    if (maybe(2)) s += " where " + (maybe(8) ? ranked() : scalar());
    if (!keys.empty()) {
      s += " group by ";
      for (size_t i = 0; i < keys.size(); ++i) s += (i ? ", " : "") + keys[i];
    }
    if (aggregate && maybe(4)) s += " having " + ranked() + " > 1";
    if (maybe(4)) {
      s += " order by " + (maybe(3) ? std::string("id()") : aggregate ? ranked() : scalar());
      if (maybe(2)) s += " desc";
    }
    if (maybe(5)) s += " limit " + count();
    return s + directives();
  }

  std::string statement() {
    switch (pick(10)) {
      case 0:
        return "delete from stream" + (maybe(2) ? " where " + item() : std::string()) +
               directives();
      case 1: return "exec sp_none(" + (maybe(2) ? item() : std::string()) + ")";
      default: return select();
    }
  }

  std::mt19937 rng_;
};

}  // namespace oskel::queries::testing
