/*
 * Decodes a stored payload and hands the text, with its id, to the index definition reader, which
 * is given the caller's list.
 */
#include "oskel/bytes/store/stream/index/stored_index_definition.h"

namespace oskel::bytes {

Result<void> decode_stored_index_definition(PayloadDecodeScratch& scratch,
                                            const Compression& compression, ChunkedPayload payload,
                                            u128 id,
                                            std::vector<value::StoredIndexDefinition>& out) {
  return decode_for_consumer(scratch, compression, std::move(payload),
                             [&](std::string_view text) -> Result<void> {
                               // This step reports no failure of its own; errors come from
                               // decode_for_consumer.
                               value::read_stored_index_definition(id, text, out);
                               return {};
                             });
}

}  // namespace oskel::bytes
