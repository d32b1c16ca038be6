/*
 * Writes a column file under a temporary path and renames it to its target once complete. After
 * the identifier come the streams, each a marker byte, the data and a checksum, followed by
 * padding, the path index, its checksums and its length. write_columns stores the parts of a
 * column as streams, then a descriptor stream that refers to them, and enters that descriptor in
 * index_ under the column's path. position_ follows the file offset, and poisoned_ stays set after
 * a failed write so that later writes panic. A builder destroyed before finish has succeeded
 * removes its file.
 */
#include "oskel/bytes/persistent/column_span/column_span_builder.h"

#include <algorithm>
#include <utility>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/json/utf8.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/writeback.h"

namespace oskel::bytes {

// ---- errors ----

ColumnSpanBuilderError ColumnSpanBuilderError::file_init(const ColumnSpanBuilderError& write) {
  return {Kind::FileInit, {write}, write.to_error()};
}

std::optional<std::filesystem::path> ColumnSpanBuilderError::path() const {
  // A FileInit error wraps the write error that caused it, and the path is found in that inner
  // error.
  if (kind() == Kind::FileInit) return values()[0].get<ColumnSpanBuilderError>()->path();
  return io()->path;
}

// ---- paths ----

std::optional<ColumnPath> ColumnPath::system_prefix(std::span<const std::string_view> segments) {
  // Reverses encode_column_path. "sys" takes exactly one more segment, "usr" any number including
  // none, so {"usr", "a", "b"} gives the user path a, b and {"sys"} alone gives nothing. Segments
  // that are not valid UTF-8 are refused.
  if (segments.empty()) return std::nullopt;
  if (segments[0] == "sys") {
    if (segments.size() != 2 || !json::is_valid_utf8(segments[1])) return std::nullopt;
    return system(std::string(segments[1]));
  }
  if (segments[0] == "usr") {
    std::vector<std::string> names;
    names.reserve(segments.size() - 1);
    for (std::string_view s : segments.subspan(1)) {
      if (!json::is_valid_utf8(s)) return std::nullopt;
      names.emplace_back(s);
    }
    return user(std::move(names));
  }
  return std::nullopt;
}

// For showing only: dots inside a name are not escaped, so the one name "a.b" and the names "a"
// and "b" look alike.
std::string ColumnPath::display() const {
  if (kind == Kind::System) return name;
  std::string out;
  for (const std::string& s : path) {
    if (!out.empty()) out += '.';
    out += s;
  }
  return out;
}

// The returned views point into the strings of path, which has to outlive them.
std::vector<std::string_view> encode_column_path(const ColumnPath& path) {
  std::vector<std::string_view> out;
  if (path.kind == ColumnPath::Kind::System) {
    out = {"sys", path.name};
  } else {
    out.reserve(path.path.size() + 1);
    out.emplace_back("usr");
    for (const std::string& s : path.path) out.emplace_back(s);
  }
  return out;
}

// ---- descriptors ----

namespace {

void put_ref(std::vector<std::uint8_t>& out, DataStreamId id) {
  put_le64(out, id.offset);
  put_le64(out, id.len);
}

DataStreamId ref_at(std::span<const DataStreamId> refs, std::size_t i) {
  if (i >= refs.size()) panic("missing stream reference for a column descriptor");
  return refs[i];
}

}  // namespace

// Starts with an 8-byte encoding number that tells which layout follows. The refs are taken by
// position, so their order has to match the order in which write_columns pushes them.
std::vector<std::uint8_t> encode_column_descriptor(const EncodedColumn& column,
                                                   std::span<const DataStreamId> refs) {
  std::vector<std::uint8_t> out;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, EncodedNumericColumn>) {
          // A value_form of 2 gives 3, or 6 for a system column. Forms must stay below 3, or the
          // number would run into those of the other encodings, which begin at 7.
          put_le64(out, std::uint64_t{(c.system ? 4u : 1u) + c.value_form});
          put_ref(out, ref_at(refs, 0));
          put_ref(out, ref_at(refs, 1));
          put_le64(out, c.count);
          out.insert(out.end(), c.min.begin(), c.min.end());
          out.insert(out.end(), c.max.begin(), c.max.end());
          out.push_back(c.monotonicity);
        } else if constexpr (std::is_same_v<C, EncodedDictionaryColumn>) {
          // The number also tells whether the extra types byte ends the descriptor: 9 with it, 7
          // without.
          put_le64(out, std::uint64_t{c.types ? 9u : 7u});
          for (std::size_t i = 0; i < 4; ++i) put_ref(out, ref_at(refs, i));
          put_le64(out, c.count);
          put_le64(out, c.distinct);
          if (c.types) out.push_back(*c.types);
        } else if constexpr (std::is_same_v<C, EncodedDirectTextColumn>) {
          put_le64(out, std::uint64_t{c.types ? 10u : 8u});
          for (std::size_t i = 0; i < 3; ++i) put_ref(out, ref_at(refs, i));
          put_le64(out, c.count);
          if (c.types) out.push_back(*c.types);
        } else {
          // No number of splits is stored; the entries follow one another to the end of the
          // descriptor. Each name is preceded by its length, and ref i belongs to split i.
          put_le64(out, kEncodingSplit);
          for (std::size_t i = 0; i < c.splits.size(); ++i) {
            put_le64(out, std::uint64_t{c.splits[i].name.size()});
            out.insert(out.end(), c.splits[i].name.begin(), c.splits[i].name.end());
            put_ref(out, ref_at(refs, i));
            put_le64(out, c.splits[i].count);
          }
        }
      },
      column);
  return out;
}

