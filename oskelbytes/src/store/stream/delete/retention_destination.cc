#include "oskel/bytes/store/stream/delete/retention_destination.h"

#include <array>
#include <string>
#include <utility>

#include "oskel/std/hex.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/random.h"
#include "oskel/std/saturate.h"

namespace oskel::bytes {

using DK = StreamDeleterError::Kind;

namespace {

std::string random_hex32() {
  std::string out = hex_padded(platform::random_u64(), 16);
  out += hex_padded(platform::random_u64(), 16);
  return out;
}

// The meta values that give a new file the scheme of `source` (a dictionary travels along).
Result<FileMetaValues> scheme_meta(const Compression& source) {
  CompressionChoice choice;
  switch (source.kind()) {
    case Compression::Kind::Uncompressed: choice = CompressionChoice::uncompressed(); break;
    case Compression::Kind::Snappy: choice = CompressionChoice::snappy(); break;
    case Compression::Kind::Jz: {
      const auto blob = source.dictionary().blob;
      choice = CompressionChoice::jz_dictionary({blob.begin(), blob.end()});
      break;
    }
  }
  FileMetaValues values;
  OSKEL_TRY(choice.write_meta(values));
  return values;
}

}  // namespace

std::filesystem::path deleter_tick_path(const StoreFiles& files, u128 start) {
  return files.path_for(hex_padded(start >> 64, 16) + "." + random_hex32() + ".tick");
}

u128 tick_floor(u128 key, u128 t) { return t == 0 ? key : key - key % t; }

u128 tick_end_after(u128 last, u128 t) {
  constexpr u128 kMax = ~u128{0};
  if (last == kMax) return kMax;
  const u128 next = last + 1;
  if (t == 0) return next;
  const u128 rem = next % t;
  if (rem == 0) return next;
  const u128 up = t - rem;
  return saturating_add(next, up);
}

// ---- writers -----------------------------------------------------------------------------------

struct RetentionDestination::SpanWriter {
  std::optional<StableSpanBuilder> builder;
  // The meta records the file was created with; a jz1 codec borrows them.
  std::vector<std::uint8_t> meta;
  std::optional<Compression> encoder;
  std::optional<u128> first;
  std::optional<u128> last;
  std::uint64_t max_low = 0;
};

struct RetentionDestination::BufWriter {
  std::filesystem::path tmp;
  std::vector<std::uint8_t> meta;
  std::optional<Compression> encoder;
  std::optional<IngestBuf> buf;
  std::optional<IngestBlock> block;
  std::optional<u128> smallest;
  std::optional<u128> largest;

