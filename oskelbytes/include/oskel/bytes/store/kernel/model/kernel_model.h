#pragma once

// The kernel's model of a store's files: the event stream, the metric series and the document
// collections. A `KernelModel` value is immutable once published (store/kernel/generations/generational.h):
// its collections are persistent maps, so the kernel builds the next value from a copy that
// shares everything the change leaves alone.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/docs/docs_model.h"
#include "oskel/bytes/store/series/series_model.h"
#include "oskel/bytes/store/stream/stream_model.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

struct KernelModel {
  StreamModel stream;
  SeriesModel series;
  DocsModel docs;

  // The ingest buffer `id` of the stream or of the series (by `schema`), in place, or null.
  const IngestBufModel* ingest_buf(Schema schema, const FileId& id) const {
    return (schema == Schema::Series ? series.ticks() : stream.ticks()).find(id);
  }
};

// The 32 lower-case hexadecimal digits of an id, most significant byte first.
std::string file_id_hex(const FileId& id);

}  // namespace oskel::bytes
