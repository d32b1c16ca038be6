/*
 * Describes a stored column as an object value for inspection. describe_column_descriptor reads
 * the encoding number, decodes the body that belongs to it and passes the result to summarize,
 * which flattens the descriptor shapes into one set of optional fields. Fields that are set turn
 * into members if the caller wants them. Decoding happens whatever members are wanted, so a
 * damaged descriptor fails even when only its name was asked for.
 */
#include "oskel/columns/read/descriptor/column_summary.h"

#include <algorithm>

#include "oskel/columns/read/descriptor/column_data_error.h"
#include "oskel/columns/read/descriptor/descriptor_reader.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/json/read.h"

namespace oskel::columns {

namespace {

using value::Member;
using value::ShortStr;
using value::Value;

JsonValueTypes types_of(const std::vector<JsonValueType>& list) {
  JsonValueTypes t;
  for (JsonValueType x : list) t.add(x);
  return t;
}

Value number(std::uint64_t n) { return Value::decimal(Decimal::from_u64(n)); }

}  // namespace

// A field that does not apply to the descriptor's shape stays unset, and the description then
// leaves out that member instead of showing a placeholder.
ColumnSummary summarize(const ColumnDescriptor& descriptor) {
  ColumnSummary s;
  auto add_presence = [&](const std::optional<DataStreamId>& p) {
    if (p) s.streams.emplace_back("present", p->len);
  };
  if (const auto* n = descriptor.numeric()) {
    s.count = n->count;
    s.streams.emplace_back("values", n->values.len);
    add_presence(n->presence);
    s.minimum = n->minimum;
    s.maximum = n->maximum;
    s.types = JsonValueTypes::of(JsonValueType::Number);
    // Unspecified is treated as no information, so no monotonicity member appears for it.
    if (n->monotonicity != Monotonicity::Unspecified) s.monotonicity = n->monotonicity;
  } else if (const auto* d = descriptor.dictionary()) {
    s.count = d->count;
    s.cardinality = d->cardinality;
    s.streams.emplace_back("text", d->text.len);
    s.streams.emplace_back("lengths", d->lengths.len);
    s.streams.emplace_back("offsets", d->offsets.len);
    add_presence(d->presence);
    s.types = types_of(d->types);
  } else if (const auto* t = descriptor.direct()) {
    s.count = t->count;
    s.streams.emplace_back("text", t->text.len);
    s.streams.emplace_back("lengths", t->lengths.len);
    add_presence(t->presence);
    s.types = types_of(t->types);
  } else {
    const SplitDescriptor& split = *descriptor.split();
    // One value stands for the whole count, so the cardinality is 1 and there are no streams to
    // list.
    if (const auto* single = split.single()) {
      s.count = single->count;
      s.cardinality = 1;
      s.types = JsonValueTypes::of(json_value_type_of(single->value));
    } else {
      const auto& parts = *split.parts();
      // Each part stands for one value, so the number of parts is the cardinality and the row
      // counts add up. Parts with 3 and 4 rows give count 7, cardinality 2 and the streams
      // present_0 and present_1.
      std::uint64_t count = 0;
      JsonValueTypes types;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        count += parts[i].count;
        types.add(json_value_type_of(parts[i].value));
        s.streams.emplace_back("present_" + std::to_string(i), parts[i].rows.len);
      }
      s.count = count;
      s.cardinality = parts.size();
      s.types = types;
    }
  }
  return s;
}

std::string column_path_text(const bytes::ColumnPath& path) {
  if (path.kind == bytes::ColumnPath::Kind::System) {
    if (path.name == "sequence") return "sequence(id())";
    if (path.name == "timestamp") return "timestamp(id())";
    return "sys('" + path.name + "')";
  }
  // Builds an accessor expression outward from this and lets the expression printer render it, so
  // segments are written by the same rules as in source text. An empty path prints as this alone.
  expr::Expression e = expr::Expression::variable(expr::Variable::this_());
  for (const std::string& segment : path.path)
    e = expr::Expression::accessor(std::move(e), segment);
  std::string out;
  expr::display_source(e, out);
  return out;
}

