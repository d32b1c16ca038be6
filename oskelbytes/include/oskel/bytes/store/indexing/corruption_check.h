#pragma once

// Whether a failed read means that the file read is corrupt or missing. Only the innermost error
// of the cause chain is judged, so every wrapping layer is transparent: an I/O error of kind
// not-found, invalid-data or unexpected-end; a file identifier naming another kind of file; a
// damaged ingest buffer, stable span frame, key-value frame, column span, checksummed block or
// serialised record.

#include "oskel/std/error.h"

namespace oskel::bytes {

bool is_corruption_error(const Error& error);

}  // namespace oskel::bytes
