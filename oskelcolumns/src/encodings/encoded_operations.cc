/*
 * Answers reductions, restrictions and distinct-value requests on columns in their encoded form.
 * The `*_encoded_column` functions open a trace span and call the matching `*_logical_column`
 * function, which tells apart a column stored once, a missing one and one merged from a primary
 * part and nested parts, then hands the work to each part's `ColumnDescriptor`. The row mask says
 * which rows count; restrictions narrow it in place. `supports_encoded_reduction` predicts what
 * `reduce_logical_column` accepts without reading data, so the two have to change together. Trace
 * sinks are kept per thread.
 */
#include "oskel/columns/encodings/encoded_operations.h"

#include "oskel/columns/encodings/encoded_column_error.h"
#include "oskel/columns/eval/columnar_error.h"
#include "oskel/columns/encodings/plain_numeric.h"
#include "oskel/columns/read/restrict/masked_runs.h"
#include "oskel/columns/read/rle/rle_reductions.h"
#include "oskel/columns/read/split/split_column.h"

namespace oskel::columns {

using value::Value;
using Op = ReductionOperation;
using V = ColumnDescriptor::Variant;

std::string_view reduction_display_text(Op op) {
  // Indexed by the operation's numeric value, so the order must be that of the enum, as in the
  // table of `reduction_debug_text`. A value past the end gives an empty text.
  static constexpr std::string_view kTexts[] = {
      "first", "all", "any", "any(true)", "count",      "count_distinct", "kiv_count_distinct",
      "sum",   "min", "max", "mean",      "percentile", "last",
  };
  const auto i = static_cast<std::size_t>(op);
  return i < std::size(kTexts) ? kTexts[i] : std::string_view();
}

std::string reduction_debug_text(Op op) {
  static constexpr std::string_view kNames[] = {
      "First", "All", "Any", "AnyDefined", "Count",      "CountDistinct", "KivCountDistinct",
      "Sum",   "Min", "Max", "Mean",       "Percentile", "Last",
  };
  const auto i = static_cast<std::size_t>(op);
  if (i >= std::size(kNames)) return {};
  // The first four operations print inside a wrapper: index 2 gives `ShortCircuiting(Any)`, while
  // index 4 gives plain `Count`. Moving an operation across that border changes its printed form.
  if (i <= 3) return "ShortCircuiting(" + std::string(kNames[i]) + ")";
  return std::string(kNames[i]);
}

namespace {

Error not_supported(Op op) {
  return EncodedOperationError::with_text(EncodedOperationError::Kind::AggregationNotSupported,
                                          reduction_debug_text(op));
}

// Serves `Count` and `AnyDefined`, the two operations its callers let through; anything but
// `Count` is taken as `AnyDefined`. That one answers true or no value, but not false, which is why
// `is_true` has to look at the value as well as at its presence.
Result<ReductionValue> presence_reduction(Op op, const RowMask& mask, std::uint64_t value_count,
                                          std::optional<DataStreamId> presence,
                                          const bytes::ColumnSpanHandle& span) {
  if (op == Op::Count)
    return ReductionValue::number(
        value::Decimal::from_u64(OSKEL_TRY(count_present(mask, value_count, presence, span))));
  const bool any = OSKEL_TRY(any_present(mask, presence, span));
  return any ? ReductionValue::truth() : ReductionValue::none();
}

// Turns an accumulator's value into a decimal result. A 128-bit integer that has no decimal form
// becomes "no value" instead of an error.
template <NumericKind K>
ReductionValue number_of(const typename NumericTraits<K>::T& v) {
  if constexpr (K == NumericKind::Decimal) {
    return ReductionValue::number(v);
  } else if constexpr (K == NumericKind::Unsigned) {
    auto d = value::Decimal::from_u128(v);
    return d ? ReductionValue::number(*d) : ReductionValue::none();
  } else {
    auto d = value::Decimal::from_i128(v);
    return d ? ReductionValue::number(*d) : ReductionValue::none();
  }
}

// Runs one accumulator over the values stream, with the presence stream beside it when the column
// has one. An operation other than `Sum` or `Min` is computed as `Max`, so the caller must have
// refused the rest beforehand.
template <NumericKind K>
Result<ReductionValue> numeric_scan(Op op, const NumericDescriptor& d, const RowMask& mask,
                                    const bytes::ColumnSpanHandle& span) {
  std::optional<BitIndexReader> presence;
  StreamCursor values = OSKEL_TRY(StreamCursor::open(span, d.values));
  if (d.presence) presence.emplace(OSKEL_TRY(StreamCursor::open(span, *d.presence)));
  if (op == Op::Sum) {
    SumAccumulator<K> acc;
    OSKEL_TRY(
        PlainNumericColumn::scan(std::move(values), std::move(presence), mask, acc, sum_step<K>));
    // An overflowing sum ends like a sum over no rows: without a value, and without an error.
    if (!acc.has_value || acc.overflow) return ReductionValue::none();
    return number_of<K>(acc.value);
  }
  if (op == Op::Min) {
    MinAccumulator<K> acc;
    OSKEL_TRY(
        PlainNumericColumn::scan(std::move(values), std::move(presence), mask, acc, min_step<K>));
    return acc.has_value ? number_of<K>(acc.value) : ReductionValue::none();
  }
  MaxAccumulator<K> acc;
  OSKEL_TRY(
      PlainNumericColumn::scan(std::move(values), std::move(presence), mask, acc, max_step<K>));
  return acc.has_value ? number_of<K>(acc.value) : ReductionValue::none();
}

Result<ReductionValue> reduce_plain_numeric(V variant, Op op, const NumericDescriptor& d,
                                            const RowMask& mask,
                                            const bytes::ColumnSpanHandle& span) {
  // Comes before the check for arithmetic operations, which would refuse these two. Neither needs
  // the values stream.
  if (op == Op::Count || op == Op::AnyDefined)
    return presence_reduction(op, mask, d.count, d.presence, span);
  if (op != Op::Sum && op != Op::Min && op != Op::Max) return fail(not_supported(op));
  // With all rows selected and no presence stream, the minimum and maximum kept in the descriptor
  // are the answer and no stream is opened. A narrower mask might leave out the row that holds the
  // extreme, so it needs the scan.
  if (op != Op::Sum && !d.presence && mask.selects_all())
    return ReductionValue::number(op == Op::Min ? d.minimum : d.maximum);
  switch (variant) {
    case V::UnsignedInteger: return numeric_scan<NumericKind::Unsigned>(op, d, mask, span);
    case V::SignedInteger: return numeric_scan<NumericKind::Signed>(op, d, mask, span);
    default: return numeric_scan<NumericKind::Decimal>(op, d, mask, span);
  }
}

// The selected rows of an ending logical-column operation, recorded on the calling thread's
// sink when there is one.
thread_local EncodingSpanSink* tl_sink = nullptr;

constexpr std::string_view kTarget = "oskelcolumns::encodings";

// Fixes the target, so that spans opened in this code differ in name and property alone.
class TracedSpan : public TracedColumnSpan {
 public:
  TracedSpan(std::string_view name, std::string_view property, std::string_view value)
      : TracedColumnSpan(name, kTarget, property, value) {}
};

}  // namespace

namespace {

// The span's name as a message template: its braces are literal text.
std::string literal_template(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    out.push_back(c);
    // A brace is written twice: `a{b}` becomes `a{{b}}`.
    if (c == '{' || c == '}') out.push_back(c);
  }
  return out;
}

std::vector<runtime::DiagnosticProperty> span_properties(std::string_view property,
                                                         std::string_view value) {
  std::vector<runtime::DiagnosticProperty> out;
  // An empty property name means the span has no property, which is how `distinct_encoded_column`
  // asks for none.
  if (!property.empty()) out.push_back({std::string(property), std::string(value)});
  return out;
}

}  // namespace

