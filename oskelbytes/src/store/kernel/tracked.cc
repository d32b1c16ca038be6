/*
 * Works out how far a reader may read in each ingest buffer, column span and collection, and how
 * many bytes a stream takes up. A Tracked token freezes a length or a collection state, and where
 * one exists it wins over the live value, so that a read keeps to what was pinned. Without a
 * token, a buffer's committed length comes from its open handle, and the file size is the last
 * resort. Requests from a caller are checked against these bounds, and each one that is matched is
 * marked as seen.
 */
#include "oskel/bytes/store/kernel/tracked.h"

#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/kernel/model/kernel_model.h"
#include "oskel/bytes/store/stream/read/lazy_ingest_buf.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {

namespace {

Result<std::uint64_t> size_from_metadata(const std::filesystem::path& path) {
  auto st = platform::stat_path(path);
  if (!st) return fail(IoErrorPath(path, std::move(st).error()).to_error());
  return st->size;
}

// A missing set and a missing id both give null, which callers take as not pinned. The result
// points into the set and must not outlive it.
const Tracked* find_token(const TrackedSet* tracked, const FileId& id) {
  if (tracked == nullptr) return nullptr;
  auto it = tracked->find(id);
  return it == tracked->end() ? nullptr : &it->second;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind is left out. A code that
// matches no kind falls through to kInternal.
ErrorCategory request_error_category(int code) {
  switch (static_cast<RequestError::Kind>(code)) {
    case RequestError::Kind::AlreadyClaimed: return ErrorCategory::kInvalidOperation;
    case RequestError::Kind::ShorterThanPinned: return ErrorCategory::kIo;
    case RequestError::Kind::RangeOutsideSpan: return ErrorCategory::kInvalidInput;
  }
  return ErrorCategory::kInternal;
}

// Takes the committed length at this moment; what is appended later lies outside the token.
Tracked Tracked::from_open_ingest_buf(const IngestBuf& buf) {
  return ingest_buf_length(buf.shared->committed_length());
}

// Sources are tried from most to least exact: the token passed in, the token in the set, a buffer
// already open, a buffer opened here, and last the file size.
Result<TrackedIngestBuf> Tracked::resolve_ingest_buf(LiveSet& live, const TrackedSet* tracked,
                                                     const IngestBufModel& entry,
                                                     const Tracked* token) {
  if (token == nullptr) token = find_token(tracked, entry.file_id);
  if (token != nullptr)
    return TrackedIngestBuf{entry, token->check<TrackedIngestBufLength>().length};
  std::shared_ptr<IngestBuf> open;
  {
    // The guard covers just the lookup and ends with this block, so the opening and its scan below
    // run without this lock.
    auto guard = live.lock_ingest();
    open = live.get_ingest_buf(guard, QuarantineKey::from_ingest_buf(entry));
  }
  if (!open) {
    // A buffer no one has open (one of an earlier run): its committed end is where its last
    // whole block ends, which only a scan finds; the file's size also counts a block a crash
    // left without its marker, or torn pages after it. The buffer is opened the way readers
    // open it, so the one scan serves them too.
    auto opened = live.open_ingest_buf(entry, [&] { return open_ingest_buf_for_read(entry.path); });
    if (opened) open = std::move(*opened);
  }
  if (open) {
    const Tracked t = from_open_ingest_buf(*open);
    return TrackedIngestBuf{entry, t.check<TrackedIngestBufLength>().length};
  }
  // A buffer that cannot be opened (damaged, quarantined or gone) keeps its size: the reader
  // that opens it reports why it cannot be read.
  const std::uint64_t size = OSKEL_TRY(size_from_metadata(entry.path));
  return TrackedIngestBuf{entry, size};
}

// A quarantined buffer is skipped with success and gets no entry, so absence from the map does not
// mean an error. Only the token passed in can pin the length, since no tracked set is handed on.
Result<void> Tracked::wrap(ResolvedMap& resolved, LiveSet& live, const IngestBufModel& entry,
                           std::optional<Tracked> token) {
  if (Quarantine::is_ingest_buf_quarantined(live, entry)) return {};
  auto r = resolve_ingest_buf(live, nullptr, entry, token ? &*token : nullptr);
  if (!r) return fail(std::move(r).error());
  // Created with the first entry, so an unset map means that nothing was resolved.
  if (!resolved) resolved.emplace();
  (*resolved)[entry.file_id] = ReadBounds{0, r->length};
  return {};
}

// Picks the buffers that the requests name, in the order of bufs, and pairs each with its pinned
// length if it has one.
Result<std::optional<std::vector<std::pair<IngestBufModel, std::optional<Tracked>>>>>
Tracked::pin_requested_lengths(const std::vector<IngestBufModel>& bufs, RequestMap& requests,
                               LiveSet& live, const TrackedSet* tracked) {
  std::vector<std::pair<IngestBufModel, std::optional<Tracked>>> out;
  for (const IngestBufModel& e : bufs) {
    auto it = requests.find(e.file_id);
    if (it == requests.end()) continue;
    RequestEntry& req = it->second;
    // Set before the checks, so a request that is then refused still counts as matched.
    req.seen = true;
    if (req.claimed) return fail(RequestError::make(RequestError::Kind::AlreadyClaimed).to_error());
    if (req.pinned_length) {
      auto now = resolve_ingest_buf(live, tracked, e, nullptr);
      if (!now) return fail(std::move(now).error());
      // A pin may lag behind the buffer but not run ahead of it. Pinned at 100 with 120 committed,
      // the token says 100 and the newer 20 stay out; with 80 committed the request fails.
      if (now->length < *req.pinned_length) {
        return fail(RequestError::make(RequestError::Kind::ShorterThanPinned).to_error());
      }
      out.emplace_back(e, ingest_buf_length(*req.pinned_length));
    } else {
      // No pin: the length is left open, to be resolved when the buffer is wrapped.
      out.emplace_back(e, std::nullopt);
    }
  }
  // Tells no buffer requested apart from a list of requested ones, so a returned list is never
  // empty.
  if (out.empty()) return std::nullopt;
  return out;
}

// Gives the overlap of the planned read and the requested range. With a read of 10 to 50 and a
// request for 20 to 60, the result is 20 to 50. Without a request or a range in it, the read is
// returned unchanged.
Result<ColumnSpanLogicalRange> Tracked::narrow_span_range(RequestMap& requests,
                                                          const ColumnSpanModel& span,
                                                          ColumnSpanLogicalRange read) {
  auto it = requests.find(span.file_id);
  if (it == requests.end()) return read;
  RequestEntry& req = it->second;
  req.seen = true;
  if (req.claimed) return fail(RequestError::make(RequestError::Kind::AlreadyClaimed).to_error());
  if (!req.range) return read;
  const ColumnSpanLogicalRange& want = *req.range;
  // The request is held against the whole span, not against the read, so asking for more than the
  // read covers is no error.
  if (want.start < span.logical_range.start || want.end > span.logical_range.end ||
      want.start > want.end) {
    return fail(RequestError::make(RequestError::Kind::RangeOutsideSpan).to_error());
  }
  return ColumnSpanLogicalRange{read.start > want.start ? read.start : want.start,
                                read.end < want.end ? read.end : want.end};
}

// Adds to total without resetting it, and a failure part way leaves the sizes added so far in it.
Result<void> Tracked::sum_ingest_buf_lengths(const TrackedSet* tracked,
                                             const std::vector<IngestBufModel>& bufs,
                                             std::uint64_t& total) {
  for (const IngestBufModel& e : bufs) {
    if (const Tracked* t = find_token(tracked, e.file_id)) {
      total += t->check<TrackedIngestBufLength>().length;
    } else {
      total += OSKEL_TRY(size_from_metadata(e.path));
    }
  }
  return {};
}

// Counts a buffer by its token, else by its write state's committed length, else by its file size,
// so the file system is asked only about buffers that neither knows.
Result<std::uint64_t> Tracked::stream_size_on_disk(const KernelModel& model,
                                                   const WriteStates& states,
                                                   const TrackedSet* tracked) {
  std::uint64_t total = 0;
  for (const auto& [range, group] : model.stream.ticks().by_range()) {
    for (const IngestBufModel& e : group) {
      if (const Tracked* t = find_token(tracked, e.file_id)) {
        total += t->check<TrackedIngestBufLength>().length;
      } else if (const IngestBufWriteState* state = states.find(e.file_id)) {
        total += state->committed_length();
      } else {
        total += OSKEL_TRY(size_from_metadata(e.path));
      }
    }
  }
  for (const auto& [range, span] : model.stream.spans().by_range()) {
    // Span sizes come from the model, not from the disk. A physical range whose end equals its
    // start still counts; one that ends before it starts adds nothing.
    if (span.physical_range.end >= span.physical_range.start) total += span.file_size;
  }
  return total;
}

// With a token the read sees the pinned state; without one the collection chooses the state
// itself.
Result<KeyValueReader> Tracked::downcast_read(const KeyValueStore& collection,
                                              const Tracked* token) {
  if (token != nullptr) return collection.read(token->check<TrackedCollectionState>().state);
  return collection.read();
}

}  // namespace oskel::bytes
