#pragma once

// The two expression routines of the plan optimizer:
// - `column_substitution_map`: when two adjacent transforms collapse into one, the later one's
//   reads of col(i) are replaced by the earlier one's expression for column i;
// - `equality_index_lookup`: the parts of a read's filter condition (equalities against a
//   constant, joined by and/or) that a declared expression index answers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/std/error.h"
#include "oskel/value/expr/tree.h"

namespace oskel::expr {

// A hash of expression trees that agrees with their structural equality: equal trees hash alike.
struct ExpressionHash {
  size_t operator()(const Expression& tree) const;
};

using ExpressionMap = boost::unordered_flat_map<Expression, Expression, ExpressionHash>;

// col(0) -> the first expression, col(1) -> the second, ...; the expressions are moved in.
ExpressionMap column_substitution_map(std::vector<Expression> expressions);

// A declared expression index as the lookup reads it.
struct DeclaredExpressionIndex {
  std::array<uint8_t, 16> id{};
  Expression expression;  // the indexed expression
  std::string object;     // the name of the object it is declared on
  uint8_t encoding = 0;   // its term encoding (value::IndexEncoding as a byte)
};

// What supplies the declared indexes of a store (the "get declared indexes" capability).
class DeclaredIndexesCapability {
 public:
  virtual ~DeclaredIndexesCapability() = default;
  virtual Result<std::vector<DeclaredExpressionIndex>> declared_indexes() = 0;
};

// The declared indexes of one run of the index pass over one plan part: loaded from the
// capability at most once, at the first equality that needs them; a failure to load is dropped
// and leaves the list empty.
class DeclaredIndexSource {
 public:
  explicit DeclaredIndexSource(DeclaredIndexesCapability& capability) : capability_(&capability) {}
  const std::vector<DeclaredExpressionIndex>& indexes();
  bool loaded() const { return loaded_.has_value(); }

 private:
  DeclaredIndexesCapability* capability_;
  std::optional<std::vector<DeclaredExpressionIndex>> loaded_;
};

// A tree of index terms: a term of one declared index, or two lookups joined by or / and.
struct IndexLookup {
  enum class Kind : uint8_t { Term = 0, Or = 1, And = 2 };
  Kind kind = Kind::Term;
  std::string term;                    // Term: the compared constant's term
  std::array<uint8_t, 16> index{};     // Term: the declared index
  std::unique_ptr<IndexLookup> left;   // Or, And
  std::unique_ptr<IndexLookup> right;  // Or, And

  static IndexLookup make_term(std::string term, const std::array<uint8_t, 16>& index);
  static IndexLookup join(Kind kind, IndexLookup left, IndexLookup right);
};

// The lookup answering `condition` on the object named `object`, or none. Only `and`/`or` are
// followed; an `and` keeps whichever side has a lookup, an `or` needs both; an equality between
// an expression and a constant uses the first declared index (in list order) on that object
// whose expression equals it and whose encoding gives the constant a term.
std::optional<IndexLookup> equality_index_lookup(const Expression& condition,
                                                 DeclaredIndexSource& source,
                                                 std::string_view object);

}  // namespace oskel::expr
