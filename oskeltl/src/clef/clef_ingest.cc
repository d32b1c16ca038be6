#include "oskel/tl/clef/clef_ingest.h"

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oskel/bytes/store/payload/payload_encoder.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/json/utf8.h"
#include "oskel/json/validate.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/oskel/query/store_writer.h"
#include "oskel/runtime/capabilities/execute.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/thread.h"
#include "oskel/std/u128.h"
#include "oskel/tl/clef/clef_document.h"
#include "oskel/tl/clef/clef_error.h"
#include "oskel/tl/clef/clef_time.h"
#include "oskel/tl/console/statement_execution.h"

namespace oskel::tl {
namespace {

using Kind = ClefError::Kind;

constexpr std::string_view kCoalesceProcedure = "sp_force_coalesce_all";
constexpr std::int64_t kCoalesceWindowSeconds = 86'400;
// Input of unknown size reports its progress each time this many more bytes were read.
constexpr std::uint64_t kUnsizedProgressBytes = 1 << 20;

// Lines of a file through one fixed buffer.
class LineReader {
 public:
  explicit LineReader(platform::File& file) : file_(file), buffer_(kClefReadBufferBytes) {}

  // The next line, its line feed included (empty at the end): a view into the buffer when the
  // line lies whole in it, else gathered in `spill`. The view lasts until the next call.
  Result<std::string_view> read_line(std::string& spill) {
    if (start_ != end_) {
      const char* const first = reinterpret_cast<const char*>(buffer_.data()) + start_;
      if (const void* feed = std::memchr(first, '\n', end_ - start_); feed != nullptr) {
        const std::size_t take =
            static_cast<std::size_t>(static_cast<const char*>(feed) - first) + 1;
        start_ += take;
        return std::string_view(first, take);
      }
    }
    spill.clear();
    for (;;) {
      if (start_ == end_) {
        start_ = 0;
        end_ = OSKEL_TRY(file_.read(std::span<std::byte>(buffer_)));
        if (end_ == 0) return std::string_view(spill);
      }
      const char* const first = reinterpret_cast<const char*>(buffer_.data()) + start_;
      const std::size_t available = end_ - start_;
      const void* feed = std::memchr(first, '\n', available);
      const std::size_t take =
          feed == nullptr ? available
                          : static_cast<std::size_t>(static_cast<const char*>(feed) - first) + 1;
      spill.append(first, take);
      start_ += take;
      if (feed != nullptr) return std::string_view(spill);
    }
  }

 private:
  platform::File& file_;
  std::vector<std::byte> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The events of one batch of lines, converted and checked, ready to be written: their payloads
// back to back and, for each, its ticks and where its payload ends.
struct EventBatch {
  struct Event {
    std::uint64_t ticks = 0;
    std::size_t end = 0;
    // The byte offset of the start of the event's line in the file.
    std::uint64_t offset = 0;
  };
  std::string payloads;
  std::vector<Event> events;
  // Each payload's encoding work, done on the preparing thread (see `BatchPipe`).
  bytes::PreparedTexts prepared;
  // The bytes of the lines the events came from.
  std::uint64_t consumed = 0;
  // The line of the first event, counted from 1; each event is the next line.
  std::uint64_t first_line = 1;
  // The failure that ends the run after the events (a line refused, the file unreadable), and the
  // line it was met at with the byte offset of that line's start.
  std::optional<Error> failure;
  std::uint64_t failure_line = 0;
  std::uint64_t failure_offset = 0;
  // A stop of the program met while converting, passed on to the writing thread.
  std::exception_ptr stop;
  // No batch follows: the input ended before a whole batch, or the batch ends with a failure.
  bool last = false;

  std::string_view payload(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : events[i - 1].end;
    return std::string_view(payloads).substr(begin, events[i].end - begin);
  }
};

// Lines to events: the reading, the UTF-8 check, the conversion and the check of payloads that
// were not copied in the stored form. Each failure carries the context the run reports it with.
class LineConverter {
 public:
  explicit LineConverter(platform::File& file) : reader_(file) {}

