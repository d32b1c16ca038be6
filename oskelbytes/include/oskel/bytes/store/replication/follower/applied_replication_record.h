#pragma once

// What the follower's replication hands the kernel when it commits: one record per manifest
// operation it carried out, with the file as the kernel will hold it, and one record of the
// complete parameters when the manifest carried parameter changes.

#include <optional>
#include <variant>

#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/bytes/store/metadata/store_params.h"

namespace oskel::bytes {

struct AppliedReplicationRecord {
  enum class Action : std::uint8_t { Create, Append, Delete, Shrink };

  // The complete parameters after the manifest's changes.
  struct Params {
    StoreParams params;
  };
  // A created or appended buffer carries its write state; a created one, the buffer opened on
  // its new file, which the kernel publishes in the live set.
  struct IngestBuf {
    IngestBufModel model;
    std::optional<IngestBufWriteState> state;
    std::optional<oskel::bytes::IngestBuf> opened;
  };
  // A shrink carries the new logical range.
  struct StableSpan {
    StableSpanModel model;
    StableSpanLogicalRange range;
  };
  struct IndexSet {
    StableSpanModel span;
    IndexSetModel index_set;
  };
  struct ColumnSpan {
    ColumnSpanModel model;
    ColumnSpanLogicalRange range;
  };

  Action action = Action::Create;
  // The schema the peer gave the file.
  Schema schema = Schema::Stream;
  std::variant<Params, IngestBuf, StableSpan, IndexSet, ColumnSpan> file;
};

}  // namespace oskel::bytes
