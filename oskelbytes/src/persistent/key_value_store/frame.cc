/*
 * Encodes and parses the bytes of a key-value store file. A field is a little-endian u32 length, a
 * u32 CRC-32C and the bytes; a put is a tag and two fields, a delete a tag and one field, a commit
 * a bare tag. The header parser runs first and yields the position where the operations start.
 * From there a caller walks the log by passing each operation's `next` back in as the position.
 * Encoders append to the caller's buffer, and their layout has to match the parsers byte for byte.
 */
#include "oskel/bytes/persistent/key_value_store/frame.h"

#include <algorithm>
#include <cstring>

#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

void KeyValueField::write(Bytes& buf, std::span<const std::uint8_t> bytes) {
  // The cast keeps only the low 32 bits, so callers have to bound the size beforehand.
  put_le32(buf, static_cast<std::uint32_t>(bytes.size()));
  put_le32(buf, crc32c(bytes));
  buf.insert(buf.end(), bytes.begin(), bytes.end());
}

namespace {

// A field framed by its length: its CRC and its bytes; the reader moves past it.
struct FramedField {
  std::uint32_t crc = 0;
  std::span<const std::uint8_t> bytes;
};

// The CRC is returned without being compared. KeyValueField::parse checks it, while framed_end
// uses the lengths alone and accepts a field whose CRC is wrong.
Result<FramedField, ShortRead> read_field(ByteReader& r) {
  auto len = r.le32();
  if (!len) return fail(len.error());
  auto crc = r.le32();
  if (!crc) return fail(crc.error());
  auto bytes = r.bytes(*len);
  if (!bytes) return fail(bytes.error());
  return FramedField{*crc, *bytes};
}

}  // namespace

Result<ByteRange, KeyValueFrameError> KeyValueField::parse(std::span<const std::uint8_t> buf,
                                                           std::uint64_t pos) {
  // A position past the end reads as the end: the field does not fit.
  ByteReader r(buf, static_cast<std::size_t>(std::min<std::uint64_t>(pos, buf.size())));
  auto field = read_field(r);
  if (!field) return fail(KeyValueFrameError::input_too_short());
  if (crc32c(field->bytes) != field->crc) return fail(KeyValueFrameError::invalid_crc());
  // The range covers the payload without its 8-byte header. A 3-byte field at position 9 gives
  // {17, 20}, and the end is where the next field or record begins.
  return ByteRange{r.offset() - field->bytes.size(), r.offset()};
}

// Fills in the header of a body that is already in place: the slice is 8 reserved bytes followed
// by the body up to its end. This has to come after the last body byte is written, since both the
// length and the CRC depend on it.
void KeyValueFrame::fill_header(std::span<std::uint8_t> slice) {
  if (slice.size() < kKeyValueFieldHeader) panic("the frame header slice is shorter than 8 bytes");
  auto body = slice.subspan(kKeyValueFieldHeader);
  store_u32_le(slice.data(), static_cast<std::uint32_t>(body.size()));
  store_u32_le(slice.data() + 4, crc32c(body));
}

Result<KeyValueOperation, KeyValueFrameError> KeyValueOperation::parse(
    std::span<const std::uint8_t> buf, std::uint64_t pos) {
  // This check also guards the read of buf[pos] below.
  if (pos >= buf.size()) return fail(KeyValueFrameError::input_too_short());
  KeyValueOperation op;
  switch (buf[pos]) {
    case kKeyValueTagPut: {
      op.kind = Kind::kPut;
      // The key field starts right after the tag and the value field where the key ends. A put at
      // 8 with a 2-byte key and a 3-byte value gives key {17, 19}, value {27, 30} and next 30.
      op.key = OSKEL_TRY(KeyValueField::parse(buf, pos + 1));
      op.value = OSKEL_TRY(KeyValueField::parse(buf, op.key.end));
      op.next = op.value.end;
      return op;
    }
    case kKeyValueTagDelete: {
      op.kind = Kind::kDelete;
      op.key = OSKEL_TRY(KeyValueField::parse(buf, pos + 1));
      op.next = op.key.end;
      return op;
    }
    case kKeyValueTagCommit:
      op.kind = Kind::kCommit;
      op.next = pos + 1;
      return op;
    default: return fail(KeyValueFrameError::invalid_ident(buf[pos]));
  }
}