  // Fills `batch` with the next batch's events, or fewer when `stop` is set meanwhile.
  void fill(EventBatch& batch, const std::atomic<bool>& stop) {
    batch.payloads.clear();
    batch.events.clear();
    batch.prepared.clear();
    batch.consumed = 0;
    batch.first_line = lines_ + 1;
    batch.failure.reset();
    batch.stop = nullptr;
    batch.last = false;
    try {
      while (batch.events.size() < kClefIngestBatchLines) {
        if (stop.load(std::memory_order_relaxed)) {
          batch.last = true;
          return;
        }
        auto added = convert_line(batch);
        if (!added) {
          batch.failure = std::move(added).error();
          batch.failure_line = lines_ + 1;
          batch.failure_offset = offset_;
        }
        if (!added || !*added) {
          batch.last = true;
          return;
        }
      }
    } catch (...) {
      batch.stop = std::current_exception();
      batch.last = true;
    }
  }

 private:
  // Adds the next line's event to the batch; false at the end of the input. Only a line taken
  // counts: after a failure `lines_` and `offset_` still tell the line before the failed one.
  Result<bool> convert_line(EventBatch& batch) {
    auto read = reader_.read_line(spill_);
    if (!read) return fail(ClefError::context(Kind::ReadingLine, std::move(read).error()));
    const std::string_view line = *read;
    if (line.empty()) return false;
    std::string_view text = line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    // Most lines need no value tree: their members are copied into the payload as they are. A
    // line taken so is valid UTF-8 (outside its strings, which are checked, the grammar admits
    // only ASCII), so only the others are checked as a whole, before anything else is said of
    // them.
    const std::optional<std::uint64_t> copied =
        OSKEL_TRY(StoredEvent::append_stored_form_line(text, batch.payloads, members_));
    std::uint64_t ticks = 0;
    if (copied) {
      ticks = *copied;
    } else {
      if (!json::is_valid_utf8(line)) {
        return fail(ClefError::context(Kind::ReadingLine, ClefError::error(Kind::InvalidUtf8)));
      }
      auto document = ClefMinusDocument::parse(text, lines_ + 1);
      if (!document) {
        return fail(ClefError::context(Kind::DeserializingEvent, std::move(document).error()));
      }
      event_ = OSKEL_TRY(StoredEvent::from_clef(*document, 0));
      // A payload copied from a line in the stored form is valid stored JSON by construction
      // (UTF-8, the grammar, an object, no white space, no exponent), so only the others are
      // checked.
      if (auto valid = json::validate_ingested_json_object(event_.payload); !valid) {
        return fail(ClefError::context(Kind::Ingesting, std::move(valid).error()));
      }
      batch.payloads.append(event_.payload);
      ticks = event_.ticks;
    }
    batch.events.push_back(EventBatch::Event{ticks, batch.payloads.size(), offset_});
    batch.consumed += line.size();
    ++lines_;
    offset_ += line.size();
    return true;
  }

  LineReader reader_;
  // The lines taken so far and the byte offset after them.
  std::uint64_t lines_ = 0;
  std::uint64_t offset_ = 0;
  std::string spill_;
  StoredEvent event_;
  std::vector<StoredFormMember> members_;
};

// Converts a file's batches while the caller writes and commits the batch before, which spends
// much of its time waiting for the disk. Three threads share the conversion: one reads and
// converts the lines, two prepare the payloads' encodings of the batches converted before, each
// taking the oldest batch not yet taken, so each batch passes three stages (converted, prepared,
// written). Preparing is the longest stage; two of them keep it off the path of the writer, and a
// ring of several slots lets the stages run ahead while a commit waits. The batches take turns
// through the ring in order. Dropping the pipe stops the threads after the line or payload they
// are working on and joins them.
//
// The writer is usually the slowest stage, so the others spend most of the run waiting for it,
// and waking a thread costs the waker more than handing over a batch: the stages run in bursts.
// The converter, once the ring is full, waits until the writer has freed several slots; a second
// preparer is woken only when a batch waits while the first is busy with another.
class BatchPipe {
 public:
  explicit BatchPipe(platform::File& file) : converter_(file) {
    convert_thread_ = std::thread([this] { convert(); });
    for (std::thread& t : prepare_threads_) t = std::thread([this] { prepare(); });
  }
  BatchPipe(const BatchPipe&) = delete;
  BatchPipe& operator=(const BatchPipe&) = delete;
  ~BatchPipe() {
    {
      // Set under the lock so that a wait cannot miss it; read without it between lines, so
      // that a line being read from a slow source (a pipe, say) is the last thing waited for.
      std::lock_guard lock(mu_);
      stopping_.store(true, std::memory_order_relaxed);
    }
    freed_.notify_all();
    converted_.notify_all();
    convert_thread_.join();
    for (std::thread& t : prepare_threads_) t.join();
  }

