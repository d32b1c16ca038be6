#pragma once

// A tick reader as the tick read steps take it: its records as the decode step's descriptors, and
// the buffer to blame when a step fails - the one whose frame did not read back, or else the one
// the last record came from (its payload is what failed to decode).

#include <optional>
#include <utility>

#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/stream/read/record_decode_step.h"
#include "oskel/bytes/store/tick/tick_reader.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

class TickRecordCursor {
 public:
  explicit TickRecordCursor(TickRecordReader reader) : reader_(std::move(reader)) {}

  bool finished() const { return finished_; }

  Result<std::optional<RecordDescriptor>> next_record() {
    if (finished_) return std::optional<RecordDescriptor>();
    auto record = reader_.next_record();
    if (!record) {
      if (const IngestBufModel* failed = reader_.failed_buf()) current_ = failed;
      return std::unexpected(std::move(record).error());
    }
    if (!*record) {
      finished_ = true;
      return std::optional<RecordDescriptor>();
    }
    current_ = (*record)->buf;
    return std::optional<RecordDescriptor>(
        RecordDescriptor{(*record)->compression, (*record)->chunked(), (*record)->key});
  }

  // The buffer the reader is on; none before its first record (nothing can have failed yet).
  std::optional<CorruptionInfo> current_file() const {
    if (current_ == nullptr) return std::nullopt;
    return CorruptionInfo::borrowed(*current_);
  }

  TickRecordReader& reader() { return reader_; }

 private:
  TickRecordReader reader_;
  const IngestBufModel* current_ = nullptr;
  bool finished_ = false;
};

}  // namespace oskel::bytes
