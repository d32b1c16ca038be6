/*
 * Decodes record payloads through one reused scratch and tally; both overloads end in counted,
 * which does the bookkeeping.
 */
#include "oskel/bytes/store/stream/read/record_decode_step.h"

namespace oskel::bytes {

Result<std::string_view> DecodingContext::decode(const Compression& compression,
                                                 ChunkedPayload payload) {
  return counted(decode_record_payload(scratch_, compression, std::move(payload), tally_));
}

Result<std::string_view> DecodingContext::decode(const Compression& compression,
                                                 std::span<const std::uint8_t> stored) {
  return counted(decode_record_payload(scratch_, compression, stored, tally_));
}

// A failure publishes at once what earlier records added to the tally. After a success it waits
// until kTallyBatch records have gathered; StoreReader::close publishes the rest.
Result<std::string_view> DecodingContext::counted(Result<DecodedPayload> decoded) {
  if (!decoded) {
    tally_.publish();
    return fail(std::move(decoded).error());
  }
  count_decoded_bytes(scratch_, *decoded, tally_);
  if (tally_.records() >= kTallyBatch) tally_.publish();
  return decoded->text;
}

}  // namespace oskel::bytes
