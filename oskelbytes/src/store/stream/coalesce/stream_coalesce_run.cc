// The coalescing run: one planned run of the event stream rewritten as a single new stable span.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/compression_choice.h"
#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce.h"
#include "oskel/bytes/store/stream/read/store_reader.h"
#include "oskel/bytes/store/kernel/transactions/maintenance_commits.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/clock.h"
#include "oskel/std/platform/process.h"
#include "oskel/std/platform/thread.h"

namespace oskel::bytes {

std::int64_t StreamCoalesceStore::now() const {
  return now_unix_ns ? now_unix_ns() : platform::unix_time_ns();
}

namespace {

using Kind = StreamCoalesceError::Kind;

std::unexpected<StreamCoalesceError> fail(Kind kind, Error cause) {
  return std::unexpected(StreamCoalesceError(kind, std::move(cause)));
}

// The region as a read opens it: every file of the region, the quarantined ones included (their
// open is refused, which fails the run, so a file is never removed unread), each buffer read as
// far as the view knows it to be committed.
ReadRegion read_region_of(const KernelReadTransaction& view, const StreamRegion& region) {
  ReadRegion out;
  out.range = region.range;
  if (const StableSpanModel* span = region.span()) out.span = *span;
  if (const auto* bufs = region.bufs()) {
    for (const IngestBufModel& buf : *bufs) {
      ReadIngestBuf rb{buf, std::nullopt};
      if (const IngestBufWriteState* state = view.write_states().find(buf.file_id)) {
        rb.head.emplace(state->committed_length());
      }
      out.bufs.push_back(std::move(rb));
    }
  }
  return out;
}

// Reads every event of one region in ascending order and hands its decoded text to `take`. A
// read failure is `Read` (the reader hands a corrupt or missing file to the quarantine as it
// closes), a decode failure `ReadRecord`; an error of `take` is returned as it is.
template <class Take>
Result<void, StreamCoalesceError> read_region(const KernelMaintenanceTransaction& tx,
                                              const ReadRegion& region, Take&& take) {
  StoreReader reader =
      StoreReader::single(tx.view().fork(), region, region.range, ReadDirection::Forwards);
  while (true) {
    auto event = reader.next_record();
    if (!event) {
      (void)reader.close();
      return fail(Kind::Read, std::move(event).error());
    }
    if (*event == nullptr) break;
    const u128 id = (*event)->id;
    auto text = reader.decode(**event);
    if (!text) {
      (void)reader.close();
      return fail(Kind::ReadRecord, std::move(text).error());
    }
    if (auto r = take(id, *text); !r) {
      (void)reader.close();
      return std::unexpected(std::move(r).error());
    }
  }
  (void)reader.close();
  return {};
}

// Decoded events in read order, their texts end to end. A batch is closed before an event would
// take it past `kBatchTextBytes`, so its buffer is sized once; an event larger than that has a
// batch of its own.
constexpr std::size_t kBatchTextBytes = 256 * 1024;

struct TextBatch {
  struct Event {
    u128 id;
    std::size_t end;  // of its text
  };
  std::vector<Event> events;
  // Sized at the first event and never grown (nor cleared first, as a vector's would be).
  std::unique_ptr<std::uint8_t[]> text;
  std::size_t text_len = 0;
  // The trainer's pieces of every text, cut by the thread that read the batch so that the thread
  // feeding the trainer only counts them. Only that thread uses them after the batch is handed
  // on, and it drops them once they are counted (the text may be kept for the writing pass).
  struct Cut {
    std::size_t min_len = 0;
    std::vector<std::uint32_t> ends;
    std::vector<std::uint64_t> hashes;
    // Per event, where its ends and hashes end, and whether it was cut at all.
    struct Mark {
      std::size_t ends_end = 0;
      std::size_t hashes_end = 0;
      bool cut = false;
    };
    std::vector<Mark> to;
  };
  mutable std::unique_ptr<Cut> cut;

