#pragma once

// The parameters of an opened store as it lists them: (readable name, value) pairs in listing
// order, read inside one read transaction.

#include <array>

#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/std/error.h"

namespace oskel::tl {

// Begins a read transaction on the store (a refusal is the store error "error beginning a
// transaction"), takes its parameters and ends the transaction.
Result<std::array<bytes::StoreParamField, 20>, bytes::StoreError> read_store_params(
    const bytes::Store& store);

}  // namespace oskel::tl
