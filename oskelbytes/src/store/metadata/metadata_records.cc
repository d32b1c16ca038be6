/*
 * Turns the metadata store's records into byte strings and back, and checks stored values against
 * the form their key calls for. Each encode method drives an Encoder through its fields in a fixed
 * order, and the matching decode reads them with a Decoder in that same order, since the bytes
 * carry no field names. Strings carry a 64-bit length and optional fields a one-byte tag, so a
 * field's offset depends on what comes before it. Record keys are an 8-byte prefix and a 16-byte
 * file id; validate_metadata_value picks the decoder by that prefix or by the whole key.
 */
#include "oskel/bytes/store/metadata/metadata_records.h"

#include <cstring>

#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/json/utf8.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/endian.h"
#include "oskel/std/hex.h"

namespace oskel::bytes {

namespace {

// Appends into a buffer sized once from the record's exact encoded size.
class Encoder {
 public:
  // The size is a reservation, not a limit: a wrong figure costs a reallocation or spare capacity
  // but does not change the bytes written.
  explicit Encoder(std::size_t size) { out_.reserve(size); }
  void u32(std::uint32_t v) { put<std::uint32_t>(v); }
  void u64(std::uint64_t v) { put<std::uint64_t>(v); }
  void u128v(u128 v) { put<u128>(v); }
  void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // The length goes first as eight bytes and counts bytes, not characters; no terminator follows.
  // "abc" takes 11 bytes: the length 3, then the three letters.
  void string(std::string_view s) {
    u64(s.size());
    raw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  // An absent optional is this single 0 byte with nothing after it, so a record's length varies
  // with the optionals it holds.
  void tag(bool present) { out_.push_back(present ? 1 : 0); }
  void opt_u64(const std::optional<std::uint64_t>& v) {
    tag(v.has_value());
    if (v) u64(*v);
  }
  void opt_id(const std::optional<FileId>& v) {
    tag(v.has_value());
    if (v) raw(v->bytes);
  }
  // Takes 1 byte when absent and 13 when present: the tag, 8 bytes of seconds and 4 of
  // nanoseconds. The nanoseconds are written as they stand; Decoder::opt_duration is what carries
  // whole seconds out of them.
  void opt_duration(const std::optional<MetadataDuration>& v) {
    tag(v.has_value());
    if (v) {
      u64(v->secs);
      u32(v->nanos);
    }
  }
  // Moves the buffer out, so it must be the last call on an encoder.
  Bytes take() { return std::move(out_); }

 private:
  template <class T>
  void put(T v) {
    // The old end is noted before the resize, because the value is stored into the bytes the
    // resize adds.
    const std::size_t at = out_.size();
    out_.resize(at + sizeof(T));
    store_le(out_.data() + at, v);
  }
  Bytes out_;
};

// The bytes of a stored value that its encoding does not allow; offsets count from the value's
// start. The value was read from the metadata file (or received as its copy), so the bytes are
// damaged.
inline constexpr ErrorDomain kMetadataDecodeDomain{"metadata decode", ErrorCategory::kCorruption};

// The failures that the byte reader cannot see: the bytes are there, but their content breaks the
// encoding. A plain lack of bytes comes from ByteReader as a ShortRead instead, except for a
// string whose length prefix is too large.
class MetadataDecodeError : public TableError<MetadataDecodeError> {
 public:
  enum class Kind : int { StringPastEnd, StringUtf8, OptionalTag, DurationOverflow, GroupIdLength };
  static constexpr const ErrorDomain& kDomain = kMetadataDecodeDomain;
  // Entries stand in the order of Kind. The names in an entry's list are in the order in which the
  // decoder passes the values to of(), so a change to one must be made in the other.
  static constexpr ErrorVariant kVariants[] = {
      {"StringPastEnd",
       "a string of {len} bytes at offset {at} runs past the end of a {size}-byte value",
       {"len", "at", "size"}},
      {"StringUtf8", "invalid UTF-8 in the string at offset {at}", {"at"}},
      {"OptionalTag", "invalid optional tag {tag} at offset {at}", {"tag", "at"}},
      {"DurationOverflow", "the duration at offset {at} overflows", {"at"}},
      {"GroupIdLength", "a replication group id of {len} bytes; it must be 16", {"len"}},
  };
  static Error of(Kind kind, std::vector<ErrorValue> values) {
    return MetadataDecodeError(kind, std::move(values)).to_error();
  }

