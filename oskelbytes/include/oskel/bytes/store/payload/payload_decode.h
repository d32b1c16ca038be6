#pragma once

// The decode step shared by every read path that hands stored records to a consumer: apply the
// file's codec to one record's payload, count the read, and pass the decoded text on. The step
// owns no file state; a per-consumer scratch keeps its buffers from record to record.
//
// Common steps, for every instance:
//  1. count the record by codec (READ_RECORD_*), before decoding, so failures are counted too;
//  2. decode: uncompressed in place when the payload is one chunk, else gathered into the output
//     buffer; Snappy through the frame reader into the output buffer, reusing the scratch's
//     reader buffers; jz1 gathered (when split) into the gather buffer and decoded into the
//     output buffer. A failure ends the call: no byte counter moves, the consumer is not called,
//     and the scratch is left with empty buffers;
//  3. the instance's own work, then its consumer;
//  4. add the stored byte count to READ_BYTES_COMPRESSED and the output buffer's length to
//     READ_BYTES_UNCOMPRESSED (0 for a one-chunk uncompressed record, decoded in place).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

struct PayloadDecodeScratch {
  std::optional<SnappyReadBuffers> snappy;  // the Snappy reader's buffers, once made
  std::vector<std::uint8_t> gather;         // stored bytes of split jz1 payloads
  // Decoded text, or gathered uncompressed bytes: its first `output_len` bytes. A jz1 value is
  // decoded into the buffer as it stands, which only grows, so that no record pays for clearing
  // the bytes it is about to write.
  std::vector<std::uint8_t> output;
  std::size_t output_len = 0;

  // Drops every buffer (what a failed decode leaves).
  void release() {
    snappy.reset();
    std::vector<std::uint8_t>().swap(gather);
    std::vector<std::uint8_t>().swap(output);
    output_len = 0;
  }
};

// The decoded text of one record and the stored byte count to report.
struct DecodedPayload {
  std::string_view text;
  std::uint64_t stored_len = 0;
};

// Steps 1 and 2: counts the record and decodes it (text valid until the scratch is used again).
Result<DecodedPayload> decode_record_payload(PayloadDecodeScratch& scratch,
                                             const Compression& compression,
                                             ChunkedPayload payload);
// Step 4.
void count_decoded_bytes(const PayloadDecodeScratch& scratch, const DecodedPayload& decoded);

// The read counters of many decodes, held by one consumer and added to the process-wide ones in
// one go (`publish`): a reader decoding millions of records moves each shared counter once per
// batch instead of once per record, and the totals come out the same. What is held when the tally
// goes away is published then; a moved-from tally holds nothing.
class PayloadDecodeTally {
 public:
  PayloadDecodeTally() = default;
  PayloadDecodeTally(PayloadDecodeTally&& o) noexcept : counts_(std::exchange(o.counts_, {})) {}
  PayloadDecodeTally& operator=(PayloadDecodeTally&&) = delete;
  ~PayloadDecodeTally() { publish(); }

  // Adds what is held to the process-wide counters and holds nothing.
  void publish();
  // The records held since the last publish.
  std::uint64_t records() const { return counts_.uncompressed + counts_.snappy + counts_.jz; }

 private:
  friend Result<DecodedPayload> decode_record_payload(PayloadDecodeScratch&, const Compression&,
                                                      ChunkedPayload, PayloadDecodeTally&);
  friend Result<DecodedPayload> decode_record_payload(PayloadDecodeScratch&, const Compression&,
                                                      std::span<const std::uint8_t>,
                                                      PayloadDecodeTally&);
  friend void count_decoded_bytes(const PayloadDecodeScratch&, const DecodedPayload&,
                                  PayloadDecodeTally&);
  struct Counts {
    std::uint64_t uncompressed = 0, snappy = 0, jz = 0;
    std::uint64_t bytes_compressed = 0, bytes_uncompressed = 0;
  };
  Counts counts_;
};

// Steps 1, 2 and 4 as above, counted into `tally` instead of the process-wide counters.
Result<DecodedPayload> decode_record_payload(PayloadDecodeScratch& scratch,
                                             const Compression& compression, ChunkedPayload payload,
                                             PayloadDecodeTally& tally);
// The same for a payload stored whole, with no chunk list to carry.
Result<DecodedPayload> decode_record_payload(PayloadDecodeScratch& scratch,
                                             const Compression& compression,
                                             std::span<const std::uint8_t> stored,
                                             PayloadDecodeTally& tally);
void count_decoded_bytes(const PayloadDecodeScratch& scratch, const DecodedPayload& decoded,
                         PayloadDecodeTally& tally);