// ---- builder ----

ColumnSpanBuilder::ColumnSpanBuilder(std::filesystem::path path, FileWriter writer)
    : path_(std::move(path)) {
  buffer_.set(WriteBuffer(std::move(writer), kWriteBufferCapacity));
  index_.set(IdIndexBuilder());
}

ColumnSpanBuilder::ColumnSpanBuilder(ColumnSpanBuilder&& other) noexcept
    : path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      position_(other.position_),
      appended_(other.appended_),
      writeback_end_(other.writeback_end_),
      poisoned_(other.poisoned_),
      index_(std::move(other.index_)),
      name_(other.name_),
      finished_(other.finished_),
      owns_file_(other.owns_file_) {
  // The emptied builder must not own the file any more, or its destructor would remove the file
  // the new builder is still writing.
  other.buffer_.clear();
  other.index_.clear();
  other.owns_file_ = false;
}

Result<ColumnSpanBuilder, ColumnSpanBuilderError> ColumnSpanBuilder::create(
    std::filesystem::path temp_path) {
  auto writer = FileWriter::create_new(temp_path);
  if (!writer) return fail(ColumnSpanBuilderError::create(std::move(writer).error()));
  // The identifier is not synced on its own: nothing names the file before `finish` syncs it
  // whole, and a crash before that leaves only a temporary file.
  const auto ident = FileIdentifier::bytes(FileIdentifierKind::ColumnSpan);
  if (auto id = writer->write(ident); !id) {
    // No builder exists to remove the file: it is closed and stays at its temporary path.
    return fail(ColumnSpanBuilderError::file_init(
        ColumnSpanBuilderError::write(IoErrorPath(std::move(id).error()))));
  }
  return ColumnSpanBuilder(std::move(temp_path), std::move(*writer));
}

ColumnSpanBuilder::~ColumnSpanBuilder() {
  // True for a builder that was moved from; the new owner does the cleanup.
  if (!owns_file_) return;
  const bool had_buffer = buffer_.is_full();
  // The buffer is still here unless complete_file took it, so this tells whether the file still
  // has to be closed.
  if (had_buffer) {
    WriteBuffer buffer = buffer_.take();
    (void)buffer.write_out();
    (void)buffer.writer().file().close();
  }
  const bool finished = finished_;
  finished_ = true;
  // Only a completed file is kept. A build that stopped early has finished_ false, and one without
  // columns has finished_ and poisoned_ both set with the buffer still present, so both go on to
  // the removal.
  if (finished && !(had_buffer && poisoned_)) return;
  FileDiscardGuard(path_).remove_file_once();
}

