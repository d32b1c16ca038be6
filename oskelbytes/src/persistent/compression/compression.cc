/*
 * Turns the compression record in a file's meta bytes into a Compression, and uses that to encode
 * and decode record payloads. Reading goes from read_meta, which only classifies the record, to
 * for_scheme, which loads a dictionary if one is needed; write_meta produces the same record, a
 * kind byte followed by any dictionary. Encoding and decoding append to the caller's buffer and
 * can feed or use a dictionary. A shared trainer is touched only under its mutex, while the
 * functions that take a plain DictionaryTrainer leave locking to the caller.
 */
#include "oskel/bytes/persistent/compression/compression.h"

#include <mutex>
#include <optional>

#include "oskel/bytes/persistent/codec_metrics.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {
namespace {

FileMetaError invalid(const CompressionSchemeError& e) {
  return FileMetaError::invalid_value(e.to_error());
}

}  // namespace

// A missing trainer is a mistake in the running program; the other kinds describe bad stored
// bytes.
ErrorCategory compression_scheme_error_category(int code) {
  return static_cast<CompressionSchemeError::Kind>(code) ==
                 CompressionSchemeError::Kind::MissingTrainer
             ? ErrorCategory::kInternal
             : ErrorCategory::kCorruption;
}

Result<CompressionScheme, FileMetaError> CompressionScheme::read_meta(
    std::span<const std::uint8_t> meta) {
  auto found = find_meta_record(meta, kCompressionMetaTag);
  if (!found) return fail(std::move(found).error());
  CompressionScheme s;
  if (!found->has_value()) return s;  // Snappy
  const MetaValueRange r = **found;
  // An absent record selects the default, but a record that is present and empty is an error.
  if (r.length == 0) return fail(invalid(CompressionSchemeError::empty()));
  const std::uint8_t byte = meta[r.offset];
  switch (byte) {
    case kSchemeUncompressed: s.kind = Kind::Uncompressed; return s;
    case kSchemeSnappy: s.kind = Kind::Snappy; return s;
    case kSchemeJz:
      if (r.length < 2) return fail(invalid(CompressionSchemeError::missing_dictionary()));
      s.kind = Kind::Jz;
      // The dictionary stays a range within meta rather than a copy. A value at offset 40 with
      // length 101 gives a dictionary at 41 with length 100.
      s.dictionary = MetaValueRange{r.offset + 1, r.length - 1};
      return s;
    default: return fail(invalid(CompressionSchemeError::unknown_kind(byte)));
  }
}

Result<Compression, FileMetaError> Compression::from_file_meta(std::span<const std::uint8_t> meta) {
  auto scheme = CompressionScheme::read_meta(meta);
  if (!scheme) return fail(std::move(scheme).error());
  return for_scheme(meta, *scheme);
}

// scheme is both input and cache. The first call for a Jz scheme loads the dictionary and stores
// the fragment length and bucket count in it, so later calls with the same scheme can slice the
// blob directly. These writes are not synchronised here, so callers must not share one scheme
// between threads without a lock. The dictionary views built here point into meta.
Result<Compression, FileMetaError> Compression::for_scheme(std::span<const std::uint8_t> meta,
                                                           CompressionScheme& scheme) {
  using K = CompressionScheme::Kind;
  switch (scheme.kind) {
    case K::Uncompressed: return uncompressed();
    case K::Snappy: return snappy();
    case K::JzParsed: {
      JzDictionary d;
      d.blob = scheme.dictionary.in(meta);
      // The blob ends with a 4-byte hit map length, so a cached fragment length of 500 cannot
      // belong to a 300-byte blob. The retry recurses only once, because the Jz case does not call
      // back.
      if (scheme.fragment_len + 4 > d.blob.size()) {
        // Facts that do not fit these meta bytes: parse the blob again.
        scheme.kind = K::Jz;
        return for_scheme(meta, scheme);
      }
      d.fragments = d.blob.first(scheme.fragment_len);
      d.bucket_count = scheme.bucket_count;
      if (scheme.bucket_count == 0) {
        // The placeholder map of a malformed hit map: let the loader build it again.
        auto loaded = load_dictionary(d.blob);
        if (!loaded) return fail(FileMetaError::invalid_value(std::move(loaded).error()));
        return jz(*loaded);
      }
      // The hit map is what lies between the fragments and the final 4 bytes: a 1,000-byte blob
      // with 700 bytes of fragments leaves 296.
      d.hit_map = d.blob.subspan(scheme.fragment_len, d.blob.size() - 4 - scheme.fragment_len);
      return jz(d);
    }
    case K::Jz: {
      auto loaded = load_dictionary(scheme.dictionary.in(meta));
      if (!loaded) return fail(FileMetaError::invalid_value(std::move(loaded).error()));
      // The scheme changes only after a successful load, so a failed one is tried again on the
      // next call.
      scheme.kind = K::JzParsed;
      scheme.fragment_len = loaded->fragments.size();
      scheme.bucket_count = loaded->bucket_count;
      return jz(*loaded);
    }
  }
  return snappy();
}

