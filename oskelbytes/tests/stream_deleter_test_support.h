#pragma once

// A store for deletion tests: a kernel over a metadata store in a temporary directory, with its
// live set, the store's own file names and the default removal sweep; stream files written with
// the store's own builders and added through operation sets; a writer that commits events into a
// tick the way write transactions do; and a full read of the stream.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/bytes/store/stream/delete/stream_deleter.h"
#include "oskel/bytes/store/stream/read/store_reader.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/bytes/store/random_file_id.h"
#include "oskel/std/u128.h"

namespace oskel::bytes::deletetest {

namespace fs = std::filesystem;

inline std::string text_of(u128 key) { return "{\"k\":" + format_u128(key) + "}"; }

inline std::vector<std::uint8_t> encoded(const Compression& c, const std::string& text) {
  std::vector<std::uint8_t> out;
  if (!encode_record_payload(c, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                             out)) {
    std::abort();
  }
  return out;
}

struct DeleteStore {
  kerneltest::KernelDir dir;
  std::shared_ptr<LiveSet> live_set = std::make_shared<LiveSet>();
  std::shared_ptr<Kernel> kernel;
  StoreFiles files;

  explicit DeleteStore(u128 tick_interval, std::uint64_t target_span_size = 335'544'320,
                       const std::vector<ColumnSpanModel>& series_spans = {}) {
    files = StoreFiles{dir.path, "s"};
    MetadataFiles md_files(dir.path, "s", "metadata", 1);
    const fs::path first = md_files.next_path();
    if (!KeyValueStore::create(first)) std::abort();
    auto md = Metadata::open(first, md_files);
    if (!md) std::abort();
    auto params = std::make_shared<StoreParams>();
    params->tick_interval = TickInterval(tick_interval);
    params->coalesce_gen0_target_stable_span_size = target_span_size;
    KernelModel model;
    model.stream = StreamModel(TickInterval(tick_interval));
    model.series = SeriesModel(TickInterval(tick_interval));
    for (const ColumnSpanModel& span : series_spans) model.series.add_column_span(span);
    KernelOptions options;
    options.files = files;
    kernel = Kernel::create(std::move(*md), std::move(params), live_set, std::move(model), {},
                            std::move(options));
  }

  // A stable span of [start, end) holding `keys`, written with `compression`, added to the store.
  StableSpanModel add_span(u128 start, u128 end, const std::vector<u128>& keys,
                           const Compression& compression = Compression::snappy()) {
    FileMetaValues meta;
    if (compression.kind() == Compression::Kind::Uncompressed) {
      if (!CompressionChoice::uncompressed().write_meta(meta)) std::abort();
    }
    auto b = StableSpanBuilder::create(files.path_for(format_u128(start) + ".tmp"), meta);
    if (!b) std::abort();
    for (u128 k : keys) {
      const auto p = encoded(compression, text_of(k));
      if (!b->append(StableSpanEvent{p, k})) std::abort();
    }
    auto built = b->finish(StableSpan::file_name(files, start, end));
    if (!built || !*built) std::abort();
    StableSpanModel m;
    m.file_id = random_v4_file_id();
    m.path = (*built)->path;
    m.logical_range = {start, end};
    m.physical_range = {(*built)->range_start, (*built)->range_end};
    m.file_size = (*built)->length;
    m.physical_count = (*built)->count;
    Operations ops;
    ops.add_create_stable_span(m);
    // Spans come only from maintenance.
    KernelMaintenanceTransaction tx = maintenance();
    if (!tx.execute(std::move(ops))) std::abort();
    tx.complete_locked();
    return m;
  }

  // Commits `keys` into the writable buffer of the tick [tick, tick + interval), creating one
  // when the tick has none, as a write transaction does.
  void write(u128 tick, u128 interval, const std::vector<u128>& keys) {
    auto w = kernel->begin_write();
    if (!w) std::abort();
    std::optional<WritableIngestBuf> found;
    {
      auto guard = live_set->lock_ingest();
      found = live_set->find_entry(guard, TickRange{tick, interval}, Schema::Stream);
    }
    auto put = [&](IngestBlock& block) {
      for (u128 k : keys) {
        const auto p = encoded(Compression::snappy(), text_of(k));
        if (!block.write_record(p, k)) std::abort();
      }
      if (!block.commit_page(IngestBlockMarker::commit())) std::abort();
    };
    if (found) {
      auto block = IngestBlock::begin(*found->writer);
      if (!block) std::abort();
      put(*block);
      IngestBufModel entry = found->entry;
      found.reset();
      std::vector<ExistingIngestBufEntry> existing;
      existing.push_back(ExistingIngestBufEntry{std::move(entry), std::move(*block)});
      if (!w->commit_ingest_bufs({}, std::move(existing), std::nullopt)) std::abort();
    } else {
      IngestBufModel entry;
      entry.file_id = random_v4_file_id();
      entry.path = files.path_for("w" + std::to_string(++written_) + ".tick");
      entry.tick_range = {tick, interval};
      entry.schema = Schema::Stream;
      // Ordered after every buffer already in the tick, as a writer orders a new buffer.
      auto order = KernelWriteTransaction::find_ingest_buf(*kernel, tick, interval, Schema::Stream);
      if (!order) std::abort();
      entry.order_within_tick = *order;
      auto buf = IngestBuf::create(entry.path, FileMetaValues{});
      if (!buf) std::abort();
      auto block = buf->begin_write();
      if (!block) std::abort();
      put(*block);
      std::vector<NewIngestBufEntry> created;
      created.push_back(NewIngestBufEntry{std::move(entry), std::move(*block),
                                          NewIngestBufGuard(std::move(*buf))});
      if (!w->commit_ingest_bufs(std::move(created), {}, std::nullopt)) std::abort();
    }
    w->complete();
  }