// Takes the thread's sink once and keeps it, so the open and the close reach the same sink even if
// `set_encoding_span_sink` is called in between. The sink must therefore outlive the span. The
// template and the property list are built just when diagnostics are listened to, which spares the
// string copies otherwise.
TracedColumnSpan::TracedColumnSpan(std::string_view name, std::string_view target,
                                   std::string_view property, std::string_view value)
    : sink_(tl_sink),
      diagnostic_(target, runtime::diagnostics_listening() ? literal_template(name) : std::string(),
                  runtime::diagnostics_listening() ? span_properties(property, value)
                                                   : std::vector<runtime::DiagnosticProperty>{}) {
  if (sink_) sink_->open(name, target, property, value);
}

TracedColumnSpan::~TracedColumnSpan() {
  if (sink_) sink_->close();
}

// Installs a sink for the calling thread alone and returns the one before it, so a caller can put
// that back afterwards. The pointer is not owned; null turns recording off for spans opened later.
EncodingSpanSink* set_encoding_span_sink(EncodingSpanSink* sink) {
  EncodingSpanSink* previous = tl_sink;
  tl_sink = sink;
  return previous;
}

// Yields the primary's values first, then those of the nested part. The two sequences are joined
// end to end without being compared with each other.
std::optional<Value> LogicalDistinctValues::next() {
  if (d_.exact) {
    if (std::optional<Value> v = d_.exact->next()) return v;
    // Dropped once drained, so later calls go straight to the nested part.
    d_.exact.reset();
  }
  if (!d_.nested) return std::nullopt;
  std::optional<Value> v = d_.nested->next();
  if (!v || !d_.nested_path) return v;
  Value wrapped = std::move(*v).into_owned_tree();
  // Wraps from the last path member to the first, because each new object encloses the one before.
  // For the path `a`, `b` and the value 1 this builds `{"b": 1}` and then `{"a": {"b": 1}}`. An
  // empty path leaves the value as it is.
  for (auto it = d_.nested_path->rbegin(); it != d_.nested_path->rend(); ++it) {
    std::vector<value::Member> one;
    one.emplace_back(value::ShortStr::owned(*it), Value::text_needs_escape(*it),
                     std::move(wrapped));
    wrapped = Value::object(std::move(one));
  }
  return wrapped;
}