// Finds the end of a put or delete from its lengths alone, so that a record with damaged bytes can
// still be stepped over. A commit tag, an unknown tag or a length that runs past the buffer gives
// nullopt.
std::optional<std::uint64_t> KeyValueOperation::framed_end(std::span<const std::uint8_t> buf,
                                                           std::uint64_t pos) {
  if (pos >= buf.size()) return std::nullopt;
  ByteReader r(buf, static_cast<std::size_t>(pos));
  // The position was checked above, so at least one byte is left and the read can be dereferenced
  // directly.
  const std::uint8_t tag = *r.u8();
  if (tag != kKeyValueTagPut && tag != kKeyValueTagDelete) return std::nullopt;
  for (int field = tag == kKeyValueTagPut ? 2 : 1; field > 0; --field) {
    if (!read_field(r)) return std::nullopt;
  }
  return r.offset();
}

ByteRange KeyValueOperation::encode_put(Bytes& buf, std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> value) {
  // 17 is the tag byte plus two 8-byte field headers.
  const std::size_t need = buf.size() + 17 + key.size() + value.size();
  // Reserving only the exact need could reallocate on every append, so the room at least doubles:
  // with capacity 100 and a need of 120, it becomes 200. Growing can move the storage, so key and
  // value must not point into buf.
  if (buf.capacity() < need) buf.reserve(std::max(need, 2 * buf.capacity()));
  buf.push_back(kKeyValueTagPut);
  KeyValueField::write(buf, key);
  const std::size_t h = buf.size();
  buf.resize(h + kKeyValueFieldHeader);
  buf.insert(buf.end(), value.begin(), value.end());
  KeyValueFrame::fill_header(std::span(buf).subspan(h));
  // The range counts from the start of buf, not of the file. Callers add the file offset at which
  // the buffer is written.
  return ByteRange{h + kKeyValueFieldHeader, buf.size()};
}

void KeyValueOperation::encode_delete(Bytes& buf, std::span<const std::uint8_t> key) {
  buf.push_back(kKeyValueTagDelete);
  KeyValueField::write(buf, key);
}

std::uint32_t KeyValueMetaFrame::encode_length(std::uint64_t length) {
  // The frame stores its length as a u32; a wider one panics instead of being cut to its low bits.
  if (length > 0xFFFFFFFFull) panic("the meta frame length is too wide for a u32");
  return static_cast<std::uint32_t>(length);
}

Result<void, FileMetaError> KeyValueMetaFrame::encode(Bytes& buf, const KeyValueMeta& meta) {
  // Empty metadata writes no frame at all, rather than a frame of length zero.
  if (meta.empty()) return {};
  std::uint64_t total = 0;
  // The length precedes the records, so it is computed up front, as 8 bytes plus the value for
  // each record.
  for (const auto& [tag, value] : meta) total += 8 + static_cast<std::uint64_t>(value.size());
  const std::uint32_t m = encode_length(total);
  const std::size_t mark = buf.size();
  buf.push_back(kKeyValueTagMetaFrame);
  put_le32(buf, m);
  for (const auto& [tag, value] : meta) {
    auto r = append_meta_record(buf, tag, value);
    if (!r) {
      // Cutting back to the mark removes the tag, the length and any records already appended, so
      // a failure leaves buf as it was.
      buf.resize(mark);
      return fail(std::move(r).error());
    }
  }
  return {};
}

Result<std::optional<std::uint32_t>, KeyValueFrameError> KeyValueMetaFrame::parse_header(
    std::span<const std::uint8_t> rest) {
  ByteReader r(rest);
  auto tag = r.u8();
  auto m = r.le32();
  // Fewer than five bytes or another tag means that there is no frame, which is not an error. Once
  // the tag and length are read, a length that runs past the end is one.
  if (!tag || !m || *tag != kKeyValueTagMetaFrame) return std::optional<std::uint32_t>{};
  if (!r.skip(*m)) return fail(KeyValueFrameError::input_too_short());
  return std::optional<std::uint32_t>{*m};
}