  // The next batch; it stays the caller's until the following call.
  const EventBatch& next() {
    std::unique_lock lock(mu_);
    if (taken_) {
      prepared_[written_ % kSlots] = false;
      ++written_;
      if (convert_awaits_ != 0 && written_ >= convert_awaits_) {
        convert_awaits_ = 0;
        // Woken under the lock, the converter would at once wait for it again.
        lock.unlock();
        freed_.notify_one();
        lock.lock();
      }
    }
    const std::size_t slot = written_ % kSlots;
    if (!prepared_[slot]) {
      writer_waits_ = true;
      prepared_cv_.wait(lock, [&] { return prepared_[slot]; });
      writer_waits_ = false;
    }
    taken_ = true;
    return slots_[slot];
  }

 private:
  static constexpr std::size_t kPreparers = 2;
  // One being converted, one being prepared by each preparer, one being written, and four more
  // for the stages to run ahead: while the converter waits for the writer to free some, the
  // writer still has prepared batches ahead of it.
  static constexpr std::size_t kSlots = 8;
  // The slots the writer frees before a converter that found the ring full goes on.
  static constexpr std::size_t kFreedBeforeConverting = 3;

  // Waits until the slot of batch `n` is free; false when the pipe is being dropped.
  bool wait_free(std::uint64_t n) {
    std::unique_lock lock(mu_);
    if (n >= written_ + kSlots) {
      convert_awaits_ = n - kSlots + kFreedBeforeConverting;
      freed_.wait(lock, [&] {
        return stopping_.load(std::memory_order_relaxed) || n < written_ + kSlots;
      });
      convert_awaits_ = 0;
    }
    return !stopping_.load(std::memory_order_relaxed);
  }

  void convert() {
    platform::set_current_thread_name("clef convert");
    for (std::uint64_t n = 0;; ++n) {
      if (!wait_free(n)) return;
      converter_.fill(slots_[n % kSlots], stopping_);
      const bool last = slots_[n % kSlots].last;
      bool wake;
      {
        std::lock_guard lock(mu_);
        converted_count_ = n + 1;
        if (last) batches_ = n + 1;
        wake = idle_preparers_ > 0 &&
               (busy_preparers_ == 0 || converted_count_ - taken_count_ > 1);
      }
      if (last) {
        // The idle preparers learn that no batch follows.
        converted_.notify_all();
        return;
      }
      if (wake) converted_.notify_one();
    }
  }

  // Each payload's encoding work, done here so that the writing thread, which also waits for the
  // commits, only copies it.
  void prepare() {
    platform::set_current_thread_name("clef prepare");
    for (;;) {
      std::uint64_t n;
      {
        std::unique_lock lock(mu_);
        const auto ready = [&] {
          return stopping_.load(std::memory_order_relaxed) || taken_count_ >= batches_ ||
                 taken_count_ < converted_count_;
        };
        if (!ready()) {
          ++idle_preparers_;
          converted_.wait(lock, ready);
          --idle_preparers_;
        }
        if (stopping_.load(std::memory_order_relaxed) || taken_count_ >= batches_) return;
        n = taken_count_++;
        ++busy_preparers_;
      }
      const std::size_t slot = n % kSlots;
      EventBatch& batch = slots_[slot];
      try {
        for (std::size_t i = 0; i < batch.events.size(); ++i) {
          if (stopping_.load(std::memory_order_relaxed)) return;
          batch.prepared.add(batch.payload(i));
        }
      } catch (...) {
        // The batch's events are not written: the stop is the first thing the writer meets.
        if (!batch.stop) batch.stop = std::current_exception();
        batch.last = true;
      }
      const bool last = batch.last;
      bool wake;
      {
        std::lock_guard lock(mu_);
        prepared_[slot] = true;
        --busy_preparers_;
        wake = writer_waits_ && written_ % kSlots == slot;
      }
      if (wake) prepared_cv_.notify_one();
      if (last) return;
    }
  }

