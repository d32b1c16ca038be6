/*
 * Maps a column span file, checks its header and index once, and then serves columns, stream
 * ranges and walks from that mapping. ColumnSpanHandle::open locates the index from the end of the
 * file and keeps its position and root. Each lookup or walk builds its own index reader from that
 * position, follows an encoded path to a node and opens the stream the node refers to. Malformed
 * index structure is reported as an invalid frame, a failed index check as a corrupted index. A
 * walk reports that check only from finish().
 */
#include "oskel/bytes/persistent/column_span/column_span_reader.h"

#include <algorithm>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

// What an error carries depends on its kind: open and read failures hold an IoErrorPath whose path
// may be unset, a descendent search gives no path, and the other kinds keep theirs as value 0.
std::filesystem::path ColumnSpanReadError::path() const {
  if (kind() == Kind::DescendentSearch) return {};
  if (kind() == Kind::Open || kind() == Kind::Read) {
    const IoErrorPath* io = values()[0].get<IoErrorPath>();
    return io && io->path ? *io->path : std::filesystem::path();
  }
  return value_or<std::filesystem::path>(0);
}

namespace {

std::span<const std::uint8_t> as_u8(const platform::MappedRegion& m) {
  return {reinterpret_cast<const std::uint8_t*>(m.data()), static_cast<std::size_t>(m.size())};
}

}  // namespace

// ---- handle ----

Result<ColumnSpanHandle, ColumnSpanReadError> ColumnSpanHandle::open(
    const std::filesystem::path& path) {
  auto mapped = platform::MappedRegion::map_file(path);
  if (!mapped) return fail(ColumnSpanReadError::open(mapped.error()));
  ColumnSpanHandle h;
  h.path_ = path;
  h.map_ = std::move(*mapped).into_shared();
  h.bytes_ = as_u8(*h.map_);
  const std::uint64_t f = h.bytes_.size();
  auto frame = [&](const ColumnSpanCorruption& c) {
    return fail(ColumnSpanReadError::invalid_frame(path, c));
  };

  if (auto id = FileIdentifier::check_prefix(h.bytes_, FileIdentifierKind::ColumnSpan); !id)
    return fail(ColumnSpanReadError::invalid_file_header(path, id.error()));
  auto at = locate_index(h.bytes_);
  if (!at) return frame(at.error());
  h.index_at_ = at->at;
  h.index_len_ = at->len;
  const std::uint64_t l = at->len;
  const std::uint64_t r = l + column_trailer_len(l);

  auto region = CrcBlockReader::create(kColumnBlockSize, l, h.bytes_.subspan(h.index_at_, r));
  if (!region) return fail(ColumnSpanReadError::corrupted_index(path, region.error()));
  IdIndex index(*region);
  auto root = index.root();
  if (!root) return frame(root.error());
  if (auto checked = index.complete(); !checked)
    return fail(ColumnSpanReadError::corrupted_index(path, checked.error()));
  h.root_ = *root;
  StoreMetrics::get().column_span_read.add();
  return h;
}

// Works backwards from the end of the file: the last 8 bytes hold the index length L, before them
// come the trailer T and the index, and before those one marker byte. If L is 100 and T were 4 in
// a 200-byte file, r is 104, the marker is at 87, the index starts at 88, the trailer at 188 and
// the length at 192.
Result<ColumnSpanHandle::IndexLocation, ColumnSpanCorruption> ColumnSpanHandle::locate_index(
    std::span<const std::uint8_t> bytes) {
  const std::uint64_t f = bytes.size();
  if (f <= 8) return fail(ColumnSpanCorruption::truncated_index_length(f));
  const std::uint64_t l = *ByteReader(bytes.last(8)).le64();
  if (l == 0 || l > kColumnMaxIndexLen) return fail(ColumnSpanCorruption::invalid_index_length(l));
  // No overflow: the bound on L keeps L + T + 8 below 2^64.
  const std::uint64_t r = l + column_trailer_len(l);
  // Equality is refused too, because the marker needs one more byte ahead of the r + 8 bytes;
  // without it f - r - 9 would wrap.
  if (f <= r + 8) return fail(ColumnSpanCorruption::invalid_index_length(r));
  const std::uint8_t marker = bytes[f - r - 9];
  if (marker != kColumnIndexMarker) return fail(ColumnSpanCorruption::invalid_index_ident(marker));
  return IndexLocation{f - r - 8, l};
}

