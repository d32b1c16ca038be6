// Stored payloads and the structures around them, from a damaged or forged file: Snappy framing,
// uncompressed payloads, chunked payloads and their reader, CRC blocks, hashmap4 maps, handed-over
// bit vectors and the record scan. Readers fail only by error values; where an encoder exists,
// what it writes reads back to its input.
//
// Input: a mode byte, a parameter byte, then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/persistent/compression/snappy_frame_into.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/bytes/persistent/diskmap.h"
#include "oskel/bytes/persistent/hit_map.h"
#include "oskel/bytes/persistent/record_scan.h"
#include "oskel/bytes/persistent/serial_value.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;
using namespace oskel::bytes;

// Aborts rather than using assert, so a failed property ends the run as a crash even in a build
// with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// A span has no == of its own, so views are copied into vectors wherever contents are compared.
Bytes bytes_of(View v) { return Bytes(v.begin(), v.end()); }

// The payload cut into pieces of `piece` bytes with two foreign bytes between them, as a record
// across page frames lies in a mapped file.
ChunkedPayload split(View payload, std::size_t piece, Bytes& buffer) {
  // Each call empties the buffer that the chunk offsets refer to, so a caller must be done with
  // one payload before splitting again into the same buffer.
  buffer.clear();
  std::vector<ChunkRange> chunks;
  // `piece` must be at least 1, or p never advances. Five bytes with piece 2 give a 13-byte buffer
  // and the chunks {2,4}, {6,8} and {10,11}; a reader that strays outside its chunks picks up
  // 0xEE.
  for (std::size_t p = 0; p < payload.size(); p += piece) {
    buffer.insert(buffer.end(), 2, 0xEE);
    const std::size_t start = buffer.size();
    const std::size_t n = std::min(piece, payload.size() - p);
    buffer.insert(buffer.end(), payload.begin() + p, payload.begin() + p + n);
    chunks.push_back({start, start + n});
  }
  buffer.insert(buffer.end(), 2, 0xEE);
  // An empty payload makes no chunks, so it is handed over as an empty whole instead of an empty
  // chunk list.
  if (chunks.empty()) return ChunkedPayload::whole({});
  return ChunkedPayload::from_chunks(buffer, std::move(chunks));
}

// Drains a frame reader through an output of `room` bytes at a time.
std::optional<Bytes> drain(ChunkedPayload payload, std::size_t room) {
  // `room` must be above zero, since a read of zero bytes is taken as the end. An error at any
  // point drops what was already drained, so a result stands only for a stream read to its end.
  SnappyFrameReader reader(std::move(payload));
  Bytes out, part(room);
  for (;;) {
    auto n = reader.read(part);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.insert(out.end(), part.begin(), part.begin() + *n);
  }
}

// Decodes a framed payload every way there is; the answers that must agree do.
std::optional<Bytes> snappy_decodes(View stored, std::size_t piece) {
  // The 9 stands for bytes the caller already holds: decoding appends after it, and a failed
  // decode must leave the vector at size 1. This is why the lengths below differ by one and the
  // comparisons skip the first byte.
  Bytes whole = {9};
  auto r = snappy_frame_decode(ChunkedPayload::whole(stored), whole);
  auto len = snappy_frame_decoded_len(ChunkedPayload::whole(stored));
  // The length function must accept and refuse exactly the payloads that the decoder does.
  check(r.has_value() == len.has_value());
  if (!r) check(whole.size() == 1);
  if (r) check(*len + 1 == whole.size());
  // A reader whose output takes one whole chunk at a time accepts only what the decoder accepts.
  if (auto drained = drain(ChunkedPayload::whole(stored), kSnappyDecodedBuffer))
    check(r && *drained == bytes_of(View(whole).subspan(1)));

  Bytes buffer;
  Bytes pieces;
  // Both rounds share these buffers and `buffer`, so the second round runs on whatever the first
  // left behind.
  SnappyReadBuffers buffers;
  for (int i = 0; i < 2; ++i) {
    // Reused buffers do not change the answer.
    pieces.clear();
    auto s = snappy_frame_decode(split(stored, piece, buffer), pieces, &buffers);
    if (auto drained = drain(split(stored, piece, buffer), kSnappyDecodedBuffer))
      check(s && *drained == pieces);
    // What decodes from pieces decodes from one slice.
    if (s) check(r && pieces == bytes_of(View(whole).subspan(1)));
    auto slen = snappy_frame_decoded_len(split(stored, piece, buffer));
    // The length answer is held against the decode of the same split payload, not against `r`,
    // because the check above goes one way only: a payload may decode whole and yet be refused in
    // pieces.
    check(slen.has_value() == s.has_value());
    if (s) check(*slen == pieces.size());
  }
  if (!r) return std::nullopt;
  return bytes_of(View(whole).subspan(1));
}