// Chooses the work by encoding. An operation that an encoding cannot answer comes back as an
// error, not as an empty result; `descriptor_supports_reduction` lists the same cases and must be
// kept in step.
Result<ReductionValue> ColumnDescriptor::reduce(Op op, const RowMask& mask,
                                                const bytes::ColumnSpanHandle& span) const {
  switch (variant_) {
    case V::UnsignedInteger:
    case V::SignedInteger:
    case V::SignedDecimal: return reduce_plain_numeric(variant_, op, *numeric(), mask, span);
    case V::DeltaUnsignedInteger:
    case V::DenseDeltaUnsignedInteger:
    case V::DeltaSignedInteger:
    case V::DeltaSignedDecimal:
      // For the delta encodings just the presence questions are answered here; sums and extremes
      // are refused.
      if (op == Op::Count || op == Op::AnyDefined)
        return presence_reduction(op, mask, numeric()->count, numeric()->presence, span);
      return fail(not_supported(op));
    case V::DictionaryString:
    case V::DictionaryAny: {
      const DictionaryDescriptor& d = *dictionary();
      if (op == Op::Count || op == Op::AnyDefined)
        return presence_reduction(op, mask, d.count, d.presence, span);
      // A dictionary whose recorded types lack `Number` has nothing to add up, so the sum is known
      // to be empty without reading a stream. If numbers may occur, the operation is refused
      // instead.
      if (op == Op::Sum) {
        bool number = false;
        for (JsonValueType t : d.types) number = number || t == JsonValueType::Number;
        if (!number) return ReductionValue::none();
      }
      return fail(not_supported(op));
    }
    case V::DirectString:
    case V::DirectAny: {
      const DirectDescriptor& d = *direct();
      if (op == Op::Count || op == Op::AnyDefined)
        return presence_reduction(op, mask, d.count, d.presence, span);
      // Direct columns report a different error kind from the other encodings, one that does not
      // carry the operation's name.
      return fail(EncodedOperationError::make(EncodedOperationError::Kind::UnsupportedReduction));
    }
    case V::Split: return SplitColumn::reduce(*split(), op, mask, span);
  }
  return fail(not_supported(op));
}

