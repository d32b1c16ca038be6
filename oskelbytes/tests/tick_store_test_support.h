#pragma once

// A store directory opened the way a process opens it after a restart, through the store's own
// open (its lock, metadata recovery, the file listing and the kernel), with readers of every
// stored event: the stream reader in either direction, and the tick reader tick by tick.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/store/stream/read/store_reader.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/tick/tick_reader.h"

namespace oskel::bytes::tickstore {

namespace fs = std::filesystem;

// Ticks of 1,000 time units (the high half of an id); coalescing waits for nothing.
inline StoreParams tick_params() {
  StoreParams p;
  p.tick_interval = TickInterval(make_u128(1000, 0));
  p.coalesce_gen0_dormant_secs = 0;
  p.coalesce_gen0_ingest_window_secs = 0;
  p.coalesce_gen1_ingest_window_secs = 0;
  p.coalesce_gen1_min_tick_size_percentage = 0;
  return p;
}

// The id a writer is given for time `t`: t in the high half, a zero sequence.
inline u128 at(std::uint64_t t) { return make_u128(t, 0); }

struct OpenStore {
  fs::path dir;
  StoreParams params;
  std::shared_ptr<Store> store;
  std::shared_ptr<Kernel> kernel;

  // Opens (or creates) the store "s" in `dir` with `Store::open`; a failure aborts the process,
  // since nothing can be checked without the store.
  static OpenStore open(const fs::path& dir, StoreParams params = tick_params()) {
    auto store = Store::open(dir / "s.oskel", kOpenStandalone, params);
    if (!store) {
      std::fprintf(stderr, "the store did not open: %s\n",
                   store.error().to_error().full_message().c_str());
      std::abort();
    }
    OpenStore s{dir, params, std::move(*store), nullptr};
    s.kernel = s.store->kernel_handle();
    return s;
  }

  // Drops the store (its lock with it) and opens the directory again.
  void reopen() {
    kernel.reset();
    store.reset();
    *this = open(dir, params);
  }
};

// One stored event: its full key and its text.
struct Stored {
  u128 key;
  std::string text;
  friend bool operator==(const Stored&, const Stored&) = default;
  // How a failed expectation shows it: "key text".
  friend void PrintTo(const Stored& s, std::ostream* os) {
    *os << format_u128(s.key) << ' ' << s.text;
  }
};

// Every event a plan reads, in its order; a read or decode failure is recorded as "<error>"
// followed by the messages of its cause chain (key 0 for a failed read).
inline std::vector<Stored> read_plan(StreamReadPlan plan) {
  StoreReader r = StoreReader::make(std::move(plan));
  std::vector<Stored> out;
  for (int guard = 0; guard < 10'000'000; ++guard) {
    auto e = r.next_record();
    if (!e) {
      out.push_back({0, "<error>" + e.error().full_message()});
      continue;
    }
    if (!*e) break;
    auto text = r.decode(**e);
    out.push_back({(*e)->id, text ? std::string(*text) : "<error>" + text.error().full_message()});
  }
  (void)r.close();
  return out;
}

// Every event of the stream in the direction's order (read_plan's form).
inline std::vector<Stored> read_stream(Kernel& kernel,
                                       ReadDirection direction = ReadDirection::Forwards) {
  auto txn = kernel.read();
  if (!txn) std::abort();
  auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                    std::nullopt, direction);
  if (!plan) std::abort();
  return read_plan(std::move(*plan));
}

// The stream read the way a partitioned query reads it: the files of one run with their read
// heads are collected first, then a plan over exactly those files is read. A failure to collect
// or to plan is recorded as one "<error>" event.
inline std::vector<Stored> read_stream_by_file_set(
    Kernel& kernel, ReadDirection direction = ReadDirection::Forwards) {
  auto txn = kernel.read();
  if (!txn) std::abort();
  auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                    std::nullopt, direction);
  if (!plan) std::abort();
  plan->set_mode_single();
  std::optional<PlannedRun> run = plan->plan();
  if (!run) return {};
  auto files = run->collect_file_set();
  run.reset();
  plan->take_transaction().complete();
  if (!files) return {{0, "<error>" + files.error().to_error().full_message()}};
  auto again = kernel.read();
  if (!again) std::abort();
  auto limited = StreamReadPlan::build_with_files(std::move(*again), KeyBound::unbounded(),
                                                  KeyBound::unbounded(), std::nullopt, direction,
                                                  std::move(*files));
  if (!limited) return {{0, "<error>" + limited.error().to_error().full_message()}};
  return read_plan(std::move(*limited));
}

// The keys of every event, read tick by tick through the tick reader in the direction's order
// (ticks ascending forwards, descending backwards); a failed open or step is recorded as key 0.
inline std::vector<u128> read_tick_keys(Kernel& kernel,
                                        ReadDirection direction = ReadDirection::Forwards) {
  std::vector<std::vector<u128>> per_tick;
  auto view = kernel.read();
  if (!view) std::abort();
  for (const auto& [range, group] : view->model().stream.ticks().by_range()) {
    std::vector<ReadIngestBuf> bufs;
    for (const IngestBufModel& b : group) {
      ReadIngestBuf rb{b, std::nullopt};
      if (const IngestBufWriteState* st = view->write_states().find(b.file_id)) {
        rb.head.emplace(st->committed);
      }
      bufs.push_back(std::move(rb));
    }
    auto txn = kernel.read();
    if (!txn) std::abort();
    std::vector<u128>& keys = per_tick.emplace_back();
    auto read =
        TickRead::open(std::move(*txn), bufs, StreamRegionRange{range.start, range.end()},
                       ReadBoundsRange{KeyBound::unbounded(), KeyBound::unbounded()}, direction);
    if (!read) {
      keys.push_back(0);
      continue;
    }
    for (int guard = 0; guard < 10'000'000; ++guard) {
      auto id = read->next_id();
      if (!id) {
        keys.push_back(0);
        break;
      }
      if (!*id) break;
      keys.push_back(**id);
    }
    (void)read->close();
  }
  if (direction == ReadDirection::Backwards) std::reverse(per_tick.begin(), per_tick.end());
  std::vector<u128> out;
  for (const auto& keys : per_tick) out.insert(out.end(), keys.begin(), keys.end());
  return out;
}

}  // namespace oskel::bytes::tickstore
