#include "oskel/value/functions/pattern_set.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace oskel::value {

namespace {

// A pattern that stands for a run of ASCII bytes: with `fold`, letters of either case (the bytes
// are kept in lower case).
struct PlainRun {
  std::string bytes;
  bool fold = false;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// The run a pattern stands for when it is plain ASCII text as the fragment quoting writes it
// (letters, digits and underscore as themselves, any other ASCII character behind a backslash,
// NUL as \x00), case-sensitive or behind "(?i)"; nothing for any other pattern. Such a pattern
// matches exactly where its bytes occur, whatever the bytes around them. Folded, a run may not
// hold k or s: the Kelvin sign and the long s fold to them, so only the engine finds those.
std::optional<PlainRun> plain_ascii_run(std::string_view pattern) {
  PlainRun run;
  if (pattern.starts_with("(?i)")) {
    run.fold = true;
    pattern.remove_prefix(4);
  }
  std::string& out = run.bytes;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto b = static_cast<unsigned char>(pattern[i]);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_') {
      out.push_back(static_cast<char>(b));
      continue;
    }
    if (b != '\\' || i + 1 == pattern.size()) return std::nullopt;
    const auto e = static_cast<unsigned char>(pattern[++i]);
    if (e == 'x' && pattern.substr(i + 1, 2) == "00") {
      out.push_back('\0');
      i += 2;
      continue;
    }
    // A backslash before a letter, a digit or a non-ASCII byte is a class, an escape or a
    // multi-byte character: left to the engine.
    if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9') || e == '_' ||
        e >= 0x80) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(e));
  }
  if (run.fold) {
    for (char& c : out) {
      c = lower(c);
      if (c == 'k' || c == 's') return std::nullopt;
    }
  }
  return run;
}

// Whether `a` and `b`, of `n` bytes, are equal with ASCII letters of `a` folded (`b` is in lower
// case).
bool equal_folded(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (lower(a[i]) != b[i]) return false;
  }
  return true;
}

// Whether the folded `run` occurs in `text`, as `holds` below finds a plain one, each end byte
// tested in both cases.
bool holds_folded(std::string_view text, std::string_view run) {
  const std::size_t n = run.size();
  if (n == 0) return true;
  if (text.size() < n) return false;
  const char* t = text.data();
  const std::size_t positions = text.size() - n + 1;
  const char f = run[0];
  const char l = run[n - 1];
  const __m128i first_lower = _mm_set1_epi8(f);
  const __m128i first_upper = _mm_set1_epi8(upper(f));
  const __m128i last_lower = _mm_set1_epi8(l);
  const __m128i last_upper = _mm_set1_epi8(upper(l));
  // The 16 positions from `i`.
  const auto block_holds = [&](std::size_t i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + n - 1));
    const __m128i at_first =
        _mm_or_si128(_mm_cmpeq_epi8(a, first_lower), _mm_cmpeq_epi8(a, first_upper));
    const __m128i at_last =
        _mm_or_si128(_mm_cmpeq_epi8(b, last_lower), _mm_cmpeq_epi8(b, last_upper));
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(at_first, at_last)));
    while (mask != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctz(mask));
      if (equal_folded(t + i + at, run.data(), n)) return true;
      mask &= mask - 1;
    }
    return false;
  };
  std::size_t i = 0;
  for (; i + 16 <= positions; i += 16) {
    if (block_holds(i)) return true;
  }
  // The last positions as one more block ending at the last one, when the text is long enough:
  // positions tested twice answer the same.
  if (i < positions && positions >= 16) {
    if (block_holds(positions - 16)) return true;
    i = positions;
  }
  for (; i < positions; ++i) {
    if (equal_folded(t + i, run.data(), n)) return true;
  }
  return false;
}

// Whether `run` occurs in `text`. Sixteen positions at a time are tested on the run's first and
// last bytes together, which few positions of a record's text pass; only those are compared
// whole. The last positions, fewer than sixteen, are tested one by one.
bool holds(std::string_view text, std::string_view run) {
  const std::size_t n = run.size();
  if (n == 0) return true;
  if (text.size() < n) return false;
  if (n == 1) return std::memchr(text.data(), run[0], text.size()) != nullptr;
  const char* t = text.data();
  const std::size_t positions = text.size() - n + 1;
  const __m128i first = _mm_set1_epi8(run[0]);
  const __m128i last = _mm_set1_epi8(run[n - 1]);
  std::size_t i = 0;
  for (; i + 16 <= positions; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + n - 1));
    auto mask = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(t + i + at + 1, run.data() + 1, n - 2) == 0) return true;
      mask &= mask - 1;
    }
  }
  // The last positions as one more block ending at the last one, when the text is long enough:
  // positions tested twice answer the same.
  if (i < positions && positions >= 16) {
    i = positions - 16;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + n - 1));
    auto mask = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(t + i + at + 1, run.data() + 1, n - 2) == 0) return true;
      mask &= mask - 1;
    }
    return false;
  }
  for (; i < positions; ++i) {
    if (t[i] == run[0] && t[i + n - 1] == run[n - 1] &&
        std::memcmp(t + i + 1, run.data() + 1, n - 2) == 0) {
      return true;
    }
  }
  return false;
}

bool holds(std::string_view text, const PlainRun& run) {
  return run.fold ? holds_folded(text, run.bytes) : holds(text, run.bytes);
}

}  // namespace

struct PatternSet::Impl {
  explicit Impl(const RE2::Options& options) : set(options, RE2::UNANCHORED) {}
  RE2::Set set;
  // Every pattern's run when every pattern is a plain run: a byte search answers for the
  // engine, many times faster over long record texts.
  std::optional<std::vector<PlainRun>> runs;
};

PatternSet::PatternSet(std::unique_ptr<Impl> impl, std::vector<std::string> patterns)
    : impl_(std::move(impl)), patterns_(std::move(patterns)) {}
PatternSet::PatternSet(PatternSet&&) noexcept = default;
PatternSet& PatternSet::operator=(PatternSet&&) noexcept = default;
PatternSet::~PatternSet() = default;

std::vector<int> PatternSet::matches(std::string_view text) const {
  std::vector<int> which;
  if (impl_->runs) {
    for (std::size_t i = 0; i < impl_->runs->size(); ++i) {
      if (holds(text, (*impl_->runs)[i])) which.push_back(static_cast<int>(i));
    }
    return which;
  }
  impl_->set.Match(text, &which);
  std::sort(which.begin(), which.end());
  return which;
}

bool PatternSet::matches_any(std::string_view text) const {
  if (impl_->runs) {
    return std::any_of(impl_->runs->begin(), impl_->runs->end(),
                       [&](const PlainRun& run) { return holds(text, run); });
  }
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
  std::vector<PlainRun> runs;
  for (const auto& p : patterns) {
    std::string_view text = std::visit([](const auto& t) { return std::string_view(t); }, p);
    texts.emplace_back(text);
    if (std::optional<PlainRun> run = plain_ascii_run(text)) runs.push_back(std::move(*run));
    std::string error;
    if (impl->set.Add(text, &error) < 0) {
      return fail(PatternError::invalid(std::move(error)));
    }
  }
  if (!impl->set.Compile()) {
    return fail(PatternError::memory_budget());
  }
  if (runs.size() == texts.size()) impl->runs = std::move(runs);
  return std::optional<PatternSet>(PatternSet(std::move(impl), std::move(texts)));
}

}  // namespace oskel::value