// The piece size runs from 1 to 64. The decoded bytes are of no interest here, as the checks
// inside do the work.
void snappy_forged(std::uint8_t param, View body) { snappy_decodes(body, 1 + param % 64); }

void snappy_round_trip(std::uint8_t param, View text) {
  Bytes framed;
  auto n = snappy_frame_encode(text, framed);
  check(n.has_value() && *n == framed.size() && framed.size() <= snappy_frame_max_len(text.size()));
  // snappy_frame_into gets a bare pointer and no size, so the buffer must have the maximum length
  // up front; it is cut to the real length only afterwards.
  Bytes into(snappy_frame_max_len(text.size()));
  check(snappy_frame_into(text, into.data()) == framed.size());
  into.resize(framed.size());
  check(into == framed);
  // The pull-style framer hands out the same bytes through any output size.
  SnappyFrameWriter writer;
  writer.reset(text);
  // The sum is computed as int, so a parameter of 255 gives 256 bytes and does not wrap to zero. A
  // zero-sized output would end the loop below at once.
  Bytes pulled, part(1 + param);
  for (;;) {
    auto k = writer.read(part);
    check(k.has_value());
    if (*k == 0) break;
    pulled.insert(pulled.end(), part.begin(), part.begin() + *k);
  }
  check(pulled == framed);
  auto back = snappy_decodes(framed, 1 + param % 64);
  check(back && *back == bytes_of(text));
  // Outputs of 1 to 16 bytes make the reader carry the rest of a decoded chunk over to later
  // reads, which the whole-chunk drain in snappy_decodes does not ask of it.
  auto small = drain(ChunkedPayload::whole(framed), 1 + param % 16);
  check(small && *small == bytes_of(text));
}

void uncompressed(std::uint8_t param, View body) {
  auto forged = uncompressed_payload_decode(body);
  Bytes buffer;
  Bytes out;
  // The direct decoder sees one slice and the codec sees pieces of the same bytes, yet both must
  // accept or refuse alike.
  auto via_codec = Compression::uncompressed().decode(split(body, 1 + param % 64, buffer), out);
  check(forged.has_value() == via_codec.has_value());
  if (forged) check(bytes_of(*forged) == out);

  // The encoder has to append: the 5 stays in front, and the returned region begins right after
  // it, four bytes longer than the body. Decoding therefore starts at offset 1.
  Bytes stored = {5};
  auto region = uncompressed_payload_encode(body, stored);
  check(region.size() == body.size() + 4 && region.data() == stored.data() + 1);
  auto back = uncompressed_payload_decode(View(stored).subspan(1));
  check(back && bytes_of(*back) == bytes_of(body));
}

void chunked(std::uint8_t param, View body) {
  Bytes buffer;
  ChunkedPayload p = split(body, 1 + param % 32, buffer);
  check(p.len() == body.size());
  // The capacity runs from 1 to 32 bytes.
  PayloadReader reader(p, PayloadBufferOption::with_capacity(1 + param / 8));
  Bytes got;
  std::size_t step = 1;
  for (;;) {
    Bytes part(step);
    const std::size_t n = reader.read(part);
    if (n == 0) break;
    got.insert(got.end(), part.begin(), part.begin() + n);
    // Read sizes go 1, 2, up to 37 and then back to 1, so they fall below, on and above both the
    // buffer capacity and the chunk size.
    step = step % 37 + 1;
  }
  check(got == bytes_of(body));
  PayloadReader full(split(body, 1 + param % 32, buffer), PayloadBufferOption::default_capacity());
  // Three bytes more than the payload: read_full must stop at the end and report the true length,
  // not the size of the output.
  Bytes all(body.size() + 3);
  check(full.read_full(all) == body.size());
  all.resize(body.size());
  check(all == bytes_of(body));
  Bytes to_end;
  read_payload_to_end(split(body, 1 + param % 32, buffer), to_end);
  check(to_end == bytes_of(body));
}