 private:
  friend TableError;
  using TableError::TableError;
};

using DecodeKind = MetadataDecodeError::Kind;

// A bounds-checked reader of the value encoding.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> b) : r_(b) {}

  Result<std::uint32_t> u32() { return lift(r_.le32()); }
  Result<std::uint64_t> u64() { return lift(r_.le64()); }
  Result<u128> u128v() { return lift(r_.le128()); }
  // Errors give the offset of the length prefix, not of the text behind it, so the position is
  // taken before the length is read.
  Result<std::string> string() {
    const std::size_t at = r_.offset();
    const std::uint64_t n = OSKEL_TRY(u64());
    // Compared in 64 bits before the cast to size_t, which could drop high bits where size_t is
    // narrower. In a 20-byte value with a string at offset 8, 4 bytes remain after the length, so
    // a length of 5 is refused with len 5, at 8 and size 20.
    if (n > r_.remaining())
      return fail(MetadataDecodeError::of(DecodeKind::StringPastEnd,
                                          {n, std::uint64_t{at}, std::uint64_t{r_.size()}}));
    auto b = OSKEL_TRY(lift(r_.bytes(static_cast<std::size_t>(n))));
    std::string s(reinterpret_cast<const char*>(b.data()), b.size());
    if (!json::is_valid_utf8(s))
      return fail(MetadataDecodeError::of(DecodeKind::StringUtf8, {std::uint64_t{at}}));
    return s;
  }
  // Accepts 0 and 1 alone, so a misaligned or damaged record is often caught here instead of
  // having any nonzero byte read as "present".
  Result<bool> tag() {
    const std::size_t at = r_.offset();
    const std::uint8_t t = OSKEL_TRY(lift(r_.u8()));
    if (t > 1)
      return fail(
          MetadataDecodeError::of(DecodeKind::OptionalTag, {std::uint64_t{t}, std::uint64_t{at}}));
    return t == 1;
  }
  Result<std::optional<std::uint64_t>> opt_u64() {
    if (!OSKEL_TRY(tag())) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(OSKEL_TRY(u64()));
  }
  Result<FileId> id() {
    auto b = OSKEL_TRY(lift(r_.bytes(16)));
    FileId id;
    std::memcpy(id.bytes.data(), b.data(), 16);
    return id;
  }
  Result<std::optional<FileId>> opt_id() {
    if (!OSKEL_TRY(tag())) return std::optional<FileId>();
    return std::optional<FileId>(OSKEL_TRY(id()));
  }
  // Returns a duration whose nanoseconds are below one second, whatever split was stored. A stored
  // 7 s and 2,500,000,000 ns has a carry of 2 and comes back as 9 s and 500,000,000 ns.
  Result<std::optional<MetadataDuration>> opt_duration() {
    if (!OSKEL_TRY(tag())) return std::optional<MetadataDuration>();
    const std::size_t at = r_.offset();
    std::uint64_t secs = OSKEL_TRY(u64());
    std::uint32_t nanos = OSKEL_TRY(u32());
    if (nanos >= 1'000'000'000u) {
      const std::uint64_t carry = nanos / 1'000'000'000u;
      // Tests for overflow without overflowing: secs + carry fits exactly when secs is at most the
      // 64-bit maximum less carry. The carry is at most 4, as nanos has 32 bits, so this fails
      // just for seconds within 4 of the maximum.
      if (secs > ~std::uint64_t{0} - carry)
        return fail(MetadataDecodeError::of(DecodeKind::DurationOverflow, {std::uint64_t{at}}));
      secs += carry;
      nanos %= 1'000'000'000u;
    }
    return std::optional<MetadataDuration>(MetadataDuration{secs, nanos});
  }

