#pragma once

// Index definitions: what a secondary index over the event stream is declared with. A definition
// is an object
//   "object"    the namespace object the index belongs to (only "stream" is computed here)
//   "id"        the index id, a 128-bit integer or an integral non-negative decimal
//   "kind"      "bitmap", "hashmap4" or "btree4"
//   "encoding"  "boolean", "true", "nzhex32murmur3" or "murmur3"
//   "expr"      the indexed expression, in the expression language
// Spellings are matched byte for byte.
//
// Two readers: the stored definitions of the index store (malformed ones are counted and
// skipped, never an error), and the indexes argument of the partition computation (structural
// faults fail the call, faults in kind, encoding or expression only skip the element).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/runtime/metrics.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/index/index_kind.h"
#include "oskel/value/index/index_term.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

// Kinds are read with index_kind_from_name of index_kind.h, encodings with
// index_encoding_from_name of index_term.h.

// One definition read from the index store.
struct StoredIndexDefinition {
  u128 id = 0;  // the document's id
  IndexKind kind = IndexKind::Bitmap;
  IndexEncoding encoding = IndexEncoding::Boolean;
  std::string expr_text;
  expr::Expression expr;
  std::optional<std::string> object;  // when the document names one as a string
};

// The counters of rejected stored definitions and the gauge of the last partition preparation.
struct IndexDefinitionMetrics {
  runtime::MetricCell invalid{"INDEX_STORE_INVALID_DEFINITION", runtime::MetricKind::kCounter,
                              "An index definition in the index store could not be read."};
  runtime::MetricCell unknown_kind{"INDEX_STORE_INVALID_DEFINITION_UNKNOWN_KIND",
                                   runtime::MetricKind::kCounter,
                                   "An index definition in the index store has an unknown kind."};
  runtime::MetricCell unknown_encoding{
      "INDEX_STORE_INVALID_DEFINITION_UNKNOWN_ENCODING", runtime::MetricKind::kCounter,
      "An index definition in the index store has an unknown encoding."};
  runtime::MetricCell invalid_expr{
      "INDEX_STORE_INVALID_DEFINITION_INVALID_EXPR", runtime::MetricKind::kCounter,
      "An index definition in the index store has an invalid expression."};
  runtime::MetricCell last_update_invalid{
      "INDEXER_INVALID_DEFINITIONS_LAST_UPDATE", runtime::MetricKind::kPoint,
      "The number of invalid index definitions skipped by the last index computation."};

  static IndexDefinitionMetrics& get();
  std::vector<runtime::MetricDescriptor> descriptors() const;
};

// Reads one stored definition from its JSON text and appends it to `out`, or counts why it was
// rejected (the first failing check, in the order: JSON object, kind, encoding, expression;
// "object" never rejects) and appends nothing.
void read_stored_index_definition(u128 id, std::string_view json_text,
                                  std::vector<StoredIndexDefinition>& out);

inline constexpr ErrorDomain kIndexPartitionDomain{"index partition", ErrorCategory::kInvalidInput};

// Why a partition computation was refused. Values shown in the sentences are debug forms of the
// offending argument parts (see value_debug_form), an absent member as None.
class IndexPartitionError : public TableError<IndexPartitionError> {
 public:
  enum class Kind : int {
    NoStreamSource,
    NotSingleFile,
    ArgumentCount,
    PartitionNumber,
    IndexesArray,
    NotObject,
    ObjectNotString,
    IdNotNumber,
  };
  static constexpr const ErrorDomain& kDomain = kIndexPartitionDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NoStreamSource", "the snapshot doesn't include a source for the event stream"},
      {"NotSingleFile", "index partitions must operate over a single file"},
      {"ArgumentCount", "unexpected number of input arguments"},
      {"PartitionNumber", "the partition argument must be a number"},
      {"IndexesArray", "the indexes argument must be an array"},
      {"NotObject", "the index {index} is not an object", {"index"}},
      {"ObjectNotString", "the index object {object} is not a string", {"object"}},
      {"IdNotNumber", "the index id {id} is not a number", {"id"}},
  };
  static IndexPartitionError plain(Kind kind) { return IndexPartitionError(kind); }
  // NotObject, ObjectNotString, IdNotNumber with the debug form they show.
  static IndexPartitionError showing(Kind kind, std::string debug_form) {
    return IndexPartitionError(kind, {ErrorText{std::move(debug_form)}});
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// One accepted element of the indexes argument: its expression rewritten by the optimizer and
// compiled for per-record evaluation in the index environment (input row: the record's id, then
// its document; `now` reads the query time).
struct IndexDefinitionEntry {
  uint64_t id_high = 0;
  uint64_t id_low = 0;
  IndexKind kind = IndexKind::Bitmap;
  IndexEncoding encoding = IndexEncoding::Boolean;
  expr::CompiledExpression expr;

  u128 id() const { return (u128(id_high) << 64) | id_low; }
};

struct PreparedIndexDefinitions {
  uint64_t partition = 0;
  std::vector<IndexDefinitionEntry> entries;  // in argument order
  uint64_t skipped = 0;                       // elements skipped as invalid
};

// The source checks of the partition computation, first failure first.
Result<void, IndexPartitionError> check_index_partition_source(bool has_stream_source,
                                                               size_t partition_files);

// Reads the two arguments of the partition computation (the partition number and the array of
// definitions) and sets INDEXER_INVALID_DEFINITIONS_LAST_UPDATE to the number skipped. Each
// expression runs through the optimizer's rewrites and is compiled with
// compile_index_expression; an unknown kind or encoding, an expression that does not parse or
// convert, and a link or compile failure (e.g. `col(0)`, which has no column in an index entry)
// skip the element and count it. Elements whose "object" is not "stream" are ignored without
// being counted.
Result<PreparedIndexDefinitions, IndexPartitionError> prepare_index_definitions(
    std::span<const Value> arguments);

// The debug form of a value used in these messages: Null, Bool(true), Dec(1.5), U128(7),
// Opaque(1e400), Str("x"), Arr([Dec(1), Null]), Obj({"a": Dec(1)}).
std::string value_debug_form(const Value& v);

}  // namespace oskel::value
