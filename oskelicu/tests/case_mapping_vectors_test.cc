// The simple case operations against the Unicode Character Database files of Debian's
// unicode-data package (installed by scripts/setup): every code point's simple folding against
// CaseFolding.txt (statuses C and S; a code point without such an entry folds to itself) and its
// simple lower- and upper-case mappings against UnicodeData.txt (an empty field maps to itself).

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "oskel/icu/case_mapping.h"

namespace oskel::icu {
namespace {

constexpr char kCaseFolding[] = "/usr/share/unicode/CaseFolding.txt";
constexpr char kUnicodeData[] = "/usr/share/unicode/UnicodeData.txt";
constexpr char32_t kLastCodePoint = 0x10FFFF;

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) fields.push_back(field);
  if (!line.empty() && line.back() == sep) fields.emplace_back();
  return fields;
}

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

char32_t hex(const std::string& s) {
  return static_cast<char32_t>(std::stoul(trim(s), nullptr, 16));
}

// The file's Unicode version from its first line ("# CaseFolding-15.0.0.txt") as "15.0".
std::string file_version(const std::string& first_line) {
  size_t dash = first_line.find('-');
  size_t end = first_line.find(".txt");
  if (dash == std::string::npos || end == std::string::npos) return "";
  std::string v = first_line.substr(dash + 1, end - dash - 1);  // 15.0.0
  return v.substr(0, v.rfind('.'));
}

// When the data files and the library follow the same Unicode version every code point is
// compared; otherwise only code points the library says were assigned by the older of the two.
struct Scope {
  bool same_version = true;
  UVersionInfo limit{};
  bool covers(char32_t c) const {
    if (same_version) return true;
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) return false;
    return std::lexicographical_compare(age, age + 2, limit, limit + 2) ||
           std::equal(age, age + 2, limit);
  }
};

Scope scope_for(const std::string& version) {
  Scope s;
  s.same_version = version == U_UNICODE_VERSION;
  if (!s.same_version) {
    UVersionInfo file{}, lib{};
    u_versionFromString(file, version.c_str());
    u_versionFromString(lib, U_UNICODE_VERSION);
    std::copy(file, file + 4, s.limit);
    if (std::lexicographical_compare(lib, lib + 4, file, file + 4))
      std::copy(lib, lib + 4, s.limit);
  }
  return s;
}

TEST(CaseMappingVectorsTest, SimpleFoldingMatchesCaseFoldingTxt) {
  std::ifstream in(kCaseFolding);
  ASSERT_TRUE(in) << kCaseFolding << " is missing: run scripts/setup (package unicode-data)";
  std::string line;
  std::getline(in, line);
  std::string version = file_version(line);
  ASSERT_FALSE(version.empty()) << line;
  Scope scope = scope_for(version);
  if (!scope.same_version) {
    std::printf("CaseFolding.txt is Unicode %s, the library %s: comparing shared code points\n",
                version.c_str(), U_UNICODE_VERSION);
  }
  std::unordered_map<char32_t, char32_t> simple;
  size_t entries = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = split(line, ';');
    ASSERT_GE(f.size(), 3u) << line;
    std::string status = trim(f[1]);
    if (status != "C" && status != "S") continue;
    simple[hex(f[0])] = hex(f[2]);
    ++entries;
  }
  EXPECT_GT(entries, 1400u);
  size_t wrong = 0;
  for (char32_t c = 0; c <= kLastCodePoint && wrong < 20; ++c) {
    if (!scope.covers(c)) continue;
    auto it = simple.find(c);
    char32_t expected = it == simple.end() ? c : it->second;
    if (simple_fold(c) != expected) {
      ++wrong;
      ADD_FAILURE() << std::hex << "U+" << uint32_t(c) << " folds to U+" << uint32_t(simple_fold(c))
                    << ", CaseFolding.txt says U+" << uint32_t(expected);
    }
  }
}

TEST(CaseMappingVectorsTest, SimpleLowerAndUpperMatchUnicodeDataTxt) {
  std::ifstream in(kUnicodeData);
  ASSERT_TRUE(in) << kUnicodeData << " is missing: run scripts/setup (package unicode-data)";
  std::ifstream folding(kCaseFolding);
  std::string first;
  std::getline(folding, first);
  Scope scope = scope_for(file_version(first));  // the package ships one version of both files
  std::unordered_map<char32_t, std::pair<char32_t, char32_t>> maps;  // upper, lower
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, ';');
    ASSERT_GE(f.size(), 14u) << line;
    char32_t c = hex(f[0]);
    char32_t upper = f[12].empty() ? c : hex(f[12]);
    char32_t lower = f[13].empty() ? c : hex(f[13]);
    if (upper != c || lower != c) maps[c] = {upper, lower};
  }
  EXPECT_GT(maps.size(), 2500u);
  size_t wrong = 0;
  for (char32_t c = 0; c <= kLastCodePoint && wrong < 20; ++c) {
    if (!scope.covers(c)) continue;
    auto it = maps.find(c);
    char32_t upper = it == maps.end() ? c : it->second.first;
    char32_t lower = it == maps.end() ? c : it->second.second;
    if (simple_upper(c) != upper || simple_lower(c) != lower) {
      ++wrong;
      ADD_FAILURE() << std::hex << "U+" << uint32_t(c) << ": upper U+" << uint32_t(simple_upper(c))
                    << " lower U+" << uint32_t(simple_lower(c)) << ", UnicodeData.txt says U+"
                    << uint32_t(upper) << " U+" << uint32_t(lower);
    }
  }
}

}  // namespace
}  // namespace oskel::icu
