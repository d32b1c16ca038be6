/*
 * Ties the table of series read error variants to the Kind enum and builds the errors that wrap
 * another one.
 */
#include "oskel/bytes/store/series/series_read_error.h"

#include <iterator>

#include "oskel/std/panic.h"

namespace oskel::bytes {

static_assert(std::size(SeriesReadError::kVariants) ==
              static_cast<std::size_t>(SeriesReadError::Kind::AlreadyComplete) + 1);

SeriesReadError SeriesReadError::wrapping(Kind kind, Error inner) {
  // Asking for a variant without an inner error is a programming mistake, so it panics.
  if (!kVariants[static_cast<int>(kind)].wraps())
    panic("series read error variant does not wrap an error");
  return SeriesReadError(kind, {}, std::move(inner));
}

}  // namespace oskel::bytes
