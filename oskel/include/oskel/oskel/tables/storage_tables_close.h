#pragma once

// Closing the store through a storage object that offers "close" (`index_store`, `sys_columns`):
// the operations hold their own store handle, so they work after the namespace dropped the
// object.
//
//   close              closes the store once: true when it closed (or was closed already), false
//                      when it refused (a writer or reader still runs); the error is dropped
//   close_within(d)    tries again while it refuses, sleeping a tenth of `d` (at least 1 ms, at
//                      most 10 ms) between attempts, until it closes (true) or more than `d`
//                      has passed since the first attempt (false)

#include <chrono>
#include <memory>

#include "oskel/bytes/store/store.h"
#include "oskel/runtime/capabilities/close.h"

namespace oskel::tables {

class StoreCloseOperations final : public runtime::CloseOperations {
 public:
  explicit StoreCloseOperations(std::shared_ptr<bytes::Store> store) : store_(std::move(store)) {}
  bool close() override;
  bool close_within(std::chrono::nanoseconds limit) override;

  // The pause between two attempts of close_within(limit).
  static std::chrono::nanoseconds retry_pause(std::chrono::nanoseconds limit);

 private:
  std::shared_ptr<bytes::Store> store_;
};

}  // namespace oskel::tables