 private:
  // Converts the reader's ShortRead into the general Error, so that the methods above can return
  // one error type for short input and for bad content.
  template <class T>
  static Result<T> lift(Result<T, ShortRead> r) {
    if (!r) return fail(r.error().to_error());
    return std::move(*r);
  }
  ByteReader r_;
};

template <class T>
Result<std::optional<std::pair<FileId, T>>> entry_of(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> value) {
  // The value is decoded before the key's length is looked at, so a damaged value is reported even
  // under a key that is not a file record. With a sound value, such a key gives an empty optional,
  // which is not an error.
  T record = OSKEL_TRY(decode_stored<T>(key, value, [](auto b) { return T::decode(b); }));
  auto id = MetadataKey::file_id(key);
  if (!id) return std::optional<std::pair<FileId, T>>();
  return std::optional<std::pair<FileId, T>>(std::pair<FileId, T>(*id, std::move(record)));
}

}  // namespace

// Renders a key for error messages. A 24-byte key with a printable prefix becomes the prefix and
// 32 hex digits of the id; other keys are shown byte by byte, with escapes where needed.
std::string metadata_key_text(std::span<const std::uint8_t> key) {
  auto printable = [](std::uint8_t c) { return c >= 0x20 && c < 0x7f; };
  std::string out;
  if (key.size() == 24) {
    bool prefix_ok = true;
    for (std::size_t i = 0; i < 8; ++i) prefix_ok = prefix_ok && printable(key[i]);
    // A 24-byte key whose first 8 bytes are not all printable falls through to the escaped form
    // below.
    if (prefix_ok) {
      out.assign(reinterpret_cast<const char*>(key.data()), 8);
      append_hex(out, key.subspan(8, 16));
      return out;
    }
  }
  for (std::uint8_t c : key) {
    // The backslash is escaped too, so that one found in the key cannot be mistaken for the start
    // of an escape. The two bytes 'a' and 0x07 come out as a\x07.
    if (printable(c) && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      append_hex(out, std::span<const std::uint8_t>(&c, 1));
    }
  }
  return out;
}

MetadataValueError MetadataValueError::corrupted(std::span<const std::uint8_t> key, Error source) {
  // The source is used twice, as a value for the message and as the separate last argument, so it
  // is copied here and not moved.
  return {Kind::Corrupted, {metadata_key_text(key), source}, source};
}
MetadataValueError MetadataValueError::invalid_const_len(std::span<const std::uint8_t> key,
                                                         std::uint64_t len, std::uint64_t width) {
  return {Kind::InvalidConstLen, {metadata_key_text(key), len, width}};
}
MetadataValueError MetadataValueError::zero_tick_interval(std::span<const std::uint8_t> key) {
  return {Kind::ZeroTickInterval, {metadata_key_text(key)}};
}

// Copies exactly 8 bytes of the prefix without checking, so the caller must pass at least 8; a
// longer one is cut. The file id fills the other 16 bytes of the key.
StoreKey MetadataKey::record(std::string_view prefix, const FileId& id) {
  std::uint8_t key[24];
  std::memcpy(key, prefix.data(), 8);
  std::memcpy(key + 8, id.bytes.data(), 16);
  return StoreKey::from_bytes(std::span<const std::uint8_t>(key, 24));
}

// The reverse of record(), going by length alone: the prefix is not checked, so the caller must
// already know which kind of key it holds.
std::optional<FileId> MetadataKey::file_id(std::span<const std::uint8_t> key) {
  if (key.size() != 24) return std::nullopt;
  FileId id;
  std::memcpy(id.bytes.data(), key.data() + 8, 16);
  return id;
}

// Ingest buffer records.

std::size_t StreamBufMetadata::encoded_size() const {
  // tick_start 16, name 8 + n, three tags and the order 8.
  return 35 + file_name.size() + (last_modified_since_epoch ? 12 : 0) + (write_head ? 8 : 0) +
         (sequence_recover_min ? 8 : 0);
}

// The order of calls here is the stored format and must match decode below. A one-letter file name
// with no optionals gives 35 + 1 = 36 bytes; a write_head raises that to 44.
Bytes StreamBufMetadata::encode() const {
  Encoder e(encoded_size());
  e.u128v(tick_start);
  e.string(file_name);
  e.opt_duration(last_modified_since_epoch);
  e.u64(order_within_tick);
  e.opt_u64(write_head);
  e.opt_u64(sequence_recover_min);
  return e.take();
}

Result<StreamBufMetadata> StreamBufMetadata::decode(std::span<const std::uint8_t> bytes) {
  // Reads the fields in encode's order. The first failed read ends the decode and its error is
  // returned, so no half-filled record reaches the caller.
  Decoder d(bytes);
  StreamBufMetadata m;
  m.tick_start = OSKEL_TRY(d.u128v());
  m.file_name = OSKEL_TRY(d.string());
  m.last_modified_since_epoch = OSKEL_TRY(d.opt_duration());
  m.order_within_tick = OSKEL_TRY(d.u64());
  m.write_head = OSKEL_TRY(d.opt_u64());
  m.sequence_recover_min = OSKEL_TRY(d.opt_u64());
  return m;
}

Result<std::optional<std::pair<FileId, StreamBufMetadata>>> StreamBufMetadata::decode_entry(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  return entry_of<StreamBufMetadata>(key, value);
}

// Span records.

// The fields both span records begin with: the logical and physical ranges and the file name.
template <class Span>
void encode_span_head(Encoder& e, const Span& m) {
  // Four 16-byte range ends make 64 bytes, and the name adds 8 plus its length. The size formulas
  // of the span records build on this 72 + n.
  e.u128v(m.logical_range_start);
  e.u128v(m.logical_range_end);
  e.u128v(m.physical_range_start);
  e.u128v(m.physical_range_end);
  e.string(m.file_name);
}

// Fills the caller's record in place and returns just success or an error. After an error some
// fields are already set, so callers must give the record up, as the decode methods here do.
template <class Span>
Result<void> decode_span_head(Decoder& d, Span& m) {
  m.logical_range_start = OSKEL_TRY(d.u128v());
  m.logical_range_end = OSKEL_TRY(d.u128v());
  m.physical_range_start = OSKEL_TRY(d.u128v());
  m.physical_range_end = OSKEL_TRY(d.u128v());
  m.file_name = OSKEL_TRY(d.string());
  return {};
}

std::size_t StreamSpanMetadata::encoded_size() const {
  // The 90 is 64 for the ranges, 8 for the name's length, 1 for the index_set tag, 8 each for
  // file_size and physical_count, and 1 for the last tag. The optionals then add their contents,
  // without the tags.
  return 90 + file_name.size() + (index_set ? 16 : 0) + (sequence_recover_max ? 8 : 0);
}

Bytes StreamSpanMetadata::encode() const {
  Encoder e(encoded_size());
  encode_span_head(e, *this);
  e.opt_id(index_set);
  e.u64(file_size);
  e.u64(physical_count);
  e.opt_u64(sequence_recover_max);
  return e.take();
}

Result<StreamSpanMetadata> StreamSpanMetadata::decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  StreamSpanMetadata m;
  OSKEL_TRY(decode_span_head(d, m));
  m.index_set = OSKEL_TRY(d.opt_id());
  m.file_size = OSKEL_TRY(d.u64());
  m.physical_count = OSKEL_TRY(d.u64());
  m.sequence_recover_max = OSKEL_TRY(d.opt_u64());
  return m;
}

