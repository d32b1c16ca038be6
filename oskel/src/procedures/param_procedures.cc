/*
 * Carries two storage procedures that change a store: one sets a named integer parameter, the
 * other asks the store to become writable. Each procedure object keeps a shared pointer to the
 * store and gives a copy to the bodies it makes, so a body holds the store alive by itself. A body
 * checks the task's budget, after its arguments if it has some, and only then touches the store.
 * Store errors become the general error type on the way out, and neither body writes a row to the
 * sink.
 */
#include "oskel/oskel/procedures/param_procedures.h"

#include <optional>
#include <utility>

#include "oskel/bytes/store/kernel/transactions/params_writer.h"

namespace oskel::procedures {

using bytes::StoreError;

Result<void, StoreError> set_store_param(bytes::Store& store, std::string_view name, u128 value) {
  // Maintenance first, then the write lock; on a failure after the begin the writer is dropped,
  // which releases both transactions without changing anything.
  auto begun = bytes::ParamsWriter::begin(store.kernel());
  if (!begun) return fail(StoreError(StoreError::Kind::BeginTransaction, begun.error().to_error()));
  // The outer result failed if no transaction could begin; an empty optional inside a good result
  // means another maintenance is running. That case keeps its own error, so a caller can tell it
  // from a failure and try again.
  if (!begun->has_value()) return fail(StoreError::maintenance_already_running());
  bytes::ParamsWriter& writer = **begun;
  if (auto set = writer.set(name, bytes::ParamValue(value)); !set) {
    return fail(StoreError(StoreError::Kind::SetParam, set.error().to_error()));
  }
  // Until this succeeds the new value does not count. A failure here has the same kind as a failed
  // set; only the wrapped cause tells them apart.
  if (auto committed = writer.commit(); !committed) {
    return fail(StoreError(StoreError::Kind::SetParam, committed.error().to_error()));
  }
  return {};
}

namespace {

class SetParamBody final : public ProcedureBody {
 public:
  explicit SetParamBody(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}

  Result<void> run(ProcedureCall& call, value::RowSink&) override {
    const std::optional<std::string_view> name = argument_text(call.arguments[0]);
    if (!name) return fail(ParamProcedureError::name_argument().to_error());
    const std::optional<u128> value = argument_integer(call.arguments[1]);
    if (!value) return fail(ParamProcedureError::value_argument().to_error());
    // Checked before the store is asked for anything, so a call that has used up its budget takes
    // no lock.
    OSKEL_TRY(call.task.check_budget());
    if (auto set = set_store_param(*store_, *name, *value); !set) {
      return fail(set.error().to_error());
    }
    return {};
  }

 private:
  std::shared_ptr<bytes::Store> store_;
};

class MakeWritableBody final : public ProcedureBody {
 public:
  explicit MakeWritableBody(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}

  Result<void> run(ProcedureCall& call, value::RowSink&) override {
    OSKEL_TRY(call.task.check_budget());
    if (auto writable = store_->make_writable(); !writable) {
      return fail(writable.error().to_error());
    }
    return {};
  }

 private:
  std::shared_ptr<bytes::Store> store_;
};

}  // namespace

SetParamProcedure::SetParamProcedure(std::shared_ptr<bytes::Store> store)
    : StorageProcedure(*storage_procedure_signature("sp_set_param")), store_(std::move(store)) {}

runtime::TypeIdentity SetParamProcedure::type_id() const {
  return runtime::type_identity("oskel::procedures::SetParamProcedure");
}

std::unique_ptr<ProcedureBody> SetParamProcedure::make_body() const {
  // Copies the pointer instead of moving it: the procedure stays usable and can make further
  // bodies.
  return std::make_unique<SetParamBody>(store_);
}

MakeWritableProcedure::MakeWritableProcedure(std::shared_ptr<bytes::Store> store)
    : StorageProcedure(*storage_procedure_signature("sp_make_writable")),
      store_(std::move(store)) {}

runtime::TypeIdentity MakeWritableProcedure::type_id() const {
  return runtime::type_identity("oskel::procedures::MakeWritableProcedure");
}

std::unique_ptr<ProcedureBody> MakeWritableProcedure::make_body() const {
  return std::make_unique<MakeWritableBody>(store_);
}

runtime::ObjectHandle make_sp_set_param(std::shared_ptr<bytes::Store> store) {
  return std::make_shared<SetParamProcedure>(std::move(store));
}

runtime::ObjectHandle make_sp_make_writable(std::shared_ptr<bytes::Store> store) {
  return std::make_shared<MakeWritableProcedure>(std::move(store));
}

}  // namespace oskel::procedures