// Collects the dictionary's entries, then keeps those that the selected rows refer to. The result
// follows dictionary order, not row order, and each entry appears at most once however many rows
// use it. With entries x, y, z and selected ids 2, 0, 2 the answer is x, z.
Result<DistinctValues> dictionary_distinct_values(const ColumnDescriptor& column,
                                                  const RowMask& mask,
                                                  const bytes::ColumnSpanHandle& span) {
  const DictionaryDescriptor& d = *column.dictionary();
  const bool json = column.variant() == V::DictionaryAny;
  const DistinctValues::Kind kind =
      json ? DistinctValues::Kind::JsonDictionary : DistinctValues::Kind::StringDictionary;
  const std::uint64_t selected = mask.count();
  // Returns before a stream is read, since no selected row can refer to an entry.
  if (selected == 0) return DistinctValues(kind, {});
  std::vector<Value> entries;
  OSKEL_TRY(
      for_each_dictionary_entry(d, span, [&](std::uint64_t, std::string_view text) -> Result<bool> {
        Value v = OSKEL_TRY(text_value(text, json));
        entries.push_back(json ? std::move(v) : Value::string(text));
        return true;
      }));
  // With every row selected, the whole dictionary is the answer and the ids need not be read.
  if (selected == mask.row_count()) return DistinctValues(kind, std::move(entries));
  std::vector<bool> seen(entries.size(), false);
  std::size_t seen_count = 0;
  MaskedRunReader ids = OSKEL_TRY(DictionaryIdRuns::open(d, span, mask));
  // Stops as soon as each entry has been met; further runs could not change the result.
  while (seen_count < entries.size()) {
    const std::optional<MaskedRun> run = OSKEL_TRY(ids.next());
    if (!run) break;
    // The bound is checked first because `seen` has one flag per entry. An id at or beyond the
    // entry count is passed over, and a repeated id must not raise `seen_count` again, or the loop
    // would end too early.
    if (run->value < entries.size() && !seen[run->value]) {
      seen[run->value] = true;
      ++seen_count;
    }
  }
  std::vector<Value> used;
  used.reserve(seen_count);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (seen[i]) used.push_back(std::move(entries[i]));
  // Entries were moved out of `entries` one by one, so that vector must not be read after this
  // point.
  return DistinctValues(kind, std::move(used));
}

Result<DistinctValues> ColumnDescriptor::distinct(const RowMask& mask,
                                                  const bytes::ColumnSpanHandle& span) const {
  switch (variant_) {
    case V::DictionaryString:
    case V::DictionaryAny: return dictionary_distinct_values(*this, mask, span);
    case V::Split:
      return DistinctValues(DistinctValues::Kind::Split,
                            OSKEL_TRY(SplitColumn::distinct_values(*split(), mask, span)));
    default: break;
  }
  return fail(EncodedOperationError::make(EncodedOperationError::Kind::UnsupportedGetDistinct));
}

// Takes no mask and no span: the count comes from the descriptor and covers the whole column, not
// a selection. Encodings that keep no such count give an empty optional.
std::optional<std::uint64_t> ColumnDescriptor::distinct_count() const {
  switch (variant_) {
    case V::DictionaryString:
    case V::DictionaryAny: return dictionary()->cardinality;
    case V::Split: return SplitColumn::distinct_count(*split());
    default: return std::nullopt;
  }
}

