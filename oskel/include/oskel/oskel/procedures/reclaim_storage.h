#pragma once

// `sp_reclaim_storage(object, from, to, filter, index)`: removes a range of ids from the event
// stream or the metric series so that its storage can be reclaimed. Without a filter the range,
// cut to tick boundaries, is truncated in one call; with one, the events of the range that the
// filter selects are deleted from the event stream through the stream deleter, the optional index
// expression naming declared indexes whose entries mark the candidate events. The call answers
// one row, `maybe_next`: the id at which a further call continues, or the absent value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "oskel/bytes/store/stream/delete/stream_deleter.h"
#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/index/index_expression.h"

namespace oskel::procedures {

inline constexpr ErrorDomain kReclaimStorageDomain{"reclaim storage", ErrorCategory::kInvalidInput};

// The refusals of the procedure itself; the store's and the expression readers' errors pass
// through unchanged.
class ReclaimStorageError : public TableError<ReclaimStorageError> {
 public:
  enum class Kind : int {
    Target,
    Bounds,
    Filter,
    IndexText,
    NoTickInterval,
    SeriesDelete,
  };
  static constexpr const ErrorDomain& kDomain = kReclaimStorageDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Target", "the first argument to `sp_reclaim_storage` must be `'stream'` or `'series'`"},
      {"Bounds", "bounds must be integers or `null`"},
      {"Filter", "filters must be strings or `null`"},
      {"IndexText", "index expressions must be strings of `null`"},
      {"NoTickInterval", "cannot read tick interval from store"},
      {"SeriesDelete", "incremental deletes are only supported on `'stream'`"},
  };
  static ReclaimStorageError make(Kind kind) { return ReclaimStorageError(kind); }

 private:
  friend TableError;
  using TableError::TableError;
};

enum class ReclaimTarget : std::uint8_t { Stream, Series };

// `from` inclusive (Included or Unbounded) and `to` exclusive (Excluded or Unbounded).
struct ReclaimRange {
  bytes::KeyBound start = bytes::KeyBound::unbounded();
  bytes::KeyBound end = bytes::KeyBound::unbounded();
};

// A parsed index expression: declared index ids joined by union and intersection.
using IndexInstructionData = value::IndexExpression;

// The filter text compiled into a predicate over an event's (id, document) row.
struct CompiledReclaimFilter {
  expr::CompiledExpression predicate;
};

// None for no filter; otherwise parse, convert, optimize and compile (for the index
// environment, where `col(N)` has no column); the first stage's error is the result.
Result<std::optional<CompiledReclaimFilter>> compile_reclaim_filter(
    std::optional<std::string_view> filter);

// None for an empty text; otherwise the expression, or the reader's `IndexExpressionError` (a
// syntax error) as its error.
Result<std::optional<IndexInstructionData>> parse_index_expression(std::string_view text);

// Each index leaf becomes the lookup of that index for the term of the single byte 1; unions and
// intersections are rebuilt child by child.
std::optional<bytes::IndexCondition> to_index_lookup(
    const std::optional<IndexInstructionData>& tree);

// The store parameter "tick_interval" as read from the parameter listing; none when absent.
std::optional<bytes::TickInterval> find_tick_interval(const bytes::StoreParams& params);

// The range with its start rounded up and its end rounded down to multiples of `tick_interval`
// (which must not be 0). An Excluded start v reads as Included(v + 1) and an Included end v as
// Excluded(v + 1); an Included end at the largest id is unbounded. The result's start is Included
// or Unbounded and its end Excluded or Unbounded. None when nothing remains: a bounded start not
// below the end, an unbounded start with an end rounded down to 0, or a start that rounds (or
// steps) past the largest id.
std::optional<ReclaimRange> align_range_to_ticks(const ReclaimRange& range,
                                                 bytes::TickInterval tick_interval);

// The truncation without a filter: reads the tick interval (a missing one fails
// "cannot read tick interval from store", a zero one is refused), aligns the range (an empty one
// changes nothing and gives none), checks the budget and truncates the target. The next start is
// the aligned end when it is bounded.
Result<std::optional<u128>> truncate_reclaim_range(bytes::Store& store, ReclaimTarget target,
                                                   const ReclaimRange& range,
                                                   runtime::TaskExecutionContext& task);

// Begins the maintenance transaction (`MaintenanceAlreadyRunning` beside another maintenance,
// `BeginTransaction` when it cannot begin) and the incremental stream deleter over it
// (`DeleteStream` around a refusal of the bounds).
Result<bytes::StreamDeleter, bytes::StoreError> begin_stream_deleter(
    bytes::Store& store, const ReclaimRange& range, std::optional<bytes::IndexCondition> lookup);

// The deletion with a filter, from the event stream only: every event of the range for which the
// predicate is true goes. The next start is the one the deleter planned.
Result<std::optional<u128>> delete_reclaim_range(bytes::Store& store, ReclaimTarget target,
                                                 const ReclaimRange& range,
                                                 const CompiledReclaimFilter& filter,
                                                 std::optional<bytes::IndexCondition> lookup,
                                                 runtime::TaskExecutionContext& task);

class ReclaimStorageProcedure final : public StorageProcedure {
 public:
  static constexpr std::string_view kTypeName = "oskel::procedures::ReclaimStorageProcedure";
  explicit ReclaimStorageProcedure(std::shared_ptr<bytes::Store> store);

  runtime::TypeIdentity type_id() const override { return runtime::type_identity(kTypeName); }
  std::unique_ptr<ProcedureBody> make_body() const override;

 private:
  std::shared_ptr<bytes::Store> store_;
};

runtime::ObjectHandle make_sp_reclaim_storage(std::shared_ptr<bytes::Store> store);

}  // namespace oskel::procedures
