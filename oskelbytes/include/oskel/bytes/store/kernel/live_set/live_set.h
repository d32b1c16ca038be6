#pragma once

// The live set: the registry of the data files that readers and writers of one store use now.
//
// Per file kind it maps a file's `QuarantineKey` to the file's shared handle, so that all readers
// of one file share one handle, and to the count of read failures the quarantine raises
// (quarantine.h). It also keeps, per tick range and schema, the one writable ingest buffer and its
// writer, and the store's document collections.
//
// Five locks, one per group: ingest buffers (both ingest tables), document collections, stable
// spans, column spans, index sets. Every operation holds exactly one of them and never two.
// Operations that the caller runs under a group's lock take that group's guard as proof; the
// others take their lock for their whole run. Broken invariants stop the program (oskel::Panic).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_errors.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"
#include "oskel/bytes/store/kernel/live_set/live_set_error.h"
#include "oskel/bytes/store/kernel/model/records.h"

namespace oskel::bytes {

class IngestBufWriter;

// A fixed, unseeded hash of a path taken component by component, so that two spellings of one
// path that differ only in separators hash alike.
std::uint64_t live_path_hash(const std::filesystem::path& path);

// The key of every per-file table. In memory only.
struct QuarantineKey {
  FileId file_id;
  std::uint64_t path_hash = 0;
  Schema schema = Schema::Stream;

  static QuarantineKey make(const FileId& id, const std::filesystem::path& path, Schema schema) {
    return {id, live_path_hash(path), schema};
  }
  static QuarantineKey from_stable_span(const StableSpanModel& e) {
    return make(e.file_id, e.path, e.schema);
  }
  static QuarantineKey from_column_span(const ColumnSpanModel& e) {
    return make(e.file_id, e.path, e.schema);
  }
  static QuarantineKey from_index_set(const IndexSetModel& e) {
    return make(e.file_id, e.path, e.schema);
  }
  static QuarantineKey from_ingest_buf(const IngestBufModel& e) {
    return make(e.file_id, e.path, e.schema);
  }
  friend bool operator==(const QuarantineKey&, const QuarantineKey&) = default;
};

// Per-table random seed mixed into the hash of keys (paths come from outside).
struct SeededKeyHash {
  std::uint64_t seed;
  SeededKeyHash();
  std::size_t operator()(const QuarantineKey& k) const noexcept;
};

// Handles. Immutable after creation; freed when the last reference goes.
struct ColumnSpanLiveHandle {
  std::filesystem::path path;
};
// An opened index set (the whole file mapped read-only, its frame headers parsed) and the path.
struct IndexSetHandle {
  std::filesystem::path path;
  std::shared_ptr<const IndexSet> set;
};

// The answer of a get-or-open: the file is open, or it is quarantined (with its handle when the
// file is open).
template <class H>
struct LiveOpen {
  bool quarantined = false;
  std::shared_ptr<const H> handle;
};

template <class H>
struct SpanEntry {
  std::shared_ptr<const H> handle;  // none: a quarantine record of a file that is not open
  std::uint8_t failures = 0;
};

struct IngestBufLiveEntry {
  TickRange tick_range;
  std::shared_ptr<IngestBuf> current;
  // Earlier handles of the same file; none: the entry is only a quarantine record.
  std::optional<std::vector<std::shared_ptr<IngestBuf>>> previous;
  std::uint8_t failures = 0;

  bool has_handles() const { return previous.has_value(); }
};

struct WritableIngestBuf {
  IngestBufModel entry;
  std::shared_ptr<IngestBufWriter> writer;
};

// A document collection's shared state: its opened key-value store behind the lock its writer
// holds while it works.
struct CollectionState {
  explicit CollectionState(KeyValueStore s) : store(std::move(s)) {}
  std::mutex mu;
  KeyValueStore store;
};

struct CollectionKey {
  FileId file_id;
  Schema schema = Schema::Docs;
  static CollectionKey from(const DocumentCollectionModel& e) { return {e.file_id, e.schema}; }
  friend bool operator==(const CollectionKey&, const CollectionKey&) = default;
};

class LiveSet {
 public:
  template <class Tag>
  class Guard {
   public:
    explicit Guard(std::mutex& mu) : lock_(mu) {}

