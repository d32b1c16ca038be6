#pragma once

// The store's twenty tuning parameters, persisted in the metadata under "const-" keys (one per
// parameter, a fixed-width little-endian integer), read at open and changed by readable name.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "oskel/bytes/store/metadata/tick_interval.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class Metadata;
class MetadataBatch;

// A value given for a change by name: an unsigned number of up to 128 bits or a text.
using StoreParamNumber = u128;
using ParamValue = std::variant<StoreParamNumber, std::string>;
using StoreParamValue = ParamValue;

enum class StoreParamConversionError : std::uint8_t {
  kEmpty,         // an empty text
  kInvalidDigit,  // a character other than 0-9 after an optional leading '+'
  kTooLarge,      // beyond 128 bits
  kOutOfRange,    // does not fit the parameter's width
};
std::string_view store_param_conversion_message(StoreParamConversionError e);

Result<std::uint32_t, StoreParamConversionError> parse_u32_value(StoreParamValue value);
Result<std::uint64_t, StoreParamConversionError> parse_u64_value(StoreParamValue value);
Result<u128, StoreParamConversionError> parse_u128_value(const StoreParamValue& value);

inline constexpr ErrorDomain kParamDomain{"param", ErrorCategory::kInvalidInput};
// Why a value given for a parameter was refused: the caller's value, invalid input. The kinds
// are those of StoreParamConversionError, in its order; each sentence is
// `store_param_conversion_message`.
inline constexpr ErrorDomain kParamValueDomain{"param value", ErrorCategory::kInvalidInput};

class ParamValueError : public TableError<ParamValueError> {
 public:
  using Kind = StoreParamConversionError;
  static constexpr const ErrorDomain& kDomain = kParamValueDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Empty", "cannot parse an integer from an empty text"},
      {"InvalidDigit", "invalid digit found in the text"},
      {"TooLarge", "the number is too large for 128 bits"},
      {"OutOfRange", "the number is out of range for the parameter"},
  };
  explicit ParamValueError(Kind kind) : TableError(kind) {}

 private:
  friend TableError;
};
inline constexpr ErrorDomain kParamsWriteDomain{"params write", ErrorCategory::kInvalidInput};

