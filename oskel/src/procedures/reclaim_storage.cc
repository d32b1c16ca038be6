/*
 * Removes a range of ids from a store's stream or series. The body turns five arguments into a
 * target, a range, an optional filter and an optional index lookup, and touches the store only
 * once all of them have been accepted. Without a filter the range is shrunk to whole ticks and
 * truncated in one call; with one, stream records are tested one at a time and deleted in steps,
 * with the budget checked between them. Both ways yield the id where a further call can continue,
 * if there is one, and it becomes the single result row.
 */
#include "oskel/oskel/procedures/reclaim_storage.h"

#include <limits>
#include <utility>
#include <vector>

#include "oskel/bytes/store/series/series_truncation.h"
#include "oskel/bytes/store/stream/truncate/stream_truncation.h"
#include "oskel/bytes/store/stream/index/compiled_index_evaluator.h"
#include "oskel/std/range.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/json/read_complete.h"

namespace oskel::procedures {

namespace {

using bytes::KeyBound;
using bytes::StoreError;
using RK = ReclaimStorageError::Kind;

constexpr u128 kMaxId = std::numeric_limits<u128>::max();

Error refuse(RK kind) { return ReclaimStorageError::make(kind).to_error(); }

// Tick alignment works on NumericBound while the store's calls take KeyBound, so a range passes
// through this function and to_key_bound on its way there and back. The unbounded case leaves the
// switch for the final return and its key is not read.
NumericBound to_numeric(const KeyBound& b) {
  switch (b.kind) {
    case KeyBound::Kind::Included: return NumericBound::included(b.key);
    case KeyBound::Kind::Excluded: return NumericBound::excluded(b.key);
    case KeyBound::Kind::Unbounded: break;
  }
  return NumericBound::unbounded();
}

KeyBound to_key_bound(const NumericBound& b) {
  switch (b.kind) {
    case NumericBound::Kind::kIncluded: return KeyBound::included(b.value);
    case NumericBound::Kind::kExcluded: return KeyBound::excluded(b.value);
    case NumericBound::Kind::kUnbounded: break;
  }
  return KeyBound::unbounded();
}

// Null gives none; an integer argument gives `bound(n)`; anything else is the bounds refusal.
Result<KeyBound> bound_argument(const Value& v, KeyBound (*bound)(u128)) {
  if (argument_is_null(v)) return KeyBound::unbounded();
  if (auto n = argument_integer(v)) return bound(*n);
  return fail(refuse(RK::Bounds));
}

// A text argument or null; every other kind (the absent value included) is `kind`'s refusal.
Result<std::optional<std::string_view>> text_or_null(const Value& v, RK kind) {
  if (argument_is_null(v)) return std::optional<std::string_view>();
  if (auto text = argument_text(v)) return std::optional<std::string_view>(*text);
  return fail(refuse(kind));
}

class ReclaimStorageBody final : public ProcedureBody {
 public:
  explicit ReclaimStorageBody(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}

  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    std::span<Value> args = call.arguments;
    const auto object = argument_text(args[0]);
    ReclaimTarget target;
    // An argument that is not text gives an empty optional, which equals neither name and so ends
    // in the same refusal as an unknown name.
    if (object == "stream") {
      target = ReclaimTarget::Stream;
    } else if (object == "series") {
      target = ReclaimTarget::Series;
    } else {
      return fail(refuse(RK::Target));
    }
    ReclaimRange range;
    // The range is half-open: 100 and 200 cover the ids 100 to 199. A null leaves its side open.
    range.start = OSKEL_TRY(bound_argument(args[1], &KeyBound::included));
    range.end = OSKEL_TRY(bound_argument(args[2], &KeyBound::excluded));
    const auto filter_text = OSKEL_TRY(text_or_null(args[3], RK::Filter));
    // Only a null gives no filter and thereby selects truncation; an empty text is still handed to
    // the parser.
    auto filter = OSKEL_TRY(compile_reclaim_filter(filter_text));
    const auto index_text = OSKEL_TRY(text_or_null(args[4], RK::IndexText));
    auto tree = OSKEL_TRY(parse_index_expression(index_text.value_or("")));
    // Only the filtered delete uses the lookup. A malformed index text is refused by the parse
    // above even when the call goes on to truncate.
    std::optional<bytes::IndexCondition> lookup = to_index_lookup(tree);

