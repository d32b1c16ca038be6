#pragma once

// The read steps of tick scans: one tick reader (`TickRecordSource`), or several read one after
// another (`QueuedTickRecordSource`).
//
// A tick reader is a reader of stream files, so damage found in it matters to the rest of the
// store: a read or decode error that means a corrupt or missing file records the reader's current
// file in the corruption registry, from which the live set quarantines it, and the error still
// goes to the caller. A step records at most once and never skips ahead to another file.
//
// What the steps need of a tick reader (`TickRecordReaderLike`): whether it is finished, its next
// record or none at its end or an error, and the file it is reading, for the registry (none while
// it has not read from any file).

#include <concepts>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/series/series_read_error.h"
#include "oskel/bytes/store/stream/read/record_decode_step.h"
#include "oskel/std/error.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

template <class R>
concept TickRecordReaderLike = requires(R& r, const R& cr) {
  { cr.finished() } -> std::convertible_to<bool>;
  { r.next_record() } -> std::same_as<Result<std::optional<RecordDescriptor>>>;
  requires std::same_as<decltype(cr.current_file()), CorruptionInfo> ||
      std::same_as<decltype(cr.current_file()), std::optional<CorruptionInfo>>;
};

namespace read_steps_detail {
template <class R>
void record_if_corrupt(CorruptionRegistry& registry, const R& reader, const Error& error) {
  if (!is_corruption_error(error)) return;
  if constexpr (std::same_as<decltype(reader.current_file()), CorruptionInfo>) {
    registry.record(reader.current_file());
  } else if (auto file = reader.current_file()) {
    registry.record(std::move(*file));
  }
}
}  // namespace read_steps_detail

template <TickRecordReaderLike R>
class TickRecordSource {
 public:
  TickRecordSource(R reader, CorruptionRegistry& registry)
      : reader_(std::move(reader)), registry_(&registry) {}

  // One step: exhausted once the reader is finished or has no record; `ReadTickRecord` for a read
  // error, `DecompressEvent` for a payload that does not decode (both after the corruption test);
  // `Eval` carrying the consumer's error.
  template <class Filter, class Consumer>
  Result<ReadStep, SeriesReadError> next(Filter&& filter, Consumer&& consumer) {
    using E = SeriesReadError;
    if (reader_.finished()) return ReadStep::Exhausted;
    auto record = reader_.next_record();
    if (!record) {
      read_steps_detail::record_if_corrupt(*registry_, reader_, record.error());
      return std::unexpected(E::wrapping(E::Kind::ReadTickRecord, std::move(record).error()));
    }
    if (!*record) return ReadStep::Exhausted;
    auto r = decode_and_hand_on(decoding_, std::move(**record), filter, consumer);
    if (!r) {
      if (r.error().stage == DecodeStepFault::Stage::Consumer)
        return std::unexpected(E::wrapping(E::Kind::Eval, std::move(r.error().error)));
      read_steps_detail::record_if_corrupt(*registry_, reader_, r.error().error);
      return std::unexpected(E::wrapping(E::Kind::DecompressEvent, std::move(r.error().error)));
    }
    return ReadStep::HandedOn;
  }

  // The id-only step: the next record's id, its payload left undecoded; none once the reader is
  // finished or has no record. A read error is `ReadTickRecord`, after the corruption test.
  Result<std::optional<u128>, SeriesReadError> next_id() {
    using E = SeriesReadError;
    if (reader_.finished()) return std::optional<u128>();
    auto record = reader_.next_record();
    if (!record) {
      read_steps_detail::record_if_corrupt(*registry_, reader_, record.error());
      return std::unexpected(E::wrapping(E::Kind::ReadTickRecord, std::move(record).error()));
    }
    if (!*record) return std::optional<u128>();
    return std::optional<u128>((*record)->id);
  }

  R& reader() { return reader_; }
  DecodingContext& decoding() { return decoding_; }

 private:
  R reader_;
  CorruptionRegistry* registry_;
  DecodingContext decoding_;
};

// Several tick readers read one after another, each dropped once it has no more records. The
// readers wait in a ring buffer filled once, before the first step; stepping a source that was
// never filled is a programming error.
template <TickRecordReaderLike R>
class QueuedTickRecordSource {
 public:
  QueuedTickRecordSource() = default;

  // Fills the source: the readers in reading order and the registry that damaged files go to.
  void fill(std::vector<R> readers, CorruptionRegistry& registry) {
    ring_.clear();
    ring_.reserve(readers.size());
    for (R& r : readers) ring_.emplace_back(std::move(r));
    front_ = 0;
    len_ = ring_.size();
    current_.reset();
    finished_ = false;
    registry_ = &registry;
  }

  // One step: reads the current reader, moving to the next queued one whenever it has no more
  // records, until one record is handed on or the queue is empty (exhausted, and again on every
  // later call). Every error is `Eval` carrying the source's own error: `ReadTickRecord`,
  // `DecompressEvent` (both after the corruption test; the record is dropped) or `Eval` carrying
  // the consumer's error.
  template <class Filter, class Consumer>
  Result<ReadStep, SeriesReadError> next(Filter&& filter, Consumer&& consumer) {
    using E = SeriesReadError;
    if (registry_ == nullptr) panic("reading uninitialized cell");
    auto wrapped = [](E inner) {
      return std::unexpected(E::wrapping(E::Kind::Eval, inner.to_error()));
    };
    while (true) {
      if (current_) {
        auto record = current_->next_record();
        if (!record) {
          read_steps_detail::record_if_corrupt(*registry_, *current_, record.error());
          return wrapped(E::wrapping(E::Kind::ReadTickRecord, std::move(record).error()));
        }
        if (*record) {
          auto r = decode_and_hand_on(decoding_, std::move(**record), filter, consumer);
          if (r) return ReadStep::HandedOn;
          if (r.error().stage == DecodeStepFault::Stage::Consumer)
            return wrapped(E::wrapping(E::Kind::Eval, std::move(r.error().error)));
          read_steps_detail::record_if_corrupt(*registry_, *current_, r.error().error);
          return wrapped(E::wrapping(E::Kind::DecompressEvent, std::move(r.error().error)));
        }
      }
      if (len_ == 0) {
        current_.reset();
        finished_ = true;
        return ReadStep::Exhausted;
      }
      std::optional<R>& slot = ring_[front_];
      front_ = front_ + 1 == ring_.size() ? 0 : front_ + 1;
      --len_;
      current_.reset();
      current_.emplace(std::move(*slot));
      slot.reset();
    }
  }

  bool finished() const { return finished_; }
  std::size_t queued() const { return len_; }
  bool has_current() const { return current_.has_value(); }
  DecodingContext& decoding() { return decoding_; }

 private:
  std::optional<R> current_;
  std::vector<std::optional<R>> ring_;
  std::size_t front_ = 0;
  std::size_t len_ = 0;
  CorruptionRegistry* registry_ = nullptr;
  DecodingContext decoding_;
  bool finished_ = false;
};

}  // namespace oskel::bytes
