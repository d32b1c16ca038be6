/*
 * Keeps shared handles to open files, so that callers asking for the same file get the same
 * object. Tables keyed by file are filled on a miss; spans, index sets and ingest buffers carry a
 * failure count, and three failures mark an entry as quarantined. Ingest buffers use two tables:
 * ingest_ holds handles by file, writable_ the one writer of a tick range and schema. Removal and
 * the change to read-only rely on shared_ptr use counts, so a caller that keeps a reference makes
 * them fail or panic.
 */
#include "oskel/bytes/store/kernel/live_set/live_set.h"

#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/random.h"

namespace oskel::bytes {
namespace {

constexpr std::uint64_t kPathHashStart = 0xcbf29ce484222325ULL;
// Spreads the input bits over the whole word. Each step can be undone, as the multipliers are odd,
// so two different inputs never give the same result.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb3fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Eight bytes at a time; the length closes each piece so that "ab","c" and "a","bc" differ.
std::uint64_t hash_words(std::uint64_t h, const char* p, std::size_t n) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  std::size_t i = 0;
  // For n = 11 this loop takes one word, and the three bytes left over go into the tail word at
  // shifts 0, 8 and 16. The tail is mixed in even when it is empty.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = std::rotl((h ^ w) * kMul, 29);
  }
  std::uint64_t w = 0;
  for (std::size_t k = i; k < n; ++k)
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[k])) << (8 * (k - i));
  h = std::rotl((h ^ w) * kMul, 29);
  return (h ^ n) * kMul;
}

std::uint64_t seed() { return platform::random_u64(); }

// Making a writer read-only: the writer is dropped when nobody else holds its write state.
// Otherwise the writer is handed back with the `Close` error.
Result<void, IngestBufWriteError> drop_writer(std::shared_ptr<IngestBufWriter>& writer) {
  if (writer->state().use_count() > 1) return std::unexpected(IngestBufWriteError::close());
  writer.reset();
  return {};
}

}  // namespace

std::uint64_t live_path_hash(const std::filesystem::path& path) {
  // The hash of the path's components joined by single separators: a run of separators counts as
  // one and a trailing separator as none, so "/a//b/" and "/a/b" hash alike. Most paths are in
  // that form already and are hashed as they are.
  const std::string& s = path.native();
  // A lone "/" is plain although it ends in a separator, because it has nothing to strip.
  bool plain = s.empty() || s.back() != '/' || s.size() == 1;
  for (std::size_t i = 1; plain && i < s.size(); ++i) plain = !(s[i] == '/' && s[i - 1] == '/');
  if (plain) return hash_words(kPathHashStart, s.data(), s.size());
  std::string joined;
  joined.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '/' && !joined.empty() && joined.back() == '/') continue;
    joined.push_back(s[i]);
  }
  // The size test keeps the root: "//" is joined to "/" and must not become an empty path.
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return hash_words(kPathHashStart, joined.data(), joined.size());
}

// Every hasher built this way draws its own seed, so hash values from different tables or runs
// cannot be compared.
SeededKeyHash::SeededKeyHash() : seed(oskel::bytes::seed()) {}

std::size_t SeededKeyHash::operator()(const QuarantineKey& k) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, k.file_id.bytes.data(), 8);
  std::memcpy(&b, k.file_id.bytes.data() + 8, 8);
  // The second half of the id goes through its own mix first. With a bare xor, swapped halves
  // would collide and equal halves would cancel out.
  return static_cast<std::size_t>(
      mix(seed ^ a ^ mix(b ^ k.path_hash) ^ static_cast<std::uint64_t>(k.schema)));
}

std::size_t LiveSet::SlotHash::operator()(const SlotKey& k) const noexcept {
  // Folds 128 bits into 64 by xoring the halves, so the upper half still has an effect on the
  // hash.
  auto lo = [](u128 v) {
    return static_cast<std::uint64_t>(v) ^ static_cast<std::uint64_t>(v >> 64);
  };
  return static_cast<std::size_t>(mix(lo(k.tick_range.start) ^ mix(lo(k.tick_range.tick_interval)) ^
                                      static_cast<std::uint64_t>(k.schema)));
}

LiveSet::CollectionKeyHash::CollectionKeyHash() : seed(oskel::bytes::seed()) {}

