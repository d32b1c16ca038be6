#pragma once

// Stores written through the engine for the data command tests: events committed to the event
// stream of a standalone store, which is closed again so that a command can take its lock.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/std/u128.h"

namespace oskel::tl::testing {

using Event = std::pair<std::uint64_t, std::string>;

// Each batch of (ticks, JSON text) is one transaction of one open of the store at `lock_path`
// (created when absent), each event with the id (ticks, 0); the store is closed again afterwards.
inline void write_event_batches(const std::filesystem::path& lock_path,
                                const std::vector<std::vector<Event>>& batches) {
  auto store = bytes::Store::open(lock_path, bytes::kOpenStandalone, {});
  ASSERT_TRUE(store) << store.error().to_error().full_message();
  for (const auto& batch : batches) {
    runtime::WriteTransaction txn;
    for (const auto& [ticks, text] : batch) {
      const u128 id = make_u128(ticks, 0);
      auto w = bytes::write_store_record(txn, (*store)->kernel_handle(), nullptr, id,
                                         bytes::StoreFeature::Stream, text, id);
      ASSERT_TRUE(w) << w.error().full_message();
    }
    auto committed = txn.commit_enlistments();
    ASSERT_TRUE(committed) << committed.error().full_message();
  }
  ASSERT_TRUE((*store)->kernel().close());
}

// Writes the events in one transaction.
inline void write_events(const std::filesystem::path& lock_path, const std::vector<Event>& events) {
  write_event_batches(lock_path, {events});
}

}  // namespace oskel::tl::testing