// Leaves position_ and poisoned_ alone; the callers keep both up to date.
Result<void, ColumnSpanBuilderError> ColumnSpanBuilder::append(
    std::span<const std::uint8_t> bytes) {
  WriteBuffer& buffer = buffer_.get_mut();
  auto r = buffer.append(bytes);
  if (!r) return fail(ColumnSpanBuilderError::write(std::move(r).error()));
  appended_ += bytes.size();
  // Bytes count as handed over once they have left the buffer: 1000 appended with 200 still
  // buffered makes 800. If writeback_end_ is 500, the new run is 300 bytes starting at 500, and
  // writeback starts only when such a run reaches kWritebackRun.
  if (const std::uint64_t handed = appended_ - buffer.buffered();
      handed - writeback_end_ >= kWritebackRun) {
    platform::start_writeback(buffer.writer().file(), writeback_end_, handed - writeback_end_);
    writeback_end_ = handed;
  }
  return {};
}

Result<ColumnStreamWriter, ColumnSpanBuilderError> ColumnSpanBuilder::begin_stream() {
  (void)buffer_.get();
  if (poisoned_) panic("attempt to use a poisoned writer");
  // Set before the write and cleared after it, so the early return on an error leaves the builder
  // poisoned. The stream writer does the same.
  poisoned_ = true;
  const std::uint8_t marker = kColumnStreamMarker;
  OSKEL_TRY(append({&marker, 1}));
  // Counts the marker, so position_ now stands on the first data byte, the offset the stream's id
  // will carry. It does not move again until the stream's finish, so a stream has to be finished
  // before the next one begins.
  position_ += 1;
  poisoned_ = false;
  return ColumnStreamWriter(*this);
}

Result<void, ColumnSpanBuilderError> ColumnStreamWriter::write(
    std::span<const std::uint8_t> bytes) {
  ColumnSpanBuilder& b = *builder_;
  (void)b.buffer_.get();
  if (b.poisoned_) panic("attempt to use poisoned writer");
  b.poisoned_ = true;
  OSKEL_TRY(b.append(bytes));
  // The checksum covers the data alone, without the marker.
  crc_.write(bytes);
  len_ += bytes.size();
  b.poisoned_ = false;
  return {};
}

Result<DataStreamId, ColumnSpanBuilderError> ColumnStreamWriter::finish() && {
  ColumnSpanBuilder& b = *builder_;
  (void)b.buffer_.get();
  if (b.poisoned_) panic("attempt to use poisoned writer");
  b.poisoned_ = true;
  std::vector<std::uint8_t> trailer;
  crc_.finish(trailer);
  OSKEL_TRY(b.append(trailer));
  // Taken before position_ moves on. If position_ is 9, the data 100 bytes and the trailer 4, the
  // id is offset 9 with length 100, and the next stream's marker goes to 113.
  const DataStreamId id{b.position_, len_};
  b.position_ += len_ + trailer.size();
  b.poisoned_ = false;
  return id;
}

Result<DataStreamId, ColumnSpanBuilderError> ColumnSpanBuilder::write_stream(
    std::span<const std::uint8_t> bytes) {
  auto stream = OSKEL_TRY(begin_stream());
  OSKEL_TRY(stream.write(bytes));
  return std::move(stream).finish();
}

Result<std::optional<DataStreamId>, ColumnSpanBuilderError> ColumnSpanBuilder::write_presence(
    const std::optional<EncodedBits>& bits, PresenceDedup& dedup) {
  if (!bits) return std::optional<DataStreamId>();
  // Equal presence bits are stored once and later columns point at the earlier stream. The ids are
  // offsets in this file, so dedup must not be shared with another file.
  if (auto earlier = dedup.find(bits->count, bits->runs)) return earlier;
  const DataStreamId id = OSKEL_TRY(write_stream(bits->runs));
  // Recorded only after the write succeeded, so no later column can refer to a broken stream.
  dedup.record(bits->count, bits->runs, id);
  return std::optional<DataStreamId>(id);
}