Result<std::optional<std::pair<FileId, StreamSpanMetadata>>> StreamSpanMetadata::decode_entry(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  return entry_of<StreamSpanMetadata>(key, value);
}

Bytes SeriesSpanMetadata::encode() const {
  Encoder e(encoded_size());
  // Shares the head with the stream span record but has just file_size after it, so the two forms
  // cannot be decoded in place of one another.
  encode_span_head(e, *this);
  e.u64(file_size);
  return e.take();
}

Result<SeriesSpanMetadata> SeriesSpanMetadata::decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  SeriesSpanMetadata m;
  OSKEL_TRY(decode_span_head(d, m));
  m.file_size = OSKEL_TRY(d.u64());
  return m;
}

Result<std::optional<std::pair<FileId, SeriesSpanMetadata>>> SeriesSpanMetadata::decode_entry(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  return entry_of<SeriesSpanMetadata>(key, value);
}

Bytes DocumentCollectionMetadata::encode() const {
  Encoder e(encoded_size());
  e.string(file_name);
  e.string(collection_name);
  return e.take();
}

Result<DocumentCollectionMetadata> DocumentCollectionMetadata::decode(
    std::span<const std::uint8_t> bytes) {
  // Two strings back to back: the second begins where the length of the first says it ends, so a
  // damaged first length also misplaces the second.
  Decoder d(bytes);
  DocumentCollectionMetadata m;
  m.file_name = OSKEL_TRY(d.string());
  m.collection_name = OSKEL_TRY(d.string());
  return m;
}

