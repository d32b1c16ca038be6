// Pass 4 of the optimizer: case-insensitive text tests against a constant become pattern matches
// whose pattern is compiled once, instead of case-folding both texts on every row.
//
// The pattern match answers only for strings; eq_ci and ne_ci then read any other subject, a
// missing one included, as unequal to the text:
//   eq_ci(s, 'T') -> coalesce(match(s, P), false)
//   ne_ci(s, 'T') -> not coalesce(match(s, P), false)
// so `ne_ci(@l, 'error')` holds for every event without that level, in a filter and in a query
// alike.

#include <string>
#include <utility>

#include "oskel/std/panic.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::expr {
namespace {

using E = Expression;

// GCC 12 misreads the move of a freshly built boolean constant (through the constant's variant)
// as a read of the fields of the other alternatives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::noinline]] E boolean_constant(bool b) { return E::constant(Constant::boolean(b)); }
#pragma GCC diagnostic pop

const Constant* string_constant(const E& node) {
  const Constant* c = node.get_if<Constant>();
  return c != nullptr && c->is_str() ? c : nullptr;
}

E by_name(std::string name, std::vector<E> args) {
  return E::call(CallTarget::by_name(std::move(name)), std::move(args));
}

E str(std::string text) { return E::constant(Constant::str(std::move(text))); }

// The pattern of `template_text` ("(?i)^{}$" and its kin) around the quoted text.
std::string pattern(std::string_view prefix, std::string_view text, std::string_view suffix) {
  return std::string(prefix) + quote_pattern_text(text) + std::string(suffix);
}

// Every "$" written twice, so that the pattern replacement inserts it literally.
std::string doubled_dollars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '$') out.push_back('$');
  }
  return out;
}

struct CaseInsensitiveMatch {
  E post_visit(E node, const NoScope*) {
    auto* call = node.get_if<E::Call>();
    if (call == nullptr || call->target.form() != CallTarget::Form::ByName) return node;
    const std::string& name = call->target.name();
    if (call->args.size() == 3 && name == "replace_ci") return replace(std::move(node));
    if (call->args.size() != 2) return node;
    const bool symmetric = name == "eq_ci" || name == "ne_ci";
    if (!symmetric && name != "contains_ci" && name != "startswith_ci" && name != "endswith_ci" &&
        name != "indexof_ci" && name != "lastindexof_ci") {
      return node;
    }
    size_t subject = 0;
    if (string_constant(call->args[1]) == nullptr) {
      if (!symmetric || string_constant(call->args[0]) == nullptr) return node;
      subject = 1;
    }
    return transform(name, std::move(call->args[subject]),
                     string_constant(call->args[1 - subject])->as_str());
  }

  [[gnu::noinline]] static E transform(const std::string& name, E subject, std::string_view text) {
    auto match = [&](std::string_view prefix, std::string_view suffix) {
      return by_name("match", {std::move(subject), str(pattern(prefix, text, suffix))});
    };
    if (name == "eq_ci" || name == "ne_ci") {
      E test = by_name("coalesce", {match("(?i)^", "$"), boolean_constant(false)});
      if (name == "eq_ci") return test;
      return E::call(CallTarget::symbolic(Operator::Not), Arguments<E>::of(std::move(test)));
    }
    if (name == "contains_ci") return match("(?i)", "");
    if (name == "startswith_ci") return match("(?i)^", "");
    if (name == "endswith_ci") return match("(?i)", "$");
    if (name == "indexof_ci") {
      return by_name("indexofmatch", {std::move(subject), str(pattern("(?i)", text, ""))});
    }
    if (name == "lastindexof_ci") {
      return by_name("lastindexofmatch", {std::move(subject), str(pattern("(?i)", text, ""))});
    }
    panic("call should not be transformed");
  }

  [[gnu::noinline]] static E replace(E node) {
    auto& args = node.as<E::Call>().args;
    const Constant* search = string_constant(args[1]);
    if (search == nullptr) return node;
    E p = str(pattern("(?i)", search->as_str(), ""));
    E replacement;
    if (const Constant* text = string_constant(args[2])) {
      replacement = str(doubled_dollars(text->as_str()));
    } else {
      replacement = by_name("replace", {std::move(args[2]), str("$"), str("$$")});
    }
    return by_name("replacematch", {std::move(args[0]), std::move(p), std::move(replacement)});
  }
};

}  // namespace

std::string quote_pattern_text(std::string_view text) {
  // Letters, digits, underscore and every byte of a multi-byte character stand for themselves;
  // every other character is escaped (a NUL as \x00, which a backslash cannot quote).
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
        b >= 0x80) {
      out.push_back(ch);
    } else if (b == 0) {
      out += "\\x00";
    } else {
      out.push_back('\\');
      out.push_back(ch);
    }
  }
  return out;
}

Expression rewrite_case_insensitive_matches(Expression tree) {
  CaseInsensitiveMatch pass;
  return rewrite(std::move(tree), pass);
}

}  // namespace oskel::expr