  // Drops the block and the buffer: the file is closed, nothing is marked committed.
  void close() {
    block.reset();
    buf.reset();
  }
};

RetentionDestination RetentionDestination::for_region(PlannedRegionKind kind) {
  switch (kind) {
    case PlannedRegionKind::IngestBuf: return RetentionDestination(Kind::IngestBuf);
    case PlannedRegionKind::StableSpan: return RetentionDestination(Kind::StableSpan);
    case PlannedRegionKind::Skip: break;
  }
  return RetentionDestination(Kind::Empty);
}

RetentionDestination::RetentionDestination() = default;
RetentionDestination::RetentionDestination(Kind kind) : kind_(kind) {}
RetentionDestination::RetentionDestination(RetentionDestination&&) noexcept = default;
RetentionDestination& RetentionDestination::operator=(RetentionDestination&& other) noexcept {
  if (this != &other) {
    discard();
    kind_ = other.kind_;
    span_ = std::move(other.span_);
    buf_ = std::move(other.buf_);
    encoded_ = std::move(other.encoded_);
  }
  return *this;
}
RetentionDestination::~RetentionDestination() { discard(); }

bool RetentionDestination::has_writer() const { return span_ != nullptr || buf_ != nullptr; }

void RetentionDestination::discard() {
  span_.reset();  // an unfinished builder removes its file
  if (buf_) {
    buf_->close();
    (void)platform::remove_file(buf_->tmp);
    buf_.reset();
  }
  kind_ = Kind::Empty;
}

std::uint64_t RetentionDestination::written_bytes() const {
  return span_ && span_->builder ? span_->builder->length() : 0;
}

Result<void, StreamDeleterError> RetentionDestination::retain(const StoreFiles& files,
                                                              const Compression& source, u128 key,
                                                              std::string_view text) {
  const auto bytes = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  switch (kind_) {
    case Kind::Empty: panic("unexpected attempt to retain into an empty destination");
    case Kind::StableSpan: {
      if (!span_) {
        auto w = std::make_unique<SpanWriter>();
        auto meta = scheme_meta(source);
        if (!meta)
          return std::unexpected(StreamDeleterError(DK::WriteStableSpanMeta, meta.error()));
        w->meta = meta->encode();
        const std::filesystem::path tmp = files.tmp_path();
        auto builder = StableSpanBuilder::create(tmp, *meta);
        if (!builder) {
          // A builder that failed to start leaves its file to the caller.
          (void)platform::remove_file(tmp);
          return std::unexpected(
              StreamDeleterError(DK::WriteBeginStableSpan, builder.error().to_error()));
        }
        w->builder.emplace(std::move(*builder));
        auto enc = Compression::from_file_meta(w->meta);
        if (!enc) {
          return std::unexpected(
              StreamDeleterError(DK::ReadStableSpanMeta, enc.error().to_error()));
        }
        w->encoder = *enc;
        span_ = std::move(w);
      }
      SpanWriter& w = *span_;
      const auto low = static_cast<std::uint64_t>(key);
      if (low > w.max_low) w.max_low = low;
      encoded_.clear();
      if (auto e = encode_record_payload(*w.encoder, bytes, encoded_); !e) {
        return std::unexpected(StreamDeleterError(DK::CompressEvent, e.error()));
      }
      if (auto a = w.builder->append(StableSpanEvent{encoded_, key}); !a) {
        return std::unexpected(StreamDeleterError(DK::WriteStableSpan, a.error().to_error()));
      }
      if (!w.first) w.first = key;
      w.last = key;
      return {};
    }
    case Kind::IngestBuf: {
      if (!buf_) {
        auto w = std::make_unique<BufWriter>();
        w->tmp = files.tmp_path();
        auto meta = scheme_meta(source);
        if (!meta) return std::unexpected(StreamDeleterError(DK::WriteIngestBufMeta, meta.error()));
        w->meta = meta->encode();
        auto created = IngestBuf::create(w->tmp, *meta);
        if (!created) {
          (void)platform::remove_file(w->tmp);
          return std::unexpected(
              StreamDeleterError(DK::WriteBeginIngestBuf, created.error().to_error()));
        }
        w->buf.emplace(std::move(*created));
        auto block = w->buf->begin_write();
        if (!block) {
          w->close();
          (void)platform::remove_file(w->tmp);
          return std::unexpected(
              StreamDeleterError(DK::WriteBeginIngestBuf, block.error().to_error()));
        }
        w->block.emplace(std::move(*block));
        auto enc = Compression::from_file_meta(w->meta);
        if (!enc) {
          w->close();
          (void)platform::remove_file(w->tmp);
          return std::unexpected(StreamDeleterError(DK::ReadIngestBufMeta, enc.error().to_error()));
        }
        w->encoder = *enc;
        buf_ = std::move(w);
      }
      BufWriter& w = *buf_;
      if (!w.block) panic("missing builder");
      encoded_.clear();
      if (auto e = encode_record_payload(*w.encoder, bytes, encoded_); !e) {
        return std::unexpected(StreamDeleterError(DK::CompressEvent, e.error()));
      }
      if (auto a = w.block->write_record(encoded_, key); !a) {
        return std::unexpected(StreamDeleterError(DK::WriteIngestBuf, a.error().to_error()));
      }
      if (!w.smallest || key < *w.smallest) w.smallest = key;
      if (!w.largest || key > *w.largest) w.largest = key;
      return {};
    }
  }
  return {};
}

Result<std::optional<RetainedStableSpan>, StreamDeleterError>
RetentionDestination::finish_stable_span(const StoreFiles& files, u128 tick_interval) {
  std::unique_ptr<SpanWriter> w = std::move(span_);
  if (!w || !w->builder || !w->first || !w->last) return std::optional<RetainedStableSpan>();
  const u128 start = tick_floor(*w->first, tick_interval);
  const u128 end = tick_end_after(*w->last, tick_interval);
  auto built = w->builder->finish(StableSpan::file_name(files, start, end));
  if (!built)
    return std::unexpected(StreamDeleterError(DK::WriteStableSpan, built.error().to_error()));
  if (!*built) return std::optional<RetainedStableSpan>();
  // The new name must survive a crash before the model refers to it.
  if (auto s = platform::sync_directory(files.directory); !s) {
    (void)platform::remove_file((*built)->path);
    return std::unexpected(StreamDeleterError(DK::Dirsync, s.error()));
  }
  return std::optional<RetainedStableSpan>(
      RetainedStableSpan{std::move(**built), start, end, w->max_low});
}

Result<std::optional<RetainedIngestBuf>, StreamDeleterError>
RetentionDestination::finish_ingest_buf(const StoreFiles& files, u128 tick_interval) {
  std::unique_ptr<BufWriter> w = std::move(buf_);
  if (!w) return std::optional<RetainedIngestBuf>();
  if (!w->largest) {
    // Nothing retained: no block was written; the empty file goes.
    w->close();
    if (auto r = platform::remove_file(w->tmp); !r) {
      return std::unexpected(StreamDeleterError(DK::Delete, r.error()));
    }
    return std::optional<RetainedIngestBuf>();
  }
  if (!w->smallest) panic("missing initial timestamp");
  auto commit = w->block->commit_all();
  if (!commit) {
    w->close();
    (void)platform::remove_file(w->tmp);
    return std::unexpected(StreamDeleterError(DK::WriteIngestBuf, commit.error().to_error()));
  }
  const std::uint64_t length = commit->length();
  w->close();
  const u128 start = tick_floor(*w->smallest, tick_interval);
  const u128 end = tick_end_after(*w->largest, tick_interval);
  const std::filesystem::path final_path = deleter_tick_path(files, start);
  if (auto r = platform::rename_replace(w->tmp, final_path); !r) {
    (void)platform::remove_file(w->tmp);
    return std::unexpected(StreamDeleterError::rename(w->tmp, final_path, r.error()));
  }
  if (auto s = platform::sync_directory(files.directory); !s) {
    (void)platform::remove_file(final_path);
    return std::unexpected(StreamDeleterError(DK::Dirsync, s.error()));
  }
  return std::optional<RetainedIngestBuf>(RetainedIngestBuf{final_path, start, end, length});
}

}  // namespace oskel::bytes