  std::size_t size() const { return events.size(); }
  bool empty() const { return events.empty(); }
  bool takes(std::size_t len) const { return empty() || text_len + len <= kBatchTextBytes; }
  u128 id(std::size_t i) const { return events[i].id; }
  std::span<const std::uint8_t> at(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : events[i - 1].end;
    return {text.get() + from, events[i].end - from};
  }
  // Cuts every text for a trainer with `min_len` (a text too long to cut is left to the trainer),
  // into the cut given.
  void cut_for(std::size_t min_len, std::unique_ptr<Cut> c) {
    c->min_len = min_len;
    c->ends.clear();
    c->hashes.clear();
    c->to.clear();
    c->to.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
      // A text that cannot be cut appends nothing.
      const bool cut_text = DictionaryTrainer::cut_text(at(i), min_len, c->ends, c->hashes);
      c->to.push_back(Cut::Mark{c->ends.size(), c->hashes.size(), cut_text});
    }
    cut = std::move(c);
  }
  // The cut of the i-th text, when it has one.
  std::optional<DictionaryTrainer::CutText> cut_of(std::size_t i) const {
    if (!cut || !cut->to[i].cut) return std::nullopt;
    const Cut::Mark from = i == 0 ? Cut::Mark{} : cut->to[i - 1];
    const Cut::Mark& to = cut->to[i];
    return DictionaryTrainer::CutText{
        cut->min_len, std::span(cut->ends).subspan(from.ends_end, to.ends_end - from.ends_end),
        std::span(cut->hashes).subspan(from.hashes_end, to.hashes_end - from.hashes_end)};
  }
  void add(u128 id, std::string_view t) {
    if (empty()) {
      text = std::make_unique_for_overwrite<std::uint8_t[]>(std::max(kBatchTextBytes, t.size()));
      events.reserve(kBatchEvents);
    }
    if (!t.empty()) std::memcpy(text.get() + text_len, t.data(), t.size());
    text_len += t.size();
    events.push_back(Event{id, text_len});
  }

 private:
  static constexpr std::size_t kBatchEvents = 1024;
};
using SharedBatch = std::shared_ptr<const TextBatch>;

// The cuts the trainer has counted, for the readers to cut into again: their vectors keep their
// room, so a cut neither grows them nor faults in fresh pages, and the thread feeding the trainer
// does not free what the readers allocated.
class CutPool {
 public:
  std::unique_ptr<TextBatch::Cut> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<TextBatch::Cut> c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    return std::make_unique<TextBatch::Cut>();
  }
  void give(std::unique_ptr<TextBatch::Cut> c) {
    if (!c) return;
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(c));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<TextBatch::Cut>> free_;
};

// Where the readers cut the texts for the trainer: the trainer's minimum piece length and the
// pool the cuts come from.
struct CutFor {
  std::size_t min_len = 0;
  CutPool* pool = nullptr;
};

// Fills batches from reads and hands each on as it closes, cut for the trainer when asked.
class Batcher {
 public:
  explicit Batcher(std::optional<CutFor> cut_for = std::nullopt) : cut_for_(cut_for) {}
  template <class Hand>
  Result<void, StreamCoalesceError> add(u128 id, std::string_view text, Hand&& hand) {
    if (!current_->takes(text.size())) OSKEL_TRY(flush(hand));
    current_->add(id, text);
    return {};
  }
  // Hands on the batch being filled, when it holds anything.
  template <class Hand>
  Result<void, StreamCoalesceError> flush(Hand&& hand) {
    if (current_->empty()) return {};
    std::shared_ptr<TextBatch> full = std::exchange(current_, std::make_shared<TextBatch>());
    if (cut_for_) full->cut_for(cut_for_->min_len, cut_for_->pool->take());
    return hand(SharedBatch(std::move(full)));
  }

 private:
  std::shared_ptr<TextBatch> current_ = std::make_shared<TextBatch>();
  std::optional<CutFor> cut_for_;
};

// A queue between threads that holds at most `capacity` items; closing it lets the consumers
// drain what is left and then see the end. A wake-up is a system call, costly beside handing on
// one item, so a side is woken only when it waits, and a producer that found the queue full
// waits until it is half empty: it then puts several items for one wake-up. Likewise consumers
// that found it empty may be left waiting until it holds `wake_at` items, or until `kick`.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity, std::size_t wake_at = 1)
      : capacity_(capacity), wake_at_(wake_at) {}
  void push(T item) {
    std::unique_lock lock(mutex_);
    if (items_.size() >= capacity_ && !closed_) {
      ++waiting_producers_;
      not_full_.wait(lock, [&] { return items_.size() <= capacity_ / 2 || closed_; });
      --waiting_producers_;
    }
    items_.push_back(std::move(item));
    const bool wake = waiting_consumers_ > 0 && items_.size() >= wake_at_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }
  // Wakes the waiting consumers for the items held, however few.
  void kick() {
    std::unique_lock lock(mutex_);
    const bool wake = waiting_consumers_ > 0 && !items_.empty();
    lock.unlock();
    if (wake) not_empty_.notify_all();
  }
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    if (items_.empty() && !closed_) {
      ++waiting_consumers_;
      not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
      --waiting_consumers_;
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    const bool wake = waiting_producers_ > 0 && items_.size() <= capacity_ / 2;
    lock.unlock();
    if (wake) not_full_.notify_all();
    return item;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t wake_at_;
  std::size_t waiting_producers_ = 0, waiting_consumers_ = 0;
  bool closed_ = false;
};

