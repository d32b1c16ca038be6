#pragma once

// Which stable span to index next. Spans that have never been indexed come first, the latest of
// them (by logical start) before the others, since new data is what queries read most. Once
// every span has an index set, the span whose set lacks the most declared indexes is next; ties
// go to the greater start, and among equal starts to the later span of the walk.
//
// Quarantined spans are never planned, so a corrupt span does not block the others. An index set
// that cannot be opened only matters when nothing else needs indexing: then its error (the last
// one met) is the answer. A set the live set's cache already knows as unreadable counts as
// missing every declaration, so it is rebuilt.

#include <cstdint>
#include <optional>
#include <span>

#include "oskel/bytes/persistent/index_set/index_set_builder.h"
#include "oskel/bytes/store/stream/index/stream_indexer_error.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/model/kernel_model.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

struct IndexSpanPlan {
  enum class Marker : std::uint8_t { New, Outdated };

  // None: nothing to index.
  std::optional<StableSpanModel> span;
  Marker marker = Marker::New;

  static IndexSpanPlan nothing() { return {}; }
  bool has_span() const { return span.has_value(); }
};

// Plans over `model`'s event stream with `live`'s quarantine and index-set cache, taking each of
// the live set's locks only around one lookup. Counts STREAM_INDEXER_BEGIN_NEW or
// STREAM_INDEXER_BEGIN_OUTDATED when it picks a span. No declarations: nothing to index. The
// only error is OpenIndex around the last index set that failed to open, when nothing else needs
// indexing. Only the declarations' ids are compared, never their kinds.
Result<IndexSpanPlan, StreamIndexerError> plan_index_span(
    const KernelModel& model, LiveSet& live, std::span<const DeclaredIndex> declarations);

}  // namespace oskel::bytes