namespace {

Error logical_missing() {
  return ColumnarError::make(ColumnarError::Kind::LogicalMissingReduction);
}
Error logical_merged() { return ColumnarError::make(ColumnarError::Kind::LogicalMergedReduction); }

// The primary's count and the one secondary's, added; a part without a count adds nothing, a part
// that is no decimal or an overflow leaves no count.
ReductionValue add_counts(const ReductionValue& a, const ReductionValue& b) {
  // Starts from the default decimal, the same value that `Count` gives for a missing column, so
  // two parts without a count still add up to a number rather than to no value.
  value::Decimal total;
  for (const ReductionValue* part : {&a, &b}) {
    if (!part->has_value() || part->value->is_absent()) continue;
    if (!part->value->is_decimal()) return ReductionValue::none();
    std::optional<value::Decimal> sum = total.checked_add(part->value->as_decimal());
    if (!sum) return ReductionValue::none();
    total = *sum;
  }
  return ReductionValue::number(total);
}

// No value, and any value that does not equal true, both read as false.
bool is_true(const ReductionValue& r) {
  return r.has_value() && value::Value::eq(*r.value, value::Value::boolean(true));
}

// Restricts `column` from every row, for the union of a merged column's parts.
Result<RowMask> restricted_from_all(const ColumnDescriptor& column, const ColumnRestriction& r,
                                    const bytes::ColumnSpanHandle& span, std::uint64_t rows) {
  // Starts from all rows, since the caller intersects the finished union with its own mask. That
  // leaves the caller's mask untouched while the parts are still being read.
  RowMask m = RowMask::all(rows);
  OSKEL_TRY(column.restrict(r, span, m));
  return m;
}

}  // namespace

// A single column passes straight to its descriptor. A missing column is answered without reading:
// zero for a count, no value for the other listed operations, an error for the rest. A merged
// column combines its parts as each operation allows, and operations with no rule for combining,
// such as `Min` and `Last`, are refused.
Result<ReductionValue> reduce_logical_column(const RowMask& mask, Op op,
                                             const LogicalColumn& column,
                                             const bytes::ColumnSpanHandle& span) {
  if (const LogicalColumn::Single* single = column.single())
    return single->descriptor.reduce(op, mask, span);
  if (column.missing()) {
    switch (op) {
      case Op::Count: return ReductionValue::number(value::Decimal());
      case Op::Sum:
      case Op::Min:
      case Op::Max:
      case Op::Last:
      case Op::First:
      case Op::AnyDefined: return ReductionValue::none();
      default: return fail(logical_missing());
    }
  }
  const LogicalColumn::Merged& m = *column.merged();
  switch (op) {
    case Op::Count:
    case Op::CountDistinct:
    case Op::KivCountDistinct: {
      // Adding up covers one primary and one nested part. With any other make-up the request fails
      // rather than give a partial count.
      if (!m.exact || m.nested.size() != 1) return fail(logical_merged());
      const ReductionValue primary = OSKEL_TRY(m.exact->reduce(op, mask, span));
      const ReductionValue secondary = OSKEL_TRY(m.nested[0].descriptor.reduce(op, mask, span));
      return add_counts(primary, secondary);
    }
    case Op::Sum:
    case Op::Mean:
    case Op::Percentile:
      // Nested parts stand for objects, as `LogicalDistinctValues::next` shows by wrapping their
      // values, so they have no number to offer. Without a primary there is nothing to reduce.
      if (!m.exact) return ReductionValue::none();
      return m.exact->reduce(op, mask, span);
    case Op::AnyDefined: {
      // Goes through the parts one at a time and stops at the first that has a value, so later
      // parts are not read without need.
      if (m.exact && is_true(OSKEL_TRY(m.exact->reduce(op, mask, span))))
        return ReductionValue::truth();
      for (const NestedColumn& n : m.nested)
        if (is_true(OSKEL_TRY(n.descriptor.reduce(op, mask, span)))) return ReductionValue::truth();
      return ReductionValue::none();
    }
    default: return fail(logical_merged());
  }
}

