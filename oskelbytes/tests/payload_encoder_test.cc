// Encoding record payloads for ingest buffers: the uncompressed layout by hand, the Snappy
// reservation and framer reuse, incompressible texts around the 1,024-byte chunk size under every
// scheme, and the statistics a writer chooses new files' schemes from.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/store/payload/compression_stats.h"
#include "oskel/bytes/store/payload/payload_encoder.h"

namespace oskel::bytes {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PayloadEncoder, UncompressedPayloadsByHand) {
  PayloadEncoderContext ctx;
  struct Case {
    std::string text;
    std::vector<std::uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {"", {0x00, 0x00, 0x00, 0x00}},
      {"123456789", {0x83, 0x92, 0x06, 0xE3, '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out{0x55};  // bytes already there stay
    auto r = encode_record_payload(ctx, Compression::uncompressed(), CompressionStats{},
                                   bytes_of(c.text), out);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::vector<std::uint8_t>(r->begin(), r->end()), c.expected);
    EXPECT_EQ(out.size(), 1 + c.expected.size());
  }
}

TEST(PayloadEncoder, SnappyReservesPerStartedChunkAndReusesItsFramer) {
  PayloadEncoderContext ctx;
  const std::string text(1025, 'a');
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(
      encode_record_payload(ctx, Compression::snappy(), CompressionStats{}, bytes_of(text), out));
  EXPECT_EQ(out.capacity(), 2u * 1234u);
  ASSERT_TRUE(ctx.state.snappy.has_value());
  const SnappyFrameWriter* framer = &*ctx.state.snappy;
  out.clear();
  ASSERT_TRUE(
      encode_record_payload(ctx, Compression::snappy(), CompressionStats{}, bytes_of(text), out));
  EXPECT_EQ(&*ctx.state.snappy, framer);
  EXPECT_EQ(out.capacity(), 2u * 1234u);  // no growth for a record of the same size
}

// Random bytes do not compress: Snappy stores them as literal chunks, the framing's worst case.
TEST(PayloadEncoder, IncompressibleTextsRoundTripUnderEveryScheme) {
  std::mt19937_64 rng(7);
  auto trained = make_dictionary_trainer(false);
  CompressionStats with_trainer{nullptr, trained};
  const std::vector<std::pair<const char*, Compression>> schemes = {
      {"uncompressed", Compression::uncompressed()},
      {"snappy", Compression::snappy()},
      {"jz1 without dictionary", Compression::jz(JzDictionary::empty())},
  };
  PayloadEncoderContext ctx;
  for (const auto& [name, compression] : schemes) {
    for (std::size_t k = 0; k <= 4; ++k) {
      for (std::size_t n : {1024 * k, 1024 * k + 1}) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(n));
        std::string text(n, '\0');
        for (char& c : text) c = static_cast<char>(rng());
        std::vector<std::uint8_t> out;
        auto encoded = encode_record_payload(ctx, compression, with_trainer, bytes_of(text), out);
        ASSERT_TRUE(encoded) << encoded.error().full_message();
        std::vector<std::uint8_t> decoded;
        auto d = compression.decode(ChunkedPayload::whole(*encoded), decoded);
        ASSERT_TRUE(d) << d.error().full_message();
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), text);
      }
    }
  }
  std::lock_guard lock(trained.trainer->mutex);
  EXPECT_GT(trained.trainer->trainer.observed(), 0u);
}

