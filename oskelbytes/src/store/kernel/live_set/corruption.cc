#include "oskel/bytes/store/kernel/live_set/corruption.h"

#include <type_traits>

#include "oskel/bytes/persistent/column_path_index_error.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_errors.h"
#include "oskel/bytes/persistent/key_value_store/error.h"
#include "oskel/bytes/persistent/serial_value.h"
#include "oskel/bytes/persistent/stable_span/stable_span_error.h"
#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::bytes {
namespace {

// Domains whose errors always mean that the bytes of the file are damaged.
constexpr const ErrorDomain* kCorruptDomains[] = {
    &kIngestBufCorruptionDomain,  &kStableSpanFrameDomain, &kKeyValueFrameDomain,
    &kColumnSpanCorruptionDomain, &kCrcBlockDomain,        &kSerialDomain,
};

}  // namespace

bool is_corruption_error(const Error& error) {
  const Error root = error.root();
  if (root.is(kIoErrorDomain) || root.is(kIoErrorPathDomain) ||
      root.is(platform::kPlatformDomain)) {
    const IoErrorKind kind = io_error_kind(root);
    return kind == IoErrorKind::NotFound || kind == IoErrorKind::InvalidData ||
           kind == IoErrorKind::UnexpectedEof;
  }
  if (root.is(kFileIdentifierDomain))
    return root.code() == static_cast<int>(FileIdentifierError::Kind::InvalidIdent);
  // A builder's verification finding (its StableSpanCorruptionInfo).
  if (root.is(kStableSpanBuildDomain))
    return root.code() == static_cast<int>(StableSpanBuildError::Kind::StableSpanCorrupted);
  for (const ErrorDomain* d : kCorruptDomains)
    if (root.is(*d)) return true;
  return false;
}

void CorruptionInfo::quarantine(LiveSet& live) const {
  std::visit(
      [&](const auto& v) {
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