std::size_t LiveSet::CollectionKeyHash::operator()(const CollectionKey& k) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, k.file_id.bytes.data(), 8);
  std::memcpy(&b, k.file_id.bytes.data() + 8, 8);
  return static_cast<std::size_t>(mix(seed ^ a ^ mix(b) ^ static_cast<std::uint64_t>(k.schema)));
}

LiveSet::~LiveSet() = default;

// Returns the handle for key, calling make on a miss. The flag in the result tells that three
// failures were reached: an open handle is still given out with it, while an entry without one
// yields null and is not opened again. A failed make leaves the table as it was, so a later call
// tries afresh.
template <class H, class Make>
Result<LiveOpen<H>, LiveSetError> LiveSet::get_or_open(std::mutex& mu, SpanTable<H>& table,
                                                       const QuarantineKey& key, Make&& make) {
  // Held across make as well, so that two callers cannot open the same file twice and the iterator
  // found below stays valid for the reuse.
  std::lock_guard lock(mu);
  auto it = table.find(key);
  if (it != table.end()) {
    SpanEntry<H>& entry = it->second;
    if (entry.handle) return LiveOpen<H>{entry.failures >= 3, entry.handle};
    if (entry.failures >= 3) return LiveOpen<H>{true, nullptr};
  }
  auto made = make();
  if (!made) return std::unexpected(std::move(made).error());
  std::shared_ptr<const H> handle = std::move(*made);
  if (it != table.end()) {
    // A record of failures of a file that was not open: the open reuses it and its count.
    it->second.handle = handle;
    return LiveOpen<H>{false, std::move(handle)};
  }
  table.emplace(key, SpanEntry<H>{handle, 0});
  return LiveOpen<H>{false, std::move(handle)};
}

// The opener only builds a handle from the model's path, size, range and count, and returns no
// error of its own. It runs on a miss alone, so the metric counts new handles and not calls.
Result<LiveOpen<StableSpanHandle>, LiveSetError> LiveSet::open_stable_span(
    const StableSpanModel& e) {
  return get_or_open(
      stable_mu_, stable_, QuarantineKey::from_stable_span(e),
      [&]() -> Result<std::shared_ptr<const StableSpanHandle>, LiveSetError> {
        StoreMetrics::get().stable_span_open.add();
        return std::make_shared<const StableSpanHandle>(StableSpanHandle{
            e.path, e.file_size, e.physical_range.start, e.physical_range.end, e.physical_count});
      });
}

Result<LiveOpen<ColumnSpanLiveHandle>, LiveSetError> LiveSet::open_column_span(
    const ColumnSpanModel& e) {
  return get_or_open(
      column_mu_, column_, QuarantineKey::from_column_span(e),
      [&]() -> Result<std::shared_ptr<const ColumnSpanLiveHandle>, LiveSetError> {
        StoreMetrics::get().column_span_open.add();
        return std::make_shared<const ColumnSpanLiveHandle>(ColumnSpanLiveHandle{e.path});
      });
}

// Unlike the two span openers above, this one reads the file while index_mu_ is held, so other
// index set lookups wait for it.
Result<LiveOpen<IndexSetHandle>, LiveSetError> LiveSet::open_index_set(const IndexSetModel& e) {
  return get_or_open(
      index_mu_, index_, QuarantineKey::from_index_set(e),
      [&]() -> Result<std::shared_ptr<const IndexSetHandle>, LiveSetError> {
        // Maps the whole file and parses it; counts INDEX_SET_OPEN once open. A failed open
        // drops the mapping again.
        auto set = IndexSet::open_file(e.path);
        if (!set)
          return std::unexpected(
              LiveSetError(LiveSetError::Kind::IndexOpen, set.error().to_error()));
        return std::make_shared<const IndexSetHandle>(IndexSetHandle{e.path, std::move(*set)});
      });
}

// The guard parameter stands for the lock that the caller must already hold. Any entry under the
// key causes the panic, even one that holds just a failure count and no handle.
void LiveSet::insert_stable_span(const StableSpanGuard&, const StableSpanModel& e,
                                 std::shared_ptr<const StableSpanHandle> handle) {
  auto [it, inserted] =
      stable_.emplace(QuarantineKey::from_stable_span(e), SpanEntry<StableSpanHandle>{handle, 0});
  if (!inserted) panic("entry already exists in the live set");
}

