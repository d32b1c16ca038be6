/*
 * Renders one index error, held as a kind and two numbers, as a readable message, a debug string
 * and a general Error. What a_ means depends on the kind, and b_ is used only for TruncatedIndex.
 */
#include "oskel/bytes/persistent/column_path_index_error.h"

namespace oskel::bytes {

std::string ColumnSpanIndexError::message() const {
  const std::string a = std::to_string(a_);
  switch (kind_) {
    case Kind::TruncatedIndexLength:
      return "the index buffer of " + a + " bytes does not have enough space for an index length";
    case Kind::InvalidIndexOffset: return "a column span stream contains an invalid index offset";
    // The one kind with two numbers: a_ is the length at hand and b_ the offset that was wanted.
    case Kind::TruncatedIndex:
      return "the index buffer of " + a + " bytes does not have enough space for a value at " +
             std::to_string(b_);
    case Kind::InvalidIndexLength: return "the column span contains an invalid index length " + a;
    case Kind::InvalidIndexIdent:
      return "the column span index contains an invalid identifier " + a;
    case Kind::InvalidStreamOffset: return "a column span contains an invalid stream offset " + a;
    case Kind::InvalidStreamIdent:
      return "a column span stream contains an invalid identifier " + a;
  }
  // Reached only if kind_ holds none of the listed values. Leaving out a default case lets
  // compilers warn when a new kind has no text.
  return {};
}

std::string ColumnSpanIndexError::debug() const {
  const std::string a = std::to_string(a_);
  switch (kind_) {
    case Kind::TruncatedIndexLength: return "TruncatedIndexLength { len: " + a + " }";
    case Kind::InvalidIndexOffset: return "InvalidIndexOffset";
    case Kind::TruncatedIndex:
      // With a_ 10 and b_ 32 this gives "TruncatedIndex { len: 10, offset: 32 }".
      return "TruncatedIndex { len: " + a + ", offset: " + std::to_string(b_) + " }";
    case Kind::InvalidIndexLength: return "InvalidIndexLength { len: " + a + " }";
    case Kind::InvalidIndexIdent: return "InvalidIndexIdent { found: " + a + " }";
    case Kind::InvalidStreamOffset: return "InvalidStreamOffset { offset: " + a + " }";
    case Kind::InvalidStreamIdent: return "InvalidStreamIdent { found: " + a + " }";
  }
  return {};
}

Error ColumnSpanIndexError::to_error() const {
  // The kind's numeric value becomes the error code, so reordering the enumerators changes the
  // codes callers see. The typed error goes along as the detail.
  return Error(kColumnSpanIndexDomain, static_cast<int>(kind_), message()).with_detail(*this);
}

}  // namespace oskel::bytes