// Reads the regions on worker threads, each region whole by one thread and the regions taken in
// order, and hands their batches on to the calling thread in region order, each region's in read
// order, as one thread reading them one after the other would. A later region's reader runs
// ahead of the hand-over while the text read and not yet handed on stays below `ahead_limit`
// bytes; the reader of the region being handed on waits only for its own batches to be taken, so
// the hand-over always moves.
class RegionReads {
 public:
  RegionReads(const KernelMaintenanceTransaction& tx, const std::vector<ReadRegion>& regions,
              std::uint32_t workers, std::uint64_t ahead_limit,
              std::optional<CutFor> cut_for = std::nullopt)
      : tx_(tx),
        regions_(regions),
        slots_(regions.size()),
        ahead_limit_(ahead_limit),
        ahead_low_(ahead_limit - ahead_limit / 4),
        cut_for_(cut_for) {
    const std::size_t n = std::min<std::size_t>(workers, regions.size());
    for (std::size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        platform::set_current_thread_name("stream coalesce");
        read_regions();
      });
    }
  }
  RegionReads(const RegionReads&) = delete;
  RegionReads& operator=(const RegionReads&) = delete;
  ~RegionReads() { stop(); }

  // Hands every batch on in order. At a failure the batches of the failing region read before it
  // are handed on first and the failure is returned; an error of `hand` is returned as it is.
  // Either way the workers stop.
  template <class Hand>
  Result<void, StreamCoalesceError> hand_in_order(Hand&& hand) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      while (true) {
        SharedBatch batch;
        {
          std::unique_lock lock(mutex_);
          if (slot.batches.empty() && !slot.done) {
            handing_waits_ = true;
            read_.wait(lock, [&] { return !slot.batches.empty() || slot.done; });
            handing_waits_ = false;
          }
          if (slot.batches.empty()) {
            if (slot.failure) {
              auto failure = std::move(*slot.failure);
              lock.unlock();
              stop();
              return std::unexpected(std::move(failure));
            }
            head_ = i + 1;
            const bool wake = head_waits_ + ahead_waits_ > 0;
            lock.unlock();
            if (wake) room_.notify_all();
            break;
          }
          batch = std::move(slot.batches.front());
          slot.batches.pop_front();
          ahead_bytes_ -= batch->text_len;
          const bool wake = (head_waits_ > 0 && slot.batches.size() < kQueuedAtHead / 2) ||
                            (ahead_waits_ > 0 && ahead_bytes_ < ahead_low_);
          lock.unlock();
          if (wake) room_.notify_all();
        }
        if (auto r = hand(std::move(batch)); !r) {
          stop();
          return r;
        }
      }
    }
    stop();
    return {};
  }

 private:
  static constexpr std::size_t kQueuedAtHead = 16;

  struct Slot {
    std::deque<SharedBatch> batches;
    bool done = false;
    std::optional<StreamCoalesceError> failure;
  };

  void read_regions() {
    while (true) {
      std::size_t i;
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || next_ == slots_.size()) return;
        i = next_++;
      }
      auto publish = [&](SharedBatch batch) -> Result<void, StreamCoalesceError> {
        std::unique_lock lock(mutex_);
        // A reader that had to wait goes on once there is room for several batches.
        for (bool waited = false;; waited = true) {
          if (stopping_) break;
          const bool at_head = i == head_;
          if (at_head && slots_[i].batches.size() < (waited ? kQueuedAtHead / 2 : kQueuedAtHead))
            break;
          if (!at_head && ahead_bytes_ < (waited ? ahead_low_ : ahead_limit_)) break;
          std::size_t& waits = at_head ? head_waits_ : ahead_waits_;
          ++waits;
          room_.wait(lock);
          --waits;
        }
        if (stopping_) return fail(Kind::Read, CoalesceRunError::stopped());
        ahead_bytes_ += batch->text_len;
        slots_[i].batches.push_back(std::move(batch));
        const bool wake = handing_waits_ && i == head_;
        lock.unlock();
        if (wake) read_.notify_one();
        return {};
      };
      Batcher batcher(cut_for_);
      auto r =
          read_region(tx_, regions_[i],
                      [&](u128 id, std::string_view text) -> Result<void, StreamCoalesceError> {
                        return batcher.add(id, text, publish);
                      });
      // What was read before a failure is handed on too.
      auto flushed = batcher.flush(publish);
      if (r && !flushed) r = std::move(flushed);
      std::unique_lock lock(mutex_);
      if (!r) slots_[i].failure.emplace(std::move(r).error());
      slots_[i].done = true;
      const bool wake = handing_waits_ && i == head_;
      const bool stopping = stopping_;
      lock.unlock();
      if (wake) read_.notify_one();
      if (stopping) return;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  const KernelMaintenanceTransaction& tx_;
  const std::vector<ReadRegion>& regions_;
  std::mutex mutex_;
  std::condition_variable read_, room_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;  // the first region no worker has taken
  std::size_t head_ = 0;  // the region being handed on
  const std::uint64_t ahead_limit_;
  // Where a reader that waited for the text ahead to shrink goes on.
  const std::uint64_t ahead_low_;
  const std::optional<CutFor> cut_for_;
  std::uint64_t ahead_bytes_ = 0;
  bool stopping_ = false;
  // Who waits, so that a wake-up is sent only to a thread that waits for it: the hand-over for
  // the head region, its reader, the readers of later regions.
  bool handing_waits_ = false;
  std::size_t head_waits_ = 0, ahead_waits_ = 0;
  std::vector<std::thread> threads_;
};