  LineConverter converter_;
  std::mutex mu_;
  // A slot freed by the writer, a batch converted for the preparers, a batch prepared for the
  // writer: each is told only to a thread that waits for it.
  std::condition_variable freed_;
  std::condition_variable converted_;
  std::condition_variable prepared_cv_;
  EventBatch slots_[kSlots];
  bool prepared_[kSlots] = {};
  // Batches, from 0: converted, taken by a preparer, written (given back by the writer), and
  // their count once the last is converted.
  std::uint64_t converted_count_ = 0;
  std::uint64_t taken_count_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t batches_ = UINT64_MAX;
  // The count of written batches the waiting converter goes on at, or 0 when it does not wait.
  std::uint64_t convert_awaits_ = 0;
  std::size_t idle_preparers_ = 0;
  std::size_t busy_preparers_ = 0;
  bool writer_waits_ = false;
  bool taken_ = false;
  std::atomic<bool> stopping_{false};
  std::thread convert_thread_;
  std::thread prepare_threads_[kPreparers];
};

Result<void> coalesce(const ClefCoalesce& run) {
  if (auto r = run(); !r) {
    return fail(ClefError::context(Kind::Coalescing, std::move(r).error()));
  }
  return {};
}

// Writes a batch's events in order through `writer`; failures are "ingesting CLEF", with `at` set
// to the event that failed.
Result<void> write_batch(query::StoreWriter& writer, std::string_view object,
                         const EventBatch& batch, std::size_t& at) {
  at = 0;
  if (batch.events.empty()) return {};
  auto target = writer.writer_for(object);
  if (!target) return fail(ClefError::context(Kind::Ingesting, std::move(target).error()));
  // The event stream's own writer takes the prepared encodings; any other writes the text.
  auto* stream = dynamic_cast<bytes::StreamWriteCapability*>(&target->operations);
  for (std::size_t i = 0; i < batch.events.size(); ++i) {
    at = i;
    const u128 key = u128(batch.events[i].ticks) << 64;
    Result<std::array<std::uint8_t, 16>> r;
    if (stream != nullptr) {
      // The batch stays with this thread until its commit has returned, so the trainer may see
      // its texts while the commit waits for the disk.
      bytes::PreparedText prepared = batch.prepared.at(i);
      prepared.kept_until_commit = true;
      r = stream->write_prepared(target->enlistments, batch.payload(i), key, prepared);
    } else {
      r = target->operations.write_prevalidated(target->enlistments, batch.payload(i), key);
    }
    if (!r) return fail(ClefError::context(Kind::Ingesting, std::move(r).error()));
  }
  return {};
}

}  // namespace

Result<void> force_coalesce_all(const runtime::NamespaceHandle& store) {
  const runtime::ObjectId id = OSKEL_TRY(store->resolve_name(kCoalesceProcedure));
  auto conversion = OSKEL_TRY(store->take_by_id<runtime::ExecuteCapability>(id));
  auto* exec = dynamic_cast<procedures::ProcedureExecuteConversion*>(conversion.get());
  if (exec == nullptr) {
    return fail(ClefProcedureError::not_a_storage_procedure(kCoalesceProcedure));
  }
  auto stream = exec->convert(runtime::RuntimeExecutionContext::standalone(),
                              runtime::TaskDescriptor{}, {}, std::nullopt);
  IngestResultSink sink;
  return stream->run_to_completion(sink);
}

Result<void> ingest_clef_file(const runtime::NamespaceHandle& store, std::string_view object,
                              const std::filesystem::path& input, std::ostream& progress) {
  return ingest_clef_file(store, object, input, progress,
                          [&store]() { return force_coalesce_all(store); });
}

Result<void> ingest_clef_file(const runtime::NamespaceHandle& store, std::string_view object,
                              const std::filesystem::path& input, std::ostream& progress,
                              const ClefCoalesce& coalesce_store) {
  auto opened = platform::File::open(input, platform::OpenMode::kRead);
  if (!opened) return fail(ClefError::context(Kind::OpeningFile, std::move(opened).error()));
  platform::File file = std::move(*opened);
  auto size = file.size();
  if (!size) return fail(ClefError::context(Kind::ReadingFileMetadata, std::move(size).error()));
  // A pipe or a device tells no size: its progress is what was read so far.
  auto kind = platform::stat_path(input);
  const bool sized = kind && kind->kind == platform::FileKind::kRegular;
  const double file_size = static_cast<double>(*size);

  BatchPipe pipe(file);
  std::uint64_t consumed = 0;
  // The events committed so far: those of the file's first lines, one per line.
  std::uint64_t committed = 0;
  double next_mark = 1;
  std::uint64_t next_bytes_mark = kUnsizedProgressBytes;
  // Ticks of the first event since the last coalescing and of the latest event.
  std::optional<std::uint64_t> window_start;
  std::optional<std::uint64_t> last;

  for (;;) {
    const EventBatch& batch = pipe.next();
    if (batch.stop) std::rethrow_exception(batch.stop);
    query::StoreWriter writer(store);
    std::size_t at = 0;
    if (auto written = write_batch(writer, object, batch, at); !written) {
      return fail(ClefError::at_line(batch.first_line + at, batch.events[at].offset, committed,
                                     std::move(written).error()));
    }
    // The events before a refused line are written but never committed.
    if (batch.failure) {
      return fail(
          ClefError::at_line(batch.failure_line, batch.failure_offset, committed, *batch.failure));
    }
    if (!batch.events.empty()) {
      if (!window_start) window_start = batch.events.front().ticks;
      last = batch.events.back().ticks;
    }
    consumed += batch.consumed;
    if (auto done = writer.enlistments().commit_enlistments(); !done) {
      Error failure = ClefError::context(Kind::Ingesting, std::move(done).error());
      if (batch.events.empty()) return fail(ClefError::after_lines(committed, std::move(failure)));
      return fail(ClefError::at_lines(batch.first_line, batch.first_line + batch.events.size() - 1,
                                      batch.events.front().offset, committed, std::move(failure)));
    }
    writer.set_completed();
    committed += batch.events.size();

    if (window_start && last) {
      // Whole seconds, truncated toward zero: events going backwards never reach a day.
      const i128 seconds = (i128(*last) - i128(*window_start)) / i128(value::kTicksPerSecond);
      if (seconds >= kCoalesceWindowSeconds) {
        if (auto c = coalesce(coalesce_store); !c) {
          return fail(ClefError::after_lines(committed, std::move(c).error()));
        }
        window_start = last;
      }
    }

    if (sized) {
      // An empty file gives no number, so nothing is printed.
      const double percent = static_cast<double>(consumed) / file_size * 100.0;
      if (percent >= next_mark) {
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%.0f%%\n", percent);
        progress.write(text, n);
        progress.flush();
        next_mark = std::floor(percent) + 1;
      }
    } else if (consumed >= next_bytes_mark || (batch.last && consumed > 0)) {
      progress << committed << " events, " << consumed << " bytes read\n";
      progress.flush();
      next_bytes_mark = consumed + kUnsizedProgressBytes;
    }

    if (batch.last) {
      if (auto c = coalesce(coalesce_store); !c) {
        return fail(ClefError::after_lines(committed, std::move(c).error()));
      }
      return {};
    }
  }
}

Result<void> ingest_clef_into_store(const std::filesystem::path& lockfile, std::string_view object,
                                    const std::filesystem::path& input, std::ostream& progress) {
  assembly::StoreNamespaceOptions options;
  options.store_path = lockfile;
  auto store = assembly::StoreNamespace::open(options);
  if (!store) return fail(ClefError::context(Kind::OpeningStore, std::move(store).error()));
  Result<void> ingested = ingest_clef_file(*store, object, input, progress);
  assembly::StoreNamespace::close(*store);
  store->release();
  return ingested;
}

}  // namespace oskel::tl