Result<std::optional<std::pair<FileId, DocumentCollectionMetadata>>>
DocumentCollectionMetadata::decode(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> value) {
  // Follows the steps of entry_of: the value is decoded first, then a key that is not 24 bytes
  // long gives an empty optional. The lambda passes one argument and so selects the value-only
  // overload of decode.
  DocumentCollectionMetadata record = OSKEL_TRY(decode_stored<DocumentCollectionMetadata>(
      key, value, [](auto b) { return DocumentCollectionMetadata::decode(b); }));
  auto id = MetadataKey::file_id(key);
  if (!id) return std::optional<std::pair<FileId, DocumentCollectionMetadata>>();
  return std::optional<std::pair<FileId, DocumentCollectionMetadata>>(
      std::pair<FileId, DocumentCollectionMetadata>(*id, std::move(record)));
}

// The id is stored like a string, with its length in front, although that length is always 16;
// hence 8 + 16 = 24 bytes.
Bytes ReplicationGroup::encode() const {
  Encoder e(24);
  e.u64(16);
  e.raw(number.bytes);
  return e.take();
}

Result<ReplicationGroup> ReplicationGroup::decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  const std::uint64_t n = OSKEL_TRY(d.u64());
  // The length is checked before the id is read, because id() takes 16 bytes whatever the prefix
  // said.
  if (n != 16) return fail(MetadataDecodeError::of(DecodeKind::GroupIdLength, {n}));
  return ReplicationGroup{OSKEL_TRY(d.id())};
}

// The bare string form, with no record around it; validate_metadata_value expects it under the
// index set prefix.
Bytes encode_metadata_string(std::string_view s) {
  Encoder e(8 + s.size());
  e.string(s);
  return e.take();
}

Result<std::string> decode_metadata_string(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  return d.string();
}

Bytes encode_metadata_u64(std::uint64_t v) {
  Encoder e(8);
  e.u64(v);
  return e.take();
}

Result<std::uint64_t> decode_metadata_u64(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  return d.u64();
}

// Earlier record versions.

Bytes IngestBufMetadata001::encode() const {
  // 16 bytes of tick_start and 8 for the name's length make the 24.
  Encoder e(24 + file_name.size());
  e.u128v(tick_start);
  e.string(file_name);
  return e.take();
}

Result<IngestBufMetadata001> IngestBufMetadata001::decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  IngestBufMetadata001 m;
  m.tick_start = OSKEL_TRY(d.u128v());
  m.file_name = OSKEL_TRY(d.string());
  return m;
}

// One struct serves two stored forms, which differ by the write_head field at the end. Without the
// flag, not even that field's tag is written, and a write_head that is set is left out.
Bytes StreamBufMetadata001::encode(bool with_write_head) const {
  Encoder e(33 + file_name.size() + (last_modified_since_epoch ? 12 : 0) +
            (with_write_head ? 1 + (write_head ? 8 : 0) : 0));
  e.u128v(tick_start);
  e.string(file_name);
  e.opt_duration(last_modified_since_epoch);
  e.u64(order_within_tick);
  if (with_write_head) e.opt_u64(write_head);
  return e.take();
}

Result<StreamBufMetadata001> StreamBufMetadata001::decode(std::span<const std::uint8_t> bytes,
                                                          bool with_write_head) {
  // The bytes do not say which form they hold, so the flag must come from the key's prefix. A
  // record without the field, a two-letter name and no duration has 35 bytes; reading it with the
  // flag set would look for a tag at offset 35 and fail as too short.
  Decoder d(bytes);
  StreamBufMetadata001 m;
  m.tick_start = OSKEL_TRY(d.u128v());
  m.file_name = OSKEL_TRY(d.string());
  m.last_modified_since_epoch = OSKEL_TRY(d.opt_duration());
  m.order_within_tick = OSKEL_TRY(d.u64());
  if (with_write_head) m.write_head = OSKEL_TRY(d.opt_u64());
  return m;
}