// Offers the sampled texts to the trainer in read order, one event per lock hold as the store's
// writers do: on a thread of its own, so that reading the next events goes on meanwhile, or on
// the calling thread.
class TrainerFeed {
 public:
  // The cuts counted go back to `cuts` when given.
  TrainerFeed(SharedDictionaryTrainer* trainer, bool threaded, CutPool* cuts = nullptr)
      : trainer_(trainer), cuts_(cuts) {
    if (trainer_ != nullptr && threaded) {
      queue_.emplace(kQueued);
      thread_ = std::thread([this] {
        platform::set_current_thread_name("stream coalesce");
        while (std::optional<SharedBatch> batch = queue_->pop()) observe(**batch);
      });
    }
  }
  TrainerFeed(const TrainerFeed&) = delete;
  TrainerFeed& operator=(const TrainerFeed&) = delete;
  ~TrainerFeed() { finish(); }

  void take(const SharedBatch& batch) {
    if (trainer_ == nullptr) return;
    if (queue_) {
      queue_->push(batch);
    } else {
      observe(*batch);
    }
  }
  // Returns once every batch taken has been observed.
  void finish() {
    if (!thread_.joinable()) return;
    queue_->close();
    thread_.join();
  }

 private:
  static constexpr std::size_t kQueued = 16;
  void observe(const TextBatch& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::optional<DictionaryTrainer::CutText> cut = batch.cut_of(i);
      std::lock_guard lock(trainer_->mutex);
      if (cut) {
        trainer_->trainer.observe_cut_text(batch.at(i), *cut);
      } else {
        trainer_->trainer.observe_text(batch.at(i));
      }
    }
    if (cuts_ != nullptr) {
      cuts_->give(std::move(batch.cut));
    } else {
      batch.cut.reset();
    }
  }
  SharedDictionaryTrainer* trainer_;
  CutPool* cuts_;
  std::optional<BoundedQueue<SharedBatch>> queue_;
  std::thread thread_;
};

// The encoded payloads of one batch, end to end; `done` events were encoded, and when that is
// short of the batch, `failure` is why the next one could not be.
struct EncodedBatch {
  std::vector<u128> ids;  // of every event of the batch
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;
  std::size_t done = 0;
  std::optional<Error> failure;