  KernelMaintenanceTransaction maintenance() {
    BeginMaintenance b = kernel->begin_maintenance();
    if (!b.running()) std::abort();
    return std::move(b).take();
  }

  // Every event of the stream in id order, each as its id (texts checked against the id).
  static std::vector<u128> read_with(Kernel& kernel) {
    auto txn = kernel.read();
    if (!txn) std::abort();
    auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                      std::nullopt, ReadDirection::Forwards);
    if (!plan) std::abort();
    StoreReader reader = StoreReader::make(std::move(*plan));
    std::vector<u128> out;
    for (;;) {
      auto e = reader.next_record();
      EXPECT_TRUE(e) << (e ? "" : e.error().full_message());
      if (!e || !*e) break;
      auto text = reader.decode(**e);
      EXPECT_TRUE(text);
      if (text) {
        EXPECT_EQ(std::string(*text), text_of((*e)->id));
      }
      out.push_back((*e)->id);
    }
    (void)reader.close();
    return out;
  }

  // The stream as the committed metadata and the files on disk hold it: the model rebuilt from the
  // committed records, read through a fresh kernel and live set.
  std::vector<u128> reread_committed() {
    std::vector<IngestBufModel> bufs;
    std::vector<StableSpanModel> spans;
    u128 tick = 0;
    {
      auto locked = kernel->lock();
      tick = locked->params->tick_interval;
      for (const auto& [k, v] : locked->metadata.scan_prefix(metadata_prefix::kStreamBuf)) {
        auto rec = StreamBufMetadata::decode({v.data(), v.size()});
        if (!rec) std::abort();
        IngestBufModel b;
        b.file_id = *MetadataKey::file_id(k);
        b.path = dir.path / rec->file_name;
        b.tick_range = {rec->tick_start, tick};
        b.order_within_tick = rec->order_within_tick;
        bufs.push_back(std::move(b));
      }
      for (const auto& [k, v] : locked->metadata.scan_prefix(metadata_prefix::kStreamSpan)) {
        auto rec = StreamSpanMetadata::decode({v.data(), v.size()});
        if (!rec) std::abort();
        StableSpanModel m;
        m.file_id = *MetadataKey::file_id(k);
        m.path = dir.path / rec->file_name;
        m.logical_range = {rec->logical_range_start, rec->logical_range_end};
        m.physical_range = {rec->physical_range_start, rec->physical_range_end};
        m.file_size = rec->file_size;
        m.physical_count = rec->physical_count;
        spans.push_back(std::move(m));
      }
    }
    auto stream = StreamModel::from_metadata(TickInterval(tick), std::move(bufs), std::move(spans));
    EXPECT_TRUE(stream);
    if (!stream) return {};
    kerneltest::KernelDir other;
    MetadataFiles md_files(other.path, "s", "metadata", 1);
    const fs::path first = md_files.next_path();
    if (!KeyValueStore::create(first)) std::abort();
    auto md = Metadata::open(first, md_files);
    if (!md) std::abort();
    auto params = std::make_shared<StoreParams>();
    params->tick_interval = TickInterval(tick);
    KernelModel model;
    model.stream = std::move(*stream);
    auto fresh = Kernel::create(std::move(*md), std::move(params), std::make_shared<LiveSet>(),
                                std::move(model));
    return read_with(*fresh);
  }

  std::vector<u128> read_all() { return read_with(*kernel); }

  // Files of the store directory whose name ends with `suffix`.
  std::vector<fs::path> files_ending(std::string_view suffix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path)) {
      const std::string name = e.path().filename().string();
      if (name.size() >= suffix.size() && name.ends_with(suffix)) out.push_back(e.path());
    }
    return out;
  }

  std::uint64_t generation() {
    auto r = kernel->read();
    if (!r) std::abort();
    return r->file_generation();
  }

 private:
  int written_ = 0;
};

// A deleter over a hand-made plan.
inline StreamDeleter deleter_over(DeleteStore& s, std::vector<PlannedRegion> regions,
                                  KeyBound start = KeyBound::unbounded(),
                                  KeyBound end = KeyBound::unbounded()) {
  DeletionPlan plan;
  plan.start = start;
  plan.end = end;
  plan.regions.assign(regions.begin(), regions.end());
  return StreamDeleter(s.maintenance(), std::move(plan), std::nullopt);
}

// Runs the deletion to its end, deleting the keys `doomed` names; the first error is returned.
template <class Doomed>
Result<void, StreamDeleterError> delete_all(StreamDeleter& d, Doomed doomed) {
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto r = d.run(EventDecision::key([&](u128 k) -> Result<DeleteDecision> {
      return doomed(k) ? DeleteDecision::Delete : DeleteDecision::Keep;
    }));
    if (!r) return std::unexpected(std::move(r).error());
    if (!*r) return d.finish();
  }
  std::abort();
}

}  // namespace oskel::bytes::deletetest