   private:
    std::unique_lock<std::mutex> lock_;
  };
  using IngestGuard = Guard<struct IngestTag>;
  using StableSpanGuard = Guard<struct StableSpanTag>;
  using ColumnSpanGuard = Guard<struct ColumnSpanTag>;
  using IndexSetGuard = Guard<struct IndexSetTag>;
  using CollectionGuard = Guard<struct CollectionTag>;

  LiveSet() = default;
  LiveSet(const LiveSet&) = delete;
  LiveSet& operator=(const LiveSet&) = delete;
  ~LiveSet();

  IngestGuard lock_ingest() { return IngestGuard(ingest_mu_); }
  StableSpanGuard lock_stable_spans() { return StableSpanGuard(stable_mu_); }
  ColumnSpanGuard lock_column_spans() { return ColumnSpanGuard(column_mu_); }
  IndexSetGuard lock_index_sets() { return IndexSetGuard(index_mu_); }
  CollectionGuard lock_collections() { return CollectionGuard(collection_mu_); }

  // Get or open. Counts the kind's OPEN metric when it creates a handle.
  Result<LiveOpen<StableSpanHandle>, LiveSetError> open_stable_span(const StableSpanModel& e);
  Result<LiveOpen<ColumnSpanLiveHandle>, LiveSetError> open_column_span(const ColumnSpanModel& e);
  Result<LiveOpen<IndexSetHandle>, LiveSetError> open_index_set(const IndexSetModel& e);

  // Quarantined becomes LiveSetError::Quarantined (its handle released); Open passes through.
  template <class H>
  static Result<std::shared_ptr<const H>, LiveSetError> refuse_quarantined(LiveOpen<H> r) {
    if (r.quarantined) return std::unexpected(LiveSetError::quarantined());
    return std::move(r.handle);
  }

  // Registers the handle of a stable span built elsewhere; the key must be new.
  void insert_stable_span(const StableSpanGuard&, const StableSpanModel& e,
                          std::shared_ptr<const StableSpanHandle> handle);

  // Ingest buffers.
  // A new reference to the entry's current handle when the entry has handles.
  std::shared_ptr<IngestBuf> get_ingest_buf(const IngestGuard&, const QuarantineKey& key) const;
  // Stores an opened buffer under its key, replacing any entry there; returns its handle.
  std::shared_ptr<IngestBuf> insert_ingest_buf(const IngestGuard&, const IngestBufModel& e,
                                               IngestBuf buf);
  // The shared handle of the buffer `e`, for a reader: the entry's current handle when it has
  // one, else the buffer opened with `open` and registered (an entry that only recorded failures
  // keeps its count). Refused with `Quarantined` once its failure count is above 2; a failure of
  // `open` is `IngestBufOpen` with the failure as cause. Runs under the ingest lock.
  Result<std::shared_ptr<IngestBuf>, LiveSetError> open_ingest_buf(
      const IngestBufModel& e, const std::function<Result<IngestBuf, IngestBufError>()>& open);
  // Registers a buffer a write transaction created or reopened; its writer is taken out of `buf`.
  void insert_writable_ingest_buf(const IngestBufModel& e, IngestBuf& buf);
  // The writable buffer of (tick range, schema): a copy of its entry and its writer.
  std::optional<WritableIngestBuf> find_entry(const IngestGuard&, const TickRange& tick_range,
                                              Schema schema) const;
  void make_ingest_buf_read_only(const IngestGuard&, const QuarantineKey& key);
  // The same, answering a refusal (a writer still referenced elsewhere, or one that cannot be
  // dropped) as an error and leaving the buffer writable.
  Result<void, IngestBufWriteError> try_make_ingest_buf_read_only(const IngestGuard&,
                                                                  const QuarantineKey& key);
  // Makes the buffers read-only under one hold of the ingest lock; stops at the first refusal
  // (the buffers before it stay read-only).
  Result<void, IngestBufWriteError> seal_ingest_bufs(const std::vector<IngestBufModel>& entries);
  void make_ingest_bufs_read_only(const std::vector<IngestBufModel>& entries);
  // Makes every ingest buffer the live set holds open read-only (under its ingest lock); outcomes
  // are not examined.
  void make_open_ingest_bufs_read_only();
  // Makes every buffer read-only and empties both ingest tables; the first failure is returned
  // at once and leaves the tables as they are.
  Result<void, IngestBufError> close_ingest_bufs(const IngestGuard&);

