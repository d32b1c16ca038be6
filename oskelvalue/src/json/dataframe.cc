/*
 * Rows of values are turned into framed bytes and back, and encoded rows are passed downstream. In
 * a row each column is a type byte, and a JSON column adds a four-byte little-endian length and
 * its text; dataframe_row_len measures such a row and dataframe_read_row decodes it. Decoding
 * tries a pooled scanner first and falls back to ColumnReader for a container whose tape is marked
 * invalid. On the write side, DataFrameWriteStage encodes into a buffer sized by RowSizeHint,
 * wraps the bytes in an EncodedRow and offers them to an optional cache before forwarding the row.
 */
#include "oskel/value/json/dataframe.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <span>

#include "oskel/json/unescape.h"
#include "oskel/std/endian.h"
#include "oskel/std/error_table.h"
#include "oskel/std/panic.h"
#include "oskel/value/json/read.h"
#include "oskel/value/json/write.h"

namespace oskel::value {

namespace {

// A row whose bytes do not frame its columns (a JSON text of 4 GiB or more is never framed: the
// writer stops the program instead).
class DataFrameError : public TableError<DataFrameError> {
 public:
  // The enumerators stand in the same order as the entries of kVariants, and each factory below
  // passes its arguments in the order of that entry's placeholder names. Keep both in step when
  // adding a kind.
  enum class Kind : int { ColumnLength, JsonLength, ColumnType, ColumnCount, JsonColumn };
  static constexpr const ErrorDomain& kDomain = kDataFrameDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ColumnLength", "unexpected end of input reading a row: cannot read JSON column length"},
      {"JsonLength",
       "unexpected end of input reading a row: {remaining} remaining bytes doesn't fit {length} "
       "JSON bytes",
       {"remaining", "length"}},
      {"ColumnType", "unexpected column type reading a row: {type}", {"type"}},
      {"ColumnCount",
       "unexpected end of input reading a row: expected {expected} columns, but read {read}",
       {"expected", "read"}},
      // A corrupt JSON text or one nested too deeply.
      {"JsonColumn", "invalid JSON column reading a row: {what}", {"what"}},
  };
  static Error column_length() { return DataFrameError(Kind::ColumnLength).to_error(); }
  static Error json_length(std::uint64_t remaining, std::uint64_t length) {
    return DataFrameError(Kind::JsonLength, {remaining, length}).to_error();
  }
  static Error column_type(std::uint64_t type) {
    return DataFrameError(Kind::ColumnType, {type}).to_error();
  }
  static Error column_count(std::uint64_t expected, std::uint64_t read) {
    return DataFrameError(Kind::ColumnCount, {expected, read}).to_error();
  }
  static Error json_column(std::string what) {
    return DataFrameError(Kind::JsonColumn, {ErrorText{std::move(what)}}).to_error();
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// The JSON column at `pos` (its type byte already read as 3): the bounds-checked text.
Result<std::string_view> json_column_text(std::string_view bytes, size_t pos) {
  const std::optional<uint32_t> len = read_le<uint32_t>(std::span(bytes), pos + 1);
  if (!len) return fail(DataFrameError::column_length());
  // Cannot wrap below zero: the length was read from pos + 1 to pos + 4, so at least pos + 5 bytes
  // exist. With 12 bytes and pos 0, 7 remain, so a length of 7 fits and 9 is an error.
  const size_t remaining = bytes.size() - pos - 5;
  if (remaining < *len) return fail(DataFrameError::json_length(remaining, *len));
  return bytes.substr(pos + 5, *len);
}

// Nesting deeper than this is refused: values are dropped, compared and written recursively.
constexpr size_t kMaxColumnNesting = 1024;

// Reads a JSON column whose container the node tape cannot hold (more entries than its 16-bit
// indexes reach, or more nesting than the scanner keeps), with the same value rules as the
// tape reader: strings and number texts borrow the column text, numbers are classified by the
// stored-number rule, members are sorted by name. It also meets corrupt text from a peer, so
// every step is checked and a malformed text is an error, never an empty container.
class ColumnReader {
 public:
  explicit ColumnReader(std::string_view text) : text_(text) {}

  // Works without recursion: the outer loop starts a value, the inner one hands a finished value
  // to the top frame. For `[1,[]]`, the first bracket pushes a frame, 1 is appended, the comma
  // returns to the outer loop, the empty array closes at once and is appended, and the last
  // bracket closes the outer frame. Whitespace between tokens is not skipped, so it counts as an
  // unexpected byte there.
  Result<Value> read() {
    Value result;
    for (;;) {
      // A value starts here.
      if (pos_ >= text_.size()) return fail(end_error());
      const char c = text_[pos_];
      Value value;
      if (c == '[' || c == '{') {
        // Checked before the push, so 1024 open containers are accepted and the 1025th is refused.
        if (frames_.size() >= kMaxColumnNesting) {
          return fail(DataFrameError::json_column("nested deeper than " +
                                                  std::to_string(kMaxColumnNesting) + " levels"));
        }
        ++pos_;
        frames_.emplace_back();
        frames_.back().object = c == '{';
        // An immediate closing bracket is accepted only here, right after the opening one. After a
        // comma a new value or name is required, so `[1,]` fails at its last byte.
        if (pos_ < text_.size() && text_[pos_] == (c == '[' ? ']' : '}')) {
          ++pos_;
          value = close_frame();
        } else {
          if (c == '{' && !read_name()) return fail(unexpected_error());
          continue;
        }
      } else if (c == '"') {
        size_t start = 0, end = 0;
        bool escaped = false;
        if (!scan_string(start, end, escaped)) return fail(end_error());
        std::string_view body = text_.substr(start + 1, end - start - 1);
        // Text without escapes is passed on as a view into the column, so the row bytes must
        // outlive the value.
        value = json_text_to_string_value(escaped ? json::unescape_json_string(body)
                                                  : json::CowText(body));
      } else if (literal("true")) {
        value = Value::boolean(true);
      } else if (literal("false")) {
        value = Value::boolean(false);
      } else if (literal("null")) {
        value = Value::null();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != ']' &&
               text_[pos_] != '}') {
          ++pos_;
        }
        value = number_text_to_value(text_.substr(start, pos_ - start));
      } else {
        return fail(unexpected_error());
      }
      // The value is complete: hand it to its container, closing every container that ends.
      for (;;) {
        if (frames_.empty()) {
          // The whole text must be used up by one value; bytes after it make the column invalid.
          if (pos_ != text_.size()) return fail(unexpected_error());
          return value;
        }
        Frame& f = frames_.back();
        if (f.object) {
          f.members.emplace_back(std::move(f.name), f.name_needs_escape, std::move(value));
        } else {
          f.elements.push_back(std::move(value));
        }
        if (pos_ >= text_.size()) return fail(end_error());
        const char sep = text_[pos_++];
        if (sep == ',') {
          if (f.object && !read_name()) return fail(unexpected_error());
          break;
        }
        if (sep != (f.object ? '}' : ']')) {
          // Steps back so that the reported offset is that of the offending byte, not the one
          // after it.
          --pos_;
          return fail(unexpected_error());
        }
        // The frame that `f` refers to is gone after this call; the next pass fetches the new top
        // frame.
        value = close_frame();
      }
    }
  }

 private:
  // A container still being filled. For an object, `name` holds the member name already read until
  // its value is complete.
  struct Frame {
    bool object = false;
    std::vector<Value> elements;
    std::vector<Member> members;
    ShortStr name;
    bool name_needs_escape = false;
  };

  Error end_error() const { return DataFrameError::json_column("unexpected end of the text"); }
  Error unexpected_error() const {
    return DataFrameError::json_column("unexpected byte at offset " + std::to_string(pos_));
  }

  // Matches a prefix only and moves pos_ only on a match. In `[truex]` the word matches, and the
  // `x` is then refused as a separator.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // From an opening quotation mark at pos_: the offsets of both quotation marks.
  bool scan_string(size_t& start, size_t& end, bool& escaped) {
    start = pos_;
    escaped = false;
    for (size_t i = pos_ + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        escaped = true;
        // Skips the escaped byte, so `\"` does not end the string. A backslash as the last byte
        // ends the loop and the scan fails.
        ++i;
      } else if (text_[i] == '"') {
        end = i;
        pos_ = i + 1;
        return true;
      }
    }
    return false;
  }