void ColumnSpanBuilder::insert_column(const ColumnPath& path, DataStreamId descriptor) {
  const std::vector<std::string_view> segments = encode_column_path(path);
  // The index copies the segments it keeps, so path may go away afterwards. Inserting the same
  // path twice panics.
  index_.get_mut().insert(segments, descriptor.offset, descriptor.len);
}

Result<void, ColumnSpanBuilderError> ColumnSpanBuilder::write_columns(const ColumnPath& path,
                                                                      const EncodedColumn& column,
                                                                      PresenceDedup& dedup) {
  std::vector<DataStreamId> refs;
  // An absent presence stream becomes a default id, which keeps the later refs in their places.
  auto optional_ref = [](std::optional<DataStreamId> id) { return id.value_or(DataStreamId{}); };
  if (const auto* c = std::get_if<EncodedNumericColumn>(&column)) {
    refs.push_back(optional_ref(OSKEL_TRY(write_presence(c->presence, dedup))));
    refs.push_back(OSKEL_TRY(write_stream(c->values)));
  } else if (const auto* d = std::get_if<EncodedDictionaryColumn>(&column)) {
    refs.push_back(optional_ref(OSKEL_TRY(write_presence(d->presence, dedup))));
    refs.push_back(OSKEL_TRY(write_stream(d->offsets)));
    refs.push_back(OSKEL_TRY(write_stream(d->lengths)));
    refs.push_back(OSKEL_TRY(write_stream(d->text)));
  } else if (const auto* t = std::get_if<EncodedDirectTextColumn>(&column)) {
    refs.push_back(optional_ref(OSKEL_TRY(write_presence(t->presence, dedup))));
    refs.push_back(OSKEL_TRY(write_stream(t->lengths)));
    refs.push_back(OSKEL_TRY(write_stream(t->text)));
  } else {
    const auto& split = std::get<EncodedSplitColumn>(column);
    // Presence bits go through dedup only when the column has a single split; with several, each
    // gets a stream of its own.
    const bool dedup_split = split.splits.size() == 1;
    for (const auto& s : split.splits) {
      if (!s.bits) {
        // Holds the place of a split without bits, so that ref i still belongs to split i.
        refs.emplace_back();
      } else if (dedup_split) {
        refs.push_back(
            optional_ref(OSKEL_TRY(write_presence(EncodedBits{s.count, *s.bits}, dedup))));
      } else {
        refs.push_back(OSKEL_TRY(write_stream(*s.bits)));
      }
    }
  }
  // Written last, because it holds the offsets of the streams above.
  const DataStreamId descriptor = OSKEL_TRY(write_stream(encode_column_descriptor(column, refs)));
  insert_column(path, descriptor);
  return {};
}

Result<void, ColumnSpanBuilderError> ColumnSpanBuilder::write_marker_column(const ColumnPath& path,
                                                                            std::uint64_t first,
                                                                            std::uint64_t second) {
  std::vector<std::uint8_t> descriptor;
  // Such a column has no data streams: both values sit in the 24-byte descriptor itself.
  put_le64(descriptor, kEncodingMarker);
  put_le64(descriptor, first);
  put_le64(descriptor, second);
  const DataStreamId id = OSKEL_TRY(write_stream(descriptor));
  insert_column(path, id);
  return {};
}