// Narrows `mask` to the rows that pass `r`. On a merged column, the primary can pass a test by its
// own values, while a nested part shows that the row holds an object. Tests that objects cannot
// pass go to the primary alone; the others need the union of the parts.
Result<void> restrict_logical_column(const LogicalColumn& column, const ColumnRestriction& r,
                                     const bytes::ColumnSpanHandle& span, RowMask& mask) {
  if (const LogicalColumn::Single* single = column.single())
    return single->descriptor.restrict(r, span, mask);
  if (column.missing()) {
    mask.clear();  // no row of the span has a value at a missing path
    return {};
  }
  using Tag = ColumnRestriction::Tag;
  const LogicalColumn::Merged& m = *column.merged();
  const bool object = r.types.contains(JsonValueType::Object);
  switch (r.tag) {
    // Leaves the mask as it is, as does a `Produces` test that admits objects.
    // `restrict_in_constant_time` answers true for both, so changes here belong there too.
    case Tag::Existence: return {};
    case Tag::Produces:
    case Tag::Substring:
    case Tag::Type:
      // `Substring` is kept out of this branch whatever its types say, so it is put to the primary
      // alone.
      if (r.tag != Tag::Substring && object) {
        if (r.tag == Tag::Produces) return {};
        break;  // a Type test that admits objects: as presence, below
      }
      // Nested parts cannot pass these tests, so without a primary no row is left.
      if (!m.exact) {
        mask.clear();
        return {};
      }
      return m.exact->restrict(r, span, mask);
    case Tag::Presence: break;
    case Tag::Range: return fail(ColumnarError::make(ColumnarError::Kind::MergedRange));
    case Tag::Comparison: return fail(ColumnarError::make(ColumnarError::Kind::MergedComparison));
  }
  // Presence, or a Type test that admits objects: the rows where the primary passes the test (or
  // is present) or any secondary is present.
  const std::uint64_t rows = mask.row_count();
  RowMask any = RowMask::empty(rows);
  // The primary is tested with `r` itself, the nested parts by presence. If the primary passes row
  // 2 and a nested part has rows 3 and 4, the union is 2, 3, 4; a mask of 1, 2, 3 then ends as 2,
  // 3.
  if (m.exact) any.or_assign(OSKEL_TRY(restricted_from_all(*m.exact, r, span, rows)));
  const ColumnRestriction presence = ColumnRestriction::presence();
  for (const NestedColumn& n : m.nested)
    any.or_assign(OSKEL_TRY(restricted_from_all(n.descriptor, presence, span, rows)));
  // Done last, so an error while reading a part leaves the caller's mask unchanged.
  mask.and_assign(any);
  return {};
}

// False means no row passes, true means the mask stays as it is, and an empty optional means the
// answer is not known from the column's shape alone. That last case makes no promise: a
// `Substring` test on a merged column without a primary clears the mask, yet gets an empty
// optional here.
std::optional<bool> restrict_in_constant_time(const LogicalColumn& column,
                                              const ColumnRestriction& r) {
  using Tag = ColumnRestriction::Tag;
  // Must precede the `Existence` test, because restricting a missing column clears the mask
  // whatever the tag.
  if (column.missing()) return false;
  if (r.tag == Tag::Existence) return true;
  if (column.merged() && r.tag == Tag::Produces && r.types.contains(JsonValueType::Object))
    return true;
  return std::nullopt;
}

// A missing column gives an empty result, a single one fills the `exact` side alone. A merged
// column is accepted with a primary and exactly one nested part, since the result has room for one
// of each.
Result<LogicalDistinct> distinct_logical_column(const RowMask& mask, const LogicalColumn& column,
                                                const bytes::ColumnSpanHandle& span) {
  LogicalDistinct out;
  if (column.missing()) return out;
  if (const LogicalColumn::Single* single = column.single()) {
    out.exact.emplace(OSKEL_TRY(single->descriptor.distinct(mask, span)));
    return out;
  }
  const LogicalColumn::Merged& merged = *column.merged();
  if (!merged.exact || merged.nested.size() != 1)
    return fail(
        EncodedOperationError::make(EncodedOperationError::Kind::LogicalUnsupportedGetDistinct));
  out.exact.emplace(OSKEL_TRY(merged.exact->distinct(mask, span)));
  out.nested.emplace(OSKEL_TRY(merged.nested[0].descriptor.distinct(mask, span)));
  // Points into `column`, so the column must stay alive until the distinct values have been
  // drained.
  out.nested_path = &merged.nested[0].path;
  return out;
}