// A null result means that there is no entry or that it has no open handles; the failure count is
// not looked at here.
std::shared_ptr<IngestBuf> LiveSet::get_ingest_buf(const IngestGuard&,
                                                   const QuarantineKey& key) const {
  auto it = ingest_.find(key);
  if (it == ingest_.end() || !it->second.has_handles()) return nullptr;
  return it->second.current;
}

std::shared_ptr<IngestBuf> LiveSet::insert_ingest_buf(const IngestGuard&, const IngestBufModel& e,
                                                      IngestBuf buf) {
  auto handle = std::make_shared<IngestBuf>(std::move(buf));
  // Replaces the whole entry of this file, so earlier handles leave the table and the failure
  // count starts again at 0. The table of writers is not touched.
  ingest_.insert_or_assign(
      QuarantineKey::from_ingest_buf(e),
      IngestBufLiveEntry{e.tick_range, handle, std::vector<std::shared_ptr<IngestBuf>>{}, 0});
  return handle;
}

// Gives out the current handle or calls open for a new one, under ingest_mu_ throughout, so open
// must not call a method that takes that lock.
Result<std::shared_ptr<IngestBuf>, LiveSetError> LiveSet::open_ingest_buf(
    const IngestBufModel& e, const std::function<Result<IngestBuf, IngestBufError>()>& open) {
  std::lock_guard lock(ingest_mu_);
  const QuarantineKey key = QuarantineKey::from_ingest_buf(e);
  auto it = ingest_.find(key);
  if (it != ingest_.end()) {
    // Tested before the handles, unlike in get_or_open: after three failures even a buffer that is
    // still open is refused.
    if (it->second.failures >= 3) return std::unexpected(LiveSetError::quarantined());
    if (it->second.has_handles()) return it->second.current;
  }
  auto opened = open();
  if (!opened) {
    return std::unexpected(
        LiveSetError(LiveSetError::Kind::IngestBufOpen, opened.error().to_error()));
  }
  auto handle = std::make_shared<IngestBuf>(std::move(*opened));
  if (it != ingest_.end()) {
    it->second.tick_range = e.tick_range;
    it->second.current = handle;
    // An empty list, not an absent one: insert_writable_ingest_buf and remove_ingest_buf
    // dereference it. The failure count is left alone, so one or two earlier failures still count.
    it->second.previous.emplace();
  } else {
    ingest_.emplace(key, IngestBufLiveEntry{e.tick_range, handle,
                                            std::vector<std::shared_ptr<IngestBuf>>{}, 0});
  }
  return handle;
}

// Splits buf in two: its file part becomes the shared writer in writable_, and a handle without a
// file part, over the same shared state, goes into ingest_. The caller's buf is left without its
// file part. If the slot already has a writer for an earlier file, that writer is dropped and
// replaced.
void LiveSet::insert_writable_ingest_buf(const IngestBufModel& e, IngestBuf& buf) {
  if (buf.writer() == nullptr) panic("attempt to take writer from a read-only ingest buffer");
  std::unique_ptr<IngestBufFilePart> part = std::move(buf.file);
  // The writer() test above is what allows this cast. Ownership passes from the unique to the
  // shared pointer with no gap, as release gives up the part in the same expression.
  std::shared_ptr<IngestBufWriter> writer(static_cast<IngestBufWriter*>(part.release()));
  auto handle = std::make_shared<IngestBuf>(IngestBuf{buf.shared, nullptr});

  std::lock_guard lock(ingest_mu_);
  const SlotKey slot{e.tick_range, e.schema};
  auto wit = writable_.find(slot);
  auto key = QuarantineKey::from_ingest_buf(e);
  auto it = ingest_.find(key);
  if (it != ingest_.end()) {
    if (wit != writable_.end() && wit->second.entry.file_id == e.file_id)
      panic("attempt to insert a duplicate writable ingest buffer");
    IngestBufLiveEntry& entry = it->second;
    if (!entry.has_handles()) {
      entry.tick_range = e.tick_range;
      entry.previous.emplace();
    } else {
      // The older handle is kept in the list, since callers may still hold it; remove_ingest_buf
      // checks each of them later.
      entry.previous->push_back(std::move(entry.current));
    }
    entry.current = handle;
    entry.failures = 0;
  } else {
    ingest_.emplace(key, IngestBufLiveEntry{e.tick_range, handle,
                                            std::vector<std::shared_ptr<IngestBuf>>{}, 0});
  }

  if (wit != writable_.end()) {
    WritableIngestBuf& current = wit->second;
    if (current.entry.file_id == e.file_id)
      panic("attempt to insert a duplicate writable ingest buffer");
    // Order within a tick must strictly grow: after a buffer with order 3, one with 3 or 2 panics
    // and one with 4 is accepted.
    if (current.entry.order_within_tick >= e.order_within_tick)
      panic("attempt to insert a writable ingest buf before the currently writable one");
    // Moving does not change the use count, so a count above 1 means that someone outside the
    // table holds the writer. It is put back before each panic, so the slot never keeps an empty
    // pointer.
    std::shared_ptr<IngestBufWriter> previous = std::move(current.writer);
    if (previous.use_count() > 1) {
      current.writer = std::move(previous);
      panic("could not make previous ingest buffer readonly: there are active references to it");
    }
    if (auto r = drop_writer(previous); !r) {
      current.writer = std::move(previous);
      panic("could not make previous ingest buffer readonly: " + r.error().message());
    }
    current.entry = e;
    current.writer = std::move(writer);
  } else {
    writable_.emplace(slot, WritableIngestBuf{e, std::move(writer)});
  }
}