// The lookup table is built on first use, which spares a Compression that only decodes from
// building it. Concurrent first callers wait for a single build.
const JzFinder& Compression::finder() const {
  std::call_once(finder_->once, [this] { finder_->finder.emplace(dict_); });
  return *finder_->finder;
}

// Appends the decoded text to out and keeps what was there. The record counter goes up before
// decoding and the byte counters only after success, so a failed record is counted without bytes.
Result<void> Compression::decode(ChunkedPayload payload, std::vector<std::uint8_t>& out) const {
  CodecMetrics& m = CodecMetrics::get();
  switch (kind_) {
    case Kind::Uncompressed: {
      m.read_record_uncompressed.increment();
      std::vector<std::uint8_t> gathered;
      std::span<const std::uint8_t> stored;
      const bool single = payload.is_contiguous();
      if (single) {
        stored = *payload.contiguous();
      } else {
        payload = read_payload_to_end(std::move(payload), gathered);
        stored = gathered;
      }
      auto text = uncompressed_payload_decode(stored);
      if (!text) return fail(std::move(text).error());
      out.insert(out.end(), text->begin(), text->end());
      m.read_bytes_compressed.add(stored.size());
      m.read_bytes_uncompressed.add(single ? 0 : gathered.size());
      return {};
    }
    case Kind::Snappy: {
      m.read_record_snappy.increment();
      const std::size_t before = out.size();
      auto consumed = snappy_frame_decode(std::move(payload), out);
      if (!consumed) return fail(std::move(consumed).error());
      m.read_bytes_compressed.add(*consumed);
      m.read_bytes_uncompressed.add(out.size() - before);
      return {};
    }
    case Kind::Jz: {
      m.read_record_jz.increment();
      std::vector<std::uint8_t> gathered;
      std::span<const std::uint8_t> stored;
      if (payload.is_contiguous()) {
        stored = *payload.contiguous();
      } else {
        payload = read_payload_to_end(std::move(payload), gathered);
        stored = gathered;
      }
      const std::size_t before = out.size();
      OSKEL_TRY(jz_decode(stored, dict_, out));
      m.read_bytes_compressed.add(stored.size());
      m.read_bytes_uncompressed.add(out.size() - before);
      return {};
    }
  }
  return {};
}

