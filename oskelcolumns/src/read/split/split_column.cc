/*
 * Answers reductions, distinct values and match estimates for split columns. Such a column holds
 * either a single value shared by the rows, or parts that pair a value with a count and a stream
 * of row runs. Where the mask allows it, the stored counts give the answer without opening a
 * stream; otherwise walk_part() intersects a part's runs with the mask, and the helpers build on
 * the stretches it reports. An operation that cannot be done here fails, while one that finds no
 * usable value returns none.
 */
#include "oskel/columns/read/split/split_column.h"

#include "oskel/columns/encodings/encoded_column_error.h"
#include "oskel/columns/encodings/plain_numeric.h"
#include "oskel/columns/read/rle/bit_stream.h"

namespace oskel::columns {

using value::Value;
using Op = ReductionOperation;

namespace {

// Rejected before any stream is opened, whether the column is single or in parts.
bool unsupported_here(Op op) {
  switch (op) {
    case Op::CountDistinct:
    case Op::KivCountDistinct:
    case Op::Mean:
    case Op::Percentile:
    case Op::All:
    case Op::Any: return true;
    default: return false;
  }
}

// Walks the part's row runs against a fresh traversal of the mask, calling
// f(run, selected stretch) for every selected stretch until f answers false.
template <class F>
Result<void> walk_part(const SplitDescriptorPart& part, const RowMask& mask,
                       const bytes::ColumnSpanHandle& span, F&& f) {
  if (mask.selects_none()) {
    // An empty mask finds nothing; the part's runs are still read to their end.
    BitRunReader runs(OSKEL_TRY(StreamCursor::open(span, part.rows)));
    for (;;) {
      const auto run = OSKEL_TRY(runs.next());
      if (!run) break;
    }
    return {};
  }
  BitRunReader runs(OSKEL_TRY(StreamCursor::open(span, part.rows)));
  // One traversal serves all runs of the part and only moves forward, so the runs must come in
  // ascending row order.
  MaskTraversal t = mask.traversal();
  const std::uint64_t rows = mask.row_count();
  for (;;) {
    const auto run = OSKEL_TRY(runs.next());
    if (!run) break;
    // With ascending runs, nothing after this one can lie inside the mask either.
    if (run->start >= rows) break;
    const std::uint64_t end = std::min(run->end, rows);
    for (std::uint64_t at = run->start;;) {
      const auto s = mask.traverse_checked(t, at, end);
      if (!s) break;
      // Resumes behind the stretch just reported. For a run 10 to 20 and a mask selecting 12 to 14
      // and 17 to 30, f sees 12 to 14, then 17 to 20.
      at = s->end;
      // Stopping early is a success; only a failed read gives an error.
      if (!f(*run, *s)) return {};
    }
  }
  return {};
}

// The part's first selected row, if any.
Result<std::optional<std::uint64_t>> first_selected(const SplitDescriptorPart& part,
                                                    const RowMask& mask,
                                                    const bytes::ColumnSpanHandle& span) {
  std::optional<std::uint64_t> first;
  OSKEL_TRY(walk_part(part, mask, span, [&](const RowRange&, const RowRange& s) {
    // Ascending runs make the first stretch reported hold the lowest selected row, so the walk can
    // end here.
    first = s.start;
    return false;
  }));
  return first;
}

Result<std::uint64_t> selected_in_part(const SplitDescriptorPart& part, const RowMask& mask,
                                       const bytes::ColumnSpanHandle& span) {
  std::uint64_t n = 0;
  OSKEL_TRY(walk_part(part, mask, span, [&](const RowRange&, const RowRange& s) {
    // The end is exclusive: stretches 12 to 14 and 17 to 20 add 2 and 3, giving 5.
    n += s.end - s.start;
    return true;
  }));
  return n;
}

// total + value x weight; none on overflow.
std::optional<value::Decimal> add_product(const std::optional<value::Decimal>& total,
                                          const value::Decimal& v, std::uint64_t weight) {
  auto product = v.checked_mul(value::Decimal::from_u64(weight));
  if (!product) return std::nullopt;
  // An empty total means nothing has been added yet, whereas an empty result means overflow.
  // Callers must therefore test the result before passing it back in. A total of 3 plus 2.5 with
  // weight 4 gives 13.
  if (!total) return product;
  return total->checked_add(*product);
}

Result<ReductionValue> reduce_single(const SplitDescriptor::Single& single, Op op,
                                     const RowMask& mask) {
  const std::uint64_t n = mask.count();
  switch (op) {
    case Op::Count: return ReductionValue::number(value::Decimal::from_u64(n));
    case Op::Sum: {
      // No selected row gives none rather than zero. Otherwise the value is multiplied by the row
      // count: 1.5 over 4 rows gives 6.
      if (!single.value.is_decimal() || n == 0) return ReductionValue::none();
      auto product = single.value.as_decimal().checked_mul(value::Decimal::from_u64(n));
      return product ? ReductionValue::number(*product) : ReductionValue::none();
    }
    case Op::Min:
    case Op::Max:
    case Op::Last:
    case Op::First:
      return n > 0 ? ReductionValue::of(single.value.clone()) : ReductionValue::none();
    case Op::AnyDefined: return n > 0 ? ReductionValue::truth() : ReductionValue::none();
    default: break;
  }
  return fail(EncodedOperationError::with_text(EncodedOperationError::Kind::SplitUnsupported,
                                               std::string(reduction_display_text(op))));
}

}  // namespace

Result<ReductionValue> SplitColumn::reduce(const SplitDescriptor& split, Op op, const RowMask& mask,
                                           const bytes::ColumnSpanHandle& span) {
  if (unsupported_here(op))
    return fail(EncodedOperationError::with_text(EncodedOperationError::Kind::SplitUnsupported,
                                                 std::string(reduction_display_text(op))));
  if (const SplitDescriptor::Single* single = split.single())
    return reduce_single(*single, op, mask);
  const std::vector<SplitDescriptorPart>& parts = *split.parts();
  const std::uint64_t len = mask.row_count();
  const std::uint64_t n = mask.count();
  std::uint64_t total = 0;
  // The number of rows that carry a value. It is below the mask's row count when some rows have
  // none.
  for (const SplitDescriptorPart& p : parts) total += p.count;
  const bool all_selected = mask.kind() == RowMask::Kind::All || n == len;
  switch (op) {
    case Op::Count: {
      // When the parts cover all rows, each selected row has a value, so 30 selected of 100 count
      // as 30. With 80 rows covered and everything selected the answer is 80. Only a partial mask
      // over partial coverage needs the streams.
      if (total == len) return ReductionValue::number(value::Decimal::from_u64(n));
      if (all_selected) return ReductionValue::number(value::Decimal::from_u64(total));
      std::uint64_t count = 0;
      for (const SplitDescriptorPart& p : parts)
        count += OSKEL_TRY(selected_in_part(p, mask, span));
      return ReductionValue::number(value::Decimal::from_u64(count));
    }
    case Op::Sum: {
      std::optional<value::Decimal> sum;
      for (const SplitDescriptorPart& p : parts) {
        const bool decimal = p.value.is_decimal();
        // Only decimals are added up here. A number in another form makes the whole sum none if a
        // selected row carries it, while values that aren't numbers are passed over.
        const bool other_number = p.value.is_uint128() || p.value.is_number_text();
        if (!decimal && !other_number) continue;
        if (n == len) {
          if (other_number) return ReductionValue::none();
          // With every row selected, the stored count is the weight and the part's stream stays
          // unread.
          sum = add_product(sum, p.value.as_decimal(), p.count);
          if (!sum) return ReductionValue::none();
          continue;
        }
        if (other_number) {
          if (OSKEL_TRY(first_selected(p, mask, span))) return ReductionValue::none();
          continue;
        }
        const std::uint64_t s = OSKEL_TRY(selected_in_part(p, mask, span));
        if (s == 0) continue;
        sum = add_product(sum, p.value.as_decimal(), s);
        // Must return at once, because an empty sum would look like a fresh start to the next
        // part.
        if (!sum) return ReductionValue::none();
      }
      return sum ? ReductionValue::number(*sum) : ReductionValue::none();
    }
    case Op::Min:
    case Op::Max: {
      const Value* best = nullptr;
      for (const SplitDescriptorPart& p : parts) {
        // One selected row is enough for the value to compete; how many rows carry it doesn't
        // matter.
        if (!OSKEL_TRY(first_selected(p, mask, span))) continue;
        if (best == nullptr) {
          best = &p.value;
        } else if (op == Op::Min ? Value::compare(p.value, *best) < 0
                                 : !(Value::compare(p.value, *best) < 0)) {
          best = &p.value;
        }
      }
      return best ? ReductionValue::of(best->clone()) : ReductionValue::none();
    }
    case Op::Last: {
      // With one part there is only one possible value, so it is enough to know whether a selected
      // row has it.
      if (parts.size() == 1) {
        const bool any = OSKEL_TRY(any_present(mask, parts[0].rows, span));
        return any ? ReductionValue::of(parts[0].value.clone()) : ReductionValue::none();
      }
      const Value* holder = nullptr;
      std::optional<std::uint64_t> best;
      for (const SplitDescriptorPart& p : parts) {
        std::optional<std::uint64_t> last;
        OSKEL_TRY(walk_part(p, mask, span, [&](const RowRange&, const RowRange& s) {
          // Each stretch overwrites the one before, so the walk has to reach the end of the part.
          // The part with the highest last row wins: row 19 beats row 14.
          last = s.end - 1;
          return true;
        }));
        if (last && (!best || *last >= *best)) {
          best = last;
          holder = &p.value;
        }
      }
      return holder ? ReductionValue::of(holder->clone()) : ReductionValue::none();
    }
    case Op::First: {
      const Value* holder = nullptr;
      std::optional<std::uint64_t> best;
      for (const SplitDescriptorPart& p : parts) {
        std::optional<std::uint64_t> first;
        OSKEL_TRY(walk_part(p, mask, span, [&](const RowRange& run, const RowRange& s) {
          // A run starting after the best row so far cannot win, nor can later ones, so the part
          // is dropped with no row found.
          if (best && run.start > *best) return false;
          first = s.start;
          return false;
        }));
        if (first && (!best || *first <= *best)) {
          best = first;
          holder = &p.value;
        }
      }
      return holder ? ReductionValue::of(holder->clone()) : ReductionValue::none();
    }
    case Op::AnyDefined: {
      // If all rows have values, any selected row settles the question without reading a stream.
      if (total == len) return n == 0 ? ReductionValue::none() : ReductionValue::truth();
      if (all_selected && total > 0) return ReductionValue::truth();
      for (const SplitDescriptorPart& p : parts)
        if (OSKEL_TRY(first_selected(p, mask, span))) return ReductionValue::truth();
      return ReductionValue::none();
    }
    default: break;
  }
  return fail(EncodedOperationError::with_text(EncodedOperationError::Kind::SplitUnsupported,
                                               std::string(reduction_display_text(op))));
}

std::uint64_t SplitColumn::distinct_count(const SplitDescriptor& split) {
  if (split.single()) return 1;
  std::vector<const Value*> seen;
  for (const SplitDescriptorPart& p : *split.parts()) {
    bool found = false;
    // Different parts may hold equal values, so values 1, 2 and 1 count as two. The mask plays no
    // role here, unlike in distinct_values().
    for (const Value* v : seen) found = found || Value::eq(*v, p.value);
    if (!found) seen.push_back(&p.value);
  }
  return seen.size();
}

Result<std::vector<Value>> SplitColumn::distinct_values(const SplitDescriptor& split,
                                                        const RowMask& mask,
                                                        const bytes::ColumnSpanHandle& span) {
  std::vector<Value> out;
  if (const SplitDescriptor::Single* single = split.single()) {
    if (mask.count() > 0) out.push_back(single->value.clone());
    return out;
  }
  for (const SplitDescriptorPart& p : *split.parts()) {
    // A value is listed only if a selected row carries it, in the order of the parts. The
    // comparison with earlier results then removes duplicates.
    if (!OSKEL_TRY(first_selected(p, mask, span))) continue;
    bool present = false;
    for (const Value& v : out) present = present || Value::eq(v, p.value);
    if (!present) out.push_back(p.value.clone());
  }
  return out;
}

SplitCountEstimate SplitColumn::count_matching(const SplitDescriptor& split,
                                               const ColumnRestriction& r) {
  using Tag = ColumnRestriction::Tag;
  using K = SplitCountEstimate::Kind;
  // Null for a single value, which has no stored count to add up; those cases return the default
  // estimate.
  const std::vector<SplitDescriptorPart>* parts = split.parts();
  switch (r.tag) {
    case Tag::Range:
      return is_supported_value_comparison(r.op, r.case_sensitivity)
                 ? SplitCountEstimate{}
                 : SplitCountEstimate{K::Unsupported, 0};
    case Tag::Presence:
    case Tag::Type: {
      if (!parts) return {};
      std::uint64_t n = 0;
      for (const SplitDescriptorPart& p : *parts) n += p.count;
      return {K::Count, n};
    }
    case Tag::Comparison: {
      if (!is_supported_value_comparison(r.op, r.case_sensitivity)) return {K::Unsupported, 0};
      if (!parts) return {};
      std::uint64_t n = 0;
      for (const SplitDescriptorPart& p : *parts)
        if (compare_values(p.value, r.op, r.value, r.case_sensitivity)) n += p.count;
      return {K::Count, n};
    }
    default: return {};
  }
}

}  // namespace oskel::columns
