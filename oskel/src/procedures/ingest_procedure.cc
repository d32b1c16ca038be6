#include "oskel/oskel/procedures/ingest_procedure.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "oskel/oskel/tables/series_object.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/value/json/write.h"

namespace oskel::procedures {

namespace {

using Kind = IngestProcedureError::Kind;

Error argument_error(Kind kind) { return IngestProcedureError::argument(kind).to_error(); }

// Resolves the object, takes its "update" and writes the record in a new writer's transaction.
// The capability value and the transaction are dropped on return, before the caller lets the
// namespace go.
Result<void> write_record(runtime::Namespace& ns, std::string_view object, u128 id,
                          std::string_view text) {
  runtime::WriteTransaction context;
  const runtime::ObjectId object_id = OSKEL_TRY(ns.resolve_name(object));
  auto records = OSKEL_TRY(ns.take_by_id<runtime::WriteJsonRecordsCapability>(object_id));
  // The event stream and the metric series keep the sequence their writer assigns in the lower
  // half of a record's id; an id that sets it is the caller's mistake, refused before the writer
  // would stop on it.
  if (static_cast<std::uint64_t>(id) != 0) {
    const runtime::ObjectHandle target = OSKEL_TRY(ns.get(object_id));
    const runtime::TypeIdentity type = target->type_id();
    if (type == runtime::type_identity(tables::StreamObject::kTypeName) ||
        type == runtime::type_identity(tables::SeriesObject::kTypeName)) {
      return fail(argument_error(Kind::SequenceInId));
    }
  }
  // The text was written from an object value: it needs no second check.
  OSKEL_TRY(records->write_prevalidated(context, text, id));
  return context.commit_enlistments();
}

class IngestJsonRecordBody final : public ProcedureBody {
 public:
  explicit IngestJsonRecordBody(runtime::WeakNamespace ns) : ns_(std::move(ns)) {}

  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    const std::optional<std::string_view> object = argument_text(call.arguments[0]);
    if (!object) return fail(argument_error(Kind::ObjectArgument));
    const std::optional<u128> id = argument_integer(call.arguments[1]);
    if (!id) return fail(argument_error(Kind::IdArgument));
    const Value& document = call.arguments[2];
    if (!document.is_object()) return fail(argument_error(Kind::ValueArgument));
    std::string text;
    value::write_json_object_value(document.as_members(), text);
    OSKEL_TRY(call.task.check_budget());

    runtime::NamespaceHandle ns = OSKEL_TRY(ns_.upgrade());
    Result<void> written = write_record(*ns, *object, *id, text);
    // Closes the namespace when this call held its last strong handle.
    ns.release();
    OSKEL_TRY(std::move(written));
    return emit_row(sink, {});
  }

 private:
  runtime::WeakNamespace ns_;
};

}  // namespace

IngestJsonRecordProcedure::IngestJsonRecordProcedure(runtime::WeakNamespace ns)
    : StorageProcedure(*storage_procedure_signature("sp_ingest_json_record")), ns_(std::move(ns)) {}

runtime::TypeIdentity IngestJsonRecordProcedure::type_id() const {
  return runtime::type_identity("oskel::procedures::IngestJsonRecordProcedure");
}

std::unique_ptr<ProcedureBody> IngestJsonRecordProcedure::make_body() const {
  return std::make_unique<IngestJsonRecordBody>(ns_);
}

runtime::ObjectHandle make_sp_ingest_json_record(runtime::WeakNamespace ns) {
  return std::make_shared<IngestJsonRecordProcedure>(std::move(ns));
}

}  // namespace oskel::procedures
