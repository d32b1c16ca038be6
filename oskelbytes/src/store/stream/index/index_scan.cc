/*
 * Moves an index scan forward by one record: read it, decode its payload, evaluate it and mark the
 * hits in the builder. The scan state keeps the reader, the builder and the decode scratch between
 * calls, while the context and the request are only borrowed.
 */
#include "oskel/bytes/store/stream/index/index_scan.h"

#include <utility>

#include "oskel/bytes/store/kernel/live_set/corruption.h"

namespace oskel::bytes {

Result<void, IndexDecodeFailure> decode_payload_for_indexing(PayloadDecodeScratch& scratch,
                                                             const Compression& compression,
                                                             ChunkedPayload payload, u128 timestamp,
                                                             IndexingRequest& request) {
  auto decoded = decode_record_payload(scratch, compression, std::move(payload));
  // The flag separates decoding failures from budget and evaluation ones, since only a decoding
  // failure can mark the builder corrupted.
  if (!decoded) return fail(IndexDecodeFailure{true, std::move(decoded).error()});
  if (auto b = request.context.task.check_budget(); !b)
    return fail(IndexDecodeFailure{false, std::move(b).error()});
  if (auto e = request.context.evaluator.evaluate_event(timestamp, decoded->text, request); !e)
    return fail(IndexDecodeFailure{false, std::move(e).error()});
  // Counted last, so a record whose evaluation failed adds nothing to the decoded bytes.
  count_decoded_bytes(scratch, *decoded);
  return {};
}

Result<IndexStep, IndexStreamError> index_next_event(IndexScanState& state,
                                                     IndexingContext& context) {
  // A builder marked corrupted by an earlier call ends the scan at once, without reading further.
  if (state.builder.is_full() && state.builder.get().corrupted()) return IndexStep::Finished;
  IndexSetBuilder& builder = state.builder.get_mut();
  StableSpanReader& reader = state.reader.get_mut();
  // Set before the read, so the scan counts as begun even when no record comes back.
  state.in_progress = true;

  auto next = reader.next_in_place();
  if (!next) return fail(IndexStreamError::read_record(next.error().to_error()));
  const StableSpanRecord* record = *next;
  if (record == nullptr) return IndexStep::Finished;

  // The decoder is derived again for every event: it borrows the span's meta bytes, which live
  // as long as the reader's mapping.
  auto compression = Compression::from_file_meta(reader.meta());
  if (!compression)
    return fail(IndexStreamError::read_stable_span_meta(compression.error().to_error()));

  IndexingRequest request{record->page, context, builder};
  auto done = decode_payload_for_indexing(state.decode, *compression, record->payload(),
                                          record->timestamp, request);
  if (!done) {
    IndexDecodeFailure failure = std::move(done).error();
    if (!failure.decoding) return fail(IndexStreamError::eval(std::move(failure.error)));
    // Other decoding errors fail the step too, but leave the builder unmarked.
    if (is_corruption_error(failure.error)) builder.set_corrupted();
    return fail(IndexStreamError::decompress_event(std::move(failure.error)));
  }
  return IndexStep::Continue;
}

}  // namespace oskel::bytes
