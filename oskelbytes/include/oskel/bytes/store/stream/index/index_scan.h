#pragma once

// One step of an index scan over a stable span: read the next event, decode its payload, let the
// index evaluator mark the event's hits on the page where it starts. The sequential indexer and
// every index partition run this same step over their own scan state.
//
// A payload that fails to decode in a way that means the span is corrupt sets the builder's
// corrupted flag; from then on the scan answers `Finished` without reading. Reader and meta
// errors leave the flag as it was.

#include <cstdint>
#include <optional>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/index_set/index_set_builder.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"
#include "oskel/bytes/store/stream/index/index_stream_error.h"
#include "oskel/bytes/store/stream/index/index_evaluator.h"
#include "oskel/std/error.h"
#include "oskel/std/option_cell.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

struct IndexScanState {
  OptionCell<StableSpanReader> reader;  // empty once the scan has been completed
  // Buffers and decompressor state reused for every event of the scan.
  PayloadDecodeScratch decode;
  OptionCell<IndexSetBuilder> builder;  // its corrupted flag is the scan's corruption mark
  bool in_progress = false;

  IndexScanState(StableSpanReader r, IndexSetBuilder b)
      : reader(std::move(r)), builder(std::move(b)) {}
};

enum class IndexStep : std::uint8_t { Continue, Finished };

// A failed `decode_payload_for_indexing`: whether the payload itself could not be decoded, or
// a later step (the budget check, the evaluation) failed.
struct IndexDecodeFailure {
  bool decoding = false;
  Error error;
};

// Decodes one event's payload with the scan's buffers, checks the task's budget, and hands the
// timestamp and the decoded text to the evaluator; counts the record and its bytes as every
// decoding read does.
Result<void, IndexDecodeFailure> decode_payload_for_indexing(PayloadDecodeScratch& scratch,
                                                             const Compression& compression,
                                                             ChunkedPayload payload, u128 timestamp,
                                                             IndexingRequest& request);

// Reads and indexes the next event. A taken reader or builder stops the program with "reading
// uninitialized cell".
Result<IndexStep, IndexStreamError> index_next_event(IndexScanState& state,
                                                     IndexingContext& context);

}  // namespace oskel::bytes
