// jz1 values, dictionaries and compression meta values from a damaged or forged file. Loading
// and decoding fail only by error values; the decoders agree with each other; the encoders (the
// hit map, the flat table, the plan) write the same bytes, which decode back to the text; and a
// dictionary trained from the input loads and round-trips it.
//
// Input: a mode byte, a u16 split, then the rest cut at the split into a first and a second part.
//   mode 0: the first part is a dictionary blob, the second a stored value and a text
//   mode 1: the first part is text a trainer observes; its dictionary decodes the second part as a
//           stored value and round-trips both parts as texts
//   mode 2: the first part is a block of meta records, the second a stored payload for its codec
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/bytes/persistent/record_scan.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;
using namespace oskel::bytes;

void check(bool ok) {
  if (!ok) std::abort();
}

// Every decoder of a stored value gives the same answer.
void check_decoders(const JzDictionary& dict, View stored) {
  // Bytes already in the output stay; a failure adds nothing.
  Bytes first = {1, 2, 3};
  const auto decoded = jz_decode(stored, dict, first);
  check(first.size() >= 3 && first[0] == 1 && first[1] == 2 && first[2] == 3);
  if (!decoded) check(first.size() == 3);

  Bytes reused(stored.size() % 97, 0xA5);
  const auto reused_len = jz_decode_reusing(stored, dict, reused);
  check(reused_len.has_value() == decoded.has_value());

  auto header = JzHeader::read(stored, dict);
  if (!decoded.has_value()) {
    if (header) {
      Bytes room(header->decompressed_len);
      JzDecoder d(*header);
      check(!d.read_for_reader(room).has_value());
    }
    return;
  }
  const View text = View(first).subspan(3);
  check(*reused_len == text.size());
  check(std::memcmp(reused.data(), text.data(), text.size()) == 0);
  check(header.has_value() && header->decompressed_len == text.size());
  auto scanned = jz_scan_length(dict, header->chunks);
  check(scanned.has_value() && *scanned == text.size());
  Bytes room(text.size());
  JzDecoder d(*header);
  auto n = d.read_for_reader(room);
  check(n.has_value() && *n == text.size() && room == Bytes(text.begin(), text.end()));
}

// The three encoders agree, and what they write decodes to the text.
void check_round_trip(const JzDictionary& dict, View text) {
  Bytes by_map = {7};
  auto n = jz_encode(dict, text, by_map);
  check(n.has_value() && *n + 1 == by_map.size());

  const JzFinder finder(dict);
  Bytes by_table;
  auto m = jz_encode(finder, text, by_table);
  check(m.has_value());
  check(View(by_map).subspan(1).size() == by_table.size() &&
        std::memcmp(by_map.data() + 1, by_table.data(), by_table.size()) == 0);

  JzPlan plan = JzPlan::build(dict, text);
  Bytes planned(plan.size());
  auto w = plan.write(planned);
  check(w.has_value() && *w == plan.size() && planned == by_table);

  Bytes back;
  auto d = jz_decode(by_table, dict, back);
  check(d.has_value() && back == Bytes(text.begin(), text.end()));

  // The same value with one byte changed, or cut short, as a damaged file holds it: every decoder
  // still gives the same answer.
  check_decoders(dict, by_table);
  Bytes damaged = by_table;
  const std::size_t at = (text.empty() ? 0 : text[0] * 131u + text.size()) % damaged.size();
  damaged[at] ^= static_cast<std::uint8_t>(1u << (text.size() % 8));
  check_decoders(dict, damaged);
  check_decoders(dict, View(by_table).first(at));
}

void forged_dictionary(View blob, View value) {
  auto dict = load_dictionary(blob);
  if (!dict) return;
  check_decoders(*dict, value);
  check_round_trip(*dict, value);
}

void trained_dictionary(std::uint16_t split, View text, View value) {
  DictionaryTrainer trainer;
  trainer.min_len = 1 + (split & 7);
  trainer.promote_after = static_cast<std::uint16_t>(1 + ((split >> 3) & 3));
  trainer.capacity = 16 + ((split >> 5) & 63);
  for (int i = 0; i < 4; ++i) trainer.observe_text(text);
  Bytes blob;
  const std::uint64_t max_fragment_bytes = (split >> 11) == 31 ? 0xFFFFFFFFu : (split >> 11) * 64;
  auto written = write_dictionary(trainer, max_fragment_bytes, 0, blob);
  check(written.has_value() && *written == blob.size());
  auto dict = load_dictionary(blob);
  check(dict.has_value());
  check_round_trip(*dict, text);
  check_round_trip(*dict, value);
  check_decoders(*dict, value);
}

void meta_and_payload(View meta, View payload) {
  // The block read whole and record by record gives the same values, and writes back to a block
  // that reads the same.
  auto values = FileMetaValues::parse(meta);
  if (values) {
    for (const auto& [tag, value] : values->values()) {
      auto found = find_meta_record(meta, tag);
      check(found.has_value() && found->has_value());
      check((*found)->in(meta).size() == value.size() &&
            std::equal(value.begin(), value.end(), (*found)->in(meta).begin()));
    }
    const Bytes again = values->encode();
    check(again.size() == values->encoded_len());
    auto reread = FileMetaValues::parse(again);
    check(reread.has_value() && reread->values() == values->values());
  }
  auto scheme = CompressionScheme::read_meta(meta);
  if (!scheme) return;
  auto compression = Compression::for_scheme(meta, *scheme);
  if (!compression) return;
  // A second selection from the scheme as the first left it gives the same codec.
  auto again = Compression::for_scheme(meta, *scheme);
  check(again.has_value() && again->kind() == compression->kind());
  const JzDictionary& a = compression->dictionary();
  const JzDictionary& b = again->dictionary();
  check(a.bucket_count == b.bucket_count && a.fragments.data() == b.fragments.data() &&
        a.fragments.size() == b.fragments.size() && a.hit_map.size() == b.hit_map.size() &&
        (a.hit_map.empty() ||
         std::memcmp(a.hit_map.data(), b.hit_map.data(), a.hit_map.size()) == 0));

  Bytes out;
  auto decoded = compression->decode(ChunkedPayload::whole(payload), out);
  // The record reader, used twice in a row, decodes as the codec does.
  RecordReader reader;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t total = 0;
    auto r = reader.read_for_training(*compression, ChunkedPayload::whole(payload), nullptr, total);
    check(r.has_value() == decoded.has_value());
    if (r)
      check(total == out.size() && Bytes(reader.decoded().begin(), reader.decoded().end()) == out);
  }
  if (compression->kind() == Compression::Kind::Jz) {
    check_decoders(compression->dictionary(), payload);
    check_round_trip(compression->dictionary(), payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0] % 3;
  const std::uint16_t split = static_cast<std::uint16_t>(data[1] | data[2] << 8);
  const View rest(data + 3, size - 3);
  const std::size_t cut = std::min<std::size_t>(split, rest.size());
  const View first = rest.first(cut);
  const View second = rest.subspan(cut);
  switch (mode) {
    case 0: forged_dictionary(first, second); break;
    case 1: trained_dictionary(split, first, second); break;
    default: meta_and_payload(first, second); break;
  }
  return 0;
}
