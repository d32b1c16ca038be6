#include "oskel/bytes/persistent/key_value_store/frame.h"

#include <algorithm>
#include <cstring>

#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

void KeyValueField::write(Bytes& buf, std::span<const std::uint8_t> bytes) {
  put_le32(buf, static_cast<std::uint32_t>(bytes.size()));
  put_le32(buf, crc32c(bytes));
  buf.insert(buf.end(), bytes.begin(), bytes.end());
}

Result<ByteRange, KeyValueFrameError> KeyValueField::parse(std::span<const std::uint8_t> buf,
                                                           std::uint64_t pos) {
  const std::uint64_t n = buf.size();
  if (pos > n || n - pos < kKeyValueFieldHeader) return fail(KeyValueFrameError::input_too_short());
  const std::uint64_t len = load_u32_le(buf.data() + pos);
  const std::uint32_t crc = load_u32_le(buf.data() + pos + 4);
  const std::uint64_t start = pos + kKeyValueFieldHeader;
  if (n - start < len) return fail(KeyValueFrameError::input_too_short());
  if (crc32c(buf.subspan(start, len)) != crc) return fail(KeyValueFrameError::invalid_crc());
  return ByteRange{start, start + len};
}

void KeyValueFrame::fill_header(std::span<std::uint8_t> slice) {
  if (slice.size() < kKeyValueFieldHeader) panic("the frame header slice is shorter than 8 bytes");
  auto body = slice.subspan(kKeyValueFieldHeader);
  store_u32_le(slice.data(), static_cast<std::uint32_t>(body.size()));
  store_u32_le(slice.data() + 4, crc32c(body));
}

