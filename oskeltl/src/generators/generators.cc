/*
 * Builds generators of synthetic JSON documents from small parts that append text and, where they
 * vary, step their own state. build_generator derives the starting states from one seed, so the
 * same seed gives the same sequence of documents, and moves the seed on for the next generator.
 * The literals between the varying parts hold the braces, quotes and commas, so the parts form
 * valid JSON only together and in order. Parts that must agree are separate copies with equal
 * state, which stay equal because each is written once per document.
 */
#include "oskel/tl/generators/generators.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "oskel/std/endian.h"
#include "oskel/std/murmur3.h"
#include "oskel/std/panic.h"

namespace oskel::tl {

namespace {

// Seed expressions are c plus multiples of D, some with a small offset. They may wrap modulo 2^64,
// and the remainders taken below bring them into range.
constexpr std::uint64_t D = kGeneratorSeedStep;
constexpr std::uint64_t kSeedModulus = 100'000;
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};
constexpr std::uint64_t kU32Max = 0xFFFF'FFFFu;

// The fixed texts of both templates. They hold no white space and no exponent numbers, so every
// document passes the ingest check.
constexpr std::string_view kRequestPathTemplate = "api/orders/{{OrderId}}";
// Doubled braces are the message template escape for literal ones, so the template above renders
// as this text.
constexpr std::string_view kRequestPath = "api/orders/{OrderId}";
constexpr std::string_view kRequestTarget = "/api/orders/QX-2718";
constexpr std::string_view kHost = "shop.example.com";
// Has to follow an open instance id string: it closes that string, then the instance, service and
// "@ra" objects, so whatever comes next is a member of the document itself.
constexpr std::string_view kServiceAndSdk =
    "\"},\"name\":\"storefront\",\"version\":\"2.4.1\"},\"telemetry\":{\"sdk\":{\"language\":"
    "\"dotnet\",\"name\":\"opentelemetry\",\"version\":\"1.7.0\"}}}";
constexpr std::string_view kInstanceId = "4f1c2b7e-9a3d-4e8b-b6c1-2d5f8a0e7c39";

// The result is below 100,000, so the cast loses nothing: 1,234,567 gives seed 34,567.
std::uint32_t seed_of(std::uint64_t expression) {
  return static_cast<std::uint32_t>(expression % kSeedModulus);
}

GeneratorPartPtr literal(std::string text) {
  return std::make_unique<LiteralPart>(std::move(text));
}

// The part starts between min and max - 1: range(183, 702, 1000) starts at 183 + 1000 % 519 = 664.
// max must be above min already here, since the remainder is taken before the constructor checks
// it.
GeneratorPartPtr range(std::uint64_t min, std::uint64_t max, std::uint64_t expression) {
  return std::make_unique<RangePart>(min, max, min + expression % (max - min));
}

// The counter is all that changes between writes, so modulus caps the number of distinct ids. It
// must be above 0 already here, because the remainder is taken before the constructor's check.
GeneratorPartPtr hex_id(std::size_t length, std::uint64_t counter_expression, std::uint64_t modulus,
                        std::uint64_t seed_expression) {
  return std::make_unique<HexIdPart>(length, counter_expression % modulus, modulus,
                                     seed_of(seed_expression));
}

// The list must not be empty, as its size is the divisor that picks the starting text.
GeneratorPartPtr choice_of_literals(std::initializer_list<std::string_view> texts,
                                    std::uint64_t index_expression) {
  std::vector<GeneratorPartPtr> parts;
  for (std::string_view t : texts) parts.push_back(literal(std::string(t)));
  const std::size_t index = static_cast<std::size_t>(index_expression % parts.size());
  return std::make_unique<ChoicePart>(std::move(parts), index);
}

GeneratorPartPtr templ(std::vector<GeneratorPartPtr> parts) {
  return std::make_unique<TemplatePart>(std::move(parts));
}

// The eight hexadecimal digits of `v`, most significant first.
void hex8(std::uint32_t v, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The shifts run from 28 down to 0, so 0x2a gives "0000002a". Exactly eight characters are
  // written, with no terminator.
  for (std::size_t i = 0; i < 8; ++i) out[i] = kDigits[(v >> (28 - 4 * i)) & 0xF];
}

GeneratorPartPtr event_generator(std::uint64_t c) {
  std::vector<GeneratorPartPtr> p;
  p.push_back(literal("{\"@mt\":\"" + std::string(kRequestPathTemplate) + "\",\"@m\":\"" +
                      std::string(kRequestPath) + "\",\"@i\":"));
  p.push_back(range(183, 702, c + D));
  p.push_back(literal(",\"@l\":\""));
  p.push_back(choice_of_literals({"OK", "Information", "Warning", "ERROR"}, c + 2 * D));
  p.push_back(literal("\",\"@tr\":\""));
  // Five documents in a row share a trace id before the next one is made.
  p.push_back(std::make_unique<RepeatPart>(hex_id(32, c + 3 * D, 1'000'000, c + 4 * D), 5));
  p.push_back(literal("\",\"@sp\":\""));
  p.push_back(hex_id(16, c + 5 * D, 20, c + 6 * D));
  p.push_back(literal("\",\"@st\":63836289655"));
  // This digit falls inside one JSON number begun by the literal before and ended by the one
  // after: a 3 gives 638362896553438100. White space or a quote between the three parts would
  // break the number.
  p.push_back(range(0, 10, c + 7 * D));
  p.push_back(literal("438100,\"@ps\":\""));
  // The parent span id has the span id's state, so the two are always equal.
  p.push_back(hex_id(16, c + 5 * D, 20, c + 6 * D));
  p.push_back(literal("\",\"@ra\":{\"service\":{\"instance\":{\"id\":\"" +
                      std::string(kInstanceId) + std::string(kServiceAndSdk) +
                      ",\"Site\":\"Production\",\"http\":{\"flavor\":\"1.1\",\"method\":\"GET\","
                      "\"route\":\"" +
                      std::string(kRequestPath) + "\",\"scheme\":\"https\",\"status_code\":"));
  p.push_back(choice_of_literals({"200", "205", "302", "404", "500"}, c + 8 * D));
  p.push_back(literal(",\"target\":\"" + std::string(kRequestTarget) + "\",\"url\":\"https://" +
                      std::string(kHost) + std::string(kRequestTarget) +
                      "?view=summary&page=2\"},\"net\":{\"host\":{\"name\":\"" +
                      std::string(kHost) + "\"}}}"));
  return templ(std::move(p));
}

// A pool cycles through at most `modulus` instance ids and writes each three times before moving
// on.
GeneratorPartPtr instance_pool(std::uint64_t modulus, std::uint64_t counter_expression,
                               std::uint64_t seed_expression) {
  return std::make_unique<RepeatPart>(
      std::make_unique<UuidPart>(counter_expression % modulus, modulus, seed_of(seed_expression)),
      3);
}

GeneratorPartPtr metric_generator(std::uint64_t c) {
  std::vector<GeneratorPartPtr> p;
  p.push_back(literal("{"));
  p.push_back(literal("\"@ra\":{\"service\":{\"instance\":{\"id\":\""));
  {
    std::vector<GeneratorPartPtr> pools;
    pools.push_back(instance_pool(2, c + 1, c + 2 * D));
    pools.push_back(instance_pool(3, c + 3 * D + 1, c + 4 * D + 1));
    pools.push_back(instance_pool(100, c + 3 * D + 2, c + 4 * D + 2));
    pools.push_back(instance_pool(300, c + 3 * D + 3, c + 4 * D + 3));
    // Only the chosen pool is written, so a pool steps once in four documents. With three repeats,
    // an id from one pool appears in documents 1, 5 and 9, and the pool's next id first in
    // document 13.
    p.push_back(
        std::make_unique<ChoicePart>(std::move(pools), static_cast<std::size_t>((c + 3 * D) % 4)));
  }
  p.push_back(literal(std::string(kServiceAndSdk) + ","));
  p.push_back(literal("\"@d\":{"));

  // The state of one metric's name, kept in one place because two separate parts are built from
  // it: one for the declaration and one for the value.
  struct MetricName {
    std::uint64_t modulus;
    std::uint64_t counter;
    std::uint64_t seed;
  };
  // The moduli are pairwise coprime, so the six counters return to the same combination only after
  // 2 * 3 * 5 * 7 * 11 * 13 = 30,030 documents.
  const MetricName metrics[6] = {
      {2, c, c + 5 * D},
      {3, c + 6 * D + 1, c + 7 * D + 1},
      {5, c + 6 * D + 2, c + 7 * D + 2},
      {7, c + 6 * D + 3, c + 7 * D + 3},
      {11, c + 6 * D + 4, c + 7 * D + 4},
      {13, c + 6 * D + 5, c + 7 * D + 5},
  };
  // The sixth declaration is the last member of "@d" and so takes no comma.
  for (int k = 0; k < 6; ++k) {
    const MetricName& m = metrics[k];
    p.push_back(metric_declaration(hex_id(6, m.counter, m.modulus, m.seed), k == 5));
  }
  p.push_back(literal("},"));
  for (int k = 0; k < 6; ++k) {
    const MetricName& m = metrics[k];
    GeneratorPartPtr value;
    // Metrics 0 to 2 get changing values. The range of metric 3 holds just 0, so it is as constant
    // as the literals of the last two.
    switch (k) {
      case 0: value = range(0, 10, c + 6 * D); break;
      case 1: value = range(0, 47, c + 7 * D); break;
      case 2: value = range(kU32Max, kU64Max, c + 8 * D); break;
      case 3: value = range(0, 1, 0); break;
      case 4: value = literal("0"); break;
      default: value = literal("1"); break;
    }
    p.push_back(
        named_value("metric", hex_id(6, m.counter, m.modulus, m.seed), std::move(value), false));
  }
  p.push_back(named_value("label", hex_id(6, c + 10 * D, 17, c + 11 * D),
                          quoted_part(hex_id(16, c + 12 * D, 73, c + 13 * D)), false));
  p.push_back(named_value("label", hex_id(6, c + 12 * D + 1, 19, c + 13 * D + 1),
                          quoted_part(hex_id(32, c + 14 * D, 100'000, c + 15 * D)), false));
  p.push_back(named_value("label", hex_id(6, c + 12 * D + 2, 23, c + 13 * D + 2),
                          range(0, kU64Max, c + 16 * D), false));
  // The one member written as last: the labels follow the metric values, and a comma here would
  // stand before the closing brace.
  p.push_back(named_value("label", hex_id(6, c + 12 * D + 3, 29, c + 13 * D + 3),
                          quoted_part(literal("x")), true));
  p.push_back(literal("}"));
  return templ(std::move(p));
}

}  // namespace

Result<void> LiteralPart::write(std::string& out) {
  out.append(text_);
  return {};
}

RangePart::RangePart(std::uint64_t min, std::uint64_t max, std::uint64_t current)
    : min_(min), max_(max), current_(current) {
  // write relies on this: it compares for equality with max_, so a value starting at or beyond the
  // end would not wrap there.
  if (!(min < max) || current < min || current >= max)
    panic("a range part starts outside its range");
}

Result<void> RangePart::write(std::string& out) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, current_).ptr;
  out.append(text, end);
  // The value wraps before it is ever written as max_: a range from 0 to 10 writes 9 and then 0.
  // As max_ is at most 2^64 - 1, the increment cannot overflow.
  ++current_;
  if (current_ == max_) current_ = min_;
  return {};
}

ChoicePart::ChoicePart(std::vector<GeneratorPartPtr> parts, std::size_t index)
    : parts_(std::move(parts)), index_(index) {
  if (parts_.empty() || index_ >= parts_.size()) panic("a choice part needs a part at its index");
}

// Only the part at the index is written and steps its state; the others wait for their turn. When
// that part fails, the index stays, so the next call tries the same part again.
Result<void> ChoicePart::write(std::string& out) {
  OSKEL_TRY(parts_[index_]->write(out));
  index_ = (index_ + 1) % parts_.size();
  return {};
}

HexIdPart::HexIdPart(std::size_t length, std::uint64_t counter, std::uint64_t modulus,
                     std::uint32_t seed)
    : length_(length), counter_(counter), modulus_(modulus), seed_(seed) {
  if (modulus == 0) panic("a hex id part needs a modulus above 0");
}

Result<void> HexIdPart::write(std::string& out) {
  std::uint64_t v = counter_;
  // The stored counter moves by one per id, however many hashes the id takes. A 32-digit id from
  // counter 7 joins the hashes of 7, 8, 9 and 10, and the next id starts with the hash of 8.
  counter_ = (v + 1) % modulus_;
  // The digits are made eight at a time at the end of `out`, which is then cut to the length.
  const std::size_t at = out.size();
  out.resize(at + (length_ + 7) / 8 * 8);
  // Taken after the resize, which may move the string's buffer. A length of 6 grows the string by
  // 8 and needs one round; a length of 32 needs four.
  char* digits = out.data() + at;
  for (std::size_t done = 0; done < length_; done += 8) {
    std::array<std::uint8_t, 8> bytes;
    // Fixing the byte order keeps the ids the same on every platform.
    store_u64_le(bytes.data(), v);
    hex8(murmur3_x86_32(bytes.data(), bytes.size(), seed_), digits + done);
    ++v;
  }
  out.resize(at + length_);
  return {};
}

Result<void> UuidPart::write(std::string& out) {
  digits_.clear();
  OSKEL_TRY(id_.write(digits_));
  // 8-4-4-4-12: the digits with a hyphen before the 9th, 13th, 17th and 21st.
  char text[36];
  // The copies below read 32 digits, so id_ must write at least that many.
  const char* d = digits_.data();
  std::memcpy(text, d, 8);
  text[8] = '-';
  std::memcpy(text + 9, d + 8, 4);
  text[13] = '-';
  std::memcpy(text + 14, d + 12, 4);
  text[18] = '-';
  std::memcpy(text + 19, d + 16, 4);
  text[23] = '-';
  std::memcpy(text + 24, d + 20, 12);
  out.append(text, sizeof text);
  return {};
}

RepeatPart::RepeatPart(GeneratorPartPtr inner, std::uint64_t times)
    : inner_(std::move(inner)), times_(times) {
  if (times == 0) panic("a repeat part repeats at least once");
}

// The inner part is asked for new text only when the cached text is used up, so its state steps
// once in times_ writes. If it fails, remaining_ stays 0 and the next call asks again.
Result<void> RepeatPart::write(std::string& out) {
  if (remaining_ == 0) {
    cached_.clear();
    OSKEL_TRY(inner_->write(cached_));
    remaining_ = times_;
  }
  out.append(cached_);
  --remaining_;
  return {};
}

// Stops at the first part that fails. Text already appended stays in `out`, and the parts before
// the failing one have already stepped.
Result<void> TemplatePart::write(std::string& out) {
  for (const GeneratorPartPtr& part : parts_) OSKEL_TRY(part->write(out));
  return {};
}

GeneratorPartPtr quoted_part(GeneratorPartPtr part) {
  std::vector<GeneratorPartPtr> p;
  p.push_back(literal("\""));
  p.push_back(std::move(part));
  p.push_back(literal("\""));
  return templ(std::move(p));
}

// The "metric" prefix here must match the one metric_generator passes to named_value, or declared
// names and value names would differ.
GeneratorPartPtr metric_declaration(GeneratorPartPtr name, bool last) {
  std::vector<GeneratorPartPtr> p;
  p.push_back(literal("\"metric"));
  p.push_back(std::move(name));
  p.push_back(literal(last ? "\":{\"kind\":\"Sum\"}" : "\":{\"kind\":\"Sum\"},"));
  return templ(std::move(p));
}

GeneratorPartPtr named_value(std::string_view prefix, GeneratorPartPtr name, GeneratorPartPtr value,
                             bool last) {
  std::vector<GeneratorPartPtr> p;
  p.push_back(literal("\"" + std::string(prefix)));
  p.push_back(std::move(name));
  p.push_back(literal("\":"));
  p.push_back(std::move(value));
  p.push_back(literal(last ? "" : ","));
  return templ(std::move(p));
}

// An object other than "series" gives the event generator. The seed moves on by the largest
// multiple of D the chosen template uses, 16 or 8, so the next generator starts from a different
// point; a change to a template's expressions has to keep this step in line.
GeneratorPartPtr build_generator(std::uint64_t& seed, std::string_view object) {
  const std::uint64_t c = seed;
  if (object == "series") {
    seed = c + 16 * D;
    return metric_generator(c);
  }
  seed = c + 8 * D;
  return event_generator(c);
}

}  // namespace oskel::tl