Bytes StableSpanMetadata001::encode() const {
  // Two 16-byte range ends, the name's 8-byte length and the index_set tag make the 41.
  Encoder e(41 + file_name.size() + (index_set ? 16 : 0));
  e.u128v(range_start_inc);
  e.u128v(range_end_excl);
  e.string(file_name);
  e.opt_id(index_set);
  return e.take();
}

Result<StableSpanMetadata001> StableSpanMetadata001::decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  StableSpanMetadata001 m;
  m.range_start_inc = OSKEL_TRY(d.u128v());
  m.range_end_excl = OSKEL_TRY(d.u128v());
  m.file_name = OSKEL_TRY(d.string());
  m.index_set = OSKEL_TRY(d.opt_id());
  return m;
}

Bytes StreamSpanMetadata001::encode() const {
  // One byte less than StreamSpanMetadata's 90, since there is no tag for sequence_recover_max.
  // The fields before that are laid out alike in both.
  Encoder e(89 + file_name.size() + (index_set ? 16 : 0));
  encode_span_head(e, *this);
  e.opt_id(index_set);
  e.u64(file_size);
  e.u64(physical_count);
  return e.take();
}

Result<StreamSpanMetadata001> StreamSpanMetadata001::decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  StreamSpanMetadata001 m;
  OSKEL_TRY(decode_span_head(d, m));
  m.index_set = OSKEL_TRY(d.opt_id());
  m.file_size = OSKEL_TRY(d.u64());
  m.physical_count = OSKEL_TRY(d.u64());
  return m;
}

// Checks that a value decodes in the form its key calls for and throws the decoded record away.
// Keys that match nothing here are accepted unchecked, so a new record kind needs a branch of its
// own to be validated.
Result<void> validate_metadata_value(std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> value) {
  const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
  // Runs one decoder over the value and wraps a failure in an error that names the key, which the
  // decoders themselves do not know.
  auto check = [&](auto&& decode) -> Result<void> {
    if (auto r = decode(value); !r)
      return fail(MetadataValueError::corrupted(key, std::move(r).error()).to_error());
    return {};
  };
  namespace p = metadata_prefix;
  // Tested ahead of the fixed keys and the prefixes, so a key that begins this way is left wholly
  // to StoreParams.
  if (k.starts_with("const-")) return StoreParams::validate_stored(key, value);
  if (k == kClusterGenerationKey || k == kMaxBufOrderingKey)
    return check([](auto b) { return decode_metadata_u64(b); });
  if (k == kReplicationGroupKey) return check([](auto b) { return ReplicationGroup::decode(b); });
  // A shorter key cannot carry a record prefix. No length of 24 is demanded: a longer or shorter
  // key with a known prefix still has its value checked.
  if (k.size() < 8) return {};
  const std::string_view prefix = k.substr(0, 8);
  if (prefix == p::kStreamBuf || prefix == p::kSeriesBuf)
    return check([](auto b) { return StreamBufMetadata::decode(b); });
  if (prefix == p::kStreamSpan) return check([](auto b) { return StreamSpanMetadata::decode(b); });
  if (prefix == p::kSeriesSpan) return check([](auto b) { return SeriesSpanMetadata::decode(b); });
  if (prefix == p::kCollection)
    return check([](auto b) { return DocumentCollectionMetadata::decode(b); });
  if (prefix == p::kIndexSet) return check([](auto b) { return decode_metadata_string(b); });
  if (prefix == p::kVersion) return check([](auto b) { return decode_metadata_u64(b); });
  if (prefix == p::kIngestBuf001)
    return check([](auto b) { return IngestBufMetadata001::decode(b); });
  // The flag must agree with the prefix here and in the branch below, and the migrations that read
  // these prefixes use the same pairing.
  if (prefix == p::kStreamBuf001 || prefix == p::kSeriesBuf001)
    return check([](auto b) { return StreamBufMetadata001::decode(b, false); });
  if (prefix == p::kStreamBuf001WriteHead || prefix == p::kSeriesBuf001WriteHead)
    return check([](auto b) { return StreamBufMetadata001::decode(b, true); });
  if (prefix == p::kStableSpan001)
    return check([](auto b) { return StableSpanMetadata001::decode(b); });
  if (prefix == p::kStreamSpan001)
    return check([](auto b) { return StreamSpanMetadata001::decode(b); });
  return {};
}

}  // namespace oskel::bytes