// Mirrors `ColumnDescriptor::reduce` without touching data. A true for an operation that `reduce`
// refuses would turn up later as an error in the middle of a read.
bool descriptor_supports_reduction(const ColumnDescriptor& column, Op op) {
  const bool counts = op == Op::Count || op == Op::AnyDefined;
  switch (column.variant()) {
    case V::UnsignedInteger:
    case V::SignedInteger:
    case V::SignedDecimal: return counts || op == Op::Sum || op == Op::Min || op == Op::Max;
    case V::DeltaUnsignedInteger:
    case V::DenseDeltaUnsignedInteger:
    case V::DeltaSignedInteger:
    case V::DeltaSignedDecimal:
    case V::DirectString:
    case V::DirectAny: return counts;
    case V::DictionaryString:
    case V::DictionaryAny: {
      if (counts) return true;
      if (op != Op::Sum) return false;
      // The reverse of what one may expect: a dictionary supports `Sum` when it holds no numbers,
      // because the answer is then known to be empty.
      for (JsonValueType t : column.dictionary()->types)
        if (t == JsonValueType::Number) return false;
      return true;
    }
    case V::Split:
      return counts || op == Op::Sum || op == Op::Min || op == Op::Max || op == Op::Last ||
             op == Op::First;
  }
  return false;
}

bool supports_encoded_reduction(const LogicalColumn& column, Op op) {
  if (column.missing()) {
    return op == Op::Count || op == Op::Sum || op == Op::Min || op == Op::Max || op == Op::Last ||
           op == Op::First || op == Op::AnyDefined;
  }
  if (const LogicalColumn::Single* single = column.single())
    return descriptor_supports_reduction(single->descriptor, op);
  const LogicalColumn::Merged& m = *column.merged();
  switch (op) {
    case Op::Count:
    case Op::CountDistinct:
    case Op::KivCountDistinct:
      // No encoding listed in `descriptor_supports_reduction` accepts the two distinct counts, so
      // on a merged column this comes down to plain `Count`.
      return m.exact && m.nested.size() == 1 && descriptor_supports_reduction(*m.exact, op) &&
             descriptor_supports_reduction(m.nested[0].descriptor, op);
    case Op::Sum:
    case Op::Mean:
    // Without a primary the answer is "no value", which needs no support from a descriptor. With
    // one, `Mean` and `Percentile` come out false, as no encoding lists them.
    case Op::Percentile: return !m.exact || descriptor_supports_reduction(*m.exact, op);
    // Needs no look at the parts: each encoding can answer `AnyDefined`.
    case Op::AnyDefined: return true;
    default: return false;
  }
}

Result<ReductionValue> reduce_encoded_column(const RowMask& mask, Op op,
                                             const LogicalColumn& column,
                                             const bytes::ColumnSpanHandle& span) {
  const std::string_view text = reduction_display_text(op);
  // The span is created before the work and destroyed after it, so the streams read in between
  // fall inside it. For a sum its name is `reduce sum`.
  TracedSpan s("reduce " + std::string(text), "operation", text);
  return s.finish(reduce_logical_column(mask, op, column, span));
}

Result<void> restrict_encoded_column(const LogicalColumn& column, const ColumnRestriction& r,
                                     const bytes::ColumnSpanHandle& span, RowMask& mask) {
  // Held in a local because the span receives the text as a view.
  const std::string text = r.debug_text();
  TracedSpan s("restrict " + text, "restriction", text);
  return s.finish(restrict_logical_column(column, r, span, mask));
}

Result<LogicalDistinct> distinct_encoded_column(const RowMask& mask, const LogicalColumn& column,
                                                const bytes::ColumnSpanHandle& span) {
  TracedSpan s("distinct", "", "");
  return s.finish(distinct_logical_column(mask, column, span));
}

}  // namespace oskel::columns
