#include "oskel/icu/collation.h"

#include <unicode/ucol.h>
#include <unicode/ucoleitr.h>
#include <unicode/uset.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oskel/std/panic.h"

namespace oskel::icu {

namespace {

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

CollatorPtr open_root_collator() {
  UErrorCode status = U_ZERO_ERROR;
  CollatorPtr c(ucol_open("und", &status));
  if (U_FAILURE(status) || c == nullptr) {
    panic("the root collator cannot be opened: " + std::string(u_errorName(status)));
  }
  return c;
}

thread_local CollatorPtr t_collator;

UCollator* thread_collator() {
  if (t_collator == nullptr) t_collator = open_root_collator();
  return t_collator.get();
}

int sign_of(UCollationResult r) { return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0); }

// Weights of the 128 ASCII characters at the three levels the default strength compares, as
// dense ranks (1 = lowest; 0 = ignorable at every level). Comparing the rank sequences level by
// level orders ASCII texts exactly as the collator does, provided every ASCII character yields
// one collation element and no contraction is made of ASCII characters only; both are checked
// when the tables are built.
struct AsciiWeights {
  uint8_t level[3][128] = {};
  bool usable = false;
};

// The sort key of one character split at its level separators (byte 01): primary, secondary and
// tertiary parts.
std::array<std::string, 3> key_levels(const UCollator* coll, char c) {
  UChar u = static_cast<UChar>(static_cast<unsigned char>(c));
  uint8_t key[64];
  int32_t n = ucol_getSortKey(coll, &u, 1, key, sizeof(key));
  std::array<std::string, 3> parts;
  if (n <= 0 || n > static_cast<int32_t>(sizeof(key))) return parts;
  size_t level = 0;
  for (int32_t i = 0; i < n && key[i] != 0; ++i) {
    if (key[i] == 1) {
      if (++level == 3) break;
      continue;
    }
    parts[level].push_back(static_cast<char>(key[i]));
  }
  return parts;
}

// How many collation elements one ASCII character yields (ignorable characters give one zero
// element); -1 when the library cannot say.
int element_count(const UCollator* coll, char c) {
  UChar u = static_cast<UChar>(static_cast<unsigned char>(c));
  UErrorCode status = U_ZERO_ERROR;
  UCollationElements* it = ucol_openElements(coll, &u, 1, &status);
  if (U_FAILURE(status)) return -1;
  int count = 0;
  while (true) {
    int32_t order = ucol_next(it, &status);
    if (U_FAILURE(status)) {
      count = -1;
      break;
    }
    if (order == UCOL_NULLORDER) break;
    // A continuation element carries the rest of a long weight: a second element in the sense
    // of the tables, which cannot represent it.
    ++count;
  }
  ucol_closeElements(it);
  return count;
}

// True when the collator has a contraction or a prefix rule made of ASCII characters only.
bool has_ascii_contraction(const UCollator* coll) {
  UErrorCode status = U_ZERO_ERROR;
  USet* contractions = uset_openEmpty();
  ucol_getContractionsAndExpansions(coll, contractions, nullptr, true, &status);
  bool found = U_FAILURE(status);
  int32_t items = uset_getItemCount(contractions);
  for (int32_t i = 0; i < items && !found; ++i) {
    UChar32 start, end;
    UChar buf[64];
    UErrorCode s = U_ZERO_ERROR;
    int32_t len = uset_getItem(contractions, i, &start, &end, buf, 64, &s);
    if (len <= 0) continue;  // a code point range, not a string
    if (U_FAILURE(s)) {
      found = true;
      break;
    }
    bool all_ascii = true;
    for (int32_t k = 0; k < len; ++k) all_ascii = all_ascii && buf[k] < 0x80;
    found = all_ascii;
  }
  uset_close(contractions);
  return found;
}

AsciiWeights build_ascii_weights() {
  AsciiWeights w;
  CollatorPtr coll = open_root_collator();
  if (has_ascii_contraction(coll.get())) return w;
  std::array<std::array<std::string, 3>, 128> parts;
  for (int c = 0; c < 128; ++c) {
    if (element_count(coll.get(), static_cast<char>(c)) != 1) return w;
    parts[c] = key_levels(coll.get(), static_cast<char>(c));
    bool ignorable = parts[c][0].empty();
    // Either ignorable at every level or weighted at every level.
    for (int l = 1; l < 3; ++l) {
      if (parts[c][l].empty() != ignorable) return w;
    }
  }
  for (int l = 0; l < 3; ++l) {
    std::vector<std::string> distinct;
    for (int c = 0; c < 128; ++c) {
      if (!parts[c][l].empty()) distinct.push_back(parts[c][l]);
    }
    // std::string orders its bytes as unsigned values, as sort keys are compared.
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() > 250) return w;
    for (int c = 0; c < 128; ++c) {
      if (parts[c][l].empty()) continue;
      auto at = std::lower_bound(distinct.begin(), distinct.end(), parts[c][l]);
      w.level[l][c] = static_cast<uint8_t>(1 + (at - distinct.begin()));
    }
  }
  w.usable = true;
  return w;
}

