#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"

#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

std::optional<IngestBlockMarker> IngestBlockMarker::for_completion_kind(
    std::uint8_t completion_kind) {
  switch (completion_kind) {
    case kIngestBlockCommitted: return commit();
    case kIngestBlockAborted: return abort();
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
  if (out.size() < encoded_len()) panic("index out of bounds");
  switch (kind_) {
    case Kind::Record:
      out[0] = kRecordByte;
      store_u64_le(out.data() + 1, static_cast<std::uint64_t>(timestamp_));
      store_u64_le(out.data() + 9, static_cast<std::uint64_t>(timestamp_ >> 64));
      store_u32_le(out.data() + 17, length_);
      return;
    case Kind::Meta:
      out[0] = kMetaByte;
      store_u32_le(out.data() + 1, length_);
      return;
    case Kind::Commit: out[0] = kCommitByte; return;
    case Kind::Abort: out[0] = kAbortByte; return;
  }
}

Result<IngestBlockMarker::Item, IngestBlockMarker::ReadError> IngestBlockMarker::read(
    std::span<const std::uint8_t> bytes, std::size_t pos) {
  using RK = ReadError::Kind;
  if (pos >= bytes.size()) return fail(ReadError{RK::Truncated});
  const std::size_t left = bytes.size() - pos - 1;
  const std::uint8_t* p = bytes.data() + pos + 1;
  switch (bytes[pos]) {
    case kRecordByte: {
      if (left < kRecordHeaderLen - 1) return fail(ReadError{RK::Truncated});
      const u128 ts = load_u128_le(p);
      return Item{record(ts, load_u32_le(p + 16)), pos + kRecordHeaderLen};
    }
    case kMetaByte:
      if (left < kMetaHeaderLen - 1) return fail(ReadError{RK::Truncated});
      return Item{meta(load_u32_le(p)), pos + kMetaHeaderLen};
    case kCommitByte: return Item{commit(), pos + 1};
    case kAbortByte: return Item{abort(), pos + 1};
    default: return fail(ReadError{RK::InvalidMarker, bytes[pos]});
  }
}

}  // namespace oskel::bytes
