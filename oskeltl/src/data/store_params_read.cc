/*
 * Opens a read on the store's kernel and returns that read's parameters as 20 fields, or a
 * BeginTransaction error.
 */
#include "oskel/tl/data/store_params_read.h"

namespace oskel::tl {

Result<std::array<bytes::StoreParamField, 20>, bytes::StoreError> read_store_params(
    const bytes::Store& store) {
  auto read = store.kernel().read();
  if (!read) {
    return fail(
        bytes::StoreError(bytes::StoreError::Kind::BeginTransaction, read.error().to_error()));
  }
  return read->params().fmt_fields();
}

}  // namespace oskel::tl
