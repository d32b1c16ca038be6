#pragma once

// `sp_ingest_json_record(object, id, value)`: a query writes one JSON object with an id into any
// object that accepts JSON records ("update"): the event stream, the metric series or a
// document collection. The object is found by name in the store's namespace.
//
// The procedure lives in the namespace it resolves names in, so it holds that namespace weakly
// and a strong handle only for the duration of a call; when the call's handle is the last one,
// releasing it closes the namespace.

#include <memory>

#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::procedures {

inline constexpr ErrorDomain kIngestProcedureDomain{"ingest procedure",
                                                    ErrorCategory::kInvalidInput};

class IngestProcedureError : public TableError<IngestProcedureError> {
 public:
  enum class Kind : int { ObjectArgument, IdArgument, ValueArgument, SequenceInId };
  static constexpr const ErrorDomain& kDomain = kIngestProcedureDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ObjectArgument",
       "the first argument to `sp_ingest_json_record` must be the collection name"},
      {"IdArgument", "the second argument to `sp_ingest_json_record` must be a numeric identifier"},
      {"ValueArgument", "the third argument to `sp_ingest_json_record` must be an object"},
      {"SequenceInId",
       "the second argument to `sp_ingest_json_record` must leave the lower 64 bits of an event "
       "or metric id zero: the writer assigns them"},
  };
  static IngestProcedureError argument(Kind kind) { return {kind, {}}; }

 private:
  friend TableError;
  using TableError::TableError;
};

class IngestJsonRecordProcedure final : public StorageProcedure {
 public:
  explicit IngestJsonRecordProcedure(runtime::WeakNamespace ns);
  runtime::TypeIdentity type_id() const override;
  std::unique_ptr<ProcedureBody> make_body() const override;

 private:
  runtime::WeakNamespace ns_;
};

runtime::ObjectHandle make_sp_ingest_json_record(runtime::WeakNamespace ns);

}  // namespace oskel::procedures
