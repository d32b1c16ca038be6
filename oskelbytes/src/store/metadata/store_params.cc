/*
 * Moves the store's parameters between a StoreParams struct, little-endian values in the metadata,
 * and names with values given by a caller. One table drives it: a row ties a field to its key, its
 * width in bytes and a getter and setter in u128, so reading, writing, naming and comparing share
 * the same rows. Reads take committed values and keep the struct's default where a key is absent.
 * Writes only stage into a batch, which the caller must commit. A change of tick interval has
 * rules of its own, because stored data lies on its grid.
 */
#include "oskel/bytes/store/metadata/store_params.h"

#include <array>
#include <limits>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/decimal_text.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

namespace {

// The stringized field becomes the name that set_named matches, so renaming a member also renames
// the parameter for callers. The setter's cast drops high bits silently: values must be held to
// the row's width beforehand, as decode and set_named do.
#define OSKEL_PARAM(field, key, width)                                                             \
  StoreParams::Descriptor {                                                                        \
#field, key, width,                                                                            \
        [](const StoreParams& p)                                                                   \
             -> u128 { return p.field; },                                                          \
                                       [](StoreParams & p,                                         \
                                          u128 v) { p.field = static_cast<decltype(p.field)>(v); } \
  }

// Rows are addressed by position in the index constants and both order lists below, so a row
// inserted in the middle shifts them all. Widths must be 16, 8 or 4, since the switches treat any
// other width as 4.
const std::array<StoreParams::Descriptor, 20> kParams = {
    OSKEL_PARAM(tick_interval, "const-tickinvtl", 16),
    OSKEL_PARAM(coalesce_gen0_target_stable_span_size, "const-ssptsize", 8),
    OSKEL_PARAM(coalesce_gen0_dormant_secs, "const-ibmdsecs", 4),
    OSKEL_PARAM(coalesce_gen0_ingest_buf_count_threshold, "const-mcgigbuf", 4),
    OSKEL_PARAM(coalesce_gen0_max_tick_range, "const-mxcolticks", 4),
    OSKEL_PARAM(coalesce_gen0_ingest_window_secs, "const-igstwnd", 4),
    OSKEL_PARAM(coalesce_gen1_ingest_window_secs, "const-cg1igstwnd", 4),
    OSKEL_PARAM(coalesce_gen1_min_tick_size_percentage, "const-cg1mtsper", 4),
    OSKEL_PARAM(series_coalesce_gen0_target_column_span_size, "const-srcg0tcss", 8),
    OSKEL_PARAM(series_coalesce_gen0_max_column_span_size, "const-srcg0mmcss", 8),
    OSKEL_PARAM(series_coalesce_gen0_dormant_secs, "const-srcg0ds", 4),
    OSKEL_PARAM(series_coalesce_gen0_target_ingest_buf_range, "const-srcg0tibr", 4),
    OSKEL_PARAM(series_coalesce_gen1_sufficient_column_span_size, "const-srcg1spsc", 8),
    OSKEL_PARAM(series_coalesce_gen1_minimum_column_span_count, "const-srcg1mcsc", 4),
    OSKEL_PARAM(series_coalesce_gen1_target_column_span_size, "const-srcg1tcss", 8),
    OSKEL_PARAM(series_coalesce_gen1_target_column_span_count, "const-srcg1tcsc", 4),
    OSKEL_PARAM(series_coalesce_gen1_target_tick_range, "const-srcg1ttr", 4),
    OSKEL_PARAM(document_collection_checkpoint_frequency, "const-doccollcf", 4),
    OSKEL_PARAM(replication_follower_stale_timeout_secs, "const-replstalesecs", 4),
    OSKEL_PARAM(replication_follower_initial_timeout_secs, "const-replinitsecs", 4),
};
#undef OSKEL_PARAM

// These three must follow their rows if the table is rearranged; the zero check and the timeout
// reads depend on them.
constexpr std::size_t kTickInterval = 0;
constexpr std::size_t kStaleTimeout = 18;
constexpr std::size_t kInitialTimeout = 19;

// The order in which the keys are read, and the order in which they are staged.
constexpr std::array<std::size_t, 20> kReadOrder = {0,  5, 4, 1,  3,  2,  6,  7,  18, 19,
                                                    17, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Each list must hold every index from 0 to 19 once: a row missing from the read list would keep
// its default, and one missing here would not be stored. The lists differ in one block: 18, 19, 17
// comes before 8 to 16 when reading and after them when writing.
constexpr std::array<std::size_t, 20> kWriteOrder = {0,  5,  4,  1,  3,  2,  6,  7,  8,  9,
                                                     10, 11, 12, 13, 14, 15, 16, 18, 19, 17};

// A view of the key's own bytes, not a copy, so it must not outlive the key.
std::span<const std::uint8_t> key_bytes(std::string_view key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

// An absent key is not an error and leaves the field in out as it was. A value that fails to
// decode returns before the setter runs.
Result<void> read_one(const Metadata& md, std::size_t i, StoreParams& out) {
  const auto& d = kParams[i];
  if (const Bytes* v = md.get_committed(d.key)) d.set(out, OSKEL_TRY(d.decode(*v)));
  return {};
}

Error conversion_error(StoreParamConversionError e) { return ParamValueError(e).to_error(); }

}  // namespace

// Callers get the table's own rows, not copies, which decode needs: it knows the tick interval by
// its row's address.
std::span<const StoreParams::Descriptor> StoreParams::descriptors() { return kParams; }

// The length must match the width exactly, which is why the reads below are dereferenced without a
// check. With width 4, the bytes 2C 01 00 00 decode to 300.
Result<u128> StoreParams::Descriptor::decode(std::span<const std::uint8_t> v) const {
  if (v.size() != width)
    return fail(MetadataValueError::invalid_const_len(key_bytes(key), v.size(), width).to_error());
  ByteReader r(v);
  u128 n = 0;
  switch (width) {
    case 16: n = *r.le128(); break;
    case 8: n = *r.le64(); break;
    default: n = *r.le32(); break;
  }
  // Every change of the tick interval divides by it: a stored 0 cannot be used.
  if (this == &kParams[kTickInterval] && n == 0)
    return fail(MetadataValueError::zero_tick_interval(key_bytes(key)).to_error());
  return n;
}

// Stops at the first value that fails, so the read order decides which of several bad values is
// reported.
Result<StoreParams> StoreParams::read_all(const Metadata& md) {
  StoreParams p;
  for (std::size_t i : kReadOrder) OSKEL_TRY(read_one(md, i, p));
  return p;
}

// Reads a single row, so a bad value under another parameter's key does not make this fail.
Result<TickInterval> StoreParams::read_const_tick_interval(const Metadata& md) {
  StoreParams p;
  OSKEL_TRY(read_one(md, kTickInterval, p));
  return p.tick_interval;
}

// The stale timeout comes first in the pair and the initial one second; both have the same type,
// so a swap would compile unnoticed.
Result<std::pair<std::chrono::seconds, std::chrono::seconds>>
StoreParams::read_replication_timeouts(const Metadata& md) {
  StoreParams p;
  OSKEL_TRY(read_one(md, kStaleTimeout, p));
  OSKEL_TRY(read_one(md, kInitialTimeout, p));
  return std::pair(std::chrono::seconds(p.replication_follower_stale_timeout_secs),
                   std::chrono::seconds(p.replication_follower_initial_timeout_secs));
}

// Stages all the rows, defaults included. The tick interval must not be 0 here, because decode
// refuses a stored 0 on the next read.
void StoreParams::write_all(MetadataBatch& batch, const StoreParams& params) {
  for (std::size_t i : kWriteOrder) {
    const auto& d = kParams[i];
    Bytes v(d.width);
    const u128 n = d.get(params);
    switch (d.width) {
      case 16: store_u128_le(v.data(), n); break;
      case 8: store_u64_le(v.data(), static_cast<std::uint64_t>(n)); break;
      default: store_u32_le(v.data(), static_cast<std::uint32_t>(n)); break;
    }
    batch.insert({StoreKey::from_bytes(d.key), std::move(v)});
  }
}

// Changes params only after every check has passed, so a failure leaves it untouched. It does not
// look at the store's files; check_params_change covers that.
Result<void, ParamError> StoreParams::set_named(StoreParams& params, std::string_view name,
                                                const ParamValue& value) {
  const Descriptor* d = nullptr;
  for (const auto& p : kParams)
    if (p.name == name) d = &p;
  if (!d) return fail(ParamError::invalid_name());
  auto n = parse_u128_value(value);
  if (!n) return fail(ParamError::parse_int(conversion_error(n.error())));
  // The largest value the row's width can store: a 4-byte parameter takes 4294967295 and refuses
  // 4294967296, which the setter's cast would otherwise turn into 0.
  const u128 max = d->width == 16  ? kU128Max
                   : d->width == 8 ? u128{std::numeric_limits<std::uint64_t>::max()}
                                   : u128{std::numeric_limits<std::uint32_t>::max()};
  if (*n > max)
    return fail(ParamError::convert_int(conversion_error(StoreParamConversionError::kOutOfRange)));
  if (d == &kParams[kTickInterval] && *n == 0)
    return fail(ParamError::invalid(std::string(d->name), format_u128(params.tick_interval), "0",
                                    "the tick interval must be greater than 0"));
  d->set(params, *n);
  return {};
}

// Fields come out in table order, which lets check_params_change pair two structs by index.
std::array<StoreParamField, 20> StoreParams::fmt_fields() const {
  std::array<StoreParamField, 20> out;
  for (std::size_t i = 0; i < kParams.size(); ++i)
    out[i] = {kParams[i].name, kParams[i].get(*this)};
  return out;
}

// An unchanged value passes before any other rule. For a store with files the new interval must be
// smaller, a factor of the old one, and a multiple of 2^64 if the old one was. From 10 * 2^64, a
// change to 5 * 2^64 passes these value rules, while 2^63 divides evenly but is refused for its
// non-zero low half.
Result<void, ParamError> StoreParams::check_tick_interval_change(u128 existing, u128 incoming,
                                                                 const ParamsChangeContext& ctx) {
  if (existing == incoming) return {};
  auto invalid = [&](std::string description) {
    return ParamError::invalid("tick_interval", format_u128(existing), format_u128(incoming),
                               std::move(description));
  };
  // Refused even for a store without files: the models, the coalescers and the truncation all
  // divide by the interval.
  if (incoming == 0) return fail(invalid("the incoming value must be greater than 0"));
  // Series buffers and column spans lie on the same grid as the stream's files: either restricts.
  if (!ctx.has_files()) return {};
  if (incoming > existing)
    return fail(invalid("the incoming value must be less than the existing value"));
  // Each old tick must split into whole new ones: 100 to 50 passes, while 100 to 30 leaves a
  // remainder of 10 and is refused.
  if (existing % incoming != 0)
    return fail(invalid("the incoming value must be a factor of the existing value"));
  // A record's key is its id's high half with a sequence number in the low half: a tick narrower
  // than one high half holds no sequence past its width, so every later write into the store
  // would fall outside its tick, and no larger interval could be set again over its files.
  if (static_cast<std::uint64_t>(existing) == 0 && static_cast<std::uint64_t>(incoming) != 0)
    return fail(invalid(
        "the incoming value must be a multiple of 18446744073709551616 (whole timestamps): a "
        "narrower tick leaves no room for its events' sequence numbers, and no event could be "
        "written any more"));
  // Tested last, so this reason appears only for a value that is acceptable in itself.
  if (ctx.has_ingest_bufs())
    return fail(
        invalid("the tick interval can only be changed when there are no active ingest buffers"));
  return {};
}

// Declares that the stream has files, so the value rules apply even when active_ingest_buffers is
// false.
Result<void, ParamError> StoreParams::check_tick_interval_change(u128 existing, u128 incoming,
                                                                 bool active_ingest_buffers) {
  return check_tick_interval_change(
      existing, incoming,
      ParamsChangeContext{.stream_has_files = true,
                          .stream_has_ingest_bufs = active_ingest_buffers});
}

// Only compares and applies nothing; the caller stores the incoming parameters once this succeeds.
Result<void, ParamError> check_params_change(const StoreParams& current,
                                             const StoreParams& incoming, ParamsChangeContext ctx) {
  const auto from = current.fmt_fields();
  const auto to = incoming.fmt_fields();
  for (std::size_t i = 0; i < from.size(); ++i) {
    const auto& [name, existing] = from[i];
    const u128 wanted = to[i].second;
    if (existing == wanted) continue;
    // Only the tick interval is restricted; every other parameter takes any value of its width.
    if (name == "tick_interval")
      OSKEL_TRY(StoreParams::check_tick_interval_change(existing, wanted, ctx));
  }
  return {};
}

// A key that belongs to no parameter passes, so success does not mean that the key is known.
Result<void> StoreParams::validate_stored(std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> value) {
  const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
  for (const auto& d : kParams)
    if (d.key == k) {
      // The decoded number is dropped; only the length and zero checks matter here.
      OSKEL_TRY(d.decode(value));
      return {};
    }
  return {};
}

// The enum's value is the index into kVariants, so both must keep the same order; a value past the
// end gives an empty message.
std::string_view store_param_conversion_message(StoreParamConversionError e) {
  const auto i = static_cast<std::size_t>(e);
  return i < std::size(ParamValueError::kVariants) ? ParamValueError::kVariants[i].sentence
                                                   : std::string_view();
}

// A number is returned as it is, and only text is parsed. One leading plus is accepted, so "+42"
// gives 42.
Result<u128, StoreParamConversionError> parse_u128_value(const StoreParamValue& value) {
  if (auto* n = std::get_if<StoreParamNumber>(&value)) return *n;
  const std::string& text = std::get<std::string>(value);
  if (text.empty()) return fail(StoreParamConversionError::kEmpty);
  const auto v = parse_u128(text, LeadingPlus::kAccepted);
  if (v) return *v;
  // A stray character anywhere is reported before the size of the number, as the parser does.
  if (v.error() == U128ParseError::kOverflow) return fail(StoreParamConversionError::kTooLarge);
  return fail(StoreParamConversionError::kInvalidDigit);
}

namespace {
// Compares in u128 before casting: 4294967296 as a 32-bit value is reported out of range instead
// of wrapping to 0.
template <class T>
Result<T, StoreParamConversionError> narrow(const StoreParamValue& value) {
  const u128 n = OSKEL_TRY(parse_u128_value(value));
  if (n > std::numeric_limits<T>::max()) return fail(StoreParamConversionError::kOutOfRange);
  return static_cast<T>(n);
}
}  // namespace

Result<std::uint32_t, StoreParamConversionError> parse_u32_value(StoreParamValue value) {
  return narrow<std::uint32_t>(value);
}
Result<std::uint64_t, StoreParamConversionError> parse_u64_value(StoreParamValue value) {
  return narrow<std::uint64_t>(value);
}

}  // namespace oskel::bytes
