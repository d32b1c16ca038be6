#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/file_writer.h"
#include "oskel/std/endian.h"
#include "oskel/std/option_cell.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/platform/random.h"
#include "oskel/std/platform/writeback.h"
#include "oskel/std/hex.h"

namespace oskel::bytes {
namespace {

constexpr std::array<std::uint8_t, kSpanPageSize> kZeros{};

using Kind = StableSpanBuildError::Kind;

// Event frames are small (an ingested line is a few hundred bytes, and each takes up to four
// pieces: header, payload, padding, back reference), so they are gathered into runs of 16 pages
// before they go to the file: one write per 64 KiB rather than several per event.
constexpr std::size_t kEventWriteBuffer = 16 * kSpanPageSize;

// The device is asked to start writing the file's pages every 8 MiB handed to it, so that the
// sync at finish waits only for the last of them instead of the whole file (a span of a few
// hundred megabytes took a third of a second there).
constexpr std::uint64_t kWritebackRun = std::uint64_t{8} << 20;

StableSpanBuildError wrap(Kind k, Error e) { return StableSpanBuildError::wrap(k, std::move(e)); }

std::span<const std::uint8_t> zeros(std::uint64_t n) { return {kZeros.data(), n}; }

}  // namespace

struct StableSpanBuilder::State {
  OptionCell<BufferedFileWriter> writer;
  std::optional<u128> first;
  std::optional<u128> last;
  bool poisoned = false;
  std::uint64_t length = 0;
  std::uint64_t count = 0;
  // The end of the bytes whose writing to the device was started.
  std::uint64_t writeback_end = 0;
  std::filesystem::path path;
  platform::MappedRegion meta_view;
  std::uint64_t meta_start = 0;
  std::uint64_t meta_end = 0;
  bool finished = false;

  Result<void, StableSpanBuildError> write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    BufferedFileWriter& w = writer.get_mut();
    auto r = w.append(bytes);
    if (!r) return fail(wrap(Kind::WriteEvent, std::move(r).error()));
    length += bytes.size();
    start_handed_writeback(w);
    return {};
  }

  // Writes a whole one-frame event (header, payload, padding, back reference) into the buffer
  // at once: the same bytes as writing its pieces one by one. False when the frame does not fit
  // in the buffer at all, for the caller to write it piece by piece.
  Result<bool, StableSpanBuildError> write_single_frame(
      const std::uint8_t (&header)[kSpanEventHeaderLen], std::span<const std::uint8_t> payload,
      std::uint64_t pad) {
    BufferedFileWriter& w = writer.get_mut();
    const std::uint64_t frame = kSpanEventHeaderLen + payload.size() + pad + kSpanBackRefLen;
    auto in_place = w.append_in_place(frame);
    if (!in_place) return fail(wrap(Kind::WriteEvent, std::move(in_place).error()));
    std::uint8_t* out = *in_place;
    if (out == nullptr) return false;
    std::memcpy(out, header, kSpanEventHeaderLen);
    out += kSpanEventHeaderLen;
    if (!payload.empty()) std::memcpy(out, payload.data(), payload.size());
    out += payload.size() + pad;  // the padding is the buffer's zeros
    store_u32_le(out, static_cast<std::uint32_t>(kSpanMinEventFrame + payload.size() + pad));
    length += frame;
    start_handed_writeback(w);
    return true;
  }

  void start_handed_writeback(BufferedFileWriter& w) {
    const std::uint64_t handed = length - w.buffered();
    if (handed - writeback_end >= kWritebackRun) {
      platform::start_writeback(w.writer().file(), writeback_end, handed - writeback_end);
      writeback_end = handed;
    }
  }

  // Closes the file and removes it; a failure to remove it is ignored.
  void discard() {
    meta_view.unmap();
    writer.clear();
    if (!finished) (void)platform::remove_file(path);
  }
};

StableSpanBuilder::StableSpanBuilder(std::unique_ptr<State> state) : state_(std::move(state)) {}
StableSpanBuilder::StableSpanBuilder(StableSpanBuilder&&) noexcept = default;
StableSpanBuilder& StableSpanBuilder::operator=(StableSpanBuilder&& other) noexcept {
  if (this != &other) {
    if (state_) state_->discard();
    state_ = std::move(other.state_);
  }
  return *this;
}
StableSpanBuilder::~StableSpanBuilder() {
  if (state_) state_->discard();
}