    std::optional<u128> next;
    if (!filter) {
      next = OSKEL_TRY(truncate_reclaim_range(*store_, target, range, call.task));
    } else {
      next = OSKEL_TRY(
          delete_reclaim_range(*store_, target, range, *filter, std::move(lookup), call.task));
    }
    const Value row[] = {number_result(next)};
    return emit_row(sink, row);
  }

 private:
  std::shared_ptr<bytes::Store> store_;
};

}  // namespace

Result<std::optional<CompiledReclaimFilter>> compile_reclaim_filter(
    std::optional<std::string_view> filter) {
  if (!filter) return std::optional<CompiledReclaimFilter>();
  // Parsing, conversion to the intermediate tree and compilation can each fail, and the first
  // error is returned as it is. The compiled predicate later runs on a row of two values, the id
  // and the document.
  auto parsed = expr::parse_expression(*filter);
  if (!parsed) return fail(parsed.error().to_error());
  auto tree = OSKEL_TRY(expr::into_intermediate(std::move(*parsed)));
  auto compiled =
      OSKEL_TRY(expr::compile_index_expression(expr::optimize_expression_tree(std::move(tree))));
  return std::optional<CompiledReclaimFilter>(CompiledReclaimFilter{std::move(compiled)});
}

Result<std::optional<IndexInstructionData>> parse_index_expression(std::string_view text) {
  auto read = value::read_index_expression(text);
  if (!read) return fail(read.error().to_error());
  return std::move(*read);
}

// Turns the operator tree into the store's condition tree. For A union (B and C) the finished list
// grows A, then A B, then A B C, shrinks to A both(B, C), and ends as either(A, both(B, C)). An
// operator node must have both children, since they are followed without a check.
std::optional<bytes::IndexCondition> to_index_lookup(
    const std::optional<IndexInstructionData>& tree) {
  if (!tree) return std::nullopt;
  // Post-order with an explicit stack: a long chain of operators is a valid text.
  struct Item {
    const IndexInstructionData* node;
    // False on the first visit, when the children are still to be pushed; true on the second, when
    // their two results are the last entries of `done`.
    bool expanded;
  };
  std::vector<Item> stack{{&*tree, false}};
  std::vector<bytes::IndexCondition> done;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const IndexInstructionData& n = *item.node;
    if (n.kind == IndexInstructionData::Kind::Index) {
      done.push_back(bytes::IndexCondition::lookup(bytes::index_id_from_number(n.id), {1}));
    } else if (!item.expanded) {
      // The node goes back beneath its children, so it is seen again only after both are finished.
      // The left child is pushed last and is therefore worked first.
      stack.push_back({&n, true});
      stack.push_back({n.right.get(), false});
      stack.push_back({n.left.get(), false});
    } else {
      // The right side was finished last, so it comes off first; swapping the two pops would swap
      // the operands.
      bytes::IndexCondition right = std::move(done.back());
      done.pop_back();
      bytes::IndexCondition left = std::move(done.back());
      done.pop_back();
      done.push_back(n.kind == IndexInstructionData::Kind::Union
                         ? bytes::IndexCondition::either(std::move(left), std::move(right))
                         : bytes::IndexCondition::both(std::move(left), std::move(right)));
    }
  }
  // One entry is left: a leaf adds one, and an operator takes two and adds one.
  return std::move(done.back());
}

// Searches the parameters' name and value list; without an entry of that name the result is empty,
// which truncate_reclaim_range turns into a refusal.
std::optional<bytes::TickInterval> find_tick_interval(const bytes::StoreParams& params) {
  for (const auto& [name, value] : params.fmt_fields()) {
    if (name == "tick_interval") return bytes::TickInterval::of(value);
  }
  return std::nullopt;
}

