#pragma once

// `sp_coalesce_next` and `sp_force_coalesce_all`: a query drives the coalescing that the store
// otherwise runs on its own schedule.
//
// One `sp_coalesce_next` call runs one step of the event stream's coalescing and one of the
// metric series', always both, the second also when the first failed. Which runs first
// alternates across every call of the process, in any store: a call that finds the process-wide
// turn counter even (the first call of the process finds 0) runs the stream step first, one
// that finds it odd the series step. A budget check precedes each step; a failed check is that
// step's failure. The result is the first step's error; else true when the first step reports
// more to do (the second's outcome is then not used); else the second step's error or flag.
//
// The series step coalesces the metric series up to a high watermark: the id of the query's
// time (`now()`) less the coalescing duration taken in whole milliseconds. The metric series
// keeps no coalescer yet: its step computes and checks the watermark and reports nothing to do,
// and forcing it does nothing; the seams below are where its coalescer will run.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::procedures {

// How far behind the query's time the series coalescing stays.
struct CoalesceDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};
inline constexpr CoalesceDuration kDefaultCoalesceDuration{900, 0};

inline constexpr ErrorDomain kCoalesceDomain{"coalesce", ErrorCategory::kInvalidInput};

// The failures of the series step's high watermark.
class CoalesceError : public TableError<CoalesceError> {
 public:
  enum class Kind : int {
    MissingNow,
    WatermarkOverflow,
    DelayConversion,
    IdFromNow,
    WatermarkConversion,
  };
  static constexpr const ErrorDomain& kDomain = kCoalesceDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"MissingNow", "missing value for `now()`"},
      {"WatermarkOverflow", "overflow evaluating the high watermark"},
      {"DelayConversion",
       "the coalescing delay does not fit a signed 64-bit count of milliseconds"},
      {"IdFromNow", "failed to construct an id from `now()`"},
      {"WatermarkConversion", "failed to convert high watermark into a 128bit numeric value"},
  };
  static CoalesceError missing_now() { return {Kind::MissingNow, {}}; }
  static CoalesceError watermark_overflow() { return {Kind::WatermarkOverflow, {}}; }
  static CoalesceError delay_conversion() { return {Kind::DelayConversion, {}}; }
  static CoalesceError id_from_now() { return {Kind::IdFromNow, {}}; }
  static CoalesceError watermark_conversion() { return {Kind::WatermarkConversion, {}}; }

 private:
  friend TableError;
  using TableError::TableError;
};

// ---- the steps -----------------------------------------------------------------------------

// One coalescing step of the event stream in its own maintenance transaction: true when it
// coalesced something, so that more may remain. MaintenanceAlreadyRunning, BeginTransaction or
// CoalesceStream.
Result<bool, bytes::StoreError> coalesce_stream_step(bytes::Store& store);

// The id of `now_ticks` (100-nanosecond ticks since 0001-01-01) less `duration` in whole
// milliseconds: the ticks in the id's high 64 bits. MissingNow without a time; WatermarkOverflow
// when the duration reaches back before the epoch or does not fit the count.
Result<u128> series_high_watermark(std::optional<std::uint64_t> now_ticks,
                                   CoalesceDuration duration);
// Coalesces the metric series up to `watermark`: gen0, then gen1; true when more remains.
Result<bool> coalesce_series_up_to(bytes::Store& store, u128 watermark);
// The series step: the high watermark, then `coalesce_series_up_to`.
Result<bool> coalesce_series_step(bytes::Store& store, CoalesceDuration duration,
                                  std::optional<std::uint64_t> now_ticks);
// Everything of the metric series that can be coalesced now.
Result<void> force_coalesce_series(bytes::Store& store);

// ---- the order -----------------------------------------------------------------------------

// Takes this call's turn: increments the process-wide counter and returns its value before.
std::uint64_t take_coalesce_turn();
// The counter's value now.
std::uint64_t coalesce_turns();
// Whether a call that found the counter at `previous` runs the series step first.
constexpr bool series_step_runs_first(std::uint64_t previous) { return previous % 2 == 1; }

using CoalesceStep = std::function<Result<bool>()>;
// Runs both steps in the order `series_first` gives and combines their outcomes (see above).
Result<bool> run_coalesce_steps(bool series_first, const CoalesceStep& stream_step,
                                const CoalesceStep& series_step);

// The body of one `sp_coalesce_next` call: budget check, the turn, both steps.
Result<bool> coalesce_next(bytes::Store& store, CoalesceDuration duration,
                           runtime::TaskExecutionContext& task,
                           std::optional<std::uint64_t> now_ticks);
// The body of `sp_force_coalesce_all`: budget check, every stream coalescing in one maintenance
// transaction (gen0 until nothing remains, then gen1), then the series.
Result<void> force_coalesce_all(bytes::Store& store, runtime::TaskExecutionContext& task);

// ---- the procedures ------------------------------------------------------------------------

// `sp_coalesce_next()`: the row [maybe_next].
class CoalesceNextProcedure final : public StorageProcedure {
 public:
  CoalesceNextProcedure(std::shared_ptr<bytes::Store> store, CoalesceDuration duration);
  runtime::TypeIdentity type_id() const override;
  std::unique_ptr<ProcedureBody> make_body() const override;

 private:
  std::shared_ptr<bytes::Store> store_;
  CoalesceDuration duration_;
};

// `sp_force_coalesce_all()`: one empty row.
class ForceCoalesceAllProcedure final : public StorageProcedure {
 public:
  explicit ForceCoalesceAllProcedure(std::shared_ptr<bytes::Store> store);
  runtime::TypeIdentity type_id() const override;
  std::unique_ptr<ProcedureBody> make_body() const override;

 private:
  std::shared_ptr<bytes::Store> store_;
};

// Without a duration, the default of 900 seconds.
runtime::ObjectHandle make_sp_coalesce_next(std::shared_ptr<bytes::Store> store,
                                            std::optional<CoalesceDuration> duration = {});
runtime::ObjectHandle make_sp_force_coalesce_all(std::shared_ptr<bytes::Store> store);

}  // namespace oskel::procedures