std::uint64_t StableSpanBuilder::length() const { return state_ ? state_->length : 0; }
std::uint64_t StableSpanBuilder::count() const { return state_ ? state_->count : 0; }
bool StableSpanBuilder::poisoned() const { return state_ && state_->poisoned; }
const std::filesystem::path& StableSpanBuilder::path() const {
  if (!state_) panic("reading uninitialized cell");
  return state_->path;
}
std::span<const std::uint8_t> StableSpanBuilder::meta_records() const {
  if (!state_ || state_->meta_view.empty()) return {};
  const auto* p = reinterpret_cast<const std::uint8_t*>(state_->meta_view.data());
  return {p + state_->meta_start, static_cast<std::size_t>(state_->meta_end - state_->meta_start)};
}

Result<StableSpanBuilder, StableSpanBuildError> StableSpanBuilder::create(
    const std::filesystem::path& path, FileMetaValues meta) {
  auto created = FileWriter::create_new(path);
  if (!created) return fail(wrap(Kind::FileCreate, std::move(created).error()));
  FileWriter writer = std::move(*created);

  const std::uint64_t n = meta.encoded_len();
  auto state = std::make_unique<State>();
  state->path = path;
  // Until the builder exists a failure leaves the file for the caller: `finished` keeps the
  // state from removing it.
  state->finished = true;

  if (n == 0) {
    auto id = FileIdentifier::write(FileIdentifierKind::StableSpan, writer);
    if (!id) return fail(wrap(Kind::Write, std::move(id).error()));
    state->length = kSpanIdentifierLen;
  } else {
    if (n > std::numeric_limits<std::uint32_t>::max())
      return fail(wrap(Kind::WriteMeta, FileMetaError::value_too_big(n).to_error()));
    auto id = FileIdentifier::write(FileIdentifierKind::StableSpanWithMeta, writer);
    if (!id) return fail(wrap(Kind::Write, std::move(id).error()));
    const std::uint64_t records_start = kSpanIdentifierLen + kSpanMetaHeaderLen;
    const std::uint64_t pad = page_end_padding(records_start + n);
    std::vector<std::uint8_t> header;
    FrameHeader::meta(static_cast<std::uint32_t>(n)).encode(header);
    if (auto w = writer.write_all(header); !w) return fail(wrap(Kind::Write, std::move(w).error()));
    std::vector<std::uint8_t> records;
    meta.write_to(records);
    if (auto w = writer.write_all(records); !w)
      return fail(wrap(Kind::WriteMeta, FileMetaError::write(std::move(w).error()).to_error()));
    if (auto w = writer.write_all(zeros(pad)); !w)
      return fail(wrap(Kind::Write, std::move(w).error()));
    if (auto s = writer.flush_reporting_path(); !s)
      return fail(wrap(Kind::Commit, std::move(s).error()));
    auto view = platform::MappedRegion::map_file_prefix(path, records_start + n);
    if (!view) return fail(wrap(Kind::FileRead, std::move(view).error()));
    state->meta_view = std::move(*view);
    state->meta_start = records_start;
    state->meta_end = records_start + n;
    state->length = records_start + n + pad;
  }
  state->writer.set(BufferedFileWriter(std::move(writer), kEventWriteBuffer));
  state->finished = false;
  return StableSpanBuilder(std::move(state));
}