// Gives each lookup or walk a reader of its own over the index region. The arguments are those
// that already succeeded in open, so a failure means the mapped bytes have changed and is fatal
// rather than returned.
std::unique_ptr<CrcBlockReader> ColumnSpanHandle::index_reader() const {
  const std::uint64_t r = index_len_ + column_trailer_len(index_len_);
  // The open parsed this very trailer.
  auto region = CrcBlockReader::create(kColumnBlockSize, index_len_, bytes_.subspan(index_at_, r));
  if (!region) panic("the column span index region changed after it was opened");
  return std::make_unique<CrcBlockReader>(std::move(*region));
}

// ---- stream readers ----

Result<ColumnSpanReader, ColumnSpanReadError> ColumnSpanReader::open(const ColumnSpanHandle& handle,
                                                                     std::uint64_t offset,
                                                                     std::uint64_t len) {
  const std::uint64_t f = handle.file_len();
  // Offset 0 is refused because the marker sits at offset - 1. An offset equal to the file length
  // passes, but only an empty stream can use it: with len > 0 the checks below reject it.
  if (offset == 0 || offset > f)
    return fail(ColumnSpanReadError::invalid_stream_id(handle.path(), DataStreamId{offset, len}));
  ColumnSpanReader r;
  r.path_ = handle.path();
  r.map_ = handle.mapping();
  r.id_ = DataStreamId{offset, len};
  std::span<const std::uint8_t> region;
  if (len > 0) {
    const std::uint8_t marker = handle.bytes()[offset - 1];
    if (marker != kColumnStreamMarker)
      return fail(ColumnSpanReadError::invalid_frame(
          handle.path(), ColumnSpanCorruption::invalid_stream_ident(marker)));
    // The subtractions are ordered so that they cannot wrap: with f = 100, offset = 90 and len =
    // 20, the test 20 > 10 rejects the stream before f - offset - len is evaluated.
    const std::uint64_t t = column_trailer_len(len);
    // offset + len + t <= f, without overflow.
    if (len > f - offset || t > f - offset - len)
      return fail(ColumnSpanReadError::invalid_frame(
          handle.path(), ColumnSpanCorruption::invalid_stream_offset(offset)));
    region = handle.bytes().subspan(offset, len + t);
  }
  auto crc = CrcBlockReader::create(kColumnBlockSize, len, region);
  if (!crc) {
    if (len == 0) panic("failed to create empty reader");
    return fail(ColumnSpanReadError::corrupted_stream(handle.path(), crc.error()));
  }
  r.crc_ = std::make_unique<CrcBlockReader>(std::move(*crc));
  r.deferred_ = std::make_unique<DeferredCRCBlockReader>(*r.crc_);
  return r;
}

// Serves bytes through deferred_, whereas read() goes through crc_ directly. The deferred check's
// outcome comes from verify(), so a caller should call that before acting on the bytes. An empty
// range within bounds returns without touching deferred_.
Result<std::span<const std::uint8_t>, ColumnSpanReadError> ColumnSpanReader::range(
    std::uint64_t start, std::uint64_t end) {
  if (start > end || end > id_.len)
    return fail(ColumnSpanReadError::corrupted_stream(
        path_, CrcBlockError::index_out_of_range(start, end, id_.len)));
  if (start == end) return std::span<const std::uint8_t>();
  return deferred_->range(start, end);
}

Result<std::span<const std::uint8_t>, ColumnSpanReadError> ColumnSpanReader::read(
    std::uint64_t start, std::uint64_t end) {
  auto r = crc_->read(start, end);
  if (!r) return fail(ColumnSpanReadError::corrupted_stream(path_, r.error()));
  return *r;
}

Result<std::span<const std::uint8_t>, ColumnSpanReadError> ColumnSpanReader::read_into(
    std::uint64_t start, std::uint64_t end, std::uint8_t* dst, std::uint64_t n) {
  auto r = crc_->read_into(start, end, dst, n);
  if (!r) return fail(ColumnSpanReadError::corrupted_stream(path_, r.error()));
  return *r;
}

// Ends the current round of deferred checks. deferred_ is replaced before the result is examined,
// so a failed round also leaves a fresh one, and later range() calls belong to the next verify().
Result<void, ColumnSpanReadError> ColumnSpanReader::verify() {
  auto r = deferred_->complete();
  deferred_ = std::make_unique<DeferredCRCBlockReader>(*crc_);
  if (!r) return fail(ColumnSpanReadError::corrupted_stream(path_, r.error()));
  return {};
}