// Shrinks the range to the whole ticks inside it. With an interval of 100, a start of 150 and an
// excluded end of 399 become 200 and 300; 150 to 190 holds no whole tick and gives none.
std::optional<ReclaimRange> align_range_to_ticks(const ReclaimRange& range,
                                                 bytes::TickInterval tick_interval) {
  // The shared alignment stops the program on bounds it cannot represent and on a start that
  // rounds past the largest id; these bounds come from a caller, so they are settled here first.
  NumericRange r{to_numeric(range.start), to_numeric(range.end)};
  if (r.start.kind == NumericBound::Kind::kExcluded) {
    // No id lies above the largest one. Adding 1 here would wrap to 0 and turn an empty range into
    // one that starts at the very beginning.
    if (r.start.value == kMaxId) return std::nullopt;
    r.start = NumericBound::included(r.start.value + 1);
  }
  // Up to and including the largest id is the whole upper side.
  if (r.end.kind == NumericBound::Kind::kIncluded && r.end.value == kMaxId) {
    // The equivalent excluded end would be the largest id plus 1, which does not fit in the type.
    r.end = NumericBound::unbounded();
  }
  if (r.start.kind == NumericBound::Kind::kIncluded) {
    // With an interval of 100, a start of 250 leaves 50 and must rise by another 50. The test
    // below subtracts that step from the largest id because adding it to the start could overflow.
    // A start already on a boundary does not move, so it is exempt.
    const u128 rest = r.start.value % tick_interval;
    // The next boundary lies past the largest id: no whole tick is left to remove.
    if (rest != 0 && r.start.value > kMaxId - (tick_interval - rest)) return std::nullopt;
  }
  const std::optional<NumericRange> aligned = align_range_inward(r, tick_interval);
  if (!aligned) return std::nullopt;
  return ReclaimRange{to_key_bound(aligned->start), to_key_bound(aligned->end)};
}

namespace {

// A maintenance that is already running or cannot begin is reported as the store reports it for
// every maintenance (a caller retries on "maintenance is already running" whatever it ran); the
// other failures of a truncation are the store's truncate error around the truncation's own.
// `wrapping` is the store's truncate error of the feature truncated.
template <class TruncateError>
Error store_truncate_error(const TruncateError& e, StoreError::Kind wrapping) {
  using K = typename TruncateError::Kind;
  if (e.kind() == K::MaintenanceAlreadyRunning)
    return StoreError::maintenance_already_running().to_error();
  // Without a cause there is nothing to put into the store's begin error, so such a failure falls
  // through to the general wrapping.
  if (e.kind() == K::BeginTransaction && e.cause())
    return StoreError(StoreError::Kind::BeginTransaction, *e.cause()).to_error();
  return StoreError(wrapping, e.to_error()).to_error();
}

}  // namespace

Result<std::optional<u128>> truncate_reclaim_range(bytes::Store& store, ReclaimTarget target,
                                                   const ReclaimRange& range,
                                                   runtime::TaskExecutionContext& task) {
  std::optional<bytes::TickInterval> interval;
  {
    // Only the interval is taken from this read transaction, which is completed before the
    // truncation starts its own work on the same kernel.
    auto read = store.kernel().read();
    if (!read)
      return fail(
          StoreError(StoreError::Kind::BeginTransaction, read.error().to_error()).to_error());
    interval = find_tick_interval(read->params());
    read->complete();
  }
  if (!interval) return fail(refuse(RK::NoTickInterval));
  const std::optional<ReclaimRange> aligned = align_range_to_ticks(range, *interval);
  // A range without a whole tick is a success that removes nothing and has no id to continue from.
  if (!aligned) return std::optional<u128>();
  // The last point where the budget can stop the call: the truncation is not given the task and
  // runs as one piece.
  OSKEL_TRY(task.check_budget());
  if (target == ReclaimTarget::Series) {
    auto r = bytes::SeriesTruncation::run(store.kernel(), aligned->start, aligned->end);
    if (!r) return fail(store_truncate_error(r.error(), StoreError::Kind::TruncateSeries));
  } else {
    auto r = bytes::StreamTruncation::run(store.kernel(), aligned->start, aligned->end);
    if (!r) return fail(store_truncate_error(r.error(), StoreError::Kind::TruncateStream));
  }
  // The id returned is the aligned end, not the caller's. If an end of 399 was lowered to 300, the
  // ids from 300 on are still there and the next call should start at 300. An open end leaves
  // nothing to continue with.
  if (aligned->end.kind == KeyBound::Kind::Unbounded) return std::optional<u128>();
  return std::optional<u128>(aligned->end.key);
}