// The result is a copy that shares the writer. As long as the caller keeps it, the writer's use
// count stays above 1 and the buffer cannot be made read-only.
std::optional<WritableIngestBuf> LiveSet::find_entry(const IngestGuard&,
                                                     const TickRange& tick_range,
                                                     Schema schema) const {
  auto it = writable_.find(SlotKey{tick_range, schema});
  if (it == writable_.end()) return std::nullopt;
  return it->second;
}

// Drops the writer of the given file. It succeeds without doing anything when the file has no open
// handles or when the slot's writer belongs to another file. There are two ways to be refused: a
// reference to the writer itself, or one to its write state; in both the writer goes back into the
// slot.
Result<void, IngestBufWriteError> LiveSet::try_make_ingest_buf_read_only(const IngestGuard&,
                                                                         const QuarantineKey& key) {
  auto it = ingest_.find(key);
  if (it == ingest_.end() || !it->second.has_handles()) return {};
  auto wit = writable_.find(SlotKey{it->second.tick_range, key.schema});
  if (wit == writable_.end() || wit->second.entry.file_id != key.file_id) return {};
  std::shared_ptr<IngestBufWriter> writer = std::move(wit->second.writer);
  if (writer.use_count() > 1) {
    wit->second.writer = std::move(writer);
    return std::unexpected(IngestBufWriteError::close());
  }
  if (auto r = drop_writer(writer); !r) {
    wit->second.writer = std::move(writer);
    return std::unexpected(std::move(r).error());
  }
  // Erased only once the writer is gone, so a slot in the table always has a writer to find.
  writable_.erase(wit);
  return {};
}

// The variant for callers to whom a remaining reference is a broken rule and not an expected
// outcome: it panics where try_make_ingest_buf_read_only returns an error.
void LiveSet::make_ingest_buf_read_only(const IngestGuard& guard, const QuarantineKey& key) {
  auto it = ingest_.find(key);
  if (it == ingest_.end() || !it->second.has_handles()) return;
  auto wit = writable_.find(SlotKey{it->second.tick_range, key.schema});
  if (wit == writable_.end() || wit->second.entry.file_id != key.file_id) return;
  if (wit->second.writer.use_count() > 1) {
    panic("could not make ingest buffer readonly: there are active references to it");
  }
  if (auto r = try_make_ingest_buf_read_only(guard, key); !r) {
    panic("could not make ingest buffer readonly: " + r.error().message());
  }
}

Result<void, IngestBufWriteError> LiveSet::seal_ingest_bufs(
    const std::vector<IngestBufModel>& entries) {
  IngestGuard guard = lock_ingest();
  for (const auto& e : entries) {
    // Stops at the first buffer that refuses; those before it in the list stay read-only.
    OSKEL_TRY(try_make_ingest_buf_read_only(guard, QuarantineKey::from_ingest_buf(e)));
  }
  return {};
}

void LiveSet::make_ingest_bufs_read_only(const std::vector<IngestBufModel>& entries) {
  IngestGuard guard = lock_ingest();
  for (const auto& e : entries) make_ingest_buf_read_only(guard, QuarantineKey::from_ingest_buf(e));
}

