// Pass 4 of the optimizer: case-insensitive text tests against a constant become pattern matches
// whose pattern is compiled once, instead of case-folding both texts on every row.
//
// eq_ci and ne_ci answer for any subject: a string is compared, any other value is unequal to
// the text, and only an undefined subject gives undefined. The pattern match answers only for
// strings, so the rewritten test falls back, for a subject that is not a string, on whether the
// subject is defined at all (the subject is read a second time only then):
//   eq_ci(s, 'T') -> coalesce(match(s, P), if isdefined(s) then false else undefined())
//   ne_ci(s, 'T') -> coalesce(match(s, P) = false, if isdefined(s) then true else undefined())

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
    if (!symmetric && name != "contains_ci" && name != "startswith_ci" &&
        name != "endswith_ci" && name != "indexof_ci" && name != "lastindexof_ci") {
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
      const bool equal = name == "eq_ci";
      // The fallback reads its own copy of the subject.
      E fallback = E::if_then_else(by_name("isdefined", {E(subject)}), boolean_constant(!equal),
                                   by_name("undefined", {}));
      E test = match("(?i)^", "$");
      if (!equal) {
        test = E::call(CallTarget::symbolic(Operator::Equal),
                       Arguments<E>::of(std::move(test), boolean_constant(false)));
      }
      return by_name("coalesce", {std::move(test), std::move(fallback)});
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
