#pragma once

// The compression scheme of a data file, named once in its meta records under the tag
// 0xC055C055. The value's first byte is the scheme: 1 uncompressed with a leading CRC-32C,
// 2 Snappy framing, 3 jz1 followed by the dictionary blob (at least one byte). A file without
// that record is read as Snappy framing; a present but bad value is always an error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr std::uint8_t kSchemeUncompressed = 1;
inline constexpr std::uint8_t kSchemeSnappy = 2;
inline constexpr std::uint8_t kSchemeJz = 3;

// A compression scheme value that cannot be used: read from a file (the file is damaged), or a
// trained choice that its chooser made without a trainer (a broken invariant).
ErrorCategory compression_scheme_error_category(int code);
inline constexpr ErrorDomain kCompressionSchemeDomain{"compression scheme",
                                                      &compression_scheme_error_category};

class CompressionSchemeError : public TableError<CompressionSchemeError> {
 public:
  enum class Kind : int { Empty, MissingDictionary, UnknownKind, MissingTrainer };
  static constexpr const ErrorDomain& kDomain = kCompressionSchemeDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Empty", "the compression scheme is empty"},
      {"MissingDictionary", "the jz1 compression scheme doesn't carry a dictionary"},
      {"UnknownKind", "unrecognized compression kind {kind}", {"kind"}},
      {"MissingTrainer", "no dictionary trainer was given"},
  };
  static CompressionSchemeError empty() { return {Kind::Empty}; }
  static CompressionSchemeError missing_dictionary() { return {Kind::MissingDictionary}; }
  static CompressionSchemeError unknown_kind(std::uint8_t kind) {
    return {Kind::UnknownKind, {std::uint64_t{kind}}};
  }
  static CompressionSchemeError missing_trainer() { return {Kind::MissingTrainer}; }

 private:
  friend TableError;
  using TableError::TableError;
};

// The scheme as read from a file.
struct CompressionScheme {
  enum class Kind : std::uint8_t { Jz, JzParsed, Uncompressed, Snappy };
  Kind kind = Kind::Snappy;
  // Jz and JzParsed: where the dictionary blob lies in the meta bytes.
  MetaValueRange dictionary;
  // JzParsed: the facts parsing the blob gave (bucket count 0: a hit map that misses everything).
  std::uint64_t fragment_len = 0;
  std::uint32_t bucket_count = 0;

  static Result<CompressionScheme, FileMetaError> read_meta(std::span<const std::uint8_t> meta);
  friend bool operator==(const CompressionScheme&, const CompressionScheme&) = default;
};

// The codec of one file. A Jz codec borrows the file's meta bytes.
class Compression {
 public:
  enum class Kind : std::uint8_t { Uncompressed, Snappy, Jz };

  static Compression uncompressed() { return Compression(Kind::Uncompressed, {}); }
  static Compression snappy() { return Compression(Kind::Snappy, {}); }
  static Compression jz(JzDictionary dict) { return Compression(Kind::Jz, dict); }

  // Reads the scheme and selects the codec.
  static Result<Compression, FileMetaError> from_file_meta(std::span<const std::uint8_t> meta);
  // Selects the codec of a scheme already read; a Jz scheme is parsed once and turned into
  // JzParsed so the next call skips the parse.
  static Result<Compression, FileMetaError> for_scheme(std::span<const std::uint8_t> meta,
                                                       CompressionScheme& scheme);

  Kind kind() const { return kind_; }
  const JzDictionary& dictionary() const { return dict_; }
  // The encoder's table of the dictionary (Jz only), made by the first encode that needs it and
  // shared by the codec's copies, so that reading never pays for it.
  const JzFinder& finder() const;

  // Decodes one stored payload, appending the text to `out`, and counts the read in the storage
  // read counters. A Jz payload with several chunks is gathered first.
  Result<void> decode(ChunkedPayload payload, std::vector<std::uint8_t>& out) const;

 private:
  Compression(Kind k, JzDictionary d)
      : kind_(k), dict_(d), finder_(k == Kind::Jz ? std::make_shared<FinderCell>() : nullptr) {}
  struct FinderCell {
    std::once_flag once;
    std::optional<JzFinder> finder;
  };
  Kind kind_;
  JzDictionary dict_;
  std::shared_ptr<FinderCell> finder_;
};