Result<void, StableSpanBuildError> StableSpanBuilder::append(StableSpanEvent event) {
  if (!state_) panic("attempt to take from uninitialized cell");
  State& s = *state_;
  if (s.poisoned) panic("attempt to use poisoned stable span builder");
  s.poisoned = true;
  if (s.last) {
    if (*s.last == event.timestamp) panic("a duplicate timestamp was appended");
    if (*s.last > event.timestamp) panic("an out-of-order timestamp was appended");
  }

  const std::uint64_t start = s.length;
  const std::uint64_t o = start % kSpanPageSize;
  // The builder only ever leaves a page with 0 or at least 23 bytes free, so o <= 4073 here.
  const std::uint64_t room = static_cast<std::uint64_t>(kSpanLastEventStart) - o;
  const std::uint64_t total = event.payload.size();
  const std::uint64_t len = std::min(room, total);
  const std::uint64_t pad = frame_padding(start, kSpanEventHeaderLen, len);
  if (kSpanPageSize - o < len + pad + kSpanMinEventFrame)
    panic("attempt to write a single chunk frame that crosses a page boundary");

  std::uint8_t header[kSpanEventHeaderLen];
  std::uint8_t backref[kSpanBackRefLen];
  FrameHeader::event(event.timestamp, static_cast<std::uint16_t>(len), total > room)
      .encode_to(header);
  // Most events are a single frame: written into the buffer in one step.
  if (len == total && OSKEL_TRY(s.write_single_frame(header, event.payload, pad))) {
    if (!s.first) s.first = event.timestamp;
    s.last = event.timestamp;
    s.count += 1;
    s.poisoned = false;
    return {};
  }
  OSKEL_TRY(s.write(header));
  OSKEL_TRY(s.write(event.payload.first(len)));
  OSKEL_TRY(s.write(zeros(pad)));
  store_u32_le(backref, static_cast<std::uint32_t>(kSpanMinEventFrame + len + pad));
  OSKEL_TRY(s.write(backref));

  std::uint64_t done = len;
  while (done < total) {
    const std::uint64_t at = s.length;
    const std::uint64_t o2 = at % kSpanPageSize;
    const std::uint64_t len2 =
        std::min(static_cast<std::uint64_t>(kSpanLastTrailingStart) - o2, total - done);
    const std::uint64_t pad2 = frame_padding(at, kSpanTrailingHeaderLen, len2);
    if (kSpanPageSize - o2 < len2 + pad2 + kSpanTrailingHeaderLen + kSpanBackRefLen)
      panic("attempt to write a single chunk frame that crosses a page boundary");
    FrameHeader::trailing_chunk(static_cast<std::uint16_t>(len2)).encode_to(header);
    OSKEL_TRY(s.write({header, kSpanTrailingHeaderLen}));
    OSKEL_TRY(s.write(event.payload.subspan(done, len2)));
    OSKEL_TRY(s.write(zeros(pad2)));
    const std::uint64_t end = at + kSpanTrailingHeaderLen + len2 + pad2 + kSpanBackRefLen;
    store_u32_le(backref, static_cast<std::uint32_t>(end - start));
    OSKEL_TRY(s.write(backref));
    done += len2;
  }

  if (!s.first) s.first = event.timestamp;
  s.last = event.timestamp;
  s.count += 1;
  s.poisoned = false;
  return {};
}

Result<std::optional<BuiltStableSpan>, StableSpanBuildError> StableSpanBuilder::finish(
    const std::filesystem::path& final_path) {
  if (!state_) panic("attempt to take from uninitialized cell");
  std::unique_ptr<State> s = std::move(state_);
  s->meta_view.unmap();
  // Whatever happens below, an unfinished state removes its file when it goes.
  struct Drop {
    std::unique_ptr<State>& s;
    ~Drop() { s->discard(); }
  } drop{s};

  if (!s->first || !s->last) return std::optional<BuiltStableSpan>();
  if (s->poisoned) panic("attempt to use poisoned stable span builder");
  {
    BufferedFileWriter writer = s->writer.take();
    // The last events may still be in the buffer: writing them is a write of events, and only
    // the sync after it is the commit.
    if (auto w = writer.write_out(); !w) return fail(wrap(Kind::WriteEvent, std::move(w).error()));
    if (auto f = writer.writer().flush_reporting_path(); !f)
      return fail(wrap(Kind::Commit, std::move(f).error()));
  }  // closed here
  if (auto r = platform::rename_replace(s->path, final_path); !r)
    return fail(wrap(Kind::Commit, std::move(r).error()));
  // The file now lives under its final name, which is removed when the name cannot be made
  // durable: a commit must never name a file that a crash could take away.
  s->path = final_path;
  std::filesystem::path dir = final_path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto r = platform::sync_directory(dir); !r)
    return fail(wrap(Kind::Dirsync, std::move(r).error()));
  if (s->finished) panic("attempt to reuse stable span builder");
  s->finished = true;
  return std::optional<BuiltStableSpan>(
      BuiltStableSpan{final_path, *s->first, *s->last + 1, s->length, s->count});
}

Result<void> StableSpanBuilderAppender::append(u128 key, std::span<const std::uint8_t> encoded) {
  auto r = builder_.append(StableSpanEvent{encoded, key});
  if (!r) return fail(r.error().to_error());
  return {};
}

std::string StableSpan::file_name_for(u128 range_start, u128 range_end) {
  const platform::UuidBytes uuid = platform::random_uuid_v4();
  std::string name = hex_padded(range_start >> 64, 16);
  name += '_';
  name += hex_padded(range_end >> 64, 16);
  name += '.';
  append_hex(name, uuid);
  name += ".span";
  return name;
}

std::filesystem::path StableSpan::file_name(const StoreFiles& files, u128 range_start,
                                            u128 range_end) {
  return files.path_for(file_name_for(range_start, range_end));
}

}  // namespace oskel::bytes