  // A member name and its colon, into the innermost frame.
  bool read_name() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    size_t start = 0, end = 0;
    bool escaped = false;
    if (!scan_string(start, end, escaped)) return false;
    if (pos_ >= text_.size() || text_[pos_] != ':') return false;
    ++pos_;
    // A node filled in by hand lets tape_member_name work without a tape. Its length counts both
    // quotation marks: `"ab"` at offset 1 gives start 1, end 4, length 4. The 32-bit casts lose
    // nothing because the column length itself was a 32-bit number.
    json::JsonTapeNode node;
    node.kind = json::JsonTapeKind::String;
    node.flag = escaped ? 1 : 0;
    node.start = static_cast<uint32_t>(start);
    node.length = static_cast<uint32_t>(end - start + 1);
    JsonMemberName name = tape_member_name(text_.data(), node);
    frames_.back().name = std::move(name.name);
    frames_.back().name_needs_escape = name.needs_escape;
    return true;
  }

  Value close_frame() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (!f.object) return Value::array(std::move(f.elements));
    sort_members_keep_last(f.members);
    return Value::object(std::move(f.members));
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace

// The two type bytes passed here are the ones both readers below test for, so writer and readers
// must change together.
void dataframe_write_row(std::span<const Value> values, std::string& out) {
  write_json_framed_columns(values, kDataFrameAbsentColumn, kDataFrameJsonColumn, out);
}

// Checks the framing only, not the JSON inside, and leaves bytes after the last column alone. An
// absent column followed by a JSON column of 2 bytes measures 1 + 5 + 2 = 8.
Result<size_t> dataframe_row_len(std::string_view bytes, size_t columns) {
  size_t read = 0, pos = 0;
  while (read < columns && pos < bytes.size()) {
    uint8_t type = static_cast<uint8_t>(bytes[pos]);
    if (type == kDataFrameAbsentColumn) {
      pos += 1;
    } else if (type == kDataFrameJsonColumn) {
      auto text = json_column_text(bytes, pos);
      if (!text) return fail(std::move(text).error());
      pos += 5 + text->size();
    } else {
      return fail(DataFrameError::column_type(type));
    }
    ++read;
  }
  if (read != columns) {
    return fail(DataFrameError::column_count(columns, read));
  }
  return pos;
}

// Scanners are created on demand and held by pointer, so references handed out earlier stay valid
// when the vector grows.
json::JsonScanner& TapePool::Cursor::next() {
  if (index_ >= pool_->states_.size()) {
    pool_->states_.push_back(std::make_unique<json::JsonScanner>());
  }
  return *pool_->states_[index_++];
}

// Reads to the end of `row` with no column count, so pass exactly one row. Columns are appended to
// `values` without clearing it, and the returned span covers the whole vector; a later push may
// invalidate it. After an error the columns already read remain there.
Result<std::span<const Value>> dataframe_read_row(std::string_view row, TapePool::Cursor& cursor,
                                                  std::vector<Value>& values) {
  size_t pos = 0;
  while (pos < row.size()) {
    uint8_t type = static_cast<uint8_t>(row[pos]);
    if (type == kDataFrameAbsentColumn) {
      values.push_back(Value::absent());
      pos += 1;
    } else if (type == kDataFrameJsonColumn) {
      // The length is checked here too: a row that was not measured first must not make the
      // reader run past its bytes.
      auto text = json_column_text(row, pos);
      if (!text) return fail(std::move(text).error());
      pos += 5 + text->size();
      if (text->empty()) {
        values.push_back(Value::absent());
        continue;
      }
      // Each non-empty JSON column takes the next scanner, leaving the tapes of earlier columns in
      // this row untouched.
      json::JsonScanner& scanner = cursor.next();
      JsonLazyValue lazy = read_json_value_trusting(*text, scanner);
      const bool container = lazy.kind == JsonTapeKind::Array || lazy.kind == JsonTapeKind::Object;
      if (container && lazy.container.tape->invalid != 0) {
        // The scanner refused the text: too large or too deep for one tape, or corrupt.
        auto full = ColumnReader(*text).read();
        if (!full) return fail(std::move(full).error());
        values.push_back(std::move(*full));
        continue;
      }
      values.push_back(lazy.to_value());
    } else {
      return fail(DataFrameError::column_type(type));
    }
  }
  return std::span<const Value>(values);
}

// Keeps the last 32 sizes in a ring and returns twice the maximum. Between wraps the maximum can
// only rise; each 32nd call recomputes it from the slots. If the second size is 5000 and all
// others are 100, calls 2 to 63 return 10000 and call 64 returns 200.
uint64_t RowSizeHint::record(uint64_t size) {
  slots_[count_ % 32] = size;
  ++count_;
  if (count_ % 32 != 0) {
    maximum_ = std::max(maximum_, size);
  } else {
    maximum_ = *std::max_element(std::begin(slots_), std::end(slots_));
  }
  return 2 * maximum_;
}

// Header and bytes share one allocation, with the bytes starting right after the object at `b +
// 1`.
SharedRowBuffer* SharedRowBuffer::create(std::string_view bytes) {
  void* mem = ::operator new(sizeof(SharedRowBuffer) + bytes.size());
  auto* b = new (mem) SharedRowBuffer(bytes.size());
  if (!bytes.empty()) std::memcpy(static_cast<void*>(b + 1), bytes.data(), bytes.size());
  return b;
}

void SharedRowBuffer::release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other holders' earlier accesses happen before the destruction.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    this->~SharedRowBuffer();
    ::operator delete(static_cast<void*>(this));
  }
}