// The generic family: `step(std::string_view text)` does the instance's work and calls its
// consumer; its Result is the call's result.
template <class Step>
auto payload_decode_family(PayloadDecodeScratch& scratch, const Compression& compression,
                           ChunkedPayload payload, Step&& step)
    -> std::invoke_result_t<Step, std::string_view> {
  auto decoded = decode_record_payload(scratch, compression, std::move(payload));
  if (!decoded) return std::unexpected(std::move(decoded).error());
  auto result = std::forward<Step>(step)(decoded->text);
  count_decoded_bytes(scratch, *decoded);
  return result;
}

// ---- the instances of this library ------------------------------------------------------------
// The instances are templates over what they meet of the higher libraries (the JSON scanner, the
// regular-expression engine), so that this library does not link them; the callers do.

// Dimension search: the task's budget check (its failure is the result); then, with a raw
// predicate, a document it rejects is skipped (success without calling the consumer). `Pred`
// has `bool test(std::optional<u128> id, std::string_view document)`.
template <class Pred, class Consumer>
Result<void> decode_for_dimension_search(PayloadDecodeScratch& scratch,
                                         const Compression& compression, ChunkedPayload payload,
                                         std::optional<u128> id,
                                         runtime::TaskExecutionContext& task, Pred* predicate,
                                         Consumer&& consumer) {
  return payload_decode_family(scratch, compression, std::move(payload),
                               [&](std::string_view text) -> Result<void> {
                                 OSKEL_TRY(task.check_budget());
                                 if (predicate != nullptr && !predicate->test(id, text)) return {};
                                 return consumer(text);
                               });
}

// Definition search (both forms) and other consumers without work of their own.
template <class Consumer>
Result<void> decode_for_consumer(PayloadDecodeScratch& scratch, const Compression& compression,
                                 ChunkedPayload payload, Consumer&& consumer) {
  return payload_decode_family(
      scratch, compression, std::move(payload),
      [&](std::string_view text) -> Result<void> { return consumer(text); });
}

// Query JSON records: the task's budget check, then the consumer.
template <class Consumer>
Result<void> decode_for_json_records(PayloadDecodeScratch& scratch, const Compression& compression,
                                     ChunkedPayload payload, runtime::TaskExecutionContext& task,
                                     Consumer&& consumer) {
  return payload_decode_family(scratch, compression, std::move(payload),
                               [&](std::string_view text) -> Result<void> {
                                 OSKEL_TRY(task.check_budget());
                                 return consumer(text);
                               });
}

// Series column buffering: the text is scanned as a JSON object into the scanner's node tape
// (`parse_json_object_text(text, scanner)`, found with the scanner's type), and the consumer takes
// the scanned text.
template <class Scanner, class Consumer>
Result<void> decode_for_series_columns(PayloadDecodeScratch& scratch,
                                       const Compression& compression, ChunkedPayload payload,
                                       Scanner& scanner, Consumer&& consumer) {
  return payload_decode_family(scratch, compression, std::move(payload),
                               [&](std::string_view text) -> Result<void> {
                                 auto scanned = parse_json_object_text(text, scanner);
                                 return consumer(scanned);
                               });
}

// One bound of an id range.
struct IdBound {
  enum class Kind : std::uint8_t { kIncluded, kExcluded, kUnbounded };
  Kind kind = Kind::kUnbounded;
  u128 value = 0;
  static IdBound included(u128 v) { return {Kind::kIncluded, v}; }
  static IdBound excluded(u128 v) { return {Kind::kExcluded, v}; }
  static IdBound unbounded() { return {}; }
};

bool id_within(u128 id, const IdBound& lower, const IdBound& upper);

// The write transaction's test of one record: its id inside both bounds and its text matching
// the pattern, an unanchored search (`Pattern::PartialMatch(text, pattern)`, as the
// regular-expression engine spells it); no pattern matches every text.
template <class Pattern>
bool write_transaction_selects(u128 id, std::string_view text, const IdBound& lower,
                               const IdBound& upper, const Pattern* pattern) {
  if (!id_within(id, lower, upper)) return false;
  return pattern == nullptr || Pattern::PartialMatch(text, *pattern);
}

// Write transaction records: the record is handed to `callback(id, document)` with its document
// when selected, else with none.
template <class Pattern, class Callback>
Result<void> decode_for_write_transaction(PayloadDecodeScratch& scratch,
                                          const Compression& compression, ChunkedPayload payload,
                                          u128 id, const IdBound& lower, const IdBound& upper,
                                          const Pattern* pattern, Callback&& callback) {
  return payload_decode_family(scratch, compression, std::move(payload),
                               [&](std::string_view text) -> Result<void> {
                                 if (write_transaction_selects(id, text, lower, upper, pattern))
                                   return callback(id, std::optional<std::string_view>(text));
                                 return callback(id, std::optional<std::string_view>());
                               });
}

}  // namespace oskel::bytes