Result<std::uint64_t, ColumnSpanBuilderError> ColumnSpanBuilder::complete_file(
    const std::filesystem::path& target) {
  // Once taken, the buffer is gone from the builder, so no more streams can be written and the
  // destructor leaves closing to this method.
  WriteBuffer buffer = buffer_.take();
  if (poisoned_) panic("attempt to use poisoned writer");
  poisoned_ = true;
  auto as_write = [&](IoErrorPath e) {
    if (!e.path) e.path = path_;
    return ColumnSpanBuilderError::write(std::move(e));
  };

  // Padding up to the index marker, which ends on an 8-byte boundary.
  std::vector<std::uint8_t> pad(7 - position_ % 8, kColumnPadding);
  // With position_ at 21 the pad is 2 bytes and the marker the third, so the index starts at 24;
  // at 24 it is 7 bytes and the marker, giving 32. IdIndex refuses nodes that are not 8-aligned.
  pad.push_back(kColumnIndexMarker);
  if (auto r = buffer.append(pad); !r) return fail(as_write(std::move(r).error()));
  position_ += pad.size();

  CrcBlockWriter crc(kColumnBlockSize);
  auto encoded = index_.take().encode(
      crc, [&](std::span<const std::uint8_t> bytes) { return buffer.append(bytes); });
  if (!encoded) return fail(as_write(std::move(encoded).error()));
  // Counts nodes and segment bytes only. The checksums come after them and are not included.
  const std::uint64_t index_len = *encoded;

  std::vector<std::uint8_t> tail;
  crc.finish(tail);
  // The length takes the last 8 bytes of the file, where it can be found without knowing anything
  // else about the layout.
  put_le64(tail, index_len);
  if (auto r = buffer.append(tail); !r) return fail(as_write(std::move(r).error()));
  // From here position_ is the size of the whole file, which is the value returned.
  position_ += index_len + tail.size();

  // Buffer and file are flushed before the rename, so that the target name does not appear ahead
  // of the contents. Failures from here on are reported as sync rather than write errors.
  if (auto r = buffer.write_out(); !r)
    return fail(ColumnSpanBuilderError::sync(std::move(r).error()));
  if (auto r = buffer.writer().flush_reporting_path(); !r)
    return fail(ColumnSpanBuilderError::sync(std::move(r).error()));
  poisoned_ = false;
  (void)buffer.writer().file().close();

  if (auto r = platform::rename_replace(path_, target); !r)
    return fail(ColumnSpanBuilderError::commit(IoErrorPath(std::move(r).error())));
  // The new name must survive a crash before the store refers to the file.
  std::filesystem::path dir = target.parent_path();
  // A bare file name has an empty parent path, which means the current directory.
  if (dir.empty()) dir = ".";
  if (auto r = platform::sync_directory(dir); !r) {
    // The rename has already happened, so the file is removed under its new name; a caller told of
    // a failure must not find it there.
    FileDiscardGuard(target).remove_file_once();
    return fail(ColumnSpanBuilderError::dirsync(IoErrorPath(dir, std::move(r).error())));
  }
  return position_;
}

Result<std::optional<BuiltColumnSpan>, ColumnSpanBuilderError> ColumnSpanBuilder::finish(
    const std::filesystem::path& target) && {
  // The builder is consumed: whatever happens, it is dropped (and its file removed unless it was
  // completed) before the caller sees the result.
  ColumnSpanBuilder self(std::move(*this));
  return self.finish_here(target);
}

Result<std::optional<BuiltColumnSpan>, ColumnSpanBuilderError> ColumnSpanBuilder::finish_here(
    const std::filesystem::path& target) {
  // Without columns nothing appears at target, and the caller gets an empty optional instead of an
  // error.
  if (index_.get().value_count() == 0) {
    if (finished_) panic("attempt to re-use column span builder");
    finished_ = true;
    poisoned_ = true;  // so that dropping the builder removes the file
    return std::optional<BuiltColumnSpan>();
  }
  const std::uint64_t length = OSKEL_TRY(complete_file(target));
  if (finished_) panic("attempt to reuse column span builder");
  // Set only after complete_file succeeded. An error returns earlier with it still false, and the
  // destructor then removes the temporary file.
  finished_ = true;
  return std::optional<BuiltColumnSpan>(BuiltColumnSpan{target, length});
}

}  // namespace oskel::bytes
