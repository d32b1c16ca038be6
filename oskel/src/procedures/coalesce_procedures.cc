/*
 * Advances the coalescing of one store in two areas, the event streams and the series, either by a
 * bounded step or until nothing is left. A step call checks the task budget, draws a number from a
 * process-wide turn counter, lets that number decide which area goes first, runs both and answers
 * whether another call is worthwhile. The series half turns the query time and a delay into a
 * watermark and works up to it, while the forced path finishes the streams before it starts on the
 * series. The procedure objects share ownership of the store and build a new body for a run, which
 * turns the result into a row.
 */
#include "oskel/oskel/procedures/coalesce_procedures.h"

#include <limits>
#include <utility>

#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/oskel/procedures/series_coalesce.h"
#include "oskel/std/platform/clock.h"

namespace oskel::procedures {

namespace {

// The turn counter of every `sp_coalesce_next` call of the process.
constinit std::atomic<std::uint64_t> g_coalesce_turns{0};

// The store keeps no dictionary trainer for the event stream: new spans use the fallback
// scheme, and buffer ages are read on the system clock.
const bytes::StreamCoalesceStore& stream_coalescer() {
  // Built on the first call and then shared by reference; C++ makes this initialization happen
  // once even when several threads arrive together.
  static const bytes::StreamCoalesceStore coalescer{};
  return coalescer;
}

constexpr std::uint64_t kTicksPerMillisecond = platform::kTicksPerSecond / 1000;

}  // namespace

Result<bool, bytes::StoreError> coalesce_stream_step(bytes::Store& store) {
  return bytes::coalesce_next_stream(store.kernel(), stream_coalescer());
}

Result<u128> series_high_watermark(std::optional<std::uint64_t> now_ticks,
                                   CoalesceDuration duration) {
  // The delay in whole milliseconds, as a signed 64-bit count.
  std::uint64_t millis = 0;
  // The checks run left to right, so the addition works on the product already stored in millis.
  // Nanoseconds are cut to whole milliseconds: 2 s and 1'999'999 ns give 2000 + 1 = 2001. The last
  // test keeps the count within a signed 64-bit range, which is narrower than what the two
  // overflow checks allow.
  if (__builtin_mul_overflow(duration.seconds, std::uint64_t{1000}, &millis) ||
      __builtin_add_overflow(millis, duration.nanoseconds / 1'000'000u, &millis) ||
      millis > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(CoalesceError::delay_conversion().to_error());
  }
  // Tested after the delay, so a delay that is too large is reported as such even when no time was
  // given.
  if (!now_ticks) return fail(CoalesceError::missing_now().to_error());
  std::uint64_t ticks = 0;
  if (__builtin_mul_overflow(millis, kTicksPerMillisecond, &ticks))
    return fail(CoalesceError::watermark_overflow().to_error());
  // A delay reaching back before 0001-01-01 names no id.
  if (ticks > *now_ticks) return fail(CoalesceError::id_from_now().to_error());
  // The test above lets equality through, so the subtraction can't wrap; a delay that equals the
  // current time gives zero ticks.
  return make_u128(*now_ticks - ticks, 0);
}

// Answers true when the caller should come again. An error from either generation ends the call at
// once, so generation 1 isn't tried after generation 0 fails.
Result<bool> coalesce_series_up_to(bytes::Store& store, u128 watermark) {
  auto more = coalesce_series_gen0(store, watermark, /*force=*/false);
  if (!more) return fail(more.error().to_error());
  // Work found in generation 0 puts generation 1 off to a later call, which keeps one call short.
  if (*more) return true;
  // Generation 1 runs when generation 0 found nothing to do.
  auto merged = coalesce_series_gen1(store);
  if (!merged) return fail(merged.error().to_error());
  return *merged;
}

// The watermark is worked out first, so a bad delay or a missing time fails before the series are
// touched.
Result<bool> coalesce_series_step(bytes::Store& store, CoalesceDuration duration,
                                  std::optional<std::uint64_t> now_ticks) {
  const u128 watermark = OSKEL_TRY(series_high_watermark(now_ticks, duration));
  return coalesce_series_up_to(store, watermark);
}

Result<void> force_coalesce_series(bytes::Store& store) {
  // Every tick below the largest bound: one step takes all of them.
  auto done = coalesce_series_gen0(store, ~u128{0}, /*force=*/true);
  if (!done) return fail(done.error().to_error());
  // Then every due run of small spans; each step removes at least one span, so this ends.
  for (;;) {
    auto merged = coalesce_series_gen1(store);
    if (!merged) return fail(merged.error().to_error());
    if (!*merged) return {};
  }
}

// Returns the value before the increment: the first caller gets 0, the next 1. The addition is
// atomic, so concurrent callers get different turns.
std::uint64_t take_coalesce_turn() { return g_coalesce_turns.fetch_add(1); }

std::uint64_t coalesce_turns() { return g_coalesce_turns.load(); }

// The answer follows the order of execution: an error from the first step wins, then a true from
// the first step, and only a first step that answered false lets the second one's result through.
// For example, false followed by an error returns that error.
Result<bool> run_coalesce_steps(bool series_first, const CoalesceStep& stream_step,
                                const CoalesceStep& series_step) {
  const CoalesceStep& first_step = series_first ? series_step : stream_step;
  const CoalesceStep& second_step = series_first ? stream_step : series_step;
  // Both run, whatever the first one answered.
  Result<bool> first = first_step();
  Result<bool> second = second_step();
  if (!first) return first;
  if (*first) return true;
  return second;
}

Result<bool> coalesce_next(bytes::Store& store, CoalesceDuration duration,
                           runtime::TaskExecutionContext& task,
                           std::optional<std::uint64_t> now_ticks) {
  // Checked before the turn is drawn, so a call refused here doesn't use one up.
  OSKEL_TRY(task.check_budget());
  const bool series_first = series_step_runs_first(take_coalesce_turn());
  // The lambdas capture locals and parameters by reference, which holds because run_coalesce_steps
  // calls both before it returns.
  return run_coalesce_steps(
      series_first,
      [&]() -> Result<bool> {
        // Each step checks the budget again, since the other may have run in between. A refusal
        // becomes this step's result and doesn't keep the other step from running.
        OSKEL_TRY(task.check_budget());
        auto more = coalesce_stream_step(store);
        if (!more) return fail(more.error().to_error());
        return *more;
      },
      [&]() -> Result<bool> {
        OSKEL_TRY(task.check_budget());
        return coalesce_series_step(store, duration, now_ticks);
      });
}

Result<void> force_coalesce_all(bytes::Store& store, runtime::TaskExecutionContext& task) {
  // The budget is looked at just once, before any work; the loops behind the two calls below don't
  // get the task.
  OSKEL_TRY(task.check_budget());
  if (auto all = bytes::coalesce_all_streams(store.kernel(), stream_coalescer()); !all) {
    return fail(all.error().to_error());
  }
  return force_coalesce_series(store);
}

namespace {

class CoalesceNextBody final : public ProcedureBody {
 public:
  CoalesceNextBody(std::shared_ptr<bytes::Store> store, CoalesceDuration duration)
      : store_(std::move(store)), duration_(duration) {}

  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    // An empty call.query_time fails only the series step, with missing_now; the stream step
    // doesn't use the time.
    const bool more = OSKEL_TRY(coalesce_next(*store_, duration_, call.task, call.query_time));
    const Value row[] = {Value::boolean(more)};
    return emit_row(sink, row);
  }

