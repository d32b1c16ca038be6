// Received index partition rows at their edges: partition numbers written as whole decimals,
// fractions, negatives and 2^64; which check wins when both columns are bad; payloads in the
// short inline string form; padded Base64; and a partition received twice.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/bytes/persistent/index_set/kind_builders.h"
#include "oskel/bytes/store/stream/index/parallel_indexer.h"
#include "oskel/std/base64.h"
#include "oskel/value/value/decimal.h"

namespace oskel::bytes {
namespace {

using value::Decimal;
using value::Value;

constexpr IndexId kRedId{0xA1};

IndexSetBuilder red_marked(std::uint64_t page) {
  IndexSetBuilder b({{kRedId, IndexKind::Bitmap}}, 4096, 0);
  static constexpr std::uint8_t kTrue[] = {1};
  EXPECT_TRUE(b.mark_hit(kRedId, page, kTrue));
  return b;
}

std::vector<Value> row(Value a, Value b) {
  std::vector<Value> r;
  r.push_back(std::move(a));
  r.push_back(std::move(b));
  return r;
}

// The decimal coefficient * 10^-scale, negated when asked.
Value dec(u128 coefficient, std::uint32_t scale = 0, bool negative = false) {
  return Value::decimal(*Decimal::from_parts(coefficient, scale, negative));
}

TEST(PartitionRowReception, NumbersPayloadFormsAndWhichCheckWins) {
  const std::string good = base64_encode(red_marked(0).serialize());
  const std::string kNoIndex = "the received index partition doesn't contain an index";
  const std::string kNoPayload = "the received index partition doesn't contain a payload";
  struct Case {
    const char* name;
    std::vector<Value> row;
    std::string message;  // empty: merged as partition `merged`; "*": refused by a later check
    std::size_t merged = 0;
  };
  std::vector<Case> cases;
  cases.push_back({"3.0 is partition 3", row(dec(30, 1), Value::str_view(good, false)), "", 3});
  cases.push_back({"3 is partition 3", row(dec(3), Value::str_view(good, false)), "", 3});
  cases.push_back({"3.5", row(dec(35, 1), Value::str_view(good, false)), kNoIndex});
  cases.push_back({"-1", row(dec(1, 0, true), Value::str_view(good, false)), kNoIndex});
  cases.push_back({"-0.5", row(dec(5, 1, true), Value::str_view(good, false)), kNoIndex});
  cases.push_back(
      {"2^64 as a decimal", row(dec(u128(1) << 64), Value::str_view(good, false)), kNoIndex});
  cases.push_back(
      {"a text index beside a number payload", row(Value::str_view("1", false), dec(1)), kNoIndex});
  cases.push_back({"null index", row(Value::null(), Value::str_view(good, false)), kNoIndex});
  cases.push_back({"null payload", row(dec(0), Value::null()), kNoPayload});
  // A short payload is text like any other: its refusal is the decoder's, not the payload check.
  cases.push_back({"short inline payload", row(dec(0), Value::inline_str("AAAA", false)), "*"});
  cases.push_back({"short owned payload", row(dec(0), Value::string("AAAA")), "*"});
  cases.push_back({"padded Base64", row(dec(0), Value::string("AAA=")), "*"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreParallelIndexer x(IndexSetBuilder({{kRedId, IndexKind::Bitmap}}, 4096, 0), 0, 8, 4);
    while (x.create_partition()) {}
    auto r = receive_partition_row(x, c.row);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().full_message();
      EXPECT_EQ(x.merged_flags()[c.merged], 1);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.message == "*") {
      EXPECT_NE(r.error().message(), kNoPayload);
      EXPECT_NE(r.error().message(), kNoIndex);
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    for (auto f : x.merged_flags()) EXPECT_EQ(f, 0);
  }
}

TEST(PartitionRowReception, APartitionReceivedTwiceIsRefusedAndTheCommitWaitsForEveryOne) {
  StoreParallelIndexer x(IndexSetBuilder({{kRedId, IndexKind::Bitmap}}, 4096, 0), 0, 8, 2);
  while (x.create_partition()) {}
  const std::string first = base64_encode(red_marked(0).serialize());
  ASSERT_TRUE(receive_partition_row(x, row(dec(1), Value::str_view(first, false))));
  const std::string again = base64_encode(red_marked(0).serialize());
  auto twice = receive_partition_row(x, row(dec(1), Value::str_view(again, false)));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "the partition has already been completed");
  // The channel ended here: partition 0 never arrived, so nothing can be committed.
  auto partial = x.commit();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind(), IndexStreamError::Kind::PartialCommit);
}

}  // namespace
}  // namespace oskel::bytes
