#pragma once

// The errors of answers computed on encoded columns: streams that contradict each other (a
// presence stream with too few present rows, a running delta value that leaves the decimal range;
// corruption of the span), and questions an encoding cannot answer (an unsupported reduction,
// restriction or distinct-values request; refused before any stream is read).

#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::columns {

// Every kind of it (a decimal that no integer holds included: it was decoded from the span's
// bytes) is damage of the span.
inline constexpr ErrorDomain kEncodedDataDomain{"encoded column data", ErrorCategory::kCorruption};

class EncodedDataError : public TableError<EncodedDataError> {
 public:
  enum class Kind : int {
    DeltaOverflow,
    TruncatedPresentStream,
    RepeatWithoutValue,
    SinglesWithoutValue,
    PresenceExhausted,
    DecimalConversion,
  };
  static constexpr const ErrorDomain& kDomain = kEncodedDataDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"DeltaOverflow", "delta overflow", {}},
      {"TruncatedPresentStream", "truncated present stream", {}},
      {"RepeatWithoutValue", "repeat should have a value", {}},
      {"SinglesWithoutValue", "singles must have a value", {}},
      {"PresenceExhausted", "presence reader exhausted unexpectedly", {}},
      {"DecimalConversion", "failed to convert Dec to target integer type", {}},
  };
  static Error make(Kind kind) { return EncodedDataError(kind).to_error(); }

 private:
  friend TableError;
  using TableError::TableError;
};

inline constexpr ErrorDomain kEncodedOperationDomain{"encoded column operation",
                                                     ErrorCategory::kInvalidOperation};

class EncodedOperationError : public TableError<EncodedOperationError> {
 public:
  enum class Kind : int {
    AggregationNotSupported,
    UnsupportedReduction,
    SplitUnsupported,
    UnsupportedGetDistinct,
    LogicalUnsupportedGetDistinct,
    UnsupportedRangeRestriction,
    UnsupportedComparison,
    UnsupportedRestriction,
    UnsupportedDirectRestriction,
    RangeNotSupported,
    DictionarySubstringUnsupported,
    DictionaryTypeUnsupported,
    DirectTypeUnsupported,
  };
  static constexpr const ErrorDomain& kDomain = kEncodedOperationDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"AggregationNotSupported", "aggregation {operation} is not supported", {"operation"}},
      {"UnsupportedReduction", "unsupported reduction", {}},
      {"SplitUnsupported", "split does not support {operation}", {"operation"}},
      {"UnsupportedGetDistinct", "unsupported get distinct", {}},
      {"LogicalUnsupportedGetDistinct", "logical unsupported get distinct", {}},
      {"UnsupportedRangeRestriction",
       "unsupported range restriction {restriction}",
       {"restriction"}},
      {"UnsupportedComparison", "unsupported comparison {restriction}", {"restriction"}},
      {"UnsupportedRestriction", "unsupported restriction {restriction}", {"restriction"}},
      {"UnsupportedDirectRestriction",
       "unsupported restriction {restriction} in direct column",
       {"restriction"}},
      {"RangeNotSupported", "range restriction is not supported", {}},
      {"DictionarySubstringUnsupported",
       "unsupported substring restriction on dictionary column",
       {}},
      {"DictionaryTypeUnsupported", "unsupported type restriction on dictionary column", {}},
      {"DirectTypeUnsupported", "unsupported type restriction in direct column", {}},
  };
  static Error make(Kind kind) { return EncodedOperationError(kind).to_error(); }
  static Error with_text(Kind kind, std::string text) {
    return EncodedOperationError(kind, {ErrorText{std::move(text)}}).to_error();
  }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::columns