const AsciiWeights& ascii_weights() {
  static const AsciiWeights weights = build_ascii_weights();
  return weights;
}

uint64_t load64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
uint32_t load32(const unsigned char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

bool all_ascii(const unsigned char* p, size_t n) {
  if (n >= 8) {
    uint64_t acc = load64(p + n - 8);
    for (size_t i = 0; i + 8 < n; i += 8) acc |= load64(p + i);
    return (acc & 0x8080808080808080ULL) == 0;
  }
  if (n >= 4) return ((load32(p) | load32(p + n - 4)) & 0x80808080U) == 0;
  unsigned acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return (acc & 0x80) == 0;
}

// Length of the common prefix of two texts.
size_t common_prefix(const unsigned char* a, const unsigned char* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = load64(a + i) ^ load64(b + i);
    if (x != 0) return i + static_cast<size_t>(std::countr_zero(x) / 8);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The collator's answer for two ASCII texts whose bytes first differ at `from` (the shared
// prefix weighs the same at every level, so the comparison starts there).
int compare_ascii(const AsciiWeights& w, const unsigned char* pa, size_t na,
                  const unsigned char* pb, size_t nb, size_t from) {
  for (int l = 0; l < 3; ++l) {
    const uint8_t* weight = w.level[l];
    size_t x = from, y = from;
    while (true) {
      while (x < na && weight[pa[x]] == 0) ++x;
      while (y < nb && weight[pb[y]] == 0) ++y;
      if (x == na || y == nb) break;
      uint8_t wa = weight[pa[x]], wb = weight[pb[y]];
      if (wa != wb) return wa < wb ? -1 : 1;
      ++x;
      ++y;
    }
    if (x < na) return 1;
    if (y < nb) return -1;
  }
  return 0;
}

// The collator's answer, and where the bytes first differ (for the byte tie-break).
struct Collated {
  int order;
  size_t mismatch;
};

Collated collate(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  size_t i = common_prefix(pa, pb, std::min(a.size(), b.size()));
  if (i == a.size() && i == b.size()) return {0, i};
  const AsciiWeights& w = ascii_weights();
  if (w.usable && all_ascii(pa, a.size()) && all_ascii(pb, b.size())) {
    return {compare_ascii(w, pa, a.size(), pb, b.size(), i), i};
  }
  return {library_collated_compare(a, b), i};
}

}  // namespace

int library_collated_compare(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = ucol_strcollUTF8(thread_collator(), a.data(), static_cast<int32_t>(a.size()),
                                        b.data(), static_cast<int32_t>(b.size()), &status);
  // With valid arguments the comparison has no failure path; ill-formed UTF-8 reads as U+FFFD.
  if (U_FAILURE(status)) panic("collation failed: " + std::string(u_errorName(status)));
  return sign_of(r);
}

int collated_compare(std::string_view a, std::string_view b) { return collate(a, b).order; }

int text_order(std::string_view a, std::string_view b) {
  Collated c = collate(a, b);
  if (c.order != 0) return c.order;
  size_t i = c.mismatch;
  if (i < a.size() && i < b.size()) {
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool thread_has_collator() { return t_collator != nullptr; }

}  // namespace oskel::icu