  void take_ids(const TextBatch& text) {
    ids.clear();
    for (std::size_t i = 0; i < text.size(); ++i) ids.push_back(text.id(i));
  }
  void encode(const Compression& compression, const TextBatch& text) {
    take_ids(text);
    bytes.clear();
    ends.clear();
    done = 0;
    failure.reset();
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (auto e = encode_record_payload(compression, text.at(i), bytes); !e) {
        failure.emplace(std::move(e).error());
        return;
      }
      ends.push_back(bytes.size());
      done = i + 1;
    }
  }
  std::span<const std::uint8_t> at(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends[i - 1];
    return std::span(bytes).subspan(from, ends[i] - from);
  }
};

// Encodes batches on worker threads (or on the calling thread) and appends their events to the
// builder in the order the batches were put, checking on the way that ids only grow. An append
// error is returned by the `put` or `finish` that meets it; after one, nothing more is appended.
class SpanWriter {
 public:
  SpanWriter(const Compression& compression, StableSpanBuilder& builder, std::uint32_t workers)
      : compression_(compression), builder_(builder) {
    if (workers <= 1) return;
    // The appends are usually slower than the workers together, which would then wait for every
    // batch put: a worker that found no batch waits for several.
    jobs_.emplace(std::size_t{workers} * 2, workers);
    for (std::uint32_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this] {
        platform::set_current_thread_name("stream coalesce");
        while (std::optional<std::shared_ptr<Slot>> slot = jobs_->pop()) {
          if (!stopping_.load(std::memory_order_relaxed)) {
            (*slot)->encoded.encode(compression_, *(*slot)->text);
          } else {
            (*slot)->encoded.take_ids(*(*slot)->text);
          }
          // The appends need only the ids: the text is given back here, so that its pages are
          // unmapped off the appending thread, which sets the pace.
          (*slot)->text.reset();
          bool wake;
          {
            std::lock_guard lock(mutex_);
            (*slot)->ready = true;
            wake = awaited_ == slot->get();
          }
          // Woken under the lock, the appends would at once wait for it again.
          if (wake) ready_.notify_one();
        }
      });
    }
  }
  SpanWriter(const SpanWriter&) = delete;
  SpanWriter& operator=(const SpanWriter&) = delete;
  ~SpanWriter() { stop(); }

  Result<void, StreamCoalesceError> put(SharedBatch batch) {
    if (!jobs_) {
      inline_.encode(compression_, *batch);
      return append(inline_);
    }
    auto slot = std::make_shared<Slot>();
    slot->text = std::move(batch);
    if (!spare_.empty()) {
      slot->encoded = std::move(spare_.back());
      spare_.pop_back();
    }
    pending_.push_back(slot);
    jobs_->push(std::move(slot));
    while (pending_.size() > 2 * workers_.size()) OSKEL_TRY(append_front());
    return {};
  }
  // Appends every batch put.
  Result<void, StreamCoalesceError> finish() {
    while (!pending_.empty()) OSKEL_TRY(append_front());
    stop();
    return {};
  }

  std::uint64_t sequence_recover_max() const { return sequence_recover_max_; }

 private:
  struct Slot {
    SharedBatch text;  // until encoded
    EncodedBatch encoded;
    bool ready = false;  // under the writer's mutex
  };

  Result<void, StreamCoalesceError> append_front() {
    std::shared_ptr<Slot> slot = std::move(pending_.front());
    pending_.pop_front();
    {
      std::unique_lock lock(mutex_);
      if (!slot->ready) {
        // Its batch may still be queued, too few to wake a worker.
        lock.unlock();
        jobs_->kick();
        lock.lock();
        awaited_ = slot.get();
        ready_.wait(lock, [&] { return slot->ready; });
        awaited_ = nullptr;
      }
    }
    auto r = append(slot->encoded);
    if (!r) stopping_.store(true, std::memory_order_relaxed);
    spare_.push_back(std::move(slot->encoded));
    return r;
  }

  Result<void, StreamCoalesceError> append(const EncodedBatch& encoded) {
    for (std::size_t i = 0; i < encoded.ids.size(); ++i) {
      const u128 id = encoded.ids[i];
      // The regions are disjoint and each read ascends, so ids only grow; a file that says
      // otherwise is damaged, and the builder must not be handed it.
      if (last_ && id <= *last_) {
        return fail(Kind::Append, CoalesceRunError::event_order(id, *last_));
      }
      if (i == encoded.done) return fail(Kind::Append, *encoded.failure);
      if (auto a = builder_.append(StableSpanEvent{encoded.at(i), id}); !a) {
        return fail(Kind::Append, a.error().to_error());
      }
      last_ = id;
      sequence_recover_max_ = std::max(sequence_recover_max_, static_cast<std::uint64_t>(id));
    }
    return {};
  }

  void stop() {
    if (!jobs_) return;
    stopping_.store(true, std::memory_order_relaxed);
    jobs_->close();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    jobs_.reset();
  }

  const Compression& compression_;
  StableSpanBuilder& builder_;
  std::optional<u128> last_;
  std::uint64_t sequence_recover_max_ = 0;
  EncodedBatch inline_;
  // Batches put and not yet appended, in order; the encoded buffers of appended ones, for reuse.
  std::deque<std::shared_ptr<Slot>> pending_;
  std::vector<EncodedBatch> spare_;
  std::optional<BoundedQueue<std::shared_ptr<Slot>>> jobs_;
  std::mutex mutex_;
  std::condition_variable ready_;
  const Slot* awaited_ = nullptr;  // the batch the appends wait for, under the mutex
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
};