// A text prepared on another thread (`PreparedTexts`) is stored as the text alone is, under
// every scheme, and the trainer learns the same from it: texts Snappy keeps compressed and texts
// it stores as they are (each chunk judged alone), around the chunk sizes, empty, and one prepared
// without its framing and with another text's cut (not used).
TEST(PayloadEncoder, PreparedTextsEncodeAndTrainAsTheTextsAlone) {
  std::mt19937_64 rng(11);
  auto random_text = [&](std::size_t n) {
    std::string t(n, '\0');
    for (char& c : t) c = static_cast<char>(rng());
    return t;
  };
  std::vector<std::string> texts = {
      "",
      "{\"a\":1}",
      std::string(1024, 'a'),
      std::string(65537, 'b'),
      random_text(1023),
      random_text(65536),
      random_text(65537),
      random_text(70000) + std::string(5000, 'c'),
      std::string(65536, 'd') + random_text(100),
  };
  for (int i = 0; i < 200; ++i) {
    texts.push_back("{\"@t\":\"2024-03-01T12:00:0" + std::to_string(i % 10) +
                    "Z\",\"@mt\":\"Request {RequestPath} completed\",\"RequestPath\":\"/api/" +
                    std::to_string(rng() % 50) + "\",\"Elapsed\":" + std::to_string(rng() % 999) +
                    "}");
  }
  PreparedTexts prepared;
  for (int round = 0; round < 2; ++round) {  // a cleared run is made again
    prepared.clear();
    for (const std::string& t : texts) prepared.add(t);
  }
  ASSERT_EQ(prepared.size(), texts.size());
  std::vector<std::uint8_t> blob;
  {
    DictionaryTrainer t;
    for (const std::string& text : texts) t.observe_text(bytes_of(text));
    ASSERT_TRUE(write_dictionary(t, 1 << 16, 0, blob).has_value());
  }
  auto dict = load_dictionary(blob);
  ASSERT_TRUE(dict.has_value());
  const std::vector<std::pair<const char*, Compression>> schemes = {
      {"uncompressed", Compression::uncompressed()},
      {"snappy", Compression::snappy()},
      {"jz1", Compression::jz(*dict)},
  };
  std::size_t kept = 0, stored = 0;  // Snappy chunks compressed and left as they are
  for (const auto& [name, compression] : schemes) {
    SCOPED_TRACE(name);
    auto plain = make_dictionary_trainer(false);
    auto fed = make_dictionary_trainer(false);
    PayloadEncoderContext plain_ctx, fed_ctx;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(i);
      PreparedText p = prepared.at(i);
      ASSERT_TRUE(p.snappy && p.cut);
      if (i == 1) {  // no framing, and another text's cut
        p.snappy.reset();
        p.cut = prepared.at(2).cut;
      }
      std::vector<std::uint8_t> a{0x55}, b{0x55};
      auto ea = encode_record_payload(plain_ctx, compression, CompressionStats{nullptr, plain},
                                      bytes_of(texts[i]), a);
      auto eb = encode_record_payload(fed_ctx, compression, CompressionStats{nullptr, fed},
                                      bytes_of(texts[i]), b, &p);
      ASSERT_TRUE(ea && eb);
      EXPECT_EQ(b, a);
      if (compression.kind() != Compression::Kind::Snappy) continue;
      if (p.snappy)
        EXPECT_EQ(std::vector<std::uint8_t>(p.snappy->begin(), p.snappy->end()),
                  std::vector<std::uint8_t>(a.begin() + 1, a.end()));
      // Walk the chunks: each a type byte, a 24-bit length, then its bytes.
      for (std::size_t at = 1; at + 4 <= a.size();) {
        (a[at] == 0x00 ? kept : stored) += 1;
        at += 4 + (a[at + 1] | a[at + 2] << 8 | a[at + 3] << 16);
      }
    }
    std::lock_guard la(plain.trainer->mutex), lb(fed.trainer->mutex);
    const DictionaryTrainer& ta = plain.trainer->trainer;
    const DictionaryTrainer& tb = fed.trainer->trainer;
    EXPECT_EQ(tb.observed(), ta.observed());
    EXPECT_EQ(tb.pending(), ta.pending());
    EXPECT_EQ(tb.promoted(), ta.promoted());
    EXPECT_EQ(tb.entry_count(), ta.entry_count());
    std::vector<std::uint8_t> da, db;
    ASSERT_TRUE(write_dictionary(ta, 1 << 16, 0, da).has_value());
    ASSERT_TRUE(write_dictionary(tb, 1 << 16, 0, db).has_value());
    EXPECT_EQ(db, da);
    EXPECT_GT(ta.promoted(), 0u);
  }
  EXPECT_GT(kept, 3u);
  EXPECT_GT(stored, 3u);
}

TEST(PayloadEncoder, TickSizeWindowCountsNearTicksAndAverages) {
  const TickInterval interval(10);
  TickSizeWindow w(4);
  // Exactly interval x buckets from the reference is still counted; one tick further is not.
  w.record(100, interval, 140, 100);   // bucket 14 % 4 = 2
  w.record(100, interval, 150, 1000);  // too far
  w.record(100, interval, 70, 300);    // bucket 3
  w.record(100, interval, 50, 1000);   // too far
  EXPECT_EQ(w.average(), 200u);
  // A bucket taken by another tick starts again from zero.
  w.record(100, interval, 60, 50);  // bucket 2 again
  EXPECT_EQ(w.average(), (50u + 300u) / 2u);
  EXPECT_EQ(TickSizeWindow(3).average(), 0u);
}

TEST(PayloadEncoder, CoverageOfAnEmptyTrainerIsZero) {
  DictionaryTrainer t;
  EXPECT_EQ(coverage_percent(t), 0u);
  const std::string piece = "\"level\":\"information\",";
  for (int i = 0; i < 50; ++i) t.observe_text(bytes_of(piece));
  EXPECT_GT(coverage_percent(t), 0u);
  EXPECT_LE(coverage_percent(t), 100u);
}

TEST(PayloadEncoder, RegistryMakesEachFeaturesStatisticsOnce) {
  int made = 0;
  CompressionStatsRegistry r([&](StoreFeature) {
    ++made;
    return CompressionStats{std::make_shared<TickSizeWindow>(2), std::nullopt};
  });
  auto a = r.get_or_create(StoreFeature::Stream);
  auto b = r.get_or_create(StoreFeature::Stream);
  auto c = r.get_or_create(StoreFeature::Series);
  EXPECT_EQ(a.window, b.window);
  EXPECT_NE(a.window, c.window);
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace oskel::bytes
