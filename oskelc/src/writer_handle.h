#pragma once

// The writer of the C interface: the store writer (its object cache and its enlistments) and
// whether it was ever committed or aborted.

#include <array>
#include <cstdint>
#include <string_view>

#include "oskel/oskel/query/store_writer.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "c_errors.h"
#include "thread_bound.h"

namespace oskel::c {

struct WriterState {
  explicit WriterState(runtime::NamespaceHandle store) : writer(std::move(store)) {}

  // After the store's close, put, remove and commit refuse ("the store is in an invalid state
  // Closed"), a commit discarding the transaction; an abort still discards it.
  // Validates the value first, then resolves the name and writes. The event stream and the metric
  // series number the records of one timestamp themselves, in the id's low half: an id whose low
  // half is not 0 is refused there (CInterfaceError::id_out_of_range) before anything is written.
  Result<std::array<std::uint8_t, 16>> put(std::string_view name, std::string_view value, u128 id);
  Result<void> remove(std::string_view name, u128 id);
  // Both mark the writer completed before they act.
  Result<void> commit();
  Result<void> abort();

  query::StoreWriter writer;
};

using WriterHandle = ThreadBound<WriterState>;

}  // namespace oskel::c