// A region of data and trailer read through the CRC reader; the ranges read come from the body.
void crc_blocks(std::uint8_t param, View body) {
  const std::uint64_t block = 1 + param % 64;
  if (!body.empty()) {
    // The top two bits of the parameter place the end of the data between 0 and size - 1. With 10
    // bytes and a parameter of 128 it is 9 * 2 / 3 = 6, which leaves 4 bytes as the trailer.
    const std::uint64_t data_len = (body.size() - 1) * (param >> 6) / 3;
    auto forged = CrcBlockReader::create(block, data_len, body);
    if (forged) {
      for (std::size_t i = 0; i + 1 < body.size() && i < 16; i += 2) {
        // The modulus is data_len + 1, so a range may be empty or reach the very end of the data.
        const std::uint64_t a = body[i] % (data_len + 1), b = body[i + 1] % (data_len + 1);
        auto s = forged->read(std::min(a, b), std::max(a, b));
        // A read may fail on forged bytes, but one that succeeds must return a view into the body
        // itself, at exactly the range asked for.
        if (s)
          check(s->data() == body.data() + std::min(a, b) &&
                s->size() == std::max(a, b) - std::min(a, b));
      }
    }
  }
  CrcBlockWriter writer(block);
  // Writing in two halves makes blocks straddle the calls: 7 bytes with a block of 4 arrive as 3
  // and 4, so the first block is completed by the second write.
  writer.write(body.first(body.size() / 2));
  writer.write(body.subspan(body.size() / 2));
  Bytes region = bytes_of(body);
  const std::size_t trailer = writer.finish(region);
  check(trailer == crc_block_trailer_len(body.size(), block));
  auto reader = CrcBlockReader::create(block, body.size(), region);
  check(reader.has_value());
  const std::uint64_t d = body.size();
  for (std::size_t i = 0; i + 1 < body.size() && i < 16; i += 2) {
    const std::uint64_t a = body[i] % (d + 1), b = body[i + 1] % (d + 1);
    const std::uint64_t lo = std::min(a, b), hi = std::max(a, b);
    Bytes copy(hi - lo);
    auto s = reader->read_into(lo, hi, copy.data(), copy.size());
    check(s.has_value() && s->size() == hi - lo);
    check(copy == bytes_of(View(body).subspan(lo, hi - lo)));
  }
  auto s = reader->read(0, d);
  check(s.has_value() && bytes_of(*s) == bytes_of(body));
  {
    DeferredCRCBlockReader deferred(*reader);
    // The outcome is looked for in complete(), which therefore comes after prefix().
    deferred.prefix(d);
    check(deferred.complete().has_value());
  }
  // A flipped data byte is caught by any read that covers its block.
  if (d > 0) {
    const std::uint64_t at = param % d;
    region[at] ^= 0x01;
    auto damaged = CrcBlockReader::create(block, d, region);
    // Creating the reader must still succeed, because damage to the data shows only when the block
    // is read.
    check(damaged.has_value());
    check(!damaged->read(at, at + 1).has_value());
  }
}

void diskmap(std::uint8_t param, View body) {
  const DiskMap4View forged(body);
  for (std::size_t i = 0; i + 4 <= body.size() && i < 64; i += 4) {
    // Keys are words of the body itself, so with a parameter of 0 the lookups use values that
    // really occur in the forged map; other parameters alter the low byte only.
    const std::uint32_t key = oskel::load_u32_le(body.data() + i) ^ param;
    auto found = forged.find(key);
    auto values = forged.values(key);
    check(found.has_value() == values.has_value());
    if (found) {
      // Whatever offsets the forged map holds, a found range must lie wholly inside the body.
      check(found->data() >= body.data() &&
            found->data() + found->size() <= body.data() + body.size());
      check(values->size() * 4 == found->size());
    }
  }
  // Pairs of the body as entries: the map written reads back every one of them.
  std::map<std::uint32_t, std::set<std::uint32_t>> want;
  DiskMap4Builder builder = DiskMap4Builder::with_limit(1u << 30);
  for (std::size_t i = 0; i + 3 <= body.size(); i += 3) {
    // The parameter sets how crowded the keys are: 0 puts every value under key 0, while 255 keeps
    // the byte as it is.
    const std::uint32_t key = body[i] % (1 + param);
    // Two bytes, low one first: 0x34 and 0x12 make 0x1234.
    const std::uint32_t value = body[i + 1] | body[i + 2] << 8;
    builder.insert(key, value);
    want[key].insert(value);
  }
  const Bytes map = std::move(builder).into_bytes();
  const DiskMap4View view(map);
  for (const auto& [key, values] : want) {
    auto got = view.values(key);
    check(got.has_value());
    // Both the contents and the count are compared, so a pair inserted twice must come back once.
    check(std::set<std::uint32_t>(got->begin(), got->end()) == values &&
          got->size() == values.size());
  }
  // Keys are at most 255, so adding 1 cannot wrap and always gives a key that was never inserted.
  if (!want.empty()) check(!view.values(want.rbegin()->first + 1).has_value());
}

