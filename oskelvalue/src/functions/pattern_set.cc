#include "oskel/value/functions/pattern_set.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

namespace oskel::value {

struct PatternSet::Impl {
  explicit Impl(const RE2::Options& options) : set(options, RE2::UNANCHORED) {}
  RE2::Set set;
};

PatternSet::PatternSet(std::unique_ptr<Impl> impl, std::vector<std::string> patterns)
    : impl_(std::move(impl)), patterns_(std::move(patterns)) {}
PatternSet::PatternSet(PatternSet&&) noexcept = default;
PatternSet& PatternSet::operator=(PatternSet&&) noexcept = default;
PatternSet::~PatternSet() = default;

std::vector<int> PatternSet::matches(std::string_view text) const {
  std::vector<int> which;
  impl_->set.Match(text, &which);
  std::sort(which.begin(), which.end());
  return which;
}

bool PatternSet::matches_any(std::string_view text) const {
  return impl_->set.Match(text, nullptr);
}

Result<std::optional<PatternSet>> compile_pattern_set(
    std::vector<std::variant<std::string, std::string_view>> patterns) {
  if (patterns.empty()) return std::optional<PatternSet>();
  RE2::Options options;
  options.set_log_errors(false);
  // Record texts are UTF-8: case folding must see whole characters, as the text functions'
  // case-insensitive comparisons do, or a filter would hold back records they accept.
  options.set_encoding(RE2::Options::EncodingUTF8);
  auto impl = std::make_unique<PatternSet::Impl>(options);
  std::vector<std::string> texts;
  texts.reserve(patterns.size());
  for (const auto& p : patterns) {
    std::string_view text = std::visit([](const auto& t) { return std::string_view(t); }, p);
    texts.emplace_back(text);
    std::string error;
    if (impl->set.Add(text, &error) < 0) {
      return fail(Error(kPatternDomain, 1, std::move(error)));
    }
  }
  if (!impl->set.Compile()) {
    return fail(
        Error(kPatternDomain, 2, "pattern set exceeds the regular expression memory budget"));
  }
  return std::optional<PatternSet>(PatternSet(std::move(impl), std::move(texts)));
}

}  // namespace oskel::value