// Copies into a heap array of exact size, whose address does not change when the row is moved.
// Empty input stores a null pointer, which delete[] accepts.
EncodedRow EncodedRow::owned(std::string bytes) {
  EncodedRow r;
  r.owner_ = Owner::Owned;
  char* p = bytes.empty() ? nullptr : new char[bytes.size()];
  if (p != nullptr) std::memcpy(p, bytes.data(), bytes.size());
  r.owner_ptr_ = p;
  r.owner_len_ = bytes.size();
  r.view_ = std::string_view(p, bytes.size());
  return r;
}

// Takes a reference of its own, so the caller still has to release the one it holds. `view` must
// lie in memory the buffer keeps alive.
EncodedRow EncodedRow::shared(SharedRowBuffer* buffer, std::string_view view) {
  buffer->add_ref();
  EncodedRow r;
  r.owner_ = Owner::Shared;
  r.owner_ptr_ = buffer;
  r.owner_len_ = buffer->size();
  r.view_ = view;
  return r;
}

// Takes no reference and release() frees nothing for it, so the bytes must outlive the row.
EncodedRow EncodedRow::shared_borrowed(std::string_view view) {
  EncodedRow r;
  r.owner_ = Owner::SharedBorrowed;
  r.view_ = view;
  return r;
}

