#pragma once

// A store directory opened the way a process opens it after a restart: its metadata found and
// recovered from the directory alone, the event stream's model rebuilt from the metadata's
// records, and a kernel over them; with a reader of every stored event.
//
// Two recovery steps come first, as a restart after a killed writer needs them: an ingest buffer
// that a multi-buffer commit left with a write head is cut back to it (the commit did not
// finish), and a buffer whose file ends inside a block (a block cut while it was being written)
// is cut back to the end of its last whole block.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/persistent/payload_decode.h"
#include "oskel/bytes/store/features/stream/reader/store_reader.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/bytes/store/store_files.h"

namespace oskel::bytes::tickstore {

namespace fs = std::filesystem;

// Ticks of 1,000 time units (the high half of an id); coalescing waits for nothing.
inline StoreParams tick_params() {
  StoreParams p;
  p.tick_interval = make_u128(1000, 0);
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
  std::shared_ptr<LiveSet> live_set;
  std::shared_ptr<Kernel> kernel;

  // Opens (or creates) the store in `dir`; a failure aborts the process, since nothing can be
  // checked without the store.
  static OpenStore open(const fs::path& dir, StoreParams params = tick_params()) {
    OpenStore s{dir, params, nullptr, nullptr};
    const StoreFiles files{dir, "s"};
    auto md = Metadata::recover(files, params);
    if (!md) {
      std::fprintf(stderr, "metadata recovery failed: %s\n", md.error().message().c_str());
      std::abort();
    }
    // A write head is the length a buffer had before a commit that did not finish: what lies
    // beyond it belongs to that commit and goes.
    std::vector<std::pair<FileId, std::uint64_t>> heads;
    for (const auto& [key, value] : md->values()) {
      const auto bytes = key.as_bytes();
      if (bytes.size() != 24 ||
          std::string_view(reinterpret_cast<const char*>(bytes.data()), 8) !=
              metadata_prefix::kStreamBuf) {
        continue;
      }
      auto e = StreamBufMetadata::decode_entry(bytes, value);
      if (!e || !*e) std::abort();
      if (!(*e)->second.write_head) continue;
      const fs::path path = dir / (*e)->second.file_name;
      std::error_code ec;
      if (fs::file_size(path, ec) > *(*e)->second.write_head && !ec) {
        fs::resize_file(path, *(*e)->second.write_head);
      }
      heads.emplace_back((*e)->first, *(*e)->second.write_head);
    }
    if (!heads.empty()) {
      auto batch = md->begin_batch();
      if (!batch) std::abort();
      for (const auto& [id, head] : heads) batch->set_stream_buf_write_head(id, std::nullopt);
      if (!std::move(*batch).commit()) std::abort();
    }
    std::vector<IngestBufModel> bufs;
    std::vector<StableSpanModel> spans;
    for (const auto& [key, value] : md->values()) {
      const auto bytes = key.as_bytes();
      if (bytes.size() != 24 ||
          std::string_view(reinterpret_cast<const char*>(bytes.data()), 8) !=
              metadata_prefix::kStreamBuf) {
        continue;
      }
      auto e = StreamBufMetadata::decode_entry(bytes, value);
      if (!e || !*e) std::abort();
      cut_torn_tail(dir / (*e)->second.file_name);
    }
    for (const auto& [key, value] : md->values()) {
      const auto bytes = key.as_bytes();
      if (bytes.size() != 24) continue;
      const std::string_view prefix(reinterpret_cast<const char*>(bytes.data()), 8);
      if (prefix == metadata_prefix::kStreamBuf) {
        auto e = StreamBufMetadata::decode_entry(bytes, value);
        if (!e || !*e) std::abort();
        IngestBufModel m;
        m.file_id = (*e)->first;
        m.path = dir / (*e)->second.file_name;
        m.tick_range = {(*e)->second.tick_start, params.tick_interval};
        m.order_within_tick = (*e)->second.order_within_tick;
        bufs.push_back(std::move(m));
      } else if (prefix == metadata_prefix::kStreamSpan) {
        auto e = StreamSpanMetadata::decode_entry(bytes, value);
        if (!e || !*e) std::abort();
        StableSpanModel sp;
        sp.file_id = (*e)->first;
        sp.path = dir / (*e)->second.file_name;
        sp.logical_range = {(*e)->second.logical_range_start, (*e)->second.logical_range_end};
        sp.physical_range = {(*e)->second.physical_range_start, (*e)->second.physical_range_end};
        sp.file_size = (*e)->second.file_size;
        sp.physical_count = (*e)->second.physical_count;
        sp.sequence_recover_max = (*e)->second.sequence_recover_max;
        spans.push_back(std::move(sp));
      }
    }
    auto stream = StreamModel::from_metadata(params.tick_interval, std::move(bufs), std::move(spans));
    if (!stream) std::abort();
    KernelModel model;
    model.stream = std::move(*stream);
    s.live_set = std::make_shared<LiveSet>();
    KernelOptions options;
    options.files = files;
    s.kernel = Kernel::create(std::move(*md), std::make_shared<const StoreParams>(params), s.live_set,
                              std::move(model), {}, std::move(options));
    return s;
  }

  // Cuts a file that ends inside a block back to its last whole block.
  static void cut_torn_tail(const fs::path& path) {
    auto scan = scan_ingest_buffer_file(path);
    if (!scan || !scan->corruption) return;
    using K = IngestBufCorruption::Kind;
    switch (scan->corruption->corruption().kind()) {
      case K::UncommittedBlock:
      case K::TruncatedTimestamp:
      case K::TruncatedPayloadLength:
      case K::TruncatedPayload:
        if (scan->corruption->recover() >= 8) fs::resize_file(path, scan->corruption->recover());
        return;
      default: return;
    }
  }

  // Drops the kernel and opens the directory again.
  void reopen() {
    kernel.reset();
    live_set.reset();
    *this = open(dir, params);
  }
};

// One stored event: its full key and its text.
struct Stored {
  u128 key;
  std::string text;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// Every event of the stream in the direction's order; a read or decode failure is recorded as
// "<error>" followed by the messages of its cause chain (key 0 for a failed read).
inline std::vector<Stored> read_stream(Kernel& kernel,
                                       ReadDirection direction = ReadDirection::Forwards) {
  auto txn = kernel.read();
  if (!txn) std::abort();
  auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                    std::nullopt, direction);
  if (!plan) std::abort();
  StoreReader r = StoreReader::make(std::move(*plan));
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

}  // namespace oskel::bytes::tickstore
