#pragma once

// `sp_set_param` and `sp_make_writable`: a query changes one store parameter, or returns a
// draining or drained store to writable.
//
// A parameter change holds the store's maintenance transaction and then its write transaction
// until it commits, so it never runs beside another maintenance (it fails at once with
// MaintenanceAlreadyRunning instead of waiting) and no writer sees half of it. Nothing changes
// unless the commit succeeds.

#include <memory>
#include <string_view>

#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::procedures {

inline constexpr ErrorDomain kParamProcedureDomain{"param procedure", ErrorCategory::kInvalidInput};

// The refused arguments of `sp_set_param`.
class ParamProcedureError : public TableError<ParamProcedureError> {
 public:
  enum class Kind : int { NameArgument, ValueArgument };
  static constexpr const ErrorDomain& kDomain = kParamProcedureDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NameArgument", "the first argument to `sp_set_param` must be the parameter name"},
      {"ValueArgument", "the second argument to `sp_set_param` must an id or unsigned integer"},
  };
  static ParamProcedureError name_argument() { return {Kind::NameArgument, {}}; }
  static ParamProcedureError value_argument() { return {Kind::ValueArgument, {}}; }

 private:
  friend TableError;
  using TableError::TableError;
};

// Sets the parameter `name` (its readable name) to `value` in one parameter write: a running
// maintenance is MaintenanceAlreadyRunning, a transaction that cannot begin BeginTransaction, a
// refused value (an unknown name, a value its parameter cannot hold, a `tick_interval` of 0 or
// one the store's files forbid) or a failed commit SetParam around the writer's error.
Result<void, bytes::StoreError> set_store_param(bytes::Store& store, std::string_view name,
                                                u128 value);

// `sp_set_param(name, value)`: no result row.
class SetParamProcedure final : public StorageProcedure {
 public:
  explicit SetParamProcedure(std::shared_ptr<bytes::Store> store);
  runtime::TypeIdentity type_id() const override;
  std::unique_ptr<ProcedureBody> make_body() const override;

 private:
  std::shared_ptr<bytes::Store> store_;
};

// `sp_make_writable()`: no result row; a store that cannot be made writable fails with
// MakeWritable around the kernel's error.
class MakeWritableProcedure final : public StorageProcedure {
 public:
  explicit MakeWritableProcedure(std::shared_ptr<bytes::Store> store);
  runtime::TypeIdentity type_id() const override;
  std::unique_ptr<ProcedureBody> make_body() const override;

 private:
  std::shared_ptr<bytes::Store> store_;
};

runtime::ObjectHandle make_sp_set_param(std::shared_ptr<bytes::Store> store);
runtime::ObjectHandle make_sp_make_writable(std::shared_ptr<bytes::Store> store);

}  // namespace oskel::procedures