std::uint32_t thread_count(const StreamCoalesceStore& store) {
  if (store.threads != 0) return store.threads;
  return std::min(platform::logical_cpu_count(), kDefaultCoalesceThreads);
}

std::uint64_t kept_text_limit(const StreamCoalesceStore& store) {
  if (store.kept_text_limit) return *store.kept_text_limit;
  // A sixteenth of what the process may use: the machine's memory, or its cgroup's limit when
  // that is lower.
  std::uint64_t memory = platform::physical_memory_bytes();
  if (const auto limit = platform::cgroup_memory_limit(); limit && (memory == 0 || *limit < memory))
    memory = *limit;
  return memory == 0 ? std::uint64_t{256} << 20 : memory / 16;
}

// The text the readers of later regions may hold before it is handed on: a quarter of the text
// the run may keep, at most 64 MiB.
std::uint64_t read_ahead_limit(const StreamCoalesceStore& store) {
  return std::min(kept_text_limit(store) / 4, std::uint64_t{64} << 20);
}

}  // namespace

CoalesceResult stream_coalesce_run(KernelMaintenanceTransaction& tx, std::vector<StreamRegion> run,
                                   const StreamCoalesceStore& store) {
  // Collect.
  std::vector<IngestBufModel> bufs;
  ConsumedStableSpans spans;
  for (const StreamRegion& region : run) {
    if (const auto* b = region.bufs()) bufs.insert(bufs.end(), b->begin(), b->end());
    if (const StableSpanModel* s = region.span()) spans.emplace(s->file_id, *s);
  }

  // Stop new writes. Sealing takes the write lock, so a write in progress completes first; the
  // view is renewed afterwards, so the heads read below include every record committed before
  // the seal. With the view's older heads, such records would be removed with their buffers
  // without having been read. A buffer the live set refuses to seal (a writer still holds it)
  // fails the run before anything is read: the buffers stay in place for a later plan.
  if (auto sealed = tx.seal_ingest_bufs(bufs); !sealed)
    return fail(Kind::EnsureReadOnly, sealed.error());
  tx.renew();

  if (run.empty()) panic("empty run to coalesce");
  const u128 start = run.front().range.start;
  const u128 end = run.back().range.end;

  std::vector<ReadRegion> regions;
  regions.reserve(run.size());
  for (const StreamRegion& region : run) regions.push_back(read_region_of(tx.view(), region));

  const std::uint32_t threads = thread_count(store);
  // Sampling pass: train the dictionary and estimate the size, keeping the decoded text for the
  // writing pass while it stays within the limit. The trainer sees every event up to a failure,
  // in read order, whether it runs on its own thread or not.
  SharedDictionaryTrainer* trainer =
      store.trainer && store.trainer->trainer ? store.trainer->trainer.get() : nullptr;
  std::uint64_t estimate = 0;
  std::vector<SharedBatch> kept;
  bool keeping = true;
  {
    // The readers cut the texts for the trainer when it is fed on a thread of its own.
    CutPool cuts;
    std::optional<CutFor> cut_for;
    if (trainer != nullptr && threads > 1) {
      std::lock_guard lock(trainer->mutex);
      cut_for = CutFor{trainer->trainer.min_len, &cuts};
    }
    const std::uint64_t limit = kept_text_limit(store);
    std::uint64_t kept_bytes = 0;
    TrainerFeed feed(trainer, threads > 1, &cuts);
    auto hand = [&](SharedBatch batch) -> Result<void, StreamCoalesceError> {
      if (keeping) {
        kept_bytes += batch->text_len;
        if (kept_bytes > limit) {
          keeping = false;
          std::vector<SharedBatch>().swap(kept);
        } else {
          kept.push_back(batch);
        }
      }
      feed.take(batch);
      return {};
    };
    if (threads > 1 && regions.size() > 1) {
      RegionReads reads(tx, regions, threads, read_ahead_limit(store), cut_for);
      OSKEL_TRY(reads.hand_in_order([&](SharedBatch batch) {
        estimate += batch->text_len;
        return hand(std::move(batch));
      }));
    } else {
      Batcher batcher;
      for (const ReadRegion& region : regions) {
        auto r = read_region(
            tx, region, [&](u128 id, std::string_view text) -> Result<void, StreamCoalesceError> {
              estimate += text.size();
              return batcher.add(id, text, hand);
            });
        if (!r) {
          (void)batcher.flush(hand);
          return std::unexpected(std::move(r).error());
        }
      }
      (void)batcher.flush(hand);
    }
  }

  // Choose the compression.
  FileMetaValues meta;
  if (auto r =
          CompressionChooser(store.trainer).choose(CompressionDataKind::Stream, estimate, meta);
      !r) {
    return fail(Kind::WriteMeta, std::move(r).error());
  }

  // Create the span under a temporary name; dropped before it finishes, the builder removes it.
  const StoreFiles& files = tx.view().kernel()->files();
  auto builder = StableSpanBuilder::create(files.tmp_path(), std::move(meta));
  if (!builder) return fail(Kind::CreateSpan, builder.error().to_error());

  // Writing pass: from the kept text, or reading the regions again; either way every event
  // reaches the builder in read order.
  auto compression = Compression::from_file_meta(builder->meta_records());
  if (!compression) return fail(Kind::ReadMeta, compression.error().to_error());
  SpanWriter writer(*compression, *builder, threads);
  auto put = [&](SharedBatch batch) { return writer.put(std::move(batch)); };
  // The events read before a read failure are appended first, as a failure among them comes
  // first.
  auto after_read_failure = [&](StreamCoalesceError e) -> CoalesceResult {
    if (e.kind() == Kind::Read || e.kind() == Kind::ReadRecord) OSKEL_TRY(writer.finish());
    return std::unexpected(std::move(e));
  };
  if (keeping) {
    for (SharedBatch& batch : kept) OSKEL_TRY(writer.put(std::exchange(batch, nullptr)));
  } else if (threads > 1 && regions.size() > 1) {
    RegionReads reads(tx, regions, threads, read_ahead_limit(store));
    if (auto r = reads.hand_in_order(put); !r) return after_read_failure(std::move(r).error());
  } else {
    Batcher batcher;
    for (const ReadRegion& region : regions) {
      auto r = read_region(
          tx, region, [&](u128 id, std::string_view text) -> Result<void, StreamCoalesceError> {
            return batcher.add(id, text, put);
          });
      if (!r) {
        const Kind kind = r.error().kind();
        if (kind == Kind::Read || kind == Kind::ReadRecord) OSKEL_TRY(batcher.flush(put));
        return after_read_failure(std::move(r).error());
      }
    }
    OSKEL_TRY(batcher.flush(put));
  }
  OSKEL_TRY(writer.finish());
  const std::uint64_t sequence_recover_max = writer.sequence_recover_max();

  // Complete: synchronised and renamed to its final name.
  auto built = builder->finish(StableSpan::file_name(files, start, end));
  if (!built) return fail(Kind::CompleteSpan, built.error().to_error());

  // Commit.
  if (!*built) {
    if (auto r = commit_stream_coalesce_consumed(tx, std::move(bufs), std::move(spans)); !r) {
      return fail(Kind::ReplaceIngestBufs, r.error().to_error());
    }
    return std::optional<CoalesceOutcome>();
  }
  ProducedStableSpan produced{(*built)->path,   start,           end,
                              (*built)->length, (*built)->count, sequence_recover_max};
  auto span = commit_stream_coalesce(tx, std::move(bufs), std::move(spans), std::move(produced));
  // A failed commit leaves the new file in place: whether its metadata reached the disk is not
  // known, and an unreferenced file costs only space.
  if (!span) return fail(Kind::ReplaceIngestBufs, span.error().to_error());
  return std::optional<CoalesceOutcome>(CoalesceOutcome{std::move(*span)});
}

}  // namespace oskel::bytes