 private:
  std::shared_ptr<bytes::Store> store_;
  CoalesceDuration duration_;
};

class ForceCoalesceAllBody final : public ProcedureBody {
 public:
  explicit ForceCoalesceAllBody(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}

  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    OSKEL_TRY(force_coalesce_all(*store_, call.task));
    // There is no result to report, so the emitted row has no values.
    return emit_row(sink, {});
  }

 private:
  std::shared_ptr<bytes::Store> store_;
};

}  // namespace

// The signature lookup is dereferenced directly, so it has to know this exact name.
CoalesceNextProcedure::CoalesceNextProcedure(std::shared_ptr<bytes::Store> store,
                                             CoalesceDuration duration)
    : StorageProcedure(*storage_procedure_signature("sp_coalesce_next")),
      store_(std::move(store)),
      duration_(duration) {}

runtime::TypeIdentity CoalesceNextProcedure::type_id() const {
  return runtime::type_identity("oskel::procedures::CoalesceNextProcedure");
}

std::unique_ptr<ProcedureBody> CoalesceNextProcedure::make_body() const {
  // The body gets its own shared_ptr, so the store stays alive while a body runs, even if the
  // procedure object is gone by then.
  return std::make_unique<CoalesceNextBody>(store_, duration_);
}

ForceCoalesceAllProcedure::ForceCoalesceAllProcedure(std::shared_ptr<bytes::Store> store)
    : StorageProcedure(*storage_procedure_signature("sp_force_coalesce_all")),
      store_(std::move(store)) {}

runtime::TypeIdentity ForceCoalesceAllProcedure::type_id() const {
  return runtime::type_identity("oskel::procedures::ForceCoalesceAllProcedure");
}

std::unique_ptr<ProcedureBody> ForceCoalesceAllProcedure::make_body() const {
  return std::make_unique<ForceCoalesceAllBody>(store_);
}

runtime::ObjectHandle make_sp_coalesce_next(std::shared_ptr<bytes::Store> store,
                                            std::optional<CoalesceDuration> duration) {
  return std::make_shared<CoalesceNextProcedure>(std::move(store),
                                                 duration.value_or(kDefaultCoalesceDuration));
}

runtime::ObjectHandle make_sp_force_coalesce_all(std::shared_ptr<bytes::Store> store) {
  return std::make_shared<ForceCoalesceAllProcedure>(std::move(store));
}

}  // namespace oskel::procedures