class ParamError : public TableError<ParamError> {
 public:
  enum class Kind : int { InvalidName, ConvertInt, ParseInt, Invalid };
  static constexpr const ErrorDomain& kDomain = kParamDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidName", "the parameter name was not recognized"},
      {"ConvertInt",
       "the given value could not be converted into the target parameter type",
       {},
       ErrorDebugForm::kCause},
      {"ParseInt",
       "the given value could not be parsed into the target parameter type",
       {},
       ErrorDebugForm::kCause},
      {"Invalid",
       "cannot set `{name}` from `{from}` to `{to}`: {description}",
       {"name", "from", "to", "description"}},
  };
  static ParamError invalid_name() { return ParamError(Kind::InvalidName); }
  static ParamError convert_int(Error cause) { return {Kind::ConvertInt, {}, std::move(cause)}; }
  static ParamError parse_int(Error cause) { return {Kind::ParseInt, {}, std::move(cause)}; }
  static ParamError invalid(std::string name, std::string from, std::string to,
                            std::string description) {
    return {Kind::Invalid,
            {std::move(name), std::move(from), std::move(to), std::move(description)}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

class ParamsWriteError : public TableError<ParamsWriteError> {
 public:
  enum class Kind : int { Invalid, CommitWrite, CommitCheckpoint, AlreadyComplete };
  static constexpr const ErrorDomain& kDomain = kParamsWriteDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Invalid", "invalid parameter", {}, ErrorDebugForm::kCause},
      {"CommitWrite", "error committing parameter write metadata", {}, ErrorDebugForm::kCause},
      {"CommitCheckpoint",
       "error committing parameter checkpoint metadata",
       {},
       ErrorDebugForm::kCause},
      {"AlreadyComplete", "the write transaction is already complete"},
  };
  ParamsWriteError(Kind k, std::optional<Error> cause = std::nullopt)
      : TableError(k, {}, std::move(cause)) {}

 private:
  friend TableError;
};

// What a change of the parameters needs to know of the kernel's current models: whether the
// event stream and the metric series hold any file, and whether they hold any ingest buffer.
struct ParamsChangeContext {
  bool stream_has_files = false;
  bool stream_has_ingest_bufs = false;
  bool series_has_files = false;
  bool series_has_ingest_bufs = false;

  bool has_files() const { return stream_has_files || series_has_files; }
  bool has_ingest_bufs() const { return stream_has_ingest_bufs || series_has_ingest_bufs; }
};

// One listed parameter: its readable name and its value widened to 128 bits.
using StoreParamField = std::pair<std::string_view, u128>;

struct StoreParams {
  TickInterval tick_interval;
  std::uint64_t coalesce_gen0_target_stable_span_size = 335'544'320;
  std::uint32_t coalesce_gen0_dormant_secs = 10'800;
  std::uint32_t coalesce_gen0_ingest_buf_count_threshold = 360;
  std::uint32_t coalesce_gen0_max_tick_range = 8'640;
  std::uint32_t coalesce_gen0_ingest_window_secs = 600;
  std::uint32_t coalesce_gen1_ingest_window_secs = 3'600;
  std::uint32_t coalesce_gen1_min_tick_size_percentage = 10;
  std::uint64_t series_coalesce_gen0_target_column_span_size = 125'829'120;
  std::uint64_t series_coalesce_gen0_max_column_span_size = 335'544'320;
  std::uint32_t series_coalesce_gen0_dormant_secs = 3'600;
  std::uint32_t series_coalesce_gen0_target_ingest_buf_range = 60;
  std::uint64_t series_coalesce_gen1_sufficient_column_span_size = 83'886'080;
  std::uint32_t series_coalesce_gen1_minimum_column_span_count = 10;
  std::uint64_t series_coalesce_gen1_target_column_span_size = 188'743'680;
  std::uint32_t series_coalesce_gen1_target_column_span_count = 100;
  std::uint32_t series_coalesce_gen1_target_tick_range = 960;
  std::uint32_t document_collection_checkpoint_frequency = 533;
  std::uint32_t replication_follower_stale_timeout_secs = 300;
  std::uint32_t replication_follower_initial_timeout_secs = 3'600;

  friend bool operator==(const StoreParams&, const StoreParams&) = default;

  // One parameter: its readable name, its key and its width in bytes (16, 8 or 4).
  struct Descriptor {
    std::string_view name;
    std::string_view key;
    std::uint8_t width;
    u128 (*get)(const StoreParams&);
    void (*set)(StoreParams&, u128);

    // The value of the parameter from its stored bytes (little-endian, exactly `width` of them);
    // another length, or a `tick_interval` of 0, is an error naming the key.
    Result<u128> decode(std::span<const std::uint8_t> value) const;
  };
  // The twenty parameters in the order they are listed to users.
  static std::span<const Descriptor> descriptors();
  // The twenty (readable name, value) pairs in listing order: the rows of the parameters table
  // and what the replication follower compares.
  std::array<StoreParamField, 20> fmt_fields() const;

  // The twenty keys from the committed values; an absent key gives the default. A value of
  // another width than its parameter's, or a `tick_interval` of 0, is an error naming the key.
  static Result<StoreParams> read_all(const Metadata& md);
  static Result<TickInterval> read_const_tick_interval(const Metadata& md);
  // The stale and the initial follower timeouts.
  static Result<std::pair<std::chrono::seconds, std::chrono::seconds>> read_replication_timeouts(
      const Metadata& md);
  // Stages a put of every parameter in its width.
  static void write_all(MetadataBatch& batch, const StoreParams& params);
  // Changes one parameter by readable name (exact, case-sensitive). `tick_interval` cannot be 0.
  static Result<void, ParamError> set_named(StoreParams& params, std::string_view name,
                                            const ParamValue& value);
  // The rules of a change of `tick_interval` from `existing` to `incoming`. An unchanged value
  // passes. A new value of 0 never passes: every model, coalescer and truncation divides by the
  // interval. Otherwise, while the event stream or the metric series holds any file, the new
  // value must be less than the existing value and a factor of it, and neither may hold an
  // ingest buffer (their keys would no longer lie on the new grid).
  static Result<void, ParamError> check_tick_interval_change(u128 existing, u128 incoming,
                                                             const ParamsChangeContext& ctx);
  // The same rules for a store that holds files, with or without active ingest buffers.
  static Result<void, ParamError> check_tick_interval_change(u128 existing, u128 incoming,
                                                             bool active_ingest_buffers);

  // Checks a stored value under a "const-" key: the width of its parameter, and a non-zero
  // `tick_interval`. Keys of no parameter pass.
  static Result<void> validate_stored(std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> value);
};

// The check kernel execution runs on a checked change of the parameters: walks the listings of
// `current` and `incoming` pair by pair and applies the rules of the parameters that have any
// (only `tick_interval`). A broken rule is `ParamError::Invalid` naming the parameter, its two
// values in decimal and the rule; execution reports it as the kernel's `SetParams`.
Result<void, ParamError> check_params_change(const StoreParams& current,
                                             const StoreParams& incoming, ParamsChangeContext ctx);

}  // namespace oskel::bytes
