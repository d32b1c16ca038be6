#pragma once

// The step every store scan shares between reading a record and handing it to a consumer: decode
// the stored payload with the file's codec, apply the raw pre-filter to the decoded text, and call
// the consumer with the record's id and, when the pre-filter passed it, its text.
//
// A rejected record still reaches the consumer, with its id and no payload: consumers count rows,
// test id ranges or delete by id without needing the text.
//
// The step is a template over the pre-filter and the consumer so that each consumer type gets its
// own instance with the consumer inlined. The decoding context is kept by the reader for its whole
// life and only grows: a one-chunk payload is read in place, the gather and output buffers are
// reused and the Snappy reader's buffers live from one record to the next, so the steady state
// allocates nothing per record.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// A record as a reader yields it, before decoding.
struct RecordDescriptor {
  const Compression* compression = nullptr;
  ChunkedPayload payload;
  u128 id = 0;
};

// A record as the consumer receives it: the payload is absent when the pre-filter rejected it.
struct DecodedRecord {
  u128 id = 0;
  std::optional<std::string_view> payload;
};

// What one read step did.
enum class ReadStep : std::uint8_t {
  Exhausted,  // the reader has no more records; nothing was handed on
  HandedOn,   // one record reached the consumer
};

// Which part of a decode step failed: decoding the payload, or the consumer.
struct DecodeStepFault {
  enum class Stage : std::uint8_t { Decode, Consumer };
  Stage stage = Stage::Decode;
  Error error;
};

// The buffers and read counters of one reader, reused for every record.
class DecodingContext {
 public:
  // Counters are added to the process-wide ones after this many records, after a failed decode
  // and when the context goes away.
  static constexpr std::uint64_t kTallyBatch = 1024;

  DecodingContext() = default;
  DecodingContext(DecodingContext&&) noexcept = default;
  DecodingContext& operator=(DecodingContext&&) = delete;

  // The decoded text (valid until the next decode) or the decode error; counts the record.
  Result<std::string_view> decode(const Compression& compression, ChunkedPayload payload);
  // The same for a payload stored whole.
  Result<std::string_view> decode(const Compression& compression,
                                  std::span<const std::uint8_t> stored);
  // Adds the counts held so far to the process-wide counters.
  void publish() { tally_.publish(); }
  const PayloadDecodeScratch& scratch() const { return scratch_; }

 private:
  Result<std::string_view> counted(Result<DecodedPayload> decoded);

  PayloadDecodeScratch scratch_;
  PayloadDecodeTally tally_;
};

// The pre-filter that passes every record.
struct PassAll {
  constexpr bool operator()(std::string_view) const noexcept { return true; }
};

// A pre-filter that hands records outside an id range on without their payload and asks `inner`
// about the others.
template <class Inner>
struct IdRangePreFilter {
  IdBound lower;
  IdBound upper;
  Inner inner;
  bool operator()(u128 id, std::string_view text) {
    return id_within(id, lower, upper) && inner(text);
  }
};

// Applies `filter` to a decoded text (called with the text, or with the id and the text) and
// calls `consumer(const DecodedRecord&) -> Result<void>` with the record.
template <class Filter, class Consumer>
Result<void> filter_and_hand_on(u128 id, std::string_view text, Filter& filter,
                                Consumer& consumer) {
  bool pass;
  if constexpr (std::is_invocable_r_v<bool, Filter&, u128, std::string_view>) {
    pass = filter(id, text);
  } else {
    pass = filter(text);
  }
  const DecodedRecord decoded{
      id, pass ? std::optional<std::string_view>(text) : std::optional<std::string_view>()};
  return consumer(decoded);
}

// Decodes `record`, then `filter_and_hand_on`. A decode failure never reaches the consumer.
template <class Filter, class Consumer>
Result<void, DecodeStepFault> decode_and_hand_on(DecodingContext& context, RecordDescriptor record,
                                                 Filter& filter, Consumer& consumer) {
  auto text = context.decode(*record.compression, std::move(record.payload));
  if (!text) {
    return std::unexpected(
        DecodeStepFault{DecodeStepFault::Stage::Decode, std::move(text).error()});
  }
  auto handed = filter_and_hand_on(record.id, *text, filter, consumer);
  if (!handed) {
    return std::unexpected(
        DecodeStepFault{DecodeStepFault::Stage::Consumer, std::move(handed).error()});
  }
  return {};
}

}  // namespace oskel::bytes
