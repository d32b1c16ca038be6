#pragma once

// A store directory with a kernel over real files, a writer that commits events into the event
// stream the way the write path does (appending to the writable buffer of a tick, or creating a
// new buffer once that one is sealed), a reader of every event, and a reopening of the store from
// its metadata file.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce.h"
#include "oskel/bytes/store/stream/read/store_reader.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/bytes/store/random_file_id.h"

namespace oskel::bytes::coalescetest {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> snappy_of(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!encode_record_payload(Compression::snappy(),
                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                             out)) {
    std::abort();
  }
  return out;
}

// The text every test stores for an event id.
inline std::string text_of(u128 id) { return "event " + format_u128(id) + " of the stream"; }

struct CoalesceStore {
  kerneltest::KernelDir dir;
  StoreParams params;
  std::shared_ptr<LiveSet> live_set;
  std::shared_ptr<Kernel> kernel;
  fs::path metadata_path;
  std::uint64_t next_order = 1;

  explicit CoalesceStore(StoreParams p = small_params()) : params(std::move(p)) {
    MetadataFiles files(dir.path, "s", "metadata", 1);
    metadata_path = files.next_path();
    if (!KeyValueStore::create(metadata_path)) std::abort();
    auto md = Metadata::open(metadata_path, files);
    if (!md) std::abort();
    KernelModel model;
    model.stream = StreamModel(params.tick_interval);
    start(std::move(*md), std::move(model));
  }

  // Ticks of 100 ids; nothing waits for windows or dormancy.
  static StoreParams small_params() {
    StoreParams p;
    p.tick_interval = TickInterval(100);
    p.coalesce_gen0_dormant_secs = 0;
    p.coalesce_gen0_ingest_window_secs = 0;
    p.coalesce_gen1_ingest_window_secs = 0;
    p.coalesce_gen1_min_tick_size_percentage = 0;
    return p;
  }

  void start(Metadata md, KernelModel model) {
    live_set = std::make_shared<LiveSet>();
    KernelOptions options;
    options.files = StoreFiles{dir.path, "s"};
    kernel = Kernel::create(std::move(md), std::make_shared<const StoreParams>(params), live_set,
                            std::move(model), {}, std::move(options));
  }

  StreamCoalesceStore coalescer() const { return {}; }

  // Commits the events of one tick in one write transaction: into the tick's writable buffer,
  // or into a new buffer when there is none or it no longer takes writes. A `mark` is appended to
  // every text, so that a reader can tell these copies from the usual ones.
  void write(u128 tick_start, const std::vector<u128>& ids, std::string_view mark = {}) {
    write_payloads(tick_start, ids,
                   [&](u128 id) { return snappy_of(text_of(id) + std::string(mark)); });
  }

  // The same with each event's stored payload given by `payload_of(id)`.
  template <class PayloadOf>
  void write_payloads(u128 tick_start, const std::vector<u128>& ids, PayloadOf&& payload_of) {
    auto w = kernel->begin_write();
    if (!w) std::abort();
    const TickRange tick{tick_start, params.tick_interval};
    std::optional<WritableIngestBuf> writable;
    {
      auto guard = live_set->lock_ingest();
      writable = live_set->find_entry(guard, tick, Schema::Stream);
    }
    if (writable) {
      if (auto block = IngestBlock::begin(*writable->writer)) {
        fill(*block, ids, payload_of);
        std::vector<ExistingIngestBufEntry> existing;
        existing.push_back(ExistingIngestBufEntry{writable->entry, std::move(*block)});
        if (!w->commit_ingest_bufs({}, std::move(existing), std::nullopt)) std::abort();
        w->complete();
        return;
      }
    }
    IngestBufModel m;
    m.file_id = random_v4_file_id();
    m.path = dir.path / ("s." + format_u128(m.file_id.to_u128() % 1000000007) + "-" +
                         std::to_string(next_order) + ".tick");
    m.tick_range = tick;
    m.order_within_tick = next_order++;
    m.schema = Schema::Stream;
    auto created = IngestBuf::create(m.path, FileMetaValues{});
    if (!created) std::abort();
    auto block = created->begin_write();
    if (!block) std::abort();
    fill(*block, ids, payload_of);
    std::vector<NewIngestBufEntry> news;
    news.push_back(NewIngestBufEntry{m, std::move(*block), NewIngestBufGuard(std::move(*created))});
    if (!w->commit_ingest_bufs(std::move(news), {}, std::nullopt)) std::abort();
    w->complete();
  }