namespace {

Error unexpected_end() {
  return corrupt_data_error(IoErrorKind::UnexpectedEof, "unexpected end of file");
}

// The entries of a legacy checkpoint body: a u64 count, then per entry a u64 key length, the key,
// a u64 value length and the value; each range is into the body.
Result<std::vector<std::pair<StoreKey, ByteRange>>> legacy_checkpoint_entries(const Bytes& body) {
  const auto short_body = [] { return fail(KeyValueStoreError::encoding(unexpected_end())); };
  ByteReader r(body);
  auto count = r.le64();
  if (!count) return short_body();
  // Every entry takes at least 16 bytes, which bounds a count read from the file.
  if (*count > r.remaining() / 16) return short_body();
  std::vector<std::pair<StoreKey, ByteRange>> entries;
  entries.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto klen = r.le64();
    // A failed length is carried over into `key`, so the single test below covers both reads.
    auto key = klen ? r.bytes(*klen) : fail(klen.error());
    if (!key) return short_body();
    auto vlen = r.le64();
    // Taken after the value's length has been read, so it is the offset of the value's first byte.
    // For a first entry with a 2-byte key and a 3-byte value, the range is {26, 29}.
    const std::uint64_t at = r.offset();
    if (!vlen || !r.skip(*vlen)) return short_body();
    entries.emplace_back(StoreKey::from_bytes(*key), ByteRange{at, at + *vlen});
  }
  return entries;
}

}  // namespace

Result<std::optional<KeyValueLegacyCheckpoint>> KeyValueCheckpointRecord::parse(
    std::span<const std::uint8_t> buf, std::uint64_t pos) {
  // The tag, length and CRC take 9 bytes; with fewer left, or another tag, there is no record
  // here. The first test keeps the subtraction from wrapping.
  if (pos > buf.size() || buf.size() - pos <= 8 || buf[pos] != kKeyValueTagLegacyCheckpoint)
    return std::optional<KeyValueLegacyCheckpoint>{};
  ByteReader r(buf, static_cast<std::size_t>(pos + 1));
  auto b = r.le32();
  auto crc = r.le32();
  auto body_bytes = b && crc ? r.bytes(*b) : fail(ShortRead{});
  if (!body_bytes)
    return fail(KeyValueStoreError::invalid_frame(KeyValueFrameError::input_too_short()));
  if (crc32c(*body_bytes) != *crc)
    return fail(KeyValueStoreError::invalid_frame(KeyValueFrameError::invalid_crc()));

  KeyValueLegacyCheckpoint out;
  // The body is copied into shared ownership because the entries' ranges count from its start, and
  // whoever holds it can resolve them without the file buffer.
  auto body = std::make_shared<Bytes>(body_bytes->begin(), body_bytes->end());
  out.entries = OSKEL_TRY(legacy_checkpoint_entries(*body));
  out.next = r.offset();
  out.body = std::move(body);
  return std::optional<KeyValueLegacyCheckpoint>(std::move(out));
}

void KeyValueCheckpointRecord::encode(
    Bytes& buf, const std::vector<std::pair<std::string, std::string>>& entries) {
  // The body is built apart because its length and CRC are written in front of it.
  Bytes body;
  put_le64(body, entries.size());
  for (const auto& [k, v] : entries) {
    put_le64(body, k.size());
    body.insert(body.end(), k.begin(), k.end());
    put_le64(body, v.size());
    body.insert(body.end(), v.begin(), v.end());
  }
  buf.push_back(kKeyValueTagLegacyCheckpoint);
  put_le32(buf, static_cast<std::uint32_t>(body.size()));
  put_le32(buf, crc32c(body));
  buf.insert(buf.end(), body.begin(), body.end());
}

Result<KeyValueFileHeader> parse_key_value_file_header(std::span<const std::uint8_t> file) {
  // Stores without metadata carry the plain identifier, so it is passed along as the older kind.
  static constexpr FileIdentifierKind kOlder[] = {FileIdentifierKind::KeyValueStore};
  auto kind = FileIdentifier::check_prefix(file, FileIdentifierKind::KeyValueStoreWithMeta, kOlder);
  if (!kind) return fail(KeyValueStoreError::invalid_file_header(kind.error().to_error()));
  KeyValueFileHeader h;
  std::uint64_t pos = 8;
  auto meta = KeyValueMetaFrame::parse_header(file.subspan(pos));
  if (!meta) return fail(KeyValueStoreError::invalid_frame(meta.error()));
  if (meta->has_value()) {
    // The frame's tag and u32 length take 5 bytes. With 20 bytes of metadata the range is {13,
    // 33}, and parsing goes on at 33.
    h.meta = ByteRange{pos + 5, pos + 5 + **meta};
    pos = h.meta->end;
  }
  auto legacy = OSKEL_TRY(KeyValueCheckpointRecord::parse(file, pos));
  if (legacy) {
    pos = legacy->next;
    h.legacy = std::move(legacy);
  }
  // With neither metadata nor a legacy record, the operations start at 8, right behind the
  // identifier.
  h.body_start = pos;
  return h;
}

}  // namespace oskel::bytes