void LiveSet::make_open_ingest_bufs_read_only() {
  IngestGuard guard = lock_ingest();
  // The loop may run over ingest_ because the call inside erases from writable_ alone.
  for (const auto& [key, entry] : ingest_) {
    if (entry.has_handles()) make_ingest_buf_read_only(guard, key);
  }
}

// Makes the current handles read-only first and empties both tables after that. An error leaves
// all entries in place, including those already made read-only.
Result<void, IngestBufError> LiveSet::close_ingest_bufs(const IngestGuard&) {
  for (auto& [key, entry] : ingest_) {
    if (!entry.has_handles() || !entry.current) continue;
    OSKEL_TRY(entry.current->make_read_only());
  }
  writable_.clear();
  ingest_.clear();
  return {};
}

// Takes one lock at a time and lets it go before the next. When the ingest buffers fail to close,
// stable spans and index sets are already released while the collections remain open.
Result<void, LiveSetError> LiveSet::close() {
  {
    std::lock_guard lock(stable_mu_);
    stable_.clear();
  }
  {
    std::lock_guard lock(index_mu_);
    index_.clear();
  }
  {
    IngestGuard guard = lock_ingest();
    if (auto r = close_ingest_bufs(guard); !r)
      return std::unexpected(
          LiveSetError(LiveSetError::Kind::IngestBufClose, r.error().to_error()));
  }
  std::lock_guard lock(collection_mu_);
  collections_.clear();
  return {};
}

// Takes the entry out and lets its handle go, provided that the table holds the last reference. An
// entry without a handle is dropped together with its failure count. node is declared after lock,
// so it is destroyed first and the handle is released under the mutex.
template <class H>
void LiveSet::remove_span(std::mutex& mu, SpanTable<H>& table, const QuarantineKey& key) {
  std::unique_lock lock(mu);
  auto node = table.extract(key);
  if (node.empty() || !node.mapped().handle) return;
  if (node.mapped().handle.use_count() > 1) {
    // The entry returns to the table before the panic, so the table still lists a file that is in
    // use.
    table.insert(std::move(node));
    lock.unlock();
    panic("attempt to remove entry with active references");
  }
}

void LiveSet::remove_stable_span(const StableSpanModel& e) {
  remove_span(stable_mu_, stable_, QuarantineKey::from_stable_span(e));
}
void LiveSet::remove_column_span(const ColumnSpanModel& e) {
  remove_span(column_mu_, column_, QuarantineKey::from_column_span(e));
}
void LiveSet::remove_index_set(const IndexSetModel& e) {
  remove_span(index_mu_, index_, QuarantineKey::from_index_set(e));
}

void LiveSet::remove_ingest_buf(const IngestGuard&, const IngestBufModel& e) {
  const QuarantineKey key = QuarantineKey::from_ingest_buf(e);
  auto node = ingest_.extract(key);
  if (node.empty() || !node.mapped().has_handles()) return;
  IngestBufLiveEntry& entry = node.mapped();
  auto wit = writable_.find(SlotKey{entry.tick_range, e.schema});
  // The slot may hold the writer of another file, so the keys are compared. A buffer must be made
  // read-only before it can be removed.
  if (wit != writable_.end() && QuarantineKey::from_ingest_buf(wit->second.entry) == key) {
    ingest_.insert(std::move(node));
    panic("attempt to remove a writable ingest buffer");
  }
  // Each handle must be the last reference; it is made read-only and released. A failure puts
  // the handle back in its place and the entry back in the table.
  auto release = [](std::shared_ptr<IngestBuf>& h) -> std::optional<std::string> {
    if (!h) return std::nullopt;
    if (h.use_count() > 1) return "attempt to remove ingest buf with active references";
    if (auto r = h->make_read_only(); !r) return r.error().message();
    h.reset();
    return std::nullopt;
  };
  std::optional<std::string> failure;
  auto& prev = *entry.previous;
  std::size_t released = 0;
  // The counter also steps past the handle that failed. If the second of three fails, released is
  // 2 and the erase below removes just the first; the failed one and the third stay. The current
  // handle is tried only when all previous ones are gone.
  for (; released < prev.size() && !failure; ++released) failure = release(prev[released]);
  if (failure) {
    prev.erase(prev.begin(), prev.begin() + static_cast<std::ptrdiff_t>(released - 1));
  } else {
    prev.clear();
    failure = release(entry.current);
  }
  if (failure) {
    ingest_.insert(std::move(node));
    panic(*failure);
  }
}

