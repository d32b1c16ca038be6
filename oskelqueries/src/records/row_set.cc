/*
 * Adds rows to a set and reports whether each one was new.
 */
#include "oskel/queries/records/row_set.h"

namespace oskel::queries {

bool RowSet::insert(std::span<const value::Value> row) {
  // Checked before copying, so a duplicate row builds no list.
  if (set_.contains(row)) return false;
  set_.insert(value::InlineList::owned_copy_of(row));
  return true;
}

bool RowSet::insert_owned(std::span<value::Value> row) {
  if (set_.contains(std::span<const value::Value>(row))) return false;
  set_.insert(value::InlineList::from(row));
  return true;
}

}  // namespace oskel::queries
