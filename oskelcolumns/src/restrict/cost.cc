/*
 * Estimates what a column restriction costs to evaluate, using descriptors and stream lengths
 * without reading the streams. A costing is constant time, a number of bytes, or unsupported when
 * the encoding can't decide the test. A logical column is priced through its single descriptor or
 * by combining the parts of a merged one, and split descriptors have rules of their own. The
 * fallback cost is the full data size of the input columns.
 */
#include "oskel/columns/restrict/cost.h"

#include "oskel/columns/encodings/comparison_predicates.h"

namespace oskel::columns {

using Op = expr::Operator;
using Tag = ColumnRestriction::Tag;
using V = ColumnDescriptor::Variant;

namespace {

std::optional<DataStreamId> presence_of(const ColumnDescriptor& d) {
  if (const auto* n = d.numeric()) return n->presence;
  if (const auto* x = d.dictionary()) return x->presence;
  if (const auto* t = d.direct()) return t->presence;
  return std::nullopt;
}

Costing presence_cost(const ColumnDescriptor& d) {
  const std::optional<DataStreamId> p = presence_of(d);
  // Without a presence stream there are no bytes to charge for.
  return p ? Costing::data(p->len) : Costing::constant_time();
}

// Type tests of dictionary and direct text columns: every recorded type must be one the test
// accepts, else only the fallback can decide.
Costing typed_presence_cost(const ColumnDescriptor& d, const std::vector<JsonValueType>& types,
                            JsonValueTypes wanted) {
  for (JsonValueType t : types)
    if (!wanted.contains(t)) return Costing::unsupported();
  return presence_cost(d);
}

Costing text_comparison_cost(const ColumnDescriptor& d, const ColumnRestriction& r) {
  // Equality is accepted with either case sensitivity, ordering only when case-sensitive. Both are
  // charged the whole column.
  if (r.op == Op::Equal || r.op == Op::NotEqual) return Costing::data(size_bytes(d));
  if (is_ordering_operator(r.op) && r.case_sensitivity == CaseSensitivity::Sensitive)
    return Costing::data(size_bytes(d));
  return Costing::unsupported();
}

bool comparison_or_ordering(const ColumnRestriction& r) {
  return r.op == Op::Equal || r.op == Op::NotEqual ||
         (is_ordering_operator(r.op) && r.case_sensitivity == CaseSensitivity::Sensitive);
}

// The combination of the costings of a merged column's parts, primary first.
struct Combined {
  Costing result = Costing::constant_time();
  bool data = false;
  bool unsupported = false;
  // Unsupported is final: later parts can't lower it. Constant costs add nothing, so constant, 40
  // bytes and 60 bytes combine to 100 bytes. The sum starts from the byte field of the constant
  // costing, which therefore has to be zero.
  void add(Costing c) {
    if (unsupported) return;
    if (c.kind == Costing::Kind::Unsupported) {
      unsupported = true;
      result = Costing::unsupported();
      return;
    }
    if (c.kind == Costing::Kind::Data) {
      data = true;
      result = Costing::data(result.bytes + c.bytes);
    }
  }
};

}  // namespace

std::uint64_t size_bytes(const ColumnDescriptor& column) { return column.data_size(); }

Costing cost_split_restriction(const SplitDescriptor& split, const ColumnRestriction& r) {
  const bool single = split.single() != nullptr;
  switch (r.tag) {
    case Tag::Existence:
    case Tag::Produces:
    case Tag::Substring: return Costing::constant_time();
    case Tag::Range:
      return comparison_or_ordering(r) ? Costing::constant_time() : Costing::unsupported();
    case Tag::Presence:
    case Tag::Type: {
      if (single) return Costing::constant_time();
      std::uint64_t total = 0;
      // The length is that of the part's row stream in bytes, not its number of rows.
      for (const SplitDescriptorPart& p : *split.parts()) total += p.rows.len;
      return Costing::data(total);
    }
    case Tag::Comparison: {
      if (!comparison_or_ordering(r)) return Costing::unsupported();
      if (single) return Costing::constant_time();
      std::uint64_t total = 0;
      for (const SplitDescriptorPart& p : *split.parts())
        if (compare_values(p.value, r.op, r.value, r.case_sensitivity)) total += p.rows.len;
      return Costing::data(total);
    }
  }
  return Costing::unsupported();
}

Costing cost_descriptor_restriction(const ColumnDescriptor& d, const ColumnRestriction& r) {
  if (const SplitDescriptor* split = d.split()) return cost_split_restriction(*split, r);
  if (const NumericDescriptor* n = d.numeric()) {
    switch (r.tag) {
      case Tag::Existence:
      case Tag::Produces:
      case Tag::Substring: return Costing::constant_time();
      case Tag::Range:
        return is_comparison_operator(r.op) ? Costing::constant_time() : Costing::unsupported();
      case Tag::Presence: return presence_cost(d);
      case Tag::Type:
        // A numeric column can't satisfy a type test that leaves out numbers, so nothing needs
        // reading.
        return r.types.contains(JsonValueType::Number) ? presence_cost(d)
                                                       : Costing::constant_time();
      case Tag::Comparison:
        if (!is_comparison_operator(r.op)) return Costing::unsupported();
        // A number text may lie between two decimals: only its rows' values can tell.
        if (r.value.is_present() && r.value.is_number_text()) return Costing::unsupported();
        // Against an absent or non-decimal value, the stored numbers are not charged, only the
        // presence stream.
        if (!r.value.is_present() || !r.value.is_decimal()) return presence_cost(d);
        // Values and presence are both charged: streams of 800 and 20 bytes cost 820.
        return Costing::data(n->values.len + (n->presence ? n->presence->len : 0));
    }
    return Costing::unsupported();
  }
  // Split and numeric descriptors have returned by now. What remains must be a dictionary or
  // direct text, as the direct pointer is used unchecked.
  const bool dictionary = d.dictionary() != nullptr;
  const std::vector<JsonValueType>& types = dictionary ? d.dictionary()->types : d.direct()->types;
  switch (r.tag) {
    case Tag::Existence:
    case Tag::Produces: return Costing::constant_time();
    case Tag::Range: return Costing::unsupported();
    case Tag::Substring:
      // A string dictionary is charged only for its text stream, not for the whole column.
      if (d.variant() == V::DictionaryString) return Costing::data(d.dictionary()->text.len);
      return Costing::unsupported();
    case Tag::Presence: return presence_cost(d);
    case Tag::Type: return typed_presence_cost(d, types, r.types);
    case Tag::Comparison: return text_comparison_cost(d, r);
  }
  return Costing::unsupported();
}

Costing cost_logical_restriction(const LogicalColumn& column, const ColumnRestriction& r) {
  if (column.missing()) return Costing::constant_time();
  if (const LogicalColumn::Single* single = column.single())
    return cost_descriptor_restriction(single->descriptor, r);
  const LogicalColumn::Merged& m = *column.merged();
  switch (r.tag) {
    case Tag::Existence: return Costing::constant_time();
    case Tag::Produces:
    case Tag::Substring:
      // The exact column is optional in a merged one; without it there is no descriptor to price.
      return m.exact ? cost_descriptor_restriction(*m.exact, r) : Costing::constant_time();
    case Tag::Range:
    case Tag::Comparison: return Costing::unsupported();
    case Tag::Presence:
    case Tag::Type: {
      // Nested columns matter for presence and for type tests that accept objects. Other type
      // tests depend on the exact column alone.
      const bool object = r.tag == Tag::Presence || r.types.contains(JsonValueType::Object);
      if (!object)
        return m.exact ? cost_descriptor_restriction(*m.exact, r) : Costing::constant_time();
      Combined c;
      if (m.exact) c.add(cost_descriptor_restriction(*m.exact, r));
      const ColumnRestriction presence = ColumnRestriction::presence();
      for (const NestedColumn& n : m.nested)
        c.add(cost_descriptor_restriction(n.descriptor, presence));
      return c.result;
    }
  }
  return Costing::unsupported();
}

Result<std::uint64_t> fallback_cost(ColumnSpanReadContext& context,
                                    std::span<const ColumnPathBuf> input) {
  // Missing columns add nothing, and a path given twice is counted twice. The first column that
  // fails to resolve ends the sum with its error.
  std::uint64_t total = 0;
  for (const ColumnPathBuf& path : input) {
    SharedLogicalColumn column = OSKEL_TRY(context.resolve_logical_column(path));
    if (const LogicalColumn::Single* single = column->single()) {
      total += size_bytes(single->descriptor);
    } else if (const LogicalColumn::Merged* m = column->merged()) {
      if (m->exact) total += size_bytes(*m->exact);
      for (const NestedColumn& n : m->nested) total += size_bytes(n.descriptor);
    }
  }
  return total;
}

}  // namespace oskel::columns
