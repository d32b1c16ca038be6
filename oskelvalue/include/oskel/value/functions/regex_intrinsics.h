#pragma once

// The four regular-expression intrinsics: match, indexofmatch, lastindexofmatch, replacematch.
//
// Their pattern is a constant compiled once, when the expression is compiled (UTF-8,
// case-sensitive unless the pattern switches case-insensitivity on inline with (?i), leftmost-
// first semantics, and a cap on the memory the engine may use for one pattern). The compiled
// program is immutable and shared by reference count between a step and its clones; matching
// needs no lock, so one step and its clones may be evaluated from any number of threads at once.
//
// Positions are found on the text's bytes and answered as character indexes (decimals of scale
// 0). Successive matches are taken from left to right without overlap; an empty match counts,
// except one that starts where the previous match ended; after an empty match the search
// resumes one character further. Text that is not a string gives undefined.
//
// replacematch's replacement is a template: $name and ${name} insert the named group, $n and
// ${n} the numbered group (group 0 is the whole match), $$ inserts one dollar sign. A name is the
// longest run of ASCII letters, digits and underscores after the dollar (braces delimit it
// explicitly); an unknown group, or one that took no part in the match, inserts nothing; a dollar
// followed by no name is kept as it is.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "oskel/value/functions/eval_step.h"
#include "oskel/value/value/value.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace oskel::value {

// The most memory the engine may use for the program and match caches of one pattern; a pattern
// that needs more fails to compile.
inline constexpr int64_t kRegexMemoryBudget = int64_t{8} << 20;

class CompiledRegex {
 public:
  // None when the pattern does not compile, also when it exceeds the memory budget (the
  // expression compiler reports both as "invalid regex syntax").
  static std::optional<CompiledRegex> compile(std::string_view pattern);

  // Shares the compiled program.
  CompiledRegex clone() const { return CompiledRegex(program_); }
  const re2::RE2& program() const { return *program_; }

 private:
  explicit CompiledRegex(std::shared_ptr<const re2::RE2> program) : program_(std::move(program)) {}
  std::shared_ptr<const re2::RE2> program_;
};

// Bodies over evaluated arguments; each releases its arguments.
Value regex_match(const CompiledRegex& re, Value text);
Value regex_index_of_match(const CompiledRegex& re, Value text);
Value regex_last_index_of_match(const CompiledRegex& re, Value text);
Value regex_replace_match(const CompiledRegex& re, Value text, Value replacement);

enum class RegexIntrinsic { Match, IndexOfMatch, LastIndexOfMatch, ReplaceMatch };

// The evaluation step of one intrinsic call over argument steps of type ArgStep (anything with
// `Value evaluate(const Input&) const` and `ArgStep clone() const`): the compiled pattern, the
// text step and, for replacematch only, the replacement step. The replacement is evaluated only
// once the text has turned out to be a string.
template <class ArgStep>
class RegexStep {
 public:
  RegexStep(RegexIntrinsic which, CompiledRegex re, ArgStep text,
            std::optional<ArgStep> replacement = std::nullopt)
      : which_(which),
        re_(std::move(re)),
        text_(std::move(text)),
        replacement_(std::move(replacement)) {}

  template <class Input>
  Value evaluate(const Input& input) const {
    Value text = text_.evaluate(input);
    if (!text.is_string()) return Value::absent();
    switch (which_) {
      case RegexIntrinsic::Match: return regex_match(re_, std::move(text));
      case RegexIntrinsic::IndexOfMatch: return regex_index_of_match(re_, std::move(text));
      case RegexIntrinsic::LastIndexOfMatch: return regex_last_index_of_match(re_, std::move(text));
      case RegexIntrinsic::ReplaceMatch:
        if (!replacement_) return Value::absent();
        return regex_replace_match(re_, std::move(text), replacement_->evaluate(input));
    }
    return Value::absent();
  }

  RegexStep clone() const {
    std::optional<ArgStep> replacement;
    if (replacement_) replacement.emplace(replacement_->clone());
    return RegexStep(which_, re_.clone(), text_.clone(), std::move(replacement));
  }

 private:
  RegexIntrinsic which_;
  CompiledRegex re_;
  ArgStep text_;
  std::optional<ArgStep> replacement_;
};

// The compiled step of one intrinsic call over the expression's argument steps.
EvalStep make_regex_step(RegexIntrinsic which, CompiledRegex re, EvalStep text,
                         std::optional<EvalStep> replacement = std::nullopt);

}  // namespace oskel::value