Result<Value> describe_column_descriptor(u128 file_id, const bytes::ColumnPath& path,
                                         StreamCursor cursor,
                                         std::optional<std::span<const std::string_view>> wanted) {
  std::vector<Member> members;
  // No wanted list means every member, while an empty list means none.
  auto want = [&](std::string_view name) {
    return !wanted || std::find(wanted->begin(), wanted->end(), name) != wanted->end();
  };
  // Member names are the static texts of kSysColumnsMembers, borrowed.
  auto add = [&](std::string_view name, auto&& make) {
    // make runs only for a wanted member, so values nobody asked for are never built.
    if (want(name)) members.emplace_back(ShortStr::borrowed(name), false, make());
  };
  // Computed even if the name member is not wanted, because the error paths below use it.
  const std::string name = column_path_text(path);
  // Taken before the first read so that it does not depend on how far the cursor has moved.
  const std::uint64_t descriptor_len = cursor.length();

  add("file_id", [&] {
    // The limit check is what makes the dereference valid. Larger ids do not fit a decimal
    // coefficient and stay 128-bit integers.
    if (file_id < Decimal::kCoefficientLimit) return Value::decimal(*Decimal::from_u128(file_id));
    return Value::uint128(file_id);
  });
  add("name", [&] { return Value::string(name); });

  auto kind = cursor.take_u64();
  if (!kind) return fail(ColumnContextError::inspect_encoding(name, std::move(kind).error()));
  // The list starts with the descriptor itself, so it has an entry even for a column without data
  // streams. Names such as present_0 are built at run time and therefore stored as owned strings.
  auto streams_member = [&](const std::vector<std::pair<std::string, std::uint64_t>>& streams) {
    add("streams", [&] {
      std::vector<Member> s;
      s.emplace_back(ShortStr::borrowed("descriptor"), false, number(descriptor_len));
      for (const auto& [stream, len] : streams)
        s.emplace_back(ShortStr::owned(stream), false, number(len));
      value::sort_members_keep_last(s);
      return Value::object(std::move(s));
    });
  };

  // Numbers 1 to 11 are column encodings with a descriptor body. Statistics has its own record
  // layout, and an unknown number is still described rather than turned into an error.
  if (*kind >= 1 && *kind <= 11) {
    const std::string_view encoding = encoding_kind_name(*kind);
    add("encoding", [&] { return Value::string(encoding); });
    auto decoded = read_descriptor_body(static_cast<EncodingKind>(*kind), cursor);
    if (!decoded)
      return fail(ColumnContextError::read_descriptor(std::string(encoding), name,
                                                      std::move(decoded).error()));
    // Descriptor and data together: a descriptor of 80 bytes whose streams hold 1000 gives 1080.
    add("size_bytes", [&] { return number(descriptor_len + decoded->data_size()); });
    const ColumnSummary s = summarize(*decoded);
    if (s.count) add("count", [&] { return number(*s.count); });
    if (s.minimum) add("min", [&] { return Value::decimal(*s.minimum); });
    if (s.maximum) add("max", [&] { return Value::decimal(*s.maximum); });
    if (s.cardinality) add("cardinality", [&] { return number(*s.cardinality); });
    if (s.monotonicity)
      add("monotonicity", [&] { return Value::string(monotonicity_name(*s.monotonicity)); });
    if (s.types) {
      add("types", [&] {
        std::vector<Value> names;
        for (JsonValueType t : s.types->list())
          names.push_back(Value::string(json_value_type_name(t)));
        return Value::array(std::move(names));
      });
    }
    streams_member(s.streams);
  } else if (*kind == static_cast<std::uint64_t>(EncodingKind::Statistics)) {
    add("encoding", [&] { return Value::string("Statistics"); });
    // Nothing from the record is shown. It is read only so that a malformed one is reported as an
    // error.
    auto record = read_statistics_body(cursor);
    if (!record)
      return fail(
          ColumnContextError::read_descriptor("Statistics", name, std::move(record).error()));
    add("size_bytes", [&] { return number(descriptor_len); });
    streams_member({});
  } else {
    // The bare number takes the place of a name, and size_bytes is left out because the streams of
    // an unknown layout cannot be added up.
    add("encoding", [&] { return number(*kind); });
    streams_member({});
  }
  value::sort_members_keep_last(members);
  return Value::object(std::move(members));
}

}  // namespace oskel::columns
