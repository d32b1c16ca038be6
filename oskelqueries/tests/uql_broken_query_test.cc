// Broken queries generated from valid ones (a token dropped, two neighbours swapped, a token
// doubled) parse or fail with an error value; none reaches either stop of the two-pass driver
// ("reporting does not change flow", "reporting produces an error"), with or without a nesting
// limit.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oskel/queries/uql/parse_query.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/tokenizer.h"

namespace oskel::queries {
namespace {

const char* const kValidQueries[] = {
    "select",
    "select *, a as b, |x| x + 1 from stream where a > 1 and b <> 'x' limit 5",
    "select distinct a, b from s lateral unnest(a) where a or b group by a, b having count(*) > 1 "
    "order by a desc, b asc limit 10 for no_cache, fixed_now('2020-01-01')",
    "select count(distinct x), [1, 2][0], {a: 1}.a from s order by x for d()",
    "select if a then b else c, let {z: 1} in z from s where not a and b <= 'x%' or -c < 2.5",
    "delete from stream where kiv_id(id()) = 'evt-1' for no_cache",
    "delete from s",
    "exec p()",
    "exec sp_update(1, 'two', [3], {four: 4})",
    "explain analyze explain select * from s where x.y[0] = -1",
    "explain delete from s where a",
    "select a, from s for name(1, (2 + 3) * 4)",
};

// The tokens of `text` written back with one space between them.
std::string join(const std::vector<std::string_view>& tokens) {
  std::string out;
  for (std::string_view t : tokens) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::vector<std::string> broken_variants(std::string_view text) {
  auto tokens = expr::tokenize(text);
  EXPECT_TRUE(tokens.has_value()) << text;
  std::vector<std::string_view> spans;
  for (const expr::Token& t : *tokens) spans.push_back(t.span);
  std::vector<std::string> out;
  for (size_t i = 0; i < spans.size(); ++i) {
    std::vector<std::string_view> dropped = spans;
    dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(join(dropped));
    std::vector<std::string_view> doubled = spans;
    doubled.insert(doubled.begin() + static_cast<std::ptrdiff_t>(i), spans[i]);
    out.push_back(join(doubled));
    if (i + 1 < spans.size()) {
      std::vector<std::string_view> swapped = spans;
      std::swap(swapped[i], swapped[i + 1]);
      out.push_back(join(swapped));
    }
    // Cut short after token i.
    out.push_back(join(std::vector<std::string_view>(
        spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(i))));
  }
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void check_all(bool valid_parse, size_t& failures) {
  for (const char* valid : kValidQueries) {
    if (valid_parse) {
      auto ok = parse_query(valid);
      ASSERT_TRUE(ok.has_value()) << valid << ": " << ok.error().message();
    }
    for (const std::string& text : broken_variants(valid)) {
      std::optional<Result<Statement, expr::ParseError>> first;
      try {
        first.emplace(parse_query(text));
      } catch (const Panic& p) {
        ADD_FAILURE() << "stopped with \"" << p.message() << "\" on: " << text;
        continue;
      }
      // The same text gives the same outcome again.
      auto second = parse_query(text);
      ASSERT_EQ(first->has_value(), second.has_value()) << text;
      if (first->has_value()) {
        EXPECT_EQ(**first, *second) << text;
        continue;
      }
      ++failures;
      const expr::ParseError& e = first->error();
      EXPECT_EQ(e, second.error()) << text;
      EXPECT_FALSE(e.message().empty());
      if (e.is<expr::UnexpectedToken>()) {
        EXPECT_LT(e.unexpected_token().pos, char_count(text)) << text;
      }
    }
  }
}

TEST(BrokenQueries, NeverReachAnInvariantStop) {
  size_t failures = 0;
  check_all(true, failures);
  EXPECT_GT(failures, 100u);  // the generator does produce broken texts
}

TEST(BrokenQueries, NeverReachAnInvariantStopUnderANestingLimit) {
  for (uint64_t limit : {0u, 1u, 3u}) {
    std::thread t([limit] {
      expr::set_expression_nesting_limit(limit);
      size_t failures = 0;
      check_all(false, failures);
    });
    t.join();
  }
  expr::set_expression_nesting_limit(std::nullopt);
}

}  // namespace
}  // namespace oskel::queries
