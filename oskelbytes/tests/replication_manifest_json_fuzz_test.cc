// A peer's manifest text that is cut short or corrupted gives an error value, never a crash (the
// suite runs under ASan and UBSan); what still reads writes back to a text that reads the same.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/store/replication/snapshot/manifest_json.h"
#include "replication_record_test_support.h"

namespace oskel::bytes {
namespace {

using json::JsonPullReader;
using testing::fid;
using testing::make_buf;
using testing::make_columns;
using testing::make_index;
using testing::make_span;
using MO = ManifestOperation;

std::vector<MO> every_operation() {
  IngestBufSnapshot wide = make_buf(kU128Max, 7, Schema::Docs);
  wide.sequence_recover_min = std::nullopt;
  return {MO::CreateIngestBuf{wide, 150},
          MO::AppendIngestBuf{make_buf(5), ByteRange{100, 150}},
          MO::DeleteIngestBuf{make_buf(6, 1, Schema::Series)},
          MO::CreateStableSpan{make_span(7)},
          MO::ShrinkStableSpan{make_span(7), {40, 100}},
          MO::DeleteStableSpan{make_span(8, 100, 200)},
          MO::CreateStableSpanIndexSet{make_index(11, 7)},
          MO::DeleteStableSpanIndexSet{make_index(12, 8)},
          MO::CreateColumnSpan{make_columns(9)},
          MO::ShrinkColumnSpan{make_columns(9), {12, 20}},
          MO::DeleteColumnSpan{make_columns(10, 30, 40)}};
}

// One text per reader, and the reader: true when it read the whole text. A successful read is
// written again and must read back equal.
struct Form {
  std::string text;
  bool (*read)(std::string_view text);
};

template <class T, class Read>
bool read_and_recheck(std::string_view text, Read read) {
  JsonPullReader r(text);
  auto v = read(r);
  if (!v || !r.expect_end()) return false;
  const std::string again = to_json(*v);
  JsonPullReader r2(again);
  auto w = read(r2);
  EXPECT_TRUE(w) << again;
  if (w) {
    EXPECT_EQ(*w, *v) << again;
  }
  return true;
}

std::vector<Form> forms() {
  std::vector<Form> out;
  const auto ops = every_operation();
  out.push_back({to_json(std::span<const MO>(ops)), [](std::string_view t) {
                   JsonPullReader r(t);
                   auto v = read_manifest_operations(r);
                   if (!v || !r.expect_end()) return false;
                   const std::string again = to_json(std::span<const MO>(*v));
                   auto w = parse_manifest_operations(again);
                   EXPECT_TRUE(w) << again;
                   if (w) {
                     EXPECT_EQ(*w, *v);
                   }
                   return true;
                 }});
  auto kind = [](std::string_view t) { return read_and_recheck<Kind>(t, read_kind); };
  out.push_back({to_json(Kind(Kind::IngestBuf{make_buf(5)})), kind});
  out.push_back({to_json(Kind(Kind::StableSpan{make_span(7)})), kind});
  out.push_back({to_json(Kind(Kind::StableSpanIndexSet{make_index(11, 7)})), kind});
  out.push_back({to_json(Kind(Kind::ColumnSpan{make_columns(9)})), kind});
  auto legacy_kind = [](std::string_view t) {
    return read_and_recheck<LegacyKind>(t, read_legacy_kind);
  };
  out.push_back(
      {to_json(LegacyKind(LegacyKind::StableSpan{fid(7), {0, 100}, {0, 90}, 9})), legacy_kind});
  out.push_back(
      {to_json(LegacyKind(LegacyKind::StableSpanIndexSet{fid(11), fid(7)})), legacy_kind});
  auto legacy_buf = [](std::string_view t) {
    return read_and_recheck<LegacyIngestBuf>(t, read_legacy_ingest_buf);
  };
  out.push_back({R"([5,{"start":1000,"end":1060},2])", legacy_buf});
  out.push_back({to_json(LegacyIngestBuf{fid(5), {1000, 1060}, 2}), legacy_buf});
  return out;
}

TEST(ReplicationManifestJsonFuzz, EveryTruncationIsAnErrorValue) {
  for (const Form& f : forms()) {
    ASSERT_TRUE(f.read(f.text)) << f.text;
    for (std::size_t len = 0; len < f.text.size(); ++len) {
      // A copy of exactly the prefix, so that ASan sees any read past its end.
      const std::string cut = f.text.substr(0, len);
      EXPECT_FALSE(f.read(cut)) << cut;
    }
  }
}

TEST(ReplicationManifestJsonFuzz, SeededCorruptionGivesErrorValues) {
  static constexpr std::string_view kAlphabet =
      "{}[]\",:0123456789-+.eE ntrufals\\\x01\x7f\xc3\xff";
  std::mt19937_64 rng(0x5eed1234);
  std::size_t refused = 0;
  std::size_t read = 0;
  for (const Form& f : forms()) {
    for (int round = 0; round < 1500; ++round) {
      std::string text = f.text;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 5) {
          case 0: text[at] = static_cast<char>(text[at] ^ (1u << (rng() % 8))); break;
          case 1: text[at] = kAlphabet[rng() % kAlphabet.size()]; break;
          case 2: text.erase(at, 1 + rng() % 4); break;
          case 3: text.insert(at, 1, kAlphabet[rng() % kAlphabet.size()]); break;
          default: {
            // A stretch of the text repeated: duplicate keys, nested objects, extra elements.
            const std::size_t len = 1 + rng() % std::min<std::size_t>(24, text.size() - at);
            text.insert(at, text.substr(at, len));
            break;
          }
        }
      }
      (f.read(text) ? read : refused) += 1;
    }
  }
  // Most corruptions are refused; some (a digit changed) still read and were checked above.
  EXPECT_GT(refused, read);
  EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace oskel::bytes