  // Empties the stable span and index set tables, closes the ingest buffers (a failure is
  // IngestBufClose), then empties the collection table. Column spans stay until destruction.
  Result<void, LiveSetError> close();

  // Removal, used by the removal sweep.
  void remove_ingest_buf(const IngestGuard&, const IngestBufModel& e);
  void remove_stable_span(const StableSpanModel& e);
  void remove_column_span(const ColumnSpanModel& e);
  void remove_index_set(const IndexSetModel& e);

  // Document collections.
  // The collection's shared state, opening its key-value store when it is not open yet.
  Result<std::shared_ptr<CollectionState>, LiveSetError> open_collection(
      const DocumentCollectionModel& e);
  std::shared_ptr<CollectionState> insert_collection(const CollectionGuard&,
                                                     const DocumentCollectionModel& e,
                                                     KeyValueStore store);
  void add_collection_file(const CollectionKey& key, const std::filesystem::path& path);
  void remove_collection_file(const CollectionKey& key, const std::filesystem::path& path);
  void remove_collection(const CollectionGuard&, const DocumentCollectionModel& e);
  // The files of a collection (empty when absent); for inspection.
  std::vector<std::filesystem::path> collection_files(const CollectionKey& key);

  // Failure count of an entry, or none when absent; for inspection.
  std::optional<std::uint8_t> stable_span_failures(const StableSpanModel& e);
  std::optional<std::uint8_t> column_span_failures(const ColumnSpanModel& e);
  std::optional<std::uint8_t> ingest_buf_failures(const IngestBufModel& e);

 private:
  friend class Quarantine;

  struct SlotKey {
    TickRange tick_range;
    Schema schema;
    friend bool operator==(const SlotKey&, const SlotKey&) = default;
  };
  struct SlotHash {
    std::size_t operator()(const SlotKey& k) const noexcept;
  };
  struct CollectionKeyHash {
    std::uint64_t seed;
    CollectionKeyHash();
    std::size_t operator()(const CollectionKey& k) const noexcept;
  };
  struct PathHash {
    std::size_t operator()(const std::filesystem::path& p) const noexcept {
      return live_path_hash(p);
    }
  };
  struct PathEq {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
      return a.compare(b) == 0;
    }
  };
  struct CollectionEntry {
    std::unordered_set<std::filesystem::path, PathHash, PathEq> files;
    std::shared_ptr<CollectionState> state;
  };

  template <class H>
  using SpanTable = std::unordered_map<QuarantineKey, SpanEntry<H>, SeededKeyHash>;

  template <class H, class Make>
  Result<LiveOpen<H>, LiveSetError> get_or_open(std::mutex& mu, SpanTable<H>& table,
                                                const QuarantineKey& key, Make&& make);
  template <class H>
  void remove_span(std::mutex& mu, SpanTable<H>& table, const QuarantineKey& key);

  std::mutex ingest_mu_;
  std::unordered_map<QuarantineKey, IngestBufLiveEntry, SeededKeyHash> ingest_;
  std::unordered_map<SlotKey, WritableIngestBuf, SlotHash> writable_;

  std::mutex collection_mu_;
  std::unordered_map<CollectionKey, CollectionEntry, CollectionKeyHash> collections_;

  std::mutex stable_mu_;
  SpanTable<StableSpanHandle> stable_;
  std::mutex column_mu_;
  SpanTable<ColumnSpanLiveHandle> column_;
  std::mutex index_mu_;
  SpanTable<IndexSetHandle> index_;
};

}  // namespace oskel::bytes