  template <class PayloadOf>
  static void fill(IngestBlock& block, const std::vector<u128>& ids, PayloadOf& payload_of) {
    for (u128 id : ids) {
      const std::vector<std::uint8_t> p = payload_of(id);
      if (!block.write_record(p, id)) std::abort();
    }
    if (!block.commit_page(IngestBlockMarker::commit())) std::abort();
  }

  KernelMaintenanceTransaction maintenance() {
    BeginMaintenance b = kernel->begin_maintenance();
    if (!b.running()) std::abort();
    return std::move(b).take();
  }

  // Every event of the stream in ascending order, as "id" when its text is the one written for
  // it and "id?" otherwise; "error" for a failed read.
  std::vector<std::string> read_all() {
    auto txn = kernel->read();
    if (!txn) std::abort();
    auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                      std::nullopt, ReadDirection::Forwards);
    if (!plan) std::abort();
    StoreReader r = StoreReader::make(std::move(*plan));
    std::vector<std::string> out;
    for (int guard = 0; guard < 1000000; ++guard) {
      auto e = r.next_record();
      if (!e) {
        out.push_back("error");
        continue;
      }
      if (!*e) break;
      const u128 id = (*e)->id;
      auto text = r.decode(**e);
      out.push_back(format_u128(id) + (text && *text == text_of(id) ? "" : "?"));
    }
    (void)r.close();
    return out;
  }

  std::size_t buf_count() {
    auto txn = kernel->read();
    std::size_t n = 0;
    for (const auto& [range, bufs] : txn->model().stream.ticks().by_range()) n += bufs.size();
    return n;
  }
  std::vector<StableSpanModel> spans() {
    auto txn = kernel->read();
    std::vector<StableSpanModel> out;
    for (const auto& r : txn->model().stream.regions({0, ~u128(0)}, false)) {
      if (const StableSpanModel* s = r.span()) {
        if (out.empty() || out.back().file_id != s->file_id) out.push_back(*s);
      }
    }
    return out;
  }

  // Drops the kernel and opens the store again from what its metadata file holds. A commit that
  // failed part way leaves the metadata poisoned, and a poisoned metadata no longer answers its
  // path: the last path it answered is the one to reopen, as a restarted process would.
  void reopen() {
    if (auto path = kernel->lock()->metadata.store_path()) metadata_path = *path;
    kernel.reset();
    live_set.reset();
    MetadataFiles files(dir.path, "s", "metadata", 1);
    auto md = Metadata::open(metadata_path, files);
    if (!md) std::abort();
    std::vector<IngestBufModel> bufs;
    for (const auto& [key, value] : md->values()) {
      if (auto e = StreamBufMetadata::decode_entry(key.as_bytes(), value);
          e && *e && key.as_bytes().size() == 24 &&
          std::string_view(reinterpret_cast<const char*>(key.as_bytes().data()), 8) ==
              metadata_prefix::kStreamBuf) {
        IngestBufModel m;
        m.file_id = (*e)->first;
        m.path = dir.path / (*e)->second.file_name;
        m.tick_range = {(*e)->second.tick_start, params.tick_interval};
        m.order_within_tick = (*e)->second.order_within_tick;
        bufs.push_back(std::move(m));
      }
    }
    std::vector<StableSpanModel> spans;
    for (const auto& [key, value] : md->values()) {
      if (key.as_bytes().size() != 24 ||
          std::string_view(reinterpret_cast<const char*>(key.as_bytes().data()), 8) !=
              metadata_prefix::kStreamSpan) {
        continue;
      }
      auto e = StreamSpanMetadata::decode_entry(key.as_bytes(), value);
      if (!e || !*e) std::abort();
      StableSpanModel s;
      s.file_id = (*e)->first;
      s.path = dir.path / (*e)->second.file_name;
      s.logical_range = {(*e)->second.logical_range_start, (*e)->second.logical_range_end};
      s.physical_range = {(*e)->second.physical_range_start, (*e)->second.physical_range_end};
      s.file_size = (*e)->second.file_size;
      s.physical_count = (*e)->second.physical_count;
      s.sequence_recover_max = (*e)->second.sequence_recover_max;
      spans.push_back(std::move(s));
    }
    auto stream =
        StreamModel::from_metadata(params.tick_interval, std::move(bufs), std::move(spans));
    if (!stream) std::abort();
    KernelModel model;
    model.stream = std::move(*stream);
    start(std::move(*md), std::move(model));
  }
};

// "0", "1", ... for the ids given.
inline std::vector<std::string> names_of(const std::vector<u128>& ids) {
  std::vector<std::string> out;
  for (u128 id : ids) out.push_back(format_u128(id));
  return out;
}

}  // namespace oskel::bytes::coalescetest