// ---- lookups ----

Result<std::optional<ColumnSpanReader>, ColumnSpanReadError>
ColumnSpanReader::read_column_by_segments(const ColumnSpanHandle& handle,
                                          std::span<const std::string_view> segments) {
  auto region = handle.index_reader();
  IdIndex index(*region);
  auto found = index.find(handle.root(), segments);
  if (!found) {
    (void)index.complete();  // the format fault is what the caller hears of
    return fail(ColumnSpanReadError::invalid_frame(handle.path(), found.error()));
  }
  // The index check is settled before the result is used, even when nothing was found: a damaged
  // index could otherwise make an existing column look absent.
  if (auto checked = index.complete(); !checked)
    return fail(ColumnSpanReadError::corrupted_index(handle.path(), checked.error()));
  // A node that has no column, such as one that is only a prefix of other paths, gives the same
  // empty result as an unknown path.
  if (!*found || !(*found)->has_column()) return std::optional<ColumnSpanReader>();
  return OSKEL_TRY(open(handle, (*found)->column_offset, (*found)->column_len));
}

Result<std::optional<ColumnSpanReader>, ColumnSpanReadError> ColumnSpanReader::read_column_by_path(
    const ColumnSpanHandle& handle, const ColumnPath& path) {
  const std::vector<std::string_view> segments = encode_column_path(path);
  return read_column_by_segments(handle, segments);
}

// ---- walks ----

ColumnWalk::ColumnWalk(const ColumnSpanHandle& handle)
    : handle_(handle),
      region_(handle.index_reader()),
      walk_(std::make_unique<IdIndexWalk>(IdIndexWalk::empty(*region_))) {}

ColumnWalk ColumnSpanReader::walk_all_columns(const ColumnSpanHandle& handle,
                                              std::size_t capacity) {
  ColumnWalk walk(handle);
  std::vector<std::string_view> none;
  none.reserve(capacity);
  walk.walk_->restart_at(handle.root(), none);
  return walk;
}

// The search runs on the walk's own index, so its check is left for finish() to report. For an
// unknown path restart_at is not called and the walk stays as the constructor made it, empty, so
// the caller gets no items rather than an error.
Result<ColumnWalk, ColumnSpanReadError> ColumnSpanReader::walk_columns_under(
    const ColumnSpanHandle& handle, const ColumnPath& path) {
  ColumnWalk walk(handle);
  const std::vector<std::string_view> segments = encode_column_path(path);
  auto found = walk.walk_->index().find(handle.root(), segments);
  if (!found) return fail(ColumnSpanReadError::invalid_frame(handle.path(), found.error()));
  if (*found) walk.walk_->restart_at(**found, segments);
  return walk;
}

// An empty result marks the end of the walk. A node without a column still yields an item, with
// reader left empty, so callers have to test reader before using it.
Result<std::optional<ColumnWalkItem>, ColumnSpanReadError> ColumnWalk::next() {
  auto step = walk_->next();
  if (!step) return fail(ColumnSpanReadError::invalid_frame(handle_.path(), step.error()));
  if (!*step) return std::optional<ColumnWalkItem>();
  ColumnWalkItem item{(*step)->path, std::nullopt};
  if ((*step)->node.has_column())
    item.reader = OSKEL_TRY(
        ColumnSpanReader::open(handle_, (*step)->node.column_offset, (*step)->node.column_len));
  return std::optional<ColumnWalkItem>(std::move(item));
}

Result<void, ColumnSpanReadError> ColumnWalk::finish() && {
  if (auto checked = walk_->complete(); !checked)
    return fail(ColumnSpanReadError::corrupted_index(handle_.path(), checked.error()));
  return {};
}

Result<void, ColumnSpanReadError> run_column_walk(
    ColumnWalk walk, const std::function<Result<bool>(ColumnWalkItem&)>& visit) {
  std::optional<Error> ended;
  while (true) {
    auto step = walk.next();
    if (!step) {
      ended = step.error().to_error();
      break;
    }
    if (!*step) break;
    auto go_on = visit(**step);
    if (!go_on) {
      ended = std::move(go_on).error();
      break;
    }
    if (!*go_on) break;
  }
  // finish() runs however the loop ended, and its error takes precedence over the saved one, since
  // a fault met while walking may only be a consequence of a damaged index. A saved error is
  // returned as a descendent search, whose path() is empty.
  OSKEL_TRY(std::move(walk).finish());
  if (ended) return fail(ColumnSpanReadError::descendent_search(std::move(*ended)));
  return {};
}

