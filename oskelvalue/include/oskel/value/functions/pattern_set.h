#pragma once

// A list of regular expressions compiled once as one set, so a document text is tested against
// all of them in one pass (the text pre-filter of predicate index fragments).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace oskel::value {

constexpr ErrorCategory pattern_error_category(int code);
inline constexpr ErrorDomain kPatternDomain{"pattern", &pattern_error_category};

class PatternError : public TableError<PatternError> {
 public:
  enum class Kind : int { Invalid, MemoryBudget };
  static constexpr const ErrorDomain& kDomain = kPatternDomain;
  static constexpr ErrorVariant kVariants[] = {
      // The regular expression library's own words for a pattern it does not take.
      {"Invalid", "{reason}", {"reason"}},
      {"MemoryBudget", "pattern set exceeds the regular expression memory budget"},
  };
  static Error invalid(std::string reason) {
    return PatternError(Kind::Invalid, {ErrorText{std::move(reason)}}).to_error();
  }
  static Error memory_budget() { return PatternError(Kind::MemoryBudget).to_error(); }

 private:
  friend TableError;
  using TableError::TableError;
};

// A pattern that does not compile is the request's mistake; a set too big for the memory budget
// exceeds a limit.
constexpr ErrorCategory pattern_error_category(int code) {
  return static_cast<PatternError::Kind>(code) == PatternError::Kind::MemoryBudget
             ? ErrorCategory::kCapacity
             : ErrorCategory::kInvalidInput;
}

class PatternSet {
 public:
  PatternSet(PatternSet&&) noexcept;
  PatternSet& operator=(PatternSet&&) noexcept;
  ~PatternSet();

  size_t size() const { return patterns_.size(); }
  // The pattern texts in list order, as they were compiled.
  const std::vector<std::string>& patterns() const { return patterns_; }
  // Indexes (list order) of the patterns that match somewhere in `text`, ascending.
  std::vector<int> matches(std::string_view text) const;
  bool matches_any(std::string_view text) const;

 private:
  struct Impl;
  PatternSet(std::unique_ptr<Impl> impl, std::vector<std::string> patterns);
  friend Result<std::optional<PatternSet>> compile_pattern_set(
      std::vector<std::variant<std::string, std::string_view>> patterns);

  std::unique_ptr<Impl> impl_;
  std::vector<std::string> patterns_;
};

// Owned or borrowed pattern texts, in order (pattern i of the set is text i). Patterns are
// compiled in UTF-8 mode, so a case-insensitive pattern also matches the non-ASCII characters
// that fold to its letters (the Kelvin sign for k, the long s for s). An empty list gives no set; a malformed pattern, or one beyond the engine's limits, gives the engine's compile
// error as a general error value.
Result<std::optional<PatternSet>> compile_pattern_set(
    std::vector<std::variant<std::string, std::string_view>> patterns);

}  // namespace oskel::value