Result<KeyValueOperation, KeyValueFrameError> KeyValueOperation::parse(
    std::span<const std::uint8_t> buf, std::uint64_t pos) {
  if (pos >= buf.size()) return fail(KeyValueFrameError::input_too_short());
  KeyValueOperation op;
  switch (buf[pos]) {
    case kKeyValueTagPut: {
      op.kind = Kind::kPut;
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

ByteRange KeyValueOperation::encode_put(Bytes& buf, std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> value) {
  const std::size_t need = buf.size() + 17 + key.size() + value.size();
  if (buf.capacity() < need) buf.reserve(std::max(need, 2 * buf.capacity()));
  buf.push_back(kKeyValueTagPut);
  KeyValueField::write(buf, key);
  const std::size_t h = buf.size();
  buf.resize(h + kKeyValueFieldHeader);
  buf.insert(buf.end(), value.begin(), value.end());
  KeyValueFrame::fill_header(std::span(buf).subspan(h));
  return ByteRange{h + kKeyValueFieldHeader, buf.size()};
}

void KeyValueOperation::encode_delete(Bytes& buf, std::span<const std::uint8_t> key) {
  buf.push_back(kKeyValueTagDelete);
  KeyValueField::write(buf, key);
}

std::uint32_t KeyValueMetaFrame::encode_length(std::uint64_t length) {
  if (length > 0xFFFFFFFFull) panic("the meta frame length is too wide for a u32");
  return static_cast<std::uint32_t>(length);
}

Result<void, FileMetaError> KeyValueMetaFrame::encode(Bytes& buf, const KeyValueMeta& meta) {
  if (meta.empty()) return {};
  std::uint64_t total = 0;
  for (const auto& [tag, value] : meta) total += 8 + static_cast<std::uint64_t>(value.size());
  const std::uint32_t m = encode_length(total);
  const std::size_t mark = buf.size();
  buf.push_back(kKeyValueTagMetaFrame);
  put_le32(buf, m);
  for (const auto& [tag, value] : meta) {
    auto r = append_meta_record(buf, tag, value);
    if (!r) {
      buf.resize(mark);
      return fail(std::move(r).error());
    }
  }
  return {};
}

Result<std::optional<std::uint32_t>, KeyValueFrameError> KeyValueMetaFrame::parse_header(
    std::span<const std::uint8_t> rest) {
  if (rest.size() < 5 || rest[0] != kKeyValueTagMetaFrame) return std::optional<std::uint32_t>{};
  const std::uint32_t m = load_u32_le(rest.data() + 1);
  if (rest.size() - 5 < m) return fail(KeyValueFrameError::input_too_short());
  return std::optional<std::uint32_t>{m};
}

namespace {

Error unexpected_end() { return io_error(IoErrorKind::UnexpectedEof, "unexpected end of file"); }

}  // namespace

Result<std::optional<KeyValueLegacyCheckpoint>> KeyValueCheckpointRecord::parse(
    std::span<const std::uint8_t> buf, std::uint64_t pos) {
  if (pos > buf.size() || buf.size() - pos <= 8 || buf[pos] != kKeyValueTagLegacyCheckpoint)
    return std::optional<KeyValueLegacyCheckpoint>{};
  if (buf.size() - pos < 9)
    return fail(KeyValueStoreError::invalid_frame(KeyValueFrameError::input_too_short()));
  const std::uint64_t b = load_u32_le(buf.data() + pos + 1);
  const std::uint32_t crc = load_u32_le(buf.data() + pos + 5);
  const std::uint64_t start = pos + 9;
  if (buf.size() - start < b)
    return fail(KeyValueStoreError::invalid_frame(KeyValueFrameError::input_too_short()));
  auto body_bytes = buf.subspan(start, b);
  if (crc32c(body_bytes) != crc)
    return fail(KeyValueStoreError::invalid_frame(KeyValueFrameError::invalid_crc()));

  KeyValueLegacyCheckpoint out;
  auto body = std::make_shared<Bytes>(body_bytes.begin(), body_bytes.end());
  const std::uint64_t n = body->size();
  const std::uint8_t* p = body->data();
  std::uint64_t at = 0;
  auto take_u64 = [&](std::uint64_t& v) -> bool {
    if (n - at < 8) return false;
    v = load_u64_le(p + at);
    at += 8;
    return true;
  };
  std::uint64_t count = 0;
  if (!take_u64(count)) return fail(KeyValueStoreError::encoding(unexpected_end()));
  // Every entry takes at least 16 bytes, which bounds a count read from the file.
  if (count > (n - at) / 16) return fail(KeyValueStoreError::encoding(unexpected_end()));
  out.entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t klen = 0, vlen = 0;
    if (!take_u64(klen) || n - at < klen)
      return fail(KeyValueStoreError::encoding(unexpected_end()));
    StoreKey key = StoreKey::from_bytes(std::span(p + at, klen));
    at += klen;
    if (!take_u64(vlen) || n - at < vlen)
      return fail(KeyValueStoreError::encoding(unexpected_end()));
    out.entries.emplace_back(std::move(key), ByteRange{at, at + vlen});
    at += vlen;
  }
  out.body = std::move(body);
  out.next = start + b;
  return std::optional<KeyValueLegacyCheckpoint>(std::move(out));
}

void KeyValueCheckpointRecord::encode(
    Bytes& buf, const std::vector<std::pair<std::string, std::string>>& entries) {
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
  static constexpr FileIdentifierKind kOlder[] = {FileIdentifierKind::KeyValueStore};
  auto kind = FileIdentifier::check_prefix(file, FileIdentifierKind::KeyValueStoreWithMeta, kOlder);
  if (!kind) return fail(KeyValueStoreError::invalid_file_header(kind.error().to_error()));
  KeyValueFileHeader h;
  std::uint64_t pos = 8;
  auto meta = KeyValueMetaFrame::parse_header(file.subspan(pos));
  if (!meta) return fail(KeyValueStoreError::invalid_frame(meta.error()));
  if (meta->has_value()) {
    h.meta = ByteRange{pos + 5, pos + 5 + **meta};
    pos = h.meta->end;
  }
  auto legacy = OSKEL_TRY(KeyValueCheckpointRecord::parse(file, pos));
  if (legacy) {
    pos = legacy->next;
    h.legacy = std::move(legacy);
  }
  h.body_start = pos;
  return h;
}

}  // namespace oskel::bytes