// Encodes one record's text with the file's codec, appending to `out`; the count appended. With a
// trainer (whose lock the caller holds) every piece of the text is observed: by the jz1 plan as
// it matches, or by `observe_text` for the other schemes.
Result<std::size_t> encode_record_payload(const Compression& compression,
                                          std::span<const std::uint8_t> text,
                                          std::vector<std::uint8_t>& out,
                                          DictionaryTrainer* trainer = nullptr);

// What one writer keeps between the records it encodes: the Snappy framer, made on the first
// Snappy record and reused after (dropped when a record fails, so the next starts afresh).
struct RecordEncodeState {
  std::optional<SnappyFrameWriter> snappy;
};

// What another thread can work out about a record's text before the file it goes to is known:
// the payload a Snappy file stores for it, and its pieces for the trainer. Whatever is missing
// the writer works out itself; what is there must be of this text.
struct PreparedText {
  std::optional<std::span<const std::uint8_t>> snappy;
  std::optional<DictionaryTrainer::CutText> cut;
  // The text and this preparation stay valid until the writer's transaction has committed or
  // aborted, so the writer may have the trainer observe the text later in that transaction (while
  // its commit waits for the disk, say) instead of as it is written.
  bool kept_until_commit = false;
};

// The writers' form of the above: the shared trainer is locked only while it observes the text
// (uncompressed, Snappy) or while the jz1 plan is built from it, never while the encoded bytes
// are produced. Snappy reserves the framed bound (1,234 bytes per started 1,024 input bytes)
// beyond `out`'s length once and frames into it with the framer of `state`. With `prepared`,
// Snappy copies its payload, and the trainer observes its cut, so the bytes and the trainer's
// state are those the text alone gives.
Result<std::size_t> encode_record_payload(const Compression& compression,
                                          std::span<const std::uint8_t> text,
                                          std::vector<std::uint8_t>& out,
                                          SharedDictionaryTrainer* trainer,
                                          RecordEncodeState& state,
                                          const PreparedText* prepared = nullptr);

// Sets the jz1 compression value among a new file's meta values: scheme byte 3 and a dictionary
// drawn from `locked` (whose lock the caller holds) within `max_fragment_bytes`, with the
// expected file size (0: none) passed to `write_dictionary`. A failure stores nothing.
Result<void> write_trained_jz_meta(const DictionaryTrainer& locked,
                                   std::uint64_t max_fragment_bytes, std::uint64_t expected_size,
                                   FileMetaValues& values);

// The scheme chosen for a new file.
struct CompressionChoice {
  enum class Kind : std::uint8_t { Uncompressed, Snappy, JzTrained, JzDictionary };
  Kind kind = Kind::Snappy;
  // JzTrained
  std::shared_ptr<SharedDictionaryTrainer> trainer;
  std::uint64_t max_fragment_bytes = 0;
  std::optional<std::uint64_t> expected_size;
  // JzDictionary
  std::vector<std::uint8_t> blob;

  static CompressionChoice uncompressed() { return {Kind::Uncompressed, {}, 0, {}, {}}; }
  static CompressionChoice snappy() { return {Kind::Snappy, {}, 0, {}, {}}; }
  static CompressionChoice jz_trained(std::shared_ptr<SharedDictionaryTrainer> t,
                                      std::uint64_t max_fragment_bytes,
                                      std::optional<std::uint64_t> expected_size) {
    return {Kind::JzTrained, std::move(t), max_fragment_bytes, expected_size, {}};
  }
  static CompressionChoice jz_dictionary(std::vector<std::uint8_t> blob) {
    return {Kind::JzDictionary, {}, 0, {}, std::move(blob)};
  }

  // Sets the compression value among the new file's meta values (replacing an earlier one).
  // JzTrained writes the dictionary under the trainer's lock; its failure stores nothing.
  Result<void> write_meta(FileMetaValues& values) const;
};

}  // namespace oskel::bytes