Result<void, ColumnSpanReadError> visit_series_columns(
    const ColumnSpanHandle& handle, const ColumnPath& path,
    const std::function<Result<bool>(const ColumnPath&, std::optional<ColumnSpanReader>&)>& visit) {
  auto walk = OSKEL_TRY(ColumnSpanReader::walk_columns_under(handle, path));
  return run_column_walk(std::move(walk), [&](ColumnWalkItem& item) -> Result<bool> {
    auto column = ColumnPath::system_prefix(item.path);
    if (!column) return fail(ColumnSpanColumnError::unparseable_name().to_error());
    return visit(*column, item.reader);
  });
}

// ---- marker columns ----

Result<std::pair<std::uint64_t, std::uint64_t>> read_supplemental_column(
    const ColumnSpanHandle& handle, const ColumnPath& column) {
  auto found = ColumnSpanReader::read_column_by_path(handle, column);
  if (!found) return fail(found.error().to_error());
  if (!*found)
    return fail(ColumnSpanColumnError::missing_supplemental(column.display()).to_error());
  ColumnSpanReader& reader = **found;
  auto short_stream = [] {
    return corrupt_data_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  };
  // The kind through a window of 8 to 4,096 bytes, as a stream cursor reads it.
  const std::uint64_t window =
      std::min<std::uint64_t>(std::max<std::uint64_t>(reader.len(), 8), 4096);
  // The window is never below 8, so this catches streams too short for the kind: a length of 5
  // gives a window of 8 and fails, 10 gives 10, and 100,000 gives 4,096.
  if (reader.len() < window) return fail(short_stream());
  auto head = reader.read(0, window);
  if (!head) return fail(head.error().to_error());
  const std::uint64_t kind = ByteReader(*head).le64().value_or(0);
  if (kind != kEncodingMarker) return fail(ColumnSpanColumnError::unknown_marker(kind).to_error());
  // Two 8-byte integers follow the 8-byte kind. The length is tested after the kind, so a 16-byte
  // stream with a foreign kind is reported as an unknown marker, not as cut short.
  if (reader.len() < 24) return fail(short_stream());
  auto values = reader.read(8, 24);
  if (!values) return fail(values.error().to_error());
  ByteReader v(*values);
  const auto first = v.le64();
  const auto second = v.le64();
  if (!first || !second) return fail(short_stream());
  return std::pair{*first, *second};
}

// ---- decoded columns ----

Result<NumericColumnStreams, ColumnSpanReadError> open_numeric_column_streams(
    const ColumnSpanHandle& handle, DataStreamId presence, DataStreamId values) {
  std::optional<ColumnSpanReader> p;
  if (!presence.empty_id())
    p = OSKEL_TRY(ColumnSpanReader::open(handle, presence.offset, presence.len));
  auto v = OSKEL_TRY(ColumnSpanReader::open(handle, values.offset, values.len));
  return NumericColumnStreams{std::move(p), std::move(v)};
}

Result<ColumnSpanReader, ColumnSpanReadError> open_value_stream_column(
    const ColumnSpanHandle& handle, DataStreamId values) {
  return ColumnSpanReader::open(handle, values.offset, values.len);
}

Result<std::vector<std::pair<std::string, ColumnSpanReader>>> open_split_column_streams(
    const ColumnSpanHandle& handle, std::span<const std::pair<std::string, DataStreamId>> splits) {
  if (splits.empty()) return fail(ColumnSpanColumnError::empty_splits().to_error());
  std::vector<std::pair<std::string, ColumnSpanReader>> out;
  out.reserve(splits.size());
  // Offset 1 with length 0 stands in for a zero reference because open() refuses offset 0, and a
  // length of 0 skips its marker and bounds checks. Output order follows the input, and the first
  // failure discards the readers opened so far.
  for (const auto& [name, id] : splits) {
    // A split without bits has a zero reference: an empty stream.
    auto reader = id.empty_id() ? ColumnSpanReader::open(handle, 1, 0)
                                : ColumnSpanReader::open(handle, id.offset, id.len);
    if (!reader) return fail(reader.error().to_error());
    out.emplace_back(name, std::move(*reader));
  }
  return out;
}

}  // namespace oskel::bytes
