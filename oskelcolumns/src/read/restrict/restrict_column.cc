// One restriction evaluated on one column's encoded streams, by the column's encoding: numeric
// kinds through their stored bounds and per-row filters, split columns through their parts,
// dictionaries through their entries and then their ids, direct texts row by row.

#include <boost/unordered/unordered_flat_set.hpp>
#include <string>

#include "oskel/columns/encodings/delta_numeric.h"
#include "oskel/columns/encodings/encoded_column_error.h"
#include "oskel/columns/encodings/plain_numeric.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/restrict/column_restriction.h"
#include "oskel/columns/read/restrict/masked_runs.h"
#include "oskel/icu/text_matching.h"
#include "oskel/value/index/index_definition.h"

namespace oskel::columns {

using value::Value;
using Op = expr::Operator;
using Tag = ColumnRestriction::Tag;

namespace {

void append_debug_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
  // and pass the c < 0x20 test.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 16) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

const char* case_name(CaseSensitivity c) {
  return c == CaseSensitivity::Sensitive ? "Sensitive" : "Insensitive";
}

Error unsupported(EncodedOperationError::Kind kind, const ColumnRestriction& r) {
  return EncodedOperationError::with_text(kind, r.debug_text());
}

// The present rows: the mask intersected with the presence bits, unchanged without a stream.
Result<void> present_rows(std::optional<DataStreamId> presence, const bytes::ColumnSpanHandle& span,
                          RowMask& mask) {
  if (!presence) return {};
  return mask.and_bits(OSKEL_TRY(StreamCursor::open(span, *presence)));
}

// ---- numeric kinds --------------------------------------------------------------------------

enum class Decision : std::uint8_t { Empty, Present, PerRow };

// Compares the constant with the column's stored bounds to spare a test of each row. With bounds
// 10 to 20, `< 25` holds for every present row, `< 10` for none, and `< 15` has to be tested per
// row; so does `< 20`, because a row holding 20 fails it. The answers rest on the bounds enclosing
// every stored number.
Decision decide_by_bounds(Op op, const value::Decimal& v, const NumericDescriptor& d) {
  const auto lo = v.compare(d.minimum);
  const auto hi = v.compare(d.maximum);
  switch (op) {
    case Op::LessThan:
      if (hi > 0) return Decision::Present;
      if (lo <= 0) return Decision::Empty;
      return Decision::PerRow;
    case Op::LessOrEqual:
      if (hi >= 0) return Decision::Present;
      if (lo < 0) return Decision::Empty;
      return Decision::PerRow;
    case Op::GreaterThan:
      if (lo < 0) return Decision::Present;
      if (hi >= 0) return Decision::Empty;
      return Decision::PerRow;
    case Op::GreaterOrEqual:
      if (lo <= 0) return Decision::Present;
      if (hi > 0) return Decision::Empty;
      return Decision::PerRow;
    // Equal and NotEqual land here and are tested per row even when the constant lies outside the
    // bounds.
    default: return Decision::PerRow;
  }
}

// No number equals a value of another kind: the order of kinds decides (0 stands for numbers).
Decision decide_by_kind(Op op, const Value& v) {
  // c < 0 means that numbers sort before the kind of `v`, so every number is less than it: `<` and
  // `<=` then keep all present rows, `>` and `>=` none.
  const auto c = Value::compare(Value::decimal(value::Decimal()), v);
  bool keep = false;
  switch (op) {
    case Op::Equal: keep = false; break;
    case Op::NotEqual: keep = true; break;
    case Op::LessThan: keep = c < 0; break;
    case Op::LessOrEqual: keep = c <= 0; break;
    case Op::GreaterThan: keep = c > 0; break;
    // GreaterOrEqual is what remains, since the caller lets only comparison operators through.
    default: keep = c >= 0; break;
  }
  return keep ? Decision::Present : Decision::Empty;
}

// Runs the predicate over the column's values, with the reader picked by the variant, and narrows
// the mask by the rows that pass. The dense variant's reader is given no presence stream, the
// others are.
template <NumericKind K>
Result<void> filter_numeric(ColumnDescriptor::Variant variant, const NumericDescriptor& d,
                            const NumericComparisonPredicate& pred,
                            const bytes::ColumnSpanHandle& span, RowMask& mask) {
  using V = ColumnDescriptor::Variant;
  std::optional<BitIndexReader> presence;
  if (d.presence) presence.emplace(OSKEL_TRY(StreamCursor::open(span, *d.presence)));
  StreamCursor values = OSKEL_TRY(StreamCursor::open(span, d.values));
  const std::uint64_t rows = mask.row_count();
  // When values run in one direction, the rows passing an ordering test form one unbroken stretch:
  // of 3, 5, 9 the first two pass `< 6`. Operators that are not ordering ones leave this flag
  // false.
  const bool monotonic =
      is_ordering_operator(pred.op()) && d.monotonicity != Monotonicity::Unspecified;
  BinSetBuilder out;
  switch (variant) {
    case V::UnsignedInteger:
    case V::SignedInteger:
    case V::SignedDecimal:
      OSKEL_TRY(PlainNumericColumn::filter_rows<K>(std::move(values), std::move(presence), pred,
                                                   out, rows));
      break;
    case V::DenseDeltaUnsignedInteger:
      OSKEL_TRY(DenseMonotonicColumn::restrict(std::move(values), pred, out, monotonic, rows));
      break;
    default:
      OSKEL_TRY(DeltaColumn::restrict<K>(std::move(values), std::move(presence), pred, out,
                                         monotonic, rows));
      break;
  }
  // The readers were not given the mask, so `out` may hold unselected rows; the intersection takes
  // them out.
  mask.and_assign(RowMask::from_bin_set(std::move(out).finish(), rows));
  return {};
}

// Answers what it can from the descriptor and opens streams only when rows have to be told apart.
// Produces, Substring and Range either keep the whole mask or clear it, while Presence, Type and
// Comparison can narrow it row by row.
Result<void> restrict_numeric(const ColumnDescriptor& column, const ColumnRestriction& r,
                              const bytes::ColumnSpanHandle& span, RowMask& mask) {
  const NumericDescriptor& d = *column.numeric();
  const bool has_number = r.types.contains(JsonValueType::Number);
  switch (r.tag) {
    case Tag::Existence: return {};
    case Tag::Produces:
      // This asks about the column as a whole, so absent rows stay selected, unlike with Type
      // below.
      if (!has_number) mask.clear();
      return {};
    case Tag::Substring: mask.clear(); return {};
    case Tag::Presence: return present_rows(d.presence, span, mask);
    case Tag::Type:
      if (!has_number) {
        mask.clear();
        return {};
      }
      return present_rows(d.presence, span, mask);
    case Tag::Range: {
      if (!is_comparison_operator(r.op))
        return fail(unsupported(EncodedOperationError::Kind::UnsupportedRangeRestriction, r));
      const Value lo = Value::decimal(d.minimum);
      const Value hi = Value::decimal(d.maximum);
      const Value& v = r.value;
      // Becomes true only if no number between the bounds could pass. With bounds 10 to 20, `= 25`
      // clears the mask, while `= 15` keeps it whole even if no row holds 15. `!=` rules out
      // everything only when both bounds equal the constant, which means the column has a single
      // value.
      bool none = false;
      switch (r.op) {
        case Op::Equal: none = Value::compare(v, lo) < 0 || Value::compare(v, hi) > 0; break;
        case Op::NotEqual: none = Value::eq(v, lo) && Value::eq(v, hi); break;
        case Op::LessThan: none = Value::compare(v, lo) <= 0; break;
        case Op::LessOrEqual: none = Value::compare(v, lo) < 0; break;
        case Op::GreaterThan: none = Value::compare(v, hi) >= 0; break;
        default: none = Value::compare(v, hi) > 0; break;
      }
      if (none) mask.clear();
      return {};
    }
    case Tag::Comparison: break;
  }
  // Comes before the shortcut for an empty mask, so an unsupported operator fails even when no row
  // is selected.
  if (!is_comparison_operator(r.op))
    return fail(unsupported(EncodedOperationError::Kind::UnsupportedComparison, r));
  if (mask.selects_none()) return {};
  // decide_by_kind never answers PerRow, so whatever gets past the two returns below has a decimal
  // constant, and as_decimal() can be used for the predicate.
  const Decision decision = r.value.is_decimal() ? decide_by_bounds(r.op, r.value.as_decimal(), d)
                                                 : decide_by_kind(r.op, r.value);
  if (decision == Decision::Empty) {
    mask.clear();
    return {};
  }
  // Absent rows hold no number and are dropped for every operator, `!=` included.
  if (decision == Decision::Present) return present_rows(d.presence, span, mask);
  // Dereferenced without a test, which relies on the operator check above.
  const NumericComparisonPredicate pred = *numeric_comparison_predicate(r.op, r.value.as_decimal());
  using V = ColumnDescriptor::Variant;
  switch (column.variant()) {
    case V::UnsignedInteger:
    case V::DeltaUnsignedInteger:
    case V::DenseDeltaUnsignedInteger:
      return filter_numeric<NumericKind::Unsigned>(column.variant(), d, pred, span, mask);
    case V::SignedInteger:
    case V::DeltaSignedInteger:
      return filter_numeric<NumericKind::Signed>(column.variant(), d, pred, span, mask);
    default: return filter_numeric<NumericKind::Decimal>(column.variant(), d, pred, span, mask);
  }
}

// ---- split columns --------------------------------------------------------------------------

// The union of the chosen parts' rows, intersected with the mask.
template <class Choose>
Result<void> restrict_to_parts(const std::vector<SplitDescriptorPart>& parts,
                               const bytes::ColumnSpanHandle& span, RowMask& mask,
                               Choose&& choose) {
  // Starts from no rows, so the mask ends up empty if `choose` accepts no part. Rows that belong
  // to no chosen part drop out.
  RowMask chosen = RowMask::empty(mask.row_count());
  for (const SplitDescriptorPart& p : parts) {
    if (!choose(p)) continue;
    OSKEL_TRY(chosen.or_bits(OSKEL_TRY(StreamCursor::open(span, p.rows))));
  }
  mask.and_assign(chosen);
  return {};
}

// The column is either one constant or a list of parts, each with one value and a bit stream of
// its rows. Values are tested per part rather than per row, and a part's stream is opened only if
// the part is chosen and rows have to be told apart.
Result<void> restrict_split(const SplitDescriptor& d, const ColumnRestriction& r,
                            const bytes::ColumnSpanHandle& span, RowMask& mask) {
  const SplitDescriptor::Single* single = d.single();
  const std::vector<SplitDescriptorPart>* parts = d.parts();
  // Whether the constant, or any part's value, passes.
  auto any_value = [&](auto&& test) {
    // `parts` is dereferenced only when there is no constant, here and in the branches below.
    if (single) return test(single->value);
    for (const SplitDescriptorPart& p : *parts)
      if (test(p.value)) return true;
    return false;
  };
  auto parts_cover_span = [&] {
    // Relies on parts not sharing rows: of 10 rows, counts of 6 and 4 leave none absent, while 6
    // and 3 leave one row without a value.
    std::uint64_t total = 0;
    for (const SplitDescriptorPart& p : *parts) total += p.count;
    return total == mask.row_count();
  };
  switch (r.tag) {
    case Tag::Existence: return {};
    case Tag::Produces:
      if (!any_value([&](const Value& v) { return r.types.contains(json_value_type_of(v)); }))
        mask.clear();
      return {};
    case Tag::Substring:
      if (!any_value([&](const Value& v) { return text_contains(v, r.text, r.case_sensitivity); }))
        mask.clear();
      return {};
    case Tag::Presence:
      // A constant holds on every row and full cover leaves no row absent, so the mask stands and
      // no stream is opened.
      if (single || parts_cover_span()) return {};
      return restrict_to_parts(*parts, span, mask, [](const SplitDescriptorPart&) { return true; });
    case Tag::Type: {
      auto of_type = [&](const Value& v) { return r.types.contains(json_value_type_of(v)); };
      if (single) {
        if (!of_type(single->value)) mask.clear();
        return {};
      }
      // The streams can be skipped only if both conditions hold: every part has an accepted type
      // and no row lies outside the parts.
      bool every = true;
      for (const SplitDescriptorPart& p : *parts) every = every && of_type(p.value);
      if (every && parts_cover_span()) return {};
      return restrict_to_parts(*parts, span, mask,
                               [&](const SplitDescriptorPart& p) { return of_type(p.value); });
    }
    case Tag::Range:
    case Tag::Comparison: break;
  }
  if (!is_supported_value_comparison(r.op, r.case_sensitivity))
    return fail(unsupported(EncodedOperationError::Kind::UnsupportedRestriction, r));
  auto passes = [&](const Value& v) {
    return compare_values(v, r.op, r.value, r.case_sensitivity);
  };
  // A range restriction asks only whether the column could match, so one passing part keeps the
  // whole mask. A constant gives the same answer for every row.
  if (r.tag == Tag::Range || single) {
    if (!any_value(passes)) mask.clear();
    return {};
  }
  // Rows in no part are dropped for every operator, `!=` included.
  return restrict_to_parts(*parts, span, mask,
                           [&](const SplitDescriptorPart& p) { return passes(p.value); });
}

// ---- dictionary and direct text columns -----------------------------------------------------

struct TypeCover {
  bool any = false;  // some column type is in the restriction's types
  bool all = true;   // every column type is
};

// Two held types of which the restriction names one give any = true and all = false. An empty list
// leaves the defaults, so a produce test then clears the mask and a type test passes.
TypeCover cover(const std::vector<JsonValueType>& types, const ColumnRestriction& r) {
  TypeCover c;
  for (JsonValueType t : types) {
    if (r.types.contains(t)) {
      c.any = true;
    } else {
      c.all = false;
    }
  }
  return c;
}

// Replaces the mask by the selected rows whose dictionary id `keep` accepts.
template <class Keep>
Result<void> keep_ids(const DictionaryDescriptor& d, const bytes::ColumnSpanHandle& span,
                      RowMask& mask, Keep&& keep) {
  const std::uint64_t rows = mask.row_count();
  if (!d.presence && mask.kind() == RowMask::Kind::All) {
    // Every row selected and present: the ids are walked run by run, singles in one loop.
    StreamCursor cursor = OSKEL_TRY(StreamCursor::open(span, d.offsets));
    BinSetBuilder out;
    std::uint64_t row = 0;
    for (;;) {
      const auto run = OSKEL_TRY(read_rle_run(cursor));
      if (!run) break;
      // Written as two tests so that nothing wraps: the first makes rows - count valid for the
      // second. With 10 rows, a run of 4 is accepted at row 6 and refused at row 8.
      if (rows < run->count || row > rows - run->count)
        return fail(invalid_data_error(
            "corrupted run ending at " + std::to_string(row + run->count) +
            " is past the column's underlying count of " + std::to_string(rows)));
      const std::size_t w = run->width;
      if (run->is_repeat()) {
        // A repeat run has one id for all its rows, so `keep` is asked once. A width of 0 is read
        // as id 0 without touching the payload.
        const std::uint64_t id = w == 0 ? 0 : OSKEL_TRY(le_value_to_u16(run->payload.data(), w));
        if (keep(id)) out.push_range(row, row + run->count);
      } else if (w == 1) {
        for (std::uint32_t j = 0; j < run->count; ++j)
          if (keep(run->payload[j])) out.push_row_index(row + j);
      } else {
        // Ids lie side by side, w bytes each, so the id of row + j begins at j * w.
        for (std::uint32_t j = 0; j < run->count; ++j)
          if (keep(OSKEL_TRY(le_value_to_u16(run->payload.data() + j * w, w))))
            out.push_row_index(row + j);
      }
      row += run->count;
    }
    // The old mask selected every row, so replacing it gives the same as intersecting.
    mask = RowMask::from_bin_set(std::move(out).finish(), rows);
    return {};
  }
  // Here the reader applies the mask and the presence bits, and `keep` is asked once per run of
  // equal ids. Replacing the mask below relies on the runs lying within it.
  MaskedRunReader ids = OSKEL_TRY(DictionaryIdRuns::open(d, span, mask));
  BinSetBuilder out;
  for (;;) {
    const auto run = OSKEL_TRY(ids.next());
    if (!run) break;
    if (keep(run->value)) out.push_range(run->first_row, run->first_row + run->count);
  }
  mask = RowMask::from_bin_set(std::move(out).finish(), mask.row_count());
  return {};
}

// Whether some entry of a string dictionary may contain the text. Case-sensitive: one literal
// search over all entries back to back (a match across two entries only keeps rows). Ignoring
// case: each entry with the same folding test the query applies to rows, so that the pruning never
// drops a row the query would keep.
Result<bool> dictionary_may_contain(const DictionaryDescriptor& d,
                                    const bytes::ColumnSpanHandle& span,
                                    const ColumnRestriction& r) {
  if (r.case_sensitivity == CaseSensitivity::Insensitive) {
    bool found = false;
    OSKEL_TRY(for_each_dictionary_entry(d, span,
                                        [&](std::uint64_t, std::string_view text) -> Result<bool> {
                                          // `found` is set anew for each entry, so the walk has to
                                          // end at the first hit, which returning false brings
                                          // about.
                                          found = icu::text_contains_ci(text, r.text);
                                          return !found;
                                        }));
    return found;
  }
  // Entries "ab" and "cd" lie in the buffer as "abcd", so a search for "bc" succeeds though
  // neither has it. A hit therefore means only that the text may occur, while a miss is certain.
  StreamCursor text = OSKEL_TRY(StreamCursor::open(span, d.text));
  const std::span<const std::uint8_t> all = OSKEL_TRY(text.take(text.length()));
  const std::string_view buffer(reinterpret_cast<const char*>(all.data()), all.size());
  return buffer.find(r.text) != std::string_view::npos;
}

// A produce or type test of a text column, answered from the types it holds: a produce test
// keeps every row or none; a type test keeps the present rows when every held type passes and
// is `unsupported` otherwise.
Result<void> restrict_on_types(const std::vector<JsonValueType>& types,
                               std::optional<DataStreamId> presence, const ColumnRestriction& r,
                               const bytes::ColumnSpanHandle& span, RowMask& mask,
                               EncodedOperationError::Kind unsupported) {
  const TypeCover c = cover(types, r);
  // Presence is not read for a produce test, so absent rows stay selected.
  if (r.tag == Tag::Produces) {
    if (!c.any) mask.clear();
    return {};
  }
  if (!c.all) return fail(EncodedOperationError::make(unsupported));
  return present_rows(presence, span, mask);
}

// Tests dictionary entries instead of rows: a comparison first finds the ids of the passing
// entries, and keep_ids then selects rows by id. The other restrictions do without the id stream.
Result<void> restrict_dictionary(const ColumnDescriptor& column, const ColumnRestriction& r,
                                 const bytes::ColumnSpanHandle& span, RowMask& mask) {
  const DictionaryDescriptor& d = *column.dictionary();
  const bool json = column.variant() == ColumnDescriptor::Variant::DictionaryAny;
  switch (r.tag) {
    case Tag::Existence: return {};
    case Tag::Produces:
    case Tag::Type:
      return restrict_on_types(d.types, d.presence, r, span, mask,
                               EncodedOperationError::Kind::DictionaryTypeUnsupported);
    case Tag::Presence: return present_rows(d.presence, span, mask);
    case Tag::Range:
      return fail(EncodedOperationError::make(EncodedOperationError::Kind::RangeNotSupported));
    case Tag::Substring: {
      if (json)
        return fail(EncodedOperationError::make(
            EncodedOperationError::Kind::DictionarySubstringUnsupported));
      // A possible match leaves the mask whole; single rows are not tested here.
      if (!OSKEL_TRY(dictionary_may_contain(d, span, r))) mask.clear();
      return {};
    }
    case Tag::Comparison: break;
  }
  if (!is_supported_value_comparison(r.op, r.case_sensitivity))
    return fail(unsupported(EncodedOperationError::Kind::UnsupportedRestriction, r));
  // Exact equality needs one id rather than a set. The walk ends at the first equal entry, which
  // relies on no second entry being equal to the value.
  if (r.op == Op::Equal && r.case_sensitivity == CaseSensitivity::Sensitive) {
    std::optional<std::uint64_t> match;
    OSKEL_TRY(for_each_dictionary_entry(
        d, span, [&](std::uint64_t id, std::string_view text) -> Result<bool> {
          const Value v = OSKEL_TRY(text_value(text, json));
          if (Value::eq(v, r.value)) match = id;
          return !match;
        }));
    // If no entry equals the value, no row can, so the id stream is never opened.
    if (!match) {
      mask.clear();
      return {};
    }
    return keep_ids(d, span, mask, [&](std::uint64_t id) { return id == *match; });
  }
  const ValueComparisonPredicate pred =
      *value_comparison_predicate(r.op, r.value, r.case_sensitivity);
  // Several entries may pass, so this walk covers the whole dictionary. An entry that text_value
  // rejects fails the restriction, even if no selected row uses it.
  boost::unordered_flat_set<std::uint64_t> matched;
  OSKEL_TRY(for_each_dictionary_entry(d, span,
                                      [&](std::uint64_t id, std::string_view text) -> Result<bool> {
                                        const Value v = OSKEL_TRY(text_value(text, json));
                                        if (pred(v)) matched.insert(id);
                                        return true;
                                      }));
  return keep_ids(d, span, mask, [&](std::uint64_t id) { return matched.contains(id); });
}

// There are no shared entries to test here, so a comparison walks the lengths and the text stream
// together and builds a value for each selected row that the runs cover.
Result<void> restrict_direct(const ColumnDescriptor& column, const ColumnRestriction& r,
                             const bytes::ColumnSpanHandle& span, RowMask& mask) {
  const DirectDescriptor& d = *column.direct();
  const bool json = column.variant() == ColumnDescriptor::Variant::DirectAny;
  switch (r.tag) {
    case Tag::Existence: return {};
    case Tag::Produces:
    case Tag::Type:
      return restrict_on_types(d.types, d.presence, r, span, mask,
                               EncodedOperationError::Kind::DirectTypeUnsupported);
    case Tag::Presence: return present_rows(d.presence, span, mask);
    case Tag::Range:
    case Tag::Substring:
      return fail(unsupported(EncodedOperationError::Kind::UnsupportedDirectRestriction, r));
    case Tag::Comparison: break;
  }
  if (!is_supported_value_comparison(r.op, r.case_sensitivity))
    return fail(unsupported(EncodedOperationError::Kind::UnsupportedDirectRestriction, r));
  const ValueComparisonPredicate pred =
      *value_comparison_predicate(r.op, r.value, r.case_sensitivity);
  const std::uint64_t rows = mask.row_count();
  std::optional<BitRunReader> presence;
  if (d.presence) presence.emplace(OSKEL_TRY(StreamCursor::open(span, *d.presence)));
  StreamCursor text = OSKEL_TRY(StreamCursor::open(span, d.text));
  StreamCursor lengths = OSKEL_TRY(StreamCursor::open(span, d.lengths));
  // Built with all rows and not with `mask`, because the lengths of unselected rows are needed to
  // step over their text.
  MaskedRunReader runs(std::move(lengths), std::move(presence), RowMask::all(rows),
                       MaskedRunReader::Values::Lengths);
  // Keeps the position in the mask between the contains_in_order calls below, which rely on the
  // runs bringing rows in ascending order.
  MaskTraversal selected = mask.traversal();
  BinSetBuilder out;
  for (;;) {
    const auto run = OSKEL_TRY(runs.next());
    if (!run) break;
    // A run shares one length, not one text: first_row 4, count 3 and value 5 take 15 bytes, five
    // each for rows 4, 5 and 6.
    for (std::uint64_t row = run->first_row; row < run->first_row + run->count; ++row) {
      // Every row's text is taken, tested or not, so that the text stream stays aligned.
      const std::span<const std::uint8_t> bytes = OSKEL_TRY(text.take(run->value));
      // Stands before text_value, so the text of an unselected row is neither parsed nor checked
      // as UTF-8 and cannot fail the restriction that way.
      if (!mask.contains_in_order(selected, row)) continue;
      const Value v = OSKEL_TRY(text_value(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), json));
      if (pred(v)) out.push_row_index(row);
    }
  }
  // `out` holds only rows that were selected before, so it can replace the mask. Rows that no run
  // covers drop out.
  mask = RowMask::from_bin_set(std::move(out).finish(), rows);
  return {};
}

}  // namespace

