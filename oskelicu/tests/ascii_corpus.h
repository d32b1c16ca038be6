#pragma once

// Generated pairs of ASCII texts that reach every level of the root collation: letters of both
// cases, digits, punctuation and spaces (weighted at the first level), ignorable control
// characters, and pairs that share a prefix and then differ by one edit, by case only or by an
// ignorable only. Shared by the collation tests and the collation benchmark's long check.

#include <cctype>
#include <random>
#include <string>
#include <utility>

namespace oskel::icu {

class AsciiCorpus {
 public:
  explicit AsciiCorpus(std::mt19937_64& rng) : rng_(rng) {}

  char character() {
    int r = below(100);
    if (r < 40) return static_cast<char>('a' + below(26));
    if (r < 60) return static_cast<char>('A' + below(26));
    if (r < 75) return static_cast<char>('0' + below(10));
    if (r < 90) {
      static constexpr char kPunct[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
      return kPunct[below(sizeof(kPunct) - 1)];
    }
    if (r < 95) return " \t\n\r\v\f"[below(6)];
    return control();
  }

  char control() {
    int r = below(28);
    if (r == 27) return 0x7F;
    if (r < 9) return static_cast<char>(r);    // 0x00..0x08
    return static_cast<char>(0x0E + (r - 9));  // 0x0E..0x1F
  }

  std::string text(int max_len = 10) {
    std::string s;
    int n = below(max_len + 1);
    for (int i = 0; i < n; ++i) s.push_back(character());
    return s;
  }

  std::pair<std::string, std::string> pair() {
    std::string a = text();
    std::string b = a;
    int edits = 1 + below(2);
    for (int e = 0; e < edits; ++e) edit(b);
    if (below(2) == 0) a.swap(b);
    return {a, b};
  }

 private:
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  void edit(std::string& s) {
    size_t at = s.empty() ? 0 : static_cast<size_t>(below(static_cast<int>(s.size())));
    switch (below(10)) {
      case 0: s = text(); break;
      case 1:  // flip the case of one character
        if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[at]))) s[at] ^= 0x20;
        break;
      case 2:
        if (!s.empty()) s[at] = character();
        break;
      case 3: s.insert(s.begin() + static_cast<long>(at), character()); break;
      case 4:
        if (!s.empty()) s.erase(at, 1);
        break;
      case 5: s.insert(s.begin() + static_cast<long>(at), control()); break;
      case 6: s.resize(at); break;
      case 7: s += text(4); break;
      case 8:
        if (s.size() >= 2 && at + 1 < s.size()) std::swap(s[at], s[at + 1]);
        break;
      default: break;  // identical texts
    }
  }

  std::mt19937_64& rng_;
};

}  // namespace oskel::icu
