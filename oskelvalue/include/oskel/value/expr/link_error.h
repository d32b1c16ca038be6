#pragma once

// The errors of linking and compiling an expression, and the error of a whole expression
// pipeline that wraps the stage that failed.

#include <cstdint>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/value/expr/tree.h"

namespace oskel::expr {

inline constexpr ErrorDomain kLinkDomain{"expression link", ErrorCategory::kInvalidInput};
inline constexpr ErrorDomain kCompileDomain{"expression compile", ErrorCategory::kInvalidInput};
inline constexpr ErrorDomain kExpressionDomain{"expression", ErrorCategory::kInvalidInput};

class LinkError : public TableError<LinkError> {
 public:
  enum class Kind : int {
    Undefined = 0,
    Arity = 1,
    AggregateInExpressionContext = 2,
    SetFunctionInExpressionContext = 3,
    ColumnInIndexExpression = 4,
  };
  static constexpr const ErrorDomain& kDomain = kLinkDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Undefined", "undefined name `{name}`", {"name"}, ErrorDebugForm::kValue},
      {"Arity", "invalid arity {arity}", {"arity"}, ErrorDebugForm::kValue},
      {"AggregateInExpressionContext",
       "aggregate function {function} not callable in this context",
       {"function"},
       ErrorDebugForm::kValue},
      {"SetFunctionInExpressionContext",
       "set function {function} not callable in this context",
       {"function"},
       ErrorDebugForm::kValue},
      // An index entry is made from the record's id and document only: there is no input column
      // an index expression could read.
      {"ColumnInIndexExpression",
       "column {column} is not available in an index expression",
       {"column"},
       ErrorDebugForm::kValue},
  };

  static LinkError undefined(std::string name) { return {Kind::Undefined, {std::move(name)}}; }
  static LinkError arity(uint64_t n) { return {Kind::Arity, {n}}; }
  static LinkError aggregate(Aggregation a);
  static LinkError set_function(SetFunction f);
  static LinkError column_in_index(uint64_t column) {
    return {Kind::ColumnInIndexExpression, {column}};
  }

  // The variant name with its payload as a tuple field: Undefined("f"), Arity(2),
  // AggregateInExpressionContext(TopDesc), SetFunctionInExpressionContext(Unnest).
  std::string debug() const;

 private:
  using TableError::TableError;
  friend TableError;
};

class CompileError : public TableError<CompileError> {
 public:
  enum class Kind : int { RegexNotConstantStr = 0, RegexSyntax = 1, NumberConstant = 2 };
  static constexpr const ErrorDomain& kDomain = kCompileDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"RegexNotConstantStr", "regex is not a constant", {}},
      {"RegexSyntax", "invalid regex syntax", {}},
      {"NumberConstant", "number constant is not a number", {}},
  };
  static CompileError regex_not_constant() { return {Kind::RegexNotConstantStr}; }
  static CompileError regex_syntax() { return {Kind::RegexSyntax}; }
  // The parser makes number constants only of numbers, but an expression read from its JSON
  // form (from a peer, say) carries whatever text the form held.
  static CompileError number_constant() { return {Kind::NumberConstant}; }

 private:
  using TableError::TableError;
  friend TableError;
};

// The stage of an expression pipeline that failed, with that stage's error as its cause.
class ExpressionError : public TableError<ExpressionError> {
 public:
  enum class Kind : int { Json = 0, Parse = 1, Plan = 2, Link = 3, Compile = 4 };
  static constexpr const ErrorDomain& kDomain = kExpressionDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Json", "error parsing or formatting JSON", {}, ErrorDebugForm::kCause},
      {"Parse", "error parsing an expression", {}, ErrorDebugForm::kCause},
      {"Plan", "error planning an expression", {}, ErrorDebugForm::kCause},
      {"Link", "error linking an expression", {}, ErrorDebugForm::kCause},
      {"Compile", "error compiling an expression", {}, ErrorDebugForm::kCause},
  };
  static ExpressionError of(Kind kind, Error cause) { return {kind, {}, std::move(cause)}; }
  static ExpressionError link(const LinkError& e) { return of(Kind::Link, e.to_error()); }
  static ExpressionError compile(const CompileError& e) { return of(Kind::Compile, e.to_error()); }

 private:
  using TableError::TableError;
  friend TableError;
};

}  // namespace oskel::expr
