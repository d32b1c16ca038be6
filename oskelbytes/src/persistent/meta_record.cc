#include "oskel/bytes/persistent/meta_record.h"

#include "oskel/std/byte_reader.h"
#include "oskel/std/endian.h"

namespace oskel::bytes {
namespace {

// Walks the records; `visit(tag, range)` returns true to stop.
template <class Visit>
Result<void, FileMetaError> walk(std::span<const std::uint8_t> meta, Visit&& visit) {
  ByteReader reader(meta);
  while (reader.remaining() >= 8) {
    const std::uint32_t tag = *reader.le32();
    const std::uint32_t len = *reader.le32();
    const std::size_t pos = reader.offset();
    if (!reader.skip(len)) return fail(FileMetaError::invalid_length(len));
    if (visit(tag, MetaValueRange{pos, len})) return {};
  }
  if (!reader.at_end()) return fail(FileMetaError::truncated_header());
  return {};
}

}  // namespace

Result<std::optional<MetaValueRange>, FileMetaError> find_meta_record(
    std::span<const std::uint8_t> meta, std::uint32_t tag) {
  std::optional<MetaValueRange> found;
  OSKEL_TRY(walk(meta, [&](std::uint32_t t, MetaValueRange r) {
    if (t != tag) return false;
    found = r;
    return true;
  }));
  return found;
}

Result<void, FileMetaError> append_meta_record(std::vector<std::uint8_t>& out, std::uint32_t tag,
                                               std::span<const std::uint8_t> value) {
  if (value.size() > 0xFFFFFFFFull) return fail(FileMetaError::value_too_big(value.size()));
  put_le32(out, tag);
  put_le32(out, static_cast<std::uint32_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return {};
}

Result<void, FileMetaError> FileMetaValues::set(std::uint32_t tag,
                                                std::vector<std::uint8_t> value) {
  if (value.size() > 0xFFFFFFFFull) return fail(FileMetaError::value_too_big(value.size()));
  values_[tag] = std::move(value);
  return {};
}

const std::vector<std::uint8_t>* FileMetaValues::get(std::uint32_t tag) const {
  auto it = values_.find(tag);
  return it == values_.end() ? nullptr : &it->second;
}

std::uint64_t FileMetaValues::encoded_len() const {
  std::uint64_t n = 0;
  for (const auto& [tag, v] : values_) n += 8 + v.size();
  return n;
}

std::size_t FileMetaValues::write_to(std::vector<std::uint8_t>& out) const {
  const std::size_t before = out.size();
  out.reserve(before + encoded_len());
  for (const auto& [tag, v] : values_) {
    put_le32(out, tag);
    put_le32(out, static_cast<std::uint32_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out.size() - before;
}

std::vector<std::uint8_t> FileMetaValues::encode() const {
  std::vector<std::uint8_t> out;
  write_to(out);
  return out;
}

Result<FileMetaValues, FileMetaError> FileMetaValues::parse(std::span<const std::uint8_t> meta) {
  FileMetaValues values;
  OSKEL_TRY(walk(meta, [&](std::uint32_t t, MetaValueRange r) {
    auto v = r.in(meta);
    values.values_.try_emplace(t, v.begin(), v.end());
    return false;
  }));
  return values;
}

}  // namespace oskel::bytes
