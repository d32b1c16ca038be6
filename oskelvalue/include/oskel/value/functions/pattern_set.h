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

namespace re2 {
class RE2;
}  // namespace re2

namespace oskel::value {

inline constexpr ErrorDomain kPatternDomain{"pattern", ErrorCategory::kInternal};

class PatternSet {
 public:
  PatternSet(PatternSet&&) noexcept;
  PatternSet& operator=(PatternSet&&) noexcept;
  ~PatternSet();

  size_t size() const { return size_; }
  // Indexes (list order) of the patterns that match somewhere in `text`, ascending.
  std::vector<int> matches(std::string_view text) const;
  bool matches_any(std::string_view text) const;

 private:
  struct Impl;
  explicit PatternSet(std::unique_ptr<Impl> impl, size_t size);
  friend Result<std::optional<PatternSet>> compile_pattern_set(
      std::vector<std::variant<std::string, std::string_view>> patterns);

  std::unique_ptr<Impl> impl_;
  size_t size_ = 0;
};

// Owned or borrowed pattern texts, in order (pattern i of the set is text i). An empty list gives
// no set; a malformed pattern, or one beyond the engine's limits, gives the engine's compile
// error as a general error value.
Result<std::optional<PatternSet>> compile_pattern_set(
    std::vector<std::variant<std::string, std::string_view>> patterns);

}  // namespace oskel::value
