/*
 * Encodes and decodes the markers that separate items in an ingest block. A marker starts with a
 * tag byte; records add a timestamp and a length, metadata adds only a length, and commit and
 * abort are the tag alone. write and read must agree on this layout, and encoded_len tells callers
 * how much room write needs.
 */
#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"

#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

std::optional<IngestBlockMarker> IngestBlockMarker::for_completion_kind(
    std::uint8_t completion_kind) {
  switch (completion_kind) {
    case kIngestBlockCommitted: return commit();
    case kIngestBlockAborted: return abort();
    // An unknown completion kind yields no marker, leaving the decision to the caller.
    default: return std::nullopt;
  }
}

std::size_t IngestBlockMarker::encoded_len() const {
  switch (kind_) {
    case Kind::Record: return kRecordHeaderLen;
    case Kind::Meta: return kMetaHeaderLen;
    default: return 1;
  }
}

void IngestBlockMarker::write(std::span<std::uint8_t> out) const {
  // Checked before the first store, so a short buffer is never partly written.
  if (out.size() < encoded_len()) panic("index out of bounds");
  switch (kind_) {
    case Kind::Record:
      out[0] = kRecordByte;
      store_u128_le(out.data() + kRecordTimestampOffset, timestamp_);
      store_u32_le(out.data() + kRecordLengthOffset, length_);
      return;
    case Kind::Meta:
      out[0] = kMetaByte;
      store_u32_le(out.data() + kMetaLengthOffset, length_);
      return;
    case Kind::Commit: out[0] = kCommitByte; return;
    case Kind::Abort: out[0] = kAbortByte; return;
  }
}

Result<IngestBlockMarker::Item, IngestBlockMarker::ReadError> IngestBlockMarker::read(
    std::span<const std::uint8_t> bytes, std::size_t pos) {
  using RK = ReadError::Kind;
  // A truncation error carries the timestamp only if it was read in full, as when a record ends
  // inside its length. Otherwise it is 0.
  const auto truncated = [](const ShortRead& s, u128 ts = 0) {
    return ReadError{RK::Truncated, 0, s.offset, ts};
  };
  ByteReader r(bytes, pos);
  auto tag = r.u8();
  if (!tag) return fail(truncated(tag.error()));
  switch (*tag) {
    case kRecordByte: {
      auto ts = r.le128();
      if (!ts) return fail(truncated(ts.error()));
      auto length = r.le32();
      if (!length) return fail(truncated(length.error(), *ts));
      // The returned offset is just past the header, where the payload begins. The length is not
      // compared with the bytes left.
      return Item{record(*ts, *length), r.offset()};
    }
    case kMetaByte: {
      auto length = r.le32();
      if (!length) return fail(truncated(length.error()));
      return Item{meta(*length), r.offset()};
    }
    case kCommitByte: return Item{commit(), r.offset()};
    case kAbortByte: return Item{abort(), r.offset()};
    default: return fail(ReadError{RK::InvalidMarker, *tag});
  }
}

}  // namespace oskel::bytes