Result<std::shared_ptr<CollectionState>, LiveSetError> LiveSet::open_collection(
    const DocumentCollectionModel& e) {
  // Held from the lookup to the insert, so two callers cannot both open the store. Readers and
  // writers share the returned state and use its own mutex for the store.
  CollectionGuard guard = lock_collections();
  auto it = collections_.find(CollectionKey::from(e));
  if (it != collections_.end() && it->second.state) return it->second.state;
  auto store = KeyValueStore::open(e.path);
  if (!store)
    return std::unexpected(LiveSetError(LiveSetError::Kind::KeyValueStoreOpen, store.error()));
  return insert_collection(guard, e, std::move(*store));
}

std::shared_ptr<CollectionState> LiveSet::insert_collection(const CollectionGuard&,
                                                            const DocumentCollectionModel& e,
                                                            KeyValueStore store) {
  auto state = std::make_shared<CollectionState>(std::move(store));
  CollectionEntry entry;
  // The set starts with the listed file. While it names more than one, remove_collection refuses
  // the entry.
  entry.files.insert(e.path);
  entry.state = state;
  if (!collections_.emplace(CollectionKey::from(e), std::move(entry)).second)
    panic("document collection already exists");
  return state;
}

void LiveSet::add_collection_file(const CollectionKey& key, const std::filesystem::path& path) {
  std::unique_lock lock(collection_mu_);
  auto it = collections_.find(key);
  if (it == collections_.end()) {
    // The mutex is given up before the panic; the same order is used in remove_collection_file.
    lock.unlock();
    panic("missing document collection");
  }
  it->second.files.insert(path);
}

void LiveSet::remove_collection_file(const CollectionKey& key, const std::filesystem::path& path) {
  std::unique_lock lock(collection_mu_);
  auto it = collections_.find(key);
  if (it == collections_.end()) {
    lock.unlock();
    panic("missing document collection");
  }
  it->second.files.erase(path);
}

// Takes the collection out unless it is still in use; otherwise the entry goes back and the call
// panics. An unknown collection is ignored.
void LiveSet::remove_collection(const CollectionGuard&, const DocumentCollectionModel& e) {
  auto node = collections_.extract(CollectionKey::from(e));
  if (node.empty()) return;
  CollectionEntry& entry = node.mapped();
  const char* failure = nullptr;
  if (entry.files.size() > 1) {
    failure = "attempt to remove entry with active checkpoints";
  } else if (entry.state) {
    if (entry.state.use_count() > 1) {
      // The store is examined only after this test: with a single reference left, nobody else can
      // reach it through the state, so its mutex is not needed. The test of the store is still
      // required, because a DocumentCollectionReader keeps a snapshot but not the state.
      failure = "attempt to remove entry with active references";
    } else if (entry.state->store.active() || entry.state->store.reader_count() > 0) {
      failure = "attempt to remove entry with active readers or writers";
    }
  }
  if (failure != nullptr) {
    collections_.insert(std::move(node));
    panic(failure);
  }
}

std::vector<std::filesystem::path> LiveSet::collection_files(const CollectionKey& key) {
  std::lock_guard lock(collection_mu_);
  auto it = collections_.find(key);
  if (it == collections_.end()) return {};
  // A copy, which the caller can use after the lock is released; an unknown key gives an empty
  // list.
  return {it->second.files.begin(), it->second.files.end()};
}

// No value means that the file has no entry, while 0 means an entry without failures; the two
// methods below answer alike.
std::optional<std::uint8_t> LiveSet::stable_span_failures(const StableSpanModel& e) {
  std::lock_guard lock(stable_mu_);
  auto it = stable_.find(QuarantineKey::from_stable_span(e));
  if (it == stable_.end()) return std::nullopt;
  return it->second.failures;
}
std::optional<std::uint8_t> LiveSet::column_span_failures(const ColumnSpanModel& e) {
  std::lock_guard lock(column_mu_);
  auto it = column_.find(QuarantineKey::from_column_span(e));
  if (it == column_.end()) return std::nullopt;
  return it->second.failures;
}
std::optional<std::uint8_t> LiveSet::ingest_buf_failures(const IngestBufModel& e) {
  std::lock_guard lock(ingest_mu_);
  auto it = ingest_.find(QuarantineKey::from_ingest_buf(e));
  if (it == ingest_.end()) return std::nullopt;
  return it->second.failures;
}

}  // namespace oskel::bytes
