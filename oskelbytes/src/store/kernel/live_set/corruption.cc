/*
 * Sorts errors into corruption or not, and passes models of corrupt files on to the quarantine.
 * CorruptionInfo holds one model, by value or by pointer, and can quarantine it directly.
 * CorruptionRegistry collects such models by file id, and release_all later hands the collected
 * ones over, one table after the other.
 */
#include "oskel/bytes/store/kernel/live_set/corruption.h"

#include <type_traits>

#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {

// The category of the root cause decides, so wrapping an error does not change the answer.
bool is_corruption_error(const Error& error) {
  const Error root = error.root();
  switch (root.category()) {
    case ErrorCategory::kCorruption: return true;
    case ErrorCategory::kIo: {
      // A file that is missing or cut short is as unreadable as a damaged one.
      const IoErrorKind kind = io_error_kind(root);
      return kind == IoErrorKind::NotFound || kind == IoErrorKind::InvalidData ||
             kind == IoErrorKind::UnexpectedEof;
    }
    default: return false;
  }
}

void CorruptionInfo::quarantine(LiveSet& live) const {
  std::visit(
      [&](const auto& v) {
        // The variant holds either a model or a pointer to one; this yields a reference to the
        // model in both cases, so the type test below needs one branch per model.
        const auto& entry = [&]() -> const auto& {
          if constexpr (std::is_pointer_v<std::decay_t<decltype(v)>>)
            return *v;
          else
            return v;
        }
        ();
        using E = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<E, IngestBufModel>)
          Quarantine::add_ingest_buf(live, entry);
        else if constexpr (std::is_same_v<E, StableSpanModel>)
          Quarantine::add_stable_span(live, entry);
        else
          Quarantine::add_column_span(live, entry);
      },
      value_);
}

void CorruptionRegistry::record(CorruptionInfo info) {
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        // The first record of a file id wins and later ones are dropped. A model behind a pointer
        // is copied, since the registry does not own it, while one held by value is moved out of
        // info.
        auto put = [&](auto& map, const auto& entry) {
          if (map.contains(entry.file_id)) return;
          if constexpr (std::is_pointer_v<V>)
            map.emplace(entry.file_id, entry);
          else
            map.emplace(entry.file_id, std::move(v));
        };
        const auto& entry = [&]() -> const auto& {
          if constexpr (std::is_pointer_v<V>)
            return *v;
          else
            return v;
        }
        ();
        using E = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<E, IngestBufModel>)
          put(ingest_bufs_, entry);
        else if constexpr (std::is_same_v<E, StableSpanModel>)
          put(stable_spans_, entry);
        else
          put(column_spans_, entry);
      },
      info.value_);
}

void SpanReferences::release_all(LiveSet& live, const CorruptionRegistry& registry) {
  for (const auto& [id, e] : registry.ingest_bufs()) Quarantine::add_ingest_buf(live, e);
  for (const auto& [id, e] : registry.stable_spans()) Quarantine::add_stable_span(live, e);
  // Column spans found corrupt are handed over at close too, not only by the readers that
  // quarantine them at once.
  for (const auto& [id, e] : registry.column_spans()) Quarantine::add_column_span(live, e);
}

}  // namespace oskel::bytes