// A tree of handed-over state built from the body: readers refuse what is not a bit vector and
// keep what is.
SerialValue tree(View& in, int depth) {
  // `in` is shared by the whole recursion and each node consumes at least one byte; once it is
  // used up, the remaining children become default values.
  if (in.empty()) return SerialValue();
  const std::uint8_t b = in[0];
  in = in.subspan(1);
  // The low three bits of b pick the kind and the upper five give the count: 0x1C is a sequence
  // (4) of 3 children. Beyond depth 3 the count is 0, which bounds the recursion.
  const auto count = [&] { return depth > 3 ? 0 : (b >> 3) % 5; };
  switch (b & 7) {
    case 0: return SerialValue();
    case 1: return SerialValue((b & 8) != 0);
    case 2: {
      std::uint64_t v = 0;
      // Takes 1 to 8 bytes, high byte first, and stops early if the input ends. With b = 0x0A it
      // takes two, so 01 02 gives 258.
      for (int i = 0; i < ((b >> 3) & 7) + 1 && !in.empty(); ++i) {
        v = v << 8 | in[0];
        in = in.subspan(1);
      }
      return SerialValue(v);
    }
    case 3: {
      static const char* const kNames[] = {"storage", "nbits", "hits", "BitVec", "x"};
      return SerialValue(std::string(kNames[(b >> 3) % 5]));
    }
    case 4: {
      SerialSeq s;
      for (int i = 0; i < count(); ++i) s.push_back(tree(in, depth + 1));
      return SerialValue(std::move(s));
    }
    case 5: {
      SerialMap m;
      for (int i = 0; i < count(); ++i) {
        // The key is built in its own statement because the order in which arguments are evaluated
        // is not fixed, and key and value read from the same `in`.
        SerialValue k = tree(in, depth + 1);
        m.emplace_back(std::move(k), tree(in, depth + 1));
      }
      return SerialValue(std::move(m));
    }
    default: {
      // Kinds 6 and 7 both make records. The bit that picks the name is also the lowest bit of the
      // count: 0x3E is a "BitVec" with 7 % 5 = 2 fields.
      SerialRecord r{(b & 8) ? "BitVec" : "HitMapBuilder", {}};
      static const char* const kFields[] = {"storage", "nbits", "hits", "other"};
      for (int i = 0; i < count(); ++i)
        r.fields.emplace_back(kFields[(in.empty() ? 0 : in[0]) % 4], tree(in, depth + 1));
      return SerialValue(std::move(r));
    }
  }
}

void serial(View body) {
  View in = body;
  const SerialValue v = tree(in, 0);
  (void)v.unexpected();
  if (auto bits = BitVector::deserialize(v)) {
    const std::uint64_t ones = bits->count_ones();
    // Set bits stored past the length must not be counted.
    check(ones <= bits->len());
    if (bits->len() > 0) (void)bits->get(bits->len() - 1);
    auto again = BitVector::deserialize(bits->serialize());
    check(again.has_value() && *again == *bits);
    if (bits->len() > 0) {
      // Walking the set bits one by one meets each of them once.
      std::uint64_t seen = 0;
      // next_set_after looks strictly beyond its argument, so position 0 is tested separately.
      // With bits 0 and 5 set the walk gives 0, 5 and then nothing.
      for (auto i = bits->get(0) ? std::optional<std::uint64_t>(0) : bits->next_set_after(0); i;
           i = bits->next_set_after(*i)) {
        check(*i < bits->len() && bits->get(*i));
        // The bound also ends a walk that would repeat positions for ever.
        check(++seen <= ones);
      }
      check(seen == ones);
    }
  }
  if (auto hits = HitMapBuilder::deserialize(v)) {
    auto s = hits->serialize();
    check(s.has_value());
    auto again = HitMapBuilder::deserialize(*s);
    check(again.has_value() && again->hits().get() == hits->hits().get());
  }
}

