#pragma once

// The read step of an event stream scan: the stream reader's next event, decoded with the
// reader's own buffers and counters, pre-filtered by the source's own pre-filter and handed to
// the consumer.
//
// A read error has already been tested and recorded for quarantine by the reader and passes on
// unchanged; a payload that does not decode records the event's file when the error means a
// corrupt or missing file and fails with `DecompressEvent`; a consumer error fails with `Eval`.
// Every error leaves as the engine's error value.

#include <utility>

#include "oskel/bytes/store/stream/read/stream_read_error.h"
#include "oskel/bytes/store/stream/read/store_reader.h"
#include "oskel/bytes/store/stream/read/record_decode_step.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

template <class Filter = PassAll>
class StreamRecordSource {
 public:
  explicit StreamRecordSource(StoreReader& reader, Filter filter = {})
      : reader_(&reader), filter_(std::move(filter)) {}

  template <class Consumer>
  Result<ReadStep> next(Consumer&& consumer) {
    auto event = reader_->next_record();
    if (!event) return std::unexpected(std::move(event).error());
    if (*event == nullptr) return ReadStep::Exhausted;
    const StreamEvent& e = **event;
    auto text = reader_->decode(e);
    if (!text) {
      reader_->note_decode_failure(e, text.error());
      return std::unexpected(
          StreamReadError::wrapping(StreamReadError::Kind::DecompressEvent, std::move(text).error())
              .to_error());
    }
    auto handed = filter_and_hand_on(e.id, *text, filter_, consumer);
    if (!handed) {
      return std::unexpected(
          StreamReadError::wrapping(StreamReadError::Kind::Eval, std::move(handed).error())
              .to_error());
    }
    return ReadStep::HandedOn;
  }

  StoreReader& reader() { return *reader_; }
  Filter& filter() { return filter_; }

 private:
  StoreReader* reader_;
  Filter filter_;
};

}  // namespace oskel::bytes
