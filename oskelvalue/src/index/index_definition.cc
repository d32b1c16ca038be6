/*
 * Turns index definitions held as JSON or as values into typed records, along two paths that treat
 * bad input differently. The stored path parses one JSON text and either appends one definition or
 * counts the rejection in the metrics. The partition path takes a partition number and an array,
 * refuses the whole call on a structural fault, and skips and counts elements whose kind, encoding
 * or expression cannot be used. Both read members by name and share the expression parser, but
 * only the partition path goes on to optimize and compile the expression. The metrics live in one
 * process-wide object.
 */
#include "oskel/value/index/index_definition.h"

#include <limits>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

using PartitionKind = IndexPartitionError::Kind;

std::unexpected<IndexPartitionError> refuse(PartitionKind kind) {
  return std::unexpected(IndexPartitionError::plain(kind));
}
std::unexpected<IndexPartitionError> refuse(PartitionKind kind, std::string debug_form) {
  return std::unexpected(IndexPartitionError::showing(kind, std::move(debug_form)));
}

// A missing member and one of another type both give null, so callers that must tell them apart
// use member_value directly. The pointer refers into the caller's members.
const Value* string_member(std::span<const Member> members, std::string_view name) {
  const Value* v = member_value(members, name);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// "Some(<debug form>)" for a present member, "None" for a missing one.
std::string optional_debug_form(const Value* v) {
  return v == nullptr ? std::string("None") : "Some(" + value_debug_form(*v) + ")";
}

// The converted tree of an expression text; nothing when it does not parse or convert.
std::optional<expr::Expression> converted_expression(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  if (!parsed) return std::nullopt;
  auto tree = expr::into_intermediate(std::move(*parsed));
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

// The per-record program of an accepted index expression, or nothing when linking or compiling
// refuses it (the caller skips the element; the reason is not reported anywhere else).
std::optional<expr::CompiledExpression> compiled_index_expression(expr::Expression tree) {
  auto compiled = expr::compile_index_expression(expr::optimize_expression_tree(std::move(tree)));
  if (!compiled) return std::nullopt;
  return std::move(*compiled);
}

// Puts a backslash before quotes and backslashes and copies other bytes as they are, control
// characters included.
void append_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Appends a readable form and calls itself for nested values, so an array of the decimal 1 and the
// string a becomes Arr([Dec(1), Str("a")]). Object members keep the order in which as_members
// lists them.
void append_debug_form(const Value& v, std::string& out) {
  switch (v.value_class()) {
    case ValueClass::Null: out += "Null"; return;
    case ValueClass::Boolean: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case ValueClass::Decimal: out += "Dec(" + v.as_decimal().to_string() + ")"; return;
    case ValueClass::UnsignedInteger: out += "U128(" + format_u128(v.as_uint128()) + ")"; return;
    case ValueClass::NumberText:
      out += "Opaque(";
      out += v.as_number_text();
      out += ")";
      return;
    case ValueClass::String:
      out += "Str(";
      append_quoted(v.as_str(), out);
      out += ")";
      return;
    case ValueClass::Array: {
      out += "Arr([";
      bool first = true;
      for (const Value& e : v.as_elements()) {
        if (!first) out += ", ";
        first = false;
        append_debug_form(e, out);
      }
      out += "])";
      return;
    }
    case ValueClass::Object: {
      out += "Obj({";
      bool first = true;
      for (const Member& m : v.as_members()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(m.name.as_str(), out);
        out += ": ";
        append_debug_form(m.value, out);
      }
      out += "})";
      return;
    }
  }
}

// An index id: a 128-bit integer, or an integral non-negative decimal.
std::optional<u128> index_id(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint128()) return v->as_uint128();
  // The sign is tested before the conversion, so a negative decimal is turned down here.
  if (!v->is_decimal() || v->as_decimal().negative()) return std::nullopt;
  auto n = v->as_decimal().to_u128();
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

IndexDefinitionMetrics& IndexDefinitionMetrics::get() {
  // Built on the first call and shared from then on; the language guarantees a single
  // initialization even when first calls run at the same time.
  static IndexDefinitionMetrics metrics;
  return metrics;
}

// A metric added to the struct is reported through this list only once it is named here.
std::vector<runtime::MetricDescriptor> IndexDefinitionMetrics::descriptors() const {
  return {invalid.describe(), unknown_kind.describe(), unknown_encoding.describe(),
          invalid_expr.describe(), last_update_invalid.describe()};
}

std::string value_debug_form(const Value& v) {
  std::string out;
  append_debug_form(v, out);
  return out;
}

// Checks kind, then encoding, then expression, and stops at the first failure, so a rejected
// definition adds to at most one reason counter. `out` is untouched on rejection. The id is not
// compared with entries already in `out`.
void read_stored_index_definition(u128 id, std::string_view json_text,
                                  std::vector<StoredIndexDefinition>& out) {
  IndexDefinitionMetrics& metrics = IndexDefinitionMetrics::get();
  // Each rejection raises the total; the specific counter rises as well when a reason is given.
  auto reject = [&metrics](runtime::MetricCell* reason) {
    if (reason != nullptr) reason->increment();
    metrics.invalid.increment();
  };
  auto doc = parse_json_bytes(json_text);
  // Text that is not JSON, or whose top level is not an object, has no counter of its own and
  // counts only towards the total.
  if (!doc || !doc->is_object()) return reject(nullptr);
  // The span and the member pointers below borrow from `doc`, which ends with this call; that is
  // why the texts are copied into the definition.
  const std::span<const Member> members = doc->as_members();

  const Value* kind_text = string_member(members, "kind");
  const auto kind = kind_text ? index_kind_from_name(kind_text->as_str()) : std::nullopt;
  if (!kind) return reject(&metrics.unknown_kind);
  const Value* encoding_text = string_member(members, "encoding");
  const auto encoding =
      encoding_text ? index_encoding_from_name(encoding_text->as_str()) : std::nullopt;
  if (!encoding) return reject(&metrics.unknown_encoding);
  const Value* expr_text = string_member(members, "expr");
  auto tree = expr_text ? converted_expression(expr_text->as_str()) : std::nullopt;
  if (!tree) return reject(&metrics.invalid_expr);

  StoredIndexDefinition def;
  def.id = id;
  def.kind = *kind;
  def.encoding = *encoding;
  def.expr_text = std::string(expr_text->as_str());
  def.expr = std::move(*tree);
  // Optional: a missing or non-string "object" leaves the field at its default and does not reject
  // the definition.
  if (const Value* object = string_member(members, "object")) {
    def.object = std::string(object->as_str());
  }
  out.push_back(std::move(def));
}

// A missing stream source is reported first, whatever the file count. Zero files are refused just
// like two or more.
Result<void, IndexPartitionError> check_index_partition_source(bool has_stream_source,
                                                               size_t partition_files) {
  if (!has_stream_source) return refuse(PartitionKind::NoStreamSource);
  if (partition_files != 1) return refuse(PartitionKind::NotSingleFile);
  return {};
}

// On a refusal the partly filled result is dropped, so the caller gets either the error or the
// full set, even when earlier elements were good.
Result<PreparedIndexDefinitions, IndexPartitionError> prepare_index_definitions(
    std::span<const Value> arguments) {
  if (arguments.size() != 2) return refuse(PartitionKind::ArgumentCount);
  PreparedIndexDefinitions prepared;
  {
    const Value& number = arguments[0];
    std::optional<u128> n;
    // Only the decimal form is accepted here, whereas an index id may also be a 128-bit integer.
    if (number.is_decimal() && !number.as_decimal().negative()) {
      if (auto whole = number.as_decimal().to_u128()) n = *whole;
    }
    // An empty n covers a non-decimal, negative or non-integral argument; the limit check keeps
    // the cast below from dropping high bits.
    if (!n || *n > std::numeric_limits<uint64_t>::max()) {
      return refuse(PartitionKind::PartitionNumber);
    }
    prepared.partition = static_cast<uint64_t>(*n);
  }
  if (!arguments[1].is_array()) return refuse(PartitionKind::IndexesArray);
  for (const Value& element : arguments[1].as_elements()) {
    if (!element.is_object()) return refuse(PartitionKind::NotObject, value_debug_form(element));
    const std::span<const Member> members = element.as_members();
    // Fetched without the string filter so that the error can show the offending value, or None
    // when the member is missing.
    const Value* object = member_value(members, "object");
    if (object == nullptr || !object->is_string()) {
      return refuse(PartitionKind::ObjectNotString, optional_debug_form(object));
    }
    // Elements for other objects are passed over before their id is looked at, so a bad id there
    // refuses nothing, and they do not count as skipped.
    if (object->as_str() != "stream") continue;
    const Value* id_value = member_value(members, "id");
    const auto id = index_id(id_value);
    if (!id) return refuse(PartitionKind::IdNotNumber, optional_debug_form(id_value));
    const Value* kind_text = string_member(members, "kind");
    const Value* encoding_text = string_member(members, "encoding");
    const Value* expr_text = string_member(members, "expr");
    const auto kind = kind_text ? index_kind_from_name(kind_text->as_str()) : std::nullopt;
    const auto encoding =
        encoding_text ? index_encoding_from_name(encoding_text->as_str()) : std::nullopt;
    // The expression is parsed only when kind and encoding are known. A compiled result therefore
    // implies that both hold values, which the dereferences further down rely on.
    auto tree =
        kind && encoding && expr_text ? converted_expression(expr_text->as_str()) : std::nullopt;
    auto compiled = tree ? compiled_index_expression(std::move(*tree))
                         : std::optional<expr::CompiledExpression>();
    // An unknown kind or encoding, a missing expression and one that fails to parse, convert or
    // compile all end here; the loop goes on with the next element.
    if (!compiled) {
      ++prepared.skipped;
      continue;
    }
    // The id is stored as its high and low 64 bits: 2^64 + 5 becomes 1 and 5.
    prepared.entries.push_back({static_cast<uint64_t>(*id >> 64), static_cast<uint64_t>(*id), *kind,
                                *encoding, std::move(*compiled)});
  }
  // Stores the count instead of adding to it, so the metric shows the latest successful call. A
  // refused call returns earlier and leaves the old value.
  IndexDefinitionMetrics::get().last_update_invalid.store(prepared.skipped);
  return prepared;
}

}  // namespace oskel::value