// Appends one encoded record and returns the number of bytes added. The trainer, if given, sees
// the text whatever the kind: the first two kinds call observe(), while Jz feeds it during
// planning. prepared must come from this same text, since its cut and Snappy bytes are used
// without comparison.
Result<std::size_t> encode_record_payload(const Compression& compression,
                                          std::span<const std::uint8_t> text,
                                          std::vector<std::uint8_t>& out,
                                          SharedDictionaryTrainer* trainer,
                                          RecordEncodeState& state, const PreparedText* prepared) {
  auto observe = [&] {
    if (trainer == nullptr) return;
    std::lock_guard lock(trainer->mutex);
    if (prepared != nullptr && prepared->cut) {
      trainer->trainer.observe_cut_text(text, *prepared->cut);
    } else {
      trainer->trainer.observe_text(text);
    }
  };
  const std::size_t before = out.size();
  switch (compression.kind()) {
    case Compression::Kind::Uncompressed:
      observe();
      return uncompressed_payload_encode(text, out).size();
    case Compression::Kind::Snappy: {
      observe();
      if (prepared != nullptr && prepared->snappy) {
        out.insert(out.end(), prepared->snappy->begin(), prepared->snappy->end());
        return prepared->snappy->size();
      }
      if (!state.snappy) state.snappy.emplace();
      SnappyFrameWriter& framer = *state.snappy;
      framer.reset(text);
      // The buffer is grown to the worst case and then trimmed: with 100 bytes present, a bound of
      // 80 and 50 produced, it goes to 180 and ends at 150.
      const std::size_t bound = snappy_frame_max_len(text.size());
      if (out.capacity() < before + bound) out.reserve(before + bound);
      out.resize(before + bound);
      std::size_t total = 0;
      while (true) {
        auto n = framer.read(std::span(out).subspan(before + total));
        if (!n) {
          out.resize(before);
          state.snappy.reset();
          return fail(std::move(n).error());
        }
        if (*n == 0) break;
        total += *n;
      }
      // The writer lives on in state for the next record, so it must let go of this caller's text.
      // After an error it is dropped instead of reused.
      framer.reset({});
      out.resize(before + total);
      return total;
    }
    case Compression::Kind::Jz: {
      std::optional<JzPlan> plan;
      if (trainer == nullptr) return jz_encode(compression.finder(), text, out);
      // Fetched before the lock is taken, so that a first-use table build does not hold up other
      // users of the trainer.
      const JzFinder& finder = compression.finder();
      {
        // Planning updates the trainer and needs the lock; writing the plan does not, so plan is
        // declared outside this scope.
        std::lock_guard lock(trainer->mutex);
        plan.emplace(JzPlan::build_training(finder, trainer->trainer, text));
      }
      out.resize(before + plan->size());
      auto n = plan->write(std::span(out).subspan(before));
      if (!n) {
        out.resize(before);
        return fail(std::move(n).error());
      }
      out.resize(before + *n);
      return *n;
    }
  }
  return 0;
}

// Takes no lock, so the caller must have the trainer to itself for the whole call.
Result<std::size_t> encode_record_payload(const Compression& compression,
                                          std::span<const std::uint8_t> text,
                                          std::vector<std::uint8_t>& out,
                                          DictionaryTrainer* trainer) {
  switch (compression.kind()) {
    case Compression::Kind::Uncompressed:
      if (trainer) trainer->observe_text(text);
      return uncompressed_payload_encode(text, out).size();
    case Compression::Kind::Snappy:
      if (trainer) trainer->observe_text(text);
      return snappy_frame_encode(text, out);
    case Compression::Kind::Jz: {
      if (trainer == nullptr) return jz_encode(compression.finder(), text, out);
      JzPlan plan = JzPlan::build_training(compression.finder(), *trainer, text);
      const std::size_t before = out.size();
      out.resize(before + plan.size());
      auto n = plan.write(std::span(out).subspan(before));
      if (!n) {
        out.resize(before);
        return fail(std::move(n).error());
      }
      return *n;
    }
  }
  return 0;
}

Result<void> CompressionChoice::write_meta(FileMetaValues& values) const {
  std::vector<std::uint8_t> value;
  switch (kind) {
    case Kind::Uncompressed: value = {kSchemeUncompressed}; break;
    case Kind::Snappy: value = {kSchemeSnappy}; break;
    case Kind::JzDictionary:
      value.reserve(blob.size() + 1);
      value.push_back(kSchemeJz);
      value.insert(value.end(), blob.begin(), blob.end());
      break;
    case Kind::JzTrained: {
      if (!trainer) return fail(CompressionSchemeError::missing_trainer().to_error());
      std::lock_guard lock(trainer->mutex);
      return write_trained_jz_meta(trainer->trainer, max_fragment_bytes, expected_size.value_or(0),
                                   values);
    }
  }
  auto set = values.set(kCompressionMetaTag, std::move(value));
  if (!set) return fail(set.error().to_error());
  return {};
}

// The caller must already hold the lock that guards the trainer. The dictionary is appended after
// the kind byte in a local buffer, so a failed write leaves values unchanged.
Result<void> write_trained_jz_meta(const DictionaryTrainer& locked,
                                   std::uint64_t max_fragment_bytes, std::uint64_t expected_size,
                                   FileMetaValues& values) {
  std::vector<std::uint8_t> value{kSchemeJz};
  auto r = write_dictionary(locked, max_fragment_bytes, expected_size, value);
  if (!r) return fail(std::move(r).error());
  auto set = values.set(kCompressionMetaTag, std::move(value));
  if (!set) return fail(set.error().to_error());
  return {};
}

}  // namespace oskel::bytes
