/*
 * Counts the events of a stream object, sums their payload bytes and finds the lowest and highest
 * id by reading the whole stream once. The scan feeds an accumulator record by record, and the
 * public entry point wraps a scan error as a failed command.
 */
#include "oskel/tl/operation/oskel_stats.h"

#include <string>

#include "oskel/oskel/tables/stream_object.h"
#include "oskel/runtime/namespace/type_identity.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

namespace {

Result<StreamStatistics> scan_stream(const runtime::NamespaceHandle& store,
                                     std::string_view object) {
  const runtime::ObjectId id = OSKEL_TRY(store->resolve_name(object));
  std::shared_ptr<bytes::Store> stream;
  {
    // The object handle lives only in this block; the scan below needs just the shared store taken
    // from it.
    const runtime::ObjectHandle found = OSKEL_TRY(store->get(id));
    // Either a different type id or a failed cast leaves the pointer null, and both end in the
    // same error.
    const auto* events = found->type_id() == runtime::type_identity(tables::StreamObject::kTypeName)
                             ? dynamic_cast<const tables::StreamObject*>(found.get())
                             : nullptr;
    if (events == nullptr) {
      return fail(UtilityError::invalid_arg("the object is not an instance of `" +
                                            std::string(kEventStreamTypeName) + "`")
                      .to_error());
    }
    stream = events->store();
  }
  auto source =
      OSKEL_TRY(tables::stream_select(stream, std::nullopt, {}, tables::StreamReadRequest{}));
  StatisticsAccumulator totals;
  for (;;) {
    auto step = source.next([&](const bytes::DecodedRecord& r) -> Result<void> {
      totals.add(r.id, r.payload ? r.payload->size() : 0);
      return {};
    });
    if (!step) {
      // Completing the read hands the files found damaged to the quarantine.
      (void)source.close();
      return fail(std::move(step).error());
    }
    if (*step == bytes::ReadStep::Exhausted) break;
  }
  // A failing close discards the totals, even though every record was read.
  if (auto closed = source.close(); !closed) return fail(closed.error().to_error());
  return totals.result();
}

}  // namespace

void StatisticsAccumulator::add(u128 id, std::size_t payload_length) {
  data_bytes += payload_length;
  // An empty optional takes the first id whatever its value, so id 0 needs no special case.
  if (!min_id || id < *min_id) min_id = id;
  if (!max_id || id > *max_id) max_id = id;
  ++events;
}

StreamStatistics StatisticsAccumulator::result() const {
  StreamStatistics s;
  s.events = events;
  // Without events the ids and the byte count keep the defaults of StreamStatistics.
  if (min_id && max_id && events > 0) {
    s.min_id = *min_id;
    s.max_id = *max_id;
    s.data_bytes = data_bytes;
  }
  return s;
}

Result<StreamStatistics, UtilityError> collect_stream_statistics(
    const runtime::NamespaceHandle& store, std::string_view object) {
  auto scanned = scan_stream(store, object);
  if (!scanned) return fail(command_failed("reading store", scanned.error()));
  return *scanned;
}

}  // namespace oskel::tl
