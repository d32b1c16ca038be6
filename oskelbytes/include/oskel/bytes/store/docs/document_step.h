#pragma once

// The read step of a document scan: advance a collection reader by one entry, decode the entry's
// value with the file's codec and hand it to the consumer.
//
// The step needs only this much of a collection reader (`DocumentCursor`): the next entry in the
// reader's direction (its id and stored value bytes), or none at the end, and the meta bytes of
// the file the reader reads, from which the codec comes. A reader whose files can be damaged
// answers the next entry as a result, its error ending the step as it is. A reader at its end
// answers none again on every later call; completing the read is the owner's separate call.
//
// A document scan never records files for quarantine: a collection file is not part of the event
// stream, and its damage is reported to the caller only.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/bytes/store/docs/document_collection_reader.h"
#include "oskel/bytes/store/stream/read/record_decode_step.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// One entry of a collection as its reader yields it: the id decoded from the key and the value's
// stored bytes (valid until the reader's next call).
using DocumentEntry = StoredDocument;

template <class C>
concept DocumentCursor = requires(C& c, const C& cc) {
  requires std::same_as<decltype(c.advance()), std::optional<DocumentEntry>> ||
      std::same_as<decltype(c.advance()),
                   Result<std::optional<DocumentEntry>, DocumentCollectionReadError>>;
  { cc.file_meta() } -> std::convertible_to<std::span<const std::uint8_t>>;
};

// A document reader's decoding state: the decoding context and the codec of the file's meta
// bytes, built once and rebuilt only when the reader hands other meta bytes (the bytes stay
// mapped while the reader lives, so their address names them).
class DocumentDecoding {
 public:
  Result<const Compression*, FileMetaError> compression_for(std::span<const std::uint8_t> meta) {
    if (!codec_ || meta.data() != meta_.data() || meta.size() != meta_.size()) {
      codec_.reset();
      auto made = Compression::from_file_meta(meta);
      if (!made) return std::unexpected(std::move(made).error());
      codec_.emplace(std::move(*made));
      meta_ = meta;
    }
    return &*codec_;
  }
  DecodingContext& context() { return context_; }

 private:
  DecodingContext context_;
  std::span<const std::uint8_t> meta_;
  std::optional<Compression> codec_;
};

// One step: exhausted when the reader has no next entry; `ReadMeta` when the codec cannot be
// built from the file's meta; `ReadPayload` when the value does not decode; `Eval` carrying the
// consumer's error unchanged.
template <DocumentCursor C, class Filter, class Consumer>
Result<ReadStep, DocumentCollectionReadError> document_next_record(C& cursor,
                                                                   DocumentDecoding& decoding,
                                                                   Filter&& filter,
                                                                   Consumer&& consumer) {
  using E = DocumentCollectionReadError;
  std::optional<DocumentEntry> entry;
  if constexpr (std::same_as<decltype(cursor.advance()), std::optional<DocumentEntry>>) {
    entry = cursor.advance();
  } else {
    auto next = cursor.advance();
    if (!next) return std::unexpected(std::move(next).error());
    entry = *next;
  }
  if (!entry) return ReadStep::Exhausted;
  auto codec = decoding.compression_for(cursor.file_meta());
  if (!codec) return std::unexpected(E(E::Kind::ReadMeta, codec.error().to_error()));
  RecordDescriptor record{*codec, ChunkedPayload::whole(entry->value), entry->id};
  auto r = decode_and_hand_on(decoding.context(), std::move(record), filter, consumer);
  if (!r) {
    const bool decode = r.error().stage == DecodeStepFault::Stage::Decode;
    return std::unexpected(
        E(decode ? E::Kind::ReadPayload : E::Kind::Eval, std::move(r.error().error)));
  }
  return ReadStep::HandedOn;
}

}  // namespace oskel::bytes