void EncodedRow::release() noexcept {
  switch (owner_) {
    case Owner::Owned: delete[] static_cast<char*>(owner_ptr_); break;
    case Owner::Shared: static_cast<SharedRowBuffer*>(owner_ptr_)->release(); break;
    default: break;
  }
  // Resetting to Borrowed makes a second call do nothing.
  owner_ = Owner::Borrowed;
  owner_ptr_ = nullptr;
  owner_len_ = 0;
  view_ = {};
}

Result<RowAnswer> DataFrameWriteStage::push_row(std::span<const Value> row) {
  // The new row's length is unknown until it is written, so the previous one is recorded. If the
  // recent maximum is 500 bytes, 1000 are reserved; a longer row simply grows the string.
  uint64_t capacity = hint_.record(previous_len_);
  std::string buf;
  buf.reserve(capacity);
  dataframe_write_row(row, buf);
  previous_len_ = buf.size();
  return forward(EncodedRow::owned(std::move(buf)));
}

Result<RowAnswer> DataFrameWriteStage::push_encoded_row(EncodedRow&& row) {
  // The size must be read before the row is moved away.
  previous_len_ = row.bytes().size();
  return forward(std::move(row));
}

Result<RowAnswer> DataFrameWriteStage::forward(EncodedRow row) {
  // The cache sees the bytes before the move below. After one refusal no later row is offered, so
  // the cache never holds rows with a gap between them; the refused row still goes downstream.
  if (cache_ != nullptr && !caching_abandoned_ && !cache_->try_append(row.bytes())) {
    caching_abandoned_ = true;
  }
  auto answer = downstream_->push_encoded_row(std::move(row));
  // An error leaves the last successful answer in place.
  if (answer) stop_cell_ = *answer;
  return answer;
}

}  // namespace oskel::value