Result<bytes::StreamDeleter, StoreError> begin_stream_deleter(
    bytes::Store& store, const ReclaimRange& range, std::optional<bytes::IndexCondition> lookup) {
  // Beginning has three outcomes; the two without a transaction are ruled out before take() moves
  // it into the deleter.
  bytes::BeginMaintenance begun = store.kernel().begin_maintenance();
  if (begun.in_progress()) return fail(StoreError::maintenance_already_running());
  if (begun.failed())
    return fail(StoreError(StoreError::Kind::BeginTransaction, begun.error().to_error()));
  // The incremental form: the end is not snapped upward, so the deleter knows where a further
  // call continues.
  auto deleter = bytes::StreamDeleter::create(std::move(begun).take(), /*end_upward=*/false,
                                              range.start, range.end, std::move(lookup));
  if (!deleter) return fail(StoreError(StoreError::Kind::DeleteStream, deleter.error().to_error()));
  return std::move(*deleter);
}

Result<std::optional<u128>> delete_reclaim_range(bytes::Store& store, ReclaimTarget target,
                                                 const ReclaimRange& range,
                                                 const CompiledReclaimFilter& filter,
                                                 std::optional<bytes::IndexCondition> lookup,
                                                 runtime::TaskExecutionContext& task) {
  // Refused before any maintenance begins, so no lock is taken. A series can be reclaimed only
  // without a filter.
  if (target == ReclaimTarget::Series) return fail(refuse(RK::SeriesDelete));
  auto begun = begin_stream_deleter(store, range, std::move(lookup));
  if (!begun) return fail(begun.error().to_error());
  bytes::StreamDeleter deleter = std::move(*begun);
  // Read before the first step, but handed to the caller only if all steps and the finish succeed.
  const std::optional<u128> next = deleter.result_key();
  auto decide = [&filter](u128 key,
                          std::optional<std::string_view> text) -> Result<bytes::DeleteDecision> {
    // A record without text cannot be tested by the filter, so it is kept.
    if (!text) return bytes::DeleteDecision::Keep;
    // A text that does not parse ends the whole call with an error; the record is not skipped.
    auto document = OSKEL_TRY(value::parse_json_bytes(*text));
    // The order is fixed: the filter finds the id first and the document second.
    const Value row[] = {number_result(key), std::move(document)};
    const Value verdict = filter.predicate.evaluate(std::nullopt, row);
    // Only a boolean true deletes. Any other verdict, such as null or the number 1, keeps the
    // record.
    const bool selected = verdict.is_bool() && verdict.as_bool();
    return selected ? bytes::DeleteDecision::Delete : bytes::DeleteDecision::Keep;
  };
  // A failure drops the deleter, whose transaction then completes and frees the maintenance lock.
  for (;;) {
    OSKEL_TRY(task.check_budget());
    // Does one step and answers whether more remain; false ends the loop.
    auto more = deleter.run(bytes::EventDecision::record(decide));
    if (!more)
      return fail(StoreError(StoreError::Kind::DeleteStream, more.error().to_error()).to_error());
    if (!*more) break;
  }
  // Leaving the loop is not yet success: the finish can fail too, and then the caller gets the
  // error instead of an id.
  if (auto finished = deleter.finish(); !finished) {
    return fail(StoreError(StoreError::Kind::DeleteStream, finished.error().to_error()).to_error());
  }
  return next;
}

ReclaimStorageProcedure::ReclaimStorageProcedure(std::shared_ptr<bytes::Store> store)
    : StorageProcedure(*storage_procedure_signature("sp_reclaim_storage")),
      store_(std::move(store)) {}

std::unique_ptr<ProcedureBody> ReclaimStorageProcedure::make_body() const {
  return std::make_unique<ReclaimStorageBody>(store_);
}

runtime::ObjectHandle make_sp_reclaim_storage(std::shared_ptr<bytes::Store> store) {
  // Created as const, so holders of the handle can call only const methods such as make_body.
  return std::make_shared<const ReclaimStorageProcedure>(std::move(store));
}

}  // namespace oskel::procedures
