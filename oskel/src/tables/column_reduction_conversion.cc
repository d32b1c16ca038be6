/*
 * Translates a planned reduction into the column layer's form, carrying the arguments over
 * unchanged and mapping the operation one to one.
 */
#include "oskel/oskel/tables/column_reduction_conversion.h"

#include "oskel/std/panic.h"

namespace oskel::tables {

columns::ReductionOperation column_reduction_operation(const queries::ReductionOperation& op) {
  using Kind = queries::ReductionOperation::Kind;
  using Column = columns::ReductionOperation;
  switch (op.kind()) {
    case Kind::Count: return Column::Count;
    case Kind::CountDistinct: return Column::CountDistinct;
    case Kind::KivCountDistinct: return Column::KivCountDistinct;
    case Kind::Sum: return Column::Sum;
    case Kind::Min: return Column::Min;
    case Kind::Max: return Column::Max;
    case Kind::Mean: return Column::Mean;
    case Kind::Percentile: return Column::Percentile;
    case Kind::Last: return Column::Last;
    // This kind carries a second enum that picks the actual operation, so First, All and Any are
    // flattened into the column enum here.
    case Kind::ShortCircuiting:
      switch (op.operation()) {
        case queries::ShortCircuitingOperation::First: return Column::First;
        case queries::ShortCircuitingOperation::All: return Column::All;
        case queries::ShortCircuitingOperation::Any: return Column::Any;
      }
      break;
  }
  // Reached only by a value outside the listed enumerators, in either switch. Neither switch has a
  // default, so a compiler that warns about unhandled enumerators can point out a newly added one.
  panic("a reduction operation outside its kinds");
}

columns::ColumnReduction from_plan_reduction(const queries::Reduction& reduction) {
  columns::ColumnReduction out;
  out.arguments = reduction.arguments;
  out.operation = column_reduction_operation(reduction.operation);
  return out;
}

}  // namespace oskel::tables
