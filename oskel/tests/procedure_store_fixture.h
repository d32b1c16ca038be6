#pragma once

// A store opened on a temporary directory for the storage procedures' tests, with the few
// steps they need around it: writing records, coalescing the event stream into stable spans,
// reading every event back, and calling a procedure through its "exec" capability.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/bytes/store/stream/coalesce/stream_coalesce.h"
#include "oskel/bytes/store/stream/read/store_reader.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "procedure_call_support.h"

namespace oskel::procedures::testing {

namespace fs = std::filesystem;

// An id at time `t` (the high half), as the tick writer is given it.
inline u128 at(std::uint64_t t) { return make_u128(t, 0); }

struct Event {
  u128 key;
  std::string text;
  friend bool operator==(const Event&, const Event&) = default;
};

struct ProcedureStore {
  fs::path dir;
  std::shared_ptr<bytes::Store> store;

  // Ticks of 1000 time units; coalescing waits for nothing.
  static bytes::StoreParams params(u128 tick_interval = make_u128(1000, 0)) {
    bytes::StoreParams p;
    p.tick_interval = oskel::bytes::TickInterval(tick_interval);
    p.coalesce_gen0_dormant_secs = 0;
    p.coalesce_gen0_ingest_window_secs = 0;
    p.coalesce_gen1_ingest_window_secs = 0;
    p.coalesce_gen1_min_tick_size_percentage = 0;
    return p;
  }

  explicit ProcedureStore(bytes::StoreParams p = params()) {
    std::string tmpl = (fs::temp_directory_path() / "oskel-procedures-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto opened = bytes::Store::open(dir / "s.oskel", bytes::kOpenStandalone, p);
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      std::abort();
    }
    store = std::move(*opened);
  }
  ~ProcedureStore() {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ProcedureStore(const ProcedureStore&) = delete;
  ProcedureStore& operator=(const ProcedureStore&) = delete;

  // Writes each (time, text) in one committed transaction; the keys the writer gave.
  std::vector<u128> write(bytes::StoreFeature feature,
                          const std::vector<std::pair<std::uint64_t, std::string>>& records) {
    auto writer = bytes::TickWriter::create(store->kernel_handle());
    EXPECT_TRUE(writer) << (writer ? "" : writer.error().message());
    std::vector<u128> keys;
    for (const auto& [t, text] : records) {
      auto key = (*writer)->write_record(feature, text, at(t));
      EXPECT_TRUE(key) << (key ? "" : key.error().message());
      if (key) keys.push_back(*key);
    }
    auto committed = (*writer)->commit();
    EXPECT_TRUE(committed) << (committed ? "" : committed.error().message());
    return keys;
  }

  // Every ingest buffer of the event stream coalesced into stable spans.
  void coalesce() {
    auto begun = store->kernel().begin_maintenance();
    ASSERT_TRUE(begun.running());
    bytes::KernelMaintenanceTransaction tx = std::move(begun).take();
    auto r = bytes::stream_coalesce_all(tx, bytes::StreamCoalesceStore{});
    ASSERT_TRUE(r) << r.error().message();
    tx.complete_locked();
  }

  std::vector<Event> events() {
    auto txn = store->kernel().read();
    EXPECT_TRUE(txn);
    auto plan = bytes::StreamReadPlan::build(std::move(*txn), bytes::KeyBound::unbounded(),
                                             bytes::KeyBound::unbounded(), std::nullopt,
                                             bytes::ReadDirection::Forwards);
    EXPECT_TRUE(plan);
    bytes::StoreReader reader = bytes::StoreReader::make(std::move(*plan));
    std::vector<Event> out;
    for (;;) {
      auto e = reader.next_record();
      EXPECT_TRUE(e) << (e ? "" : e.error().full_message());
      if (!e || !*e) break;
      auto text = reader.decode(**e);
      EXPECT_TRUE(text);
      out.push_back({(*e)->id, text ? std::string(*text) : ""});
    }
    (void)reader.close();
    return out;
  }
};

// One call of the procedure with argument expressions given as text: its rows, or its error.
inline Result<std::vector<std::vector<Value>>> call_procedure(
    const runtime::Object& object, const std::vector<std::string_view>& arguments) {
  auto stream = exec_stream(object, arguments, std::nullopt);
  if (!stream) return fail(Error::generic("no stream"));
  CollectingSink sink;
  OSKEL_TRY(stream->run_to_completion(sink));
  return std::move(sink.rows);
}

}  // namespace oskel::procedures::testing