// A span reader that hands out the records the body describes: 3-byte steps of a kind byte and
// two position bytes.
class ForgedSource final : public StableSpanRecordSource {
 public:
  ForgedSource(View steps, bool hit_map) : steps_(steps), hit_map_(hit_map) {}
  bool has_hit_map() const override { return hit_map_; }
  oskel::Result<std::optional<SpanRecordLocation>> next_hit_payload(
      std::vector<ChunkRange>& chunks) override {
    // Both overrides draw on the same remaining steps, so the records come in body order whichever
    // one the scan calls.
    return next(chunks);
  }
  oskel::Result<std::optional<SpanRecordLocation>> next_hit_record(
      std::vector<ChunkRange>& chunks) override {
    return next(chunks);
  }

 private:
  oskel::Result<std::optional<SpanRecordLocation>> next(std::vector<ChunkRange>& chunks) {
    // Fewer than three bytes left is a normal end, reported as success with no record rather than
    // as an error.
    if (steps_.size() < 3) return std::optional<SpanRecordLocation>();
    const std::uint8_t kind = steps_[0];
    const std::size_t a = steps_[1], b = steps_[2];
    steps_ = steps_.subspan(3);
    SpanRecordLocation where;
    where.key = kind;
    if (kind & 1) {
      where.piece = SpanRecordLocation::Piece{a * 3 + (kind >> 1), b * 2};
    } else {
      // An even kind appends 1 to 4 ranges: kind 0x80 with a = 10 and b = 20 gives {10,20},
      // {17,29} and {24,38}. Nothing keeps the start below the end or the range inside the span,
      // so the scan has to cope with both.
      for (std::size_t i = 0; i < 1u + (kind >> 6); ++i) chunks.push_back({a + 7 * i, b + 9 * i});
    }
    return std::optional<SpanRecordLocation>(where);
  }
  View steps_;
  bool hit_map_;
};

void record_scan(std::uint8_t param, View body) {
  // At most 48 bytes describe records, which makes 16 steps; what follows is the span they point
  // into, empty for a short body.
  const std::size_t cut = std::min<std::size_t>(body.size(), 48);
  ForgedSource source(body.first(cut), param & 1);
  const View span = body.subspan(cut);
  PayloadScan scan;
  scan.start(source, span, param >> 1);
  // Bit 1 of the parameter picks the codec, so 2 gives Snappy; bit 0 has already set the hit map
  // answer.
  const Compression codec =
      (param >> 1) % 2 == 0 ? Compression::uncompressed() : Compression::snappy();
  // One reader serves all records, so leftovers of an earlier one must not show in a later one.
  RecordReader reader;
  for (int i = 0; i < 32; ++i) {
    auto step = scan.step();
    // An error and the end of the records both stop the scan; either is a valid outcome for forged
    // steps.
    if (!step || !*step) break;
    ScannedRecord& rec = **step;
    Bytes want;
    auto r = codec.decode(rec.payload, want);
    std::uint64_t total = 0;
    auto t = reader.read_for_training(codec, rec.payload, nullptr, total);
    // The training read must accept what the plain decode accepts, and then yield the same bytes
    // and add their exact number to the total.
    check(r.has_value() == t.has_value());
    if (r) check(total == want.size() && bytes_of(reader.decoded()) == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both leading bytes are needed; the body after them may be empty.
  if (size < 2) return 0;
  const std::uint8_t param = data[1];
  const View body(data + 2, size - 2);
  switch (data[0] % 9) {
    case 0: snappy_forged(param, body); break;
    case 1: snappy_round_trip(param, body); break;
    case 2: uncompressed(param, body); break;
    case 3: chunked(param, body); break;
    case 4: crc_blocks(param, body); break;
    case 5: diskmap(param, body); break;
    case 6: serial(body); break;
    case 7: record_scan(param, body); break;
    // Only remainder 8 lands here, so forged Snappy payloads get two of the nine modes.
    default: snappy_forged(param, body); break;
  }
  return 0;
}
