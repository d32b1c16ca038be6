#pragma once

// The consumer step that reads the index store's definition documents: each document's payload
// is decoded under its collection's codec (counted like every document read), then read as an
// index definition. A malformed definition is counted and skipped; only a payload that cannot be
// decoded ends the read, with the decoding error.

#include <vector>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/index/index_definition.h"

namespace oskel::bytes {

Result<void> decode_stored_index_definition(PayloadDecodeScratch& scratch,
                                            const Compression& compression, ChunkedPayload payload,
                                            u128 id,
                                            std::vector<value::StoredIndexDefinition>& out);

}  // namespace oskel::bytes