// Gives the text that `unsupported` puts into its errors. A substring made of a, a line break and
// b shows as Substring("a\nb", Insensitive), with the break escaped.
std::string ColumnRestriction::debug_text() const {
  std::string out;
  switch (tag) {
    case Tag::Existence: return "Existence";
    case Tag::Presence: return "Presence";
    case Tag::Produces: return "Produces(" + types.text() + ")";
    case Tag::Type: return "Type(" + types.text() + ")";
    case Tag::Substring:
      out = "Substring(";
      append_debug_string(text, out);
      out += ", ";
      out += case_name(case_sensitivity);
      out += ")";
      return out;
    case Tag::Range:
    case Tag::Comparison:
      // Both tags share one layout: operator, constant, case sensitivity.
      out = tag == Tag::Range ? "Range(" : "Comparison(";
      out += expr::operator_name(op);
      out += ", ";
      out += value::value_debug_form(value);
      out += ", ";
      out += case_name(case_sensitivity);
      out += ")";
      return out;
  }
  // Reached only if `tag` holds none of the listed values.
  return out;
}

// Applies one restriction to one column and narrows the mask in place, so several calls on the
// same mask keep the rows that satisfy all of them. Existence leaves the mask as it is for every
// variant. The functions called here dereference their part of the descriptor without a test,
// relying on it to match variant_.
Result<void> ColumnDescriptor::restrict(const ColumnRestriction& r,
                                        const bytes::ColumnSpanHandle& span, RowMask& mask) const {
  switch (variant_) {
    case Variant::DictionaryString:
    case Variant::DictionaryAny: return restrict_dictionary(*this, r, span, mask);
    case Variant::DirectString:
    case Variant::DirectAny: return restrict_direct(*this, r, span, mask);
    case Variant::Split: return restrict_split(*split(), r, span, mask);
    // Every variant not named above is treated as numeric, so a new kind that is not needs a case
    // of its own.
    default: return restrict_numeric(*this, r, span, mask);
  }
}

}  // namespace oskel::columns
