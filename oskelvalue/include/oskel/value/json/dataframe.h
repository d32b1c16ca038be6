#pragma once

// Data-frame rows: the byte form of one row of optional values, used wherever rows leave the
// operator that produced them (between tasks, between cluster nodes, in the rowset cache, to the
// cursor of the C interface).
//
// Row format: the columns in order, nothing before, between or after them; the column count is
// not stored. Each column is a type byte:
//   1  an absent value (the column is 1 byte long);
//   3  a JSON column: a 32-bit little-endian length L, then L bytes of compact JSON text (L = 0
//      reads as an absent value; the writer never produces it);
// any other type byte is invalid.
//
// Rows come from other tasks, peers and the rowset cache, so every length is bounds-checked
// before use, when measuring a row and again when reading one: bad bytes are an error value.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/json/tape.h"
#include "oskel/std/error.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

inline constexpr ErrorDomain kDataFrameDomain{"dataframe", ErrorCategory::kInternal};

inline constexpr uint8_t kDataFrameAbsentColumn = 1;
inline constexpr uint8_t kDataFrameJsonColumn = 3;

// Appends one row. A present value whose JSON text is 4 GiB or longer cannot be framed by the
// 32-bit length; the writer stops the program rather than write a row that reads back wrong.
void dataframe_write_row(std::span<const Value> values, std::string& out);

// The byte length of the row of `columns` columns at the start of `bytes`. Bytes after the last
// column are not examined.
Result<size_t> dataframe_row_len(std::string_view bytes, size_t columns);

// A pool of scanner states; every JSON column of a row gets its own state, and rows reuse them.
class TapePool {
 public:
  class Cursor {
   public:
    explicit Cursor(TapePool& pool) : pool_(&pool) {}
    json::JsonScanner& next();
    size_t index() const { return index_; }

   private:
    TapePool* pool_;
    size_t index_ = 0;
  };

  Cursor cursor() { return Cursor(*this); }
  size_t size() const { return states_.size(); }

 private:
  std::vector<std::unique_ptr<json::JsonScanner>> states_;
};

// Reads one row (exactly one row's bytes), appending the decoded values to `values`; returns the
// whole content of `values`. The values borrow from the row bytes and the pool's scanner states.
// A container column too large or too deep for one node tape is read by a checked fallback
// reader, so it comes back exactly; one that is corrupt (or nested beyond 1024 levels) is a
// JsonColumn error. On an error, values already appended stay in the buffer (the caller clears
// it).
Result<std::span<const Value>> dataframe_read_row(std::string_view row, TapePool::Cursor& cursor,
                                                  std::vector<Value>& values);

// Pre-sizes row buffers: twice the largest of the recent row sizes.
class RowSizeHint {
 public:
  // Records a size and returns the capacity to reserve for the next row.
  uint64_t record(uint64_t size);

 private:
  uint64_t slots_[32] = {};
  uint64_t maximum_ = 0;
  uint64_t count_ = 0;
};

// Shared, reference-counted row bytes (the count sits in a header before the data).
class SharedRowBuffer {
 public:
  static SharedRowBuffer* create(std::string_view bytes);
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  size_t size() const { return size_; }
  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release();

 private:
  explicit SharedRowBuffer(size_t size) : size_(size) {}
  std::atomic<uint64_t> refs_{1};
  size_t size_;
};

// One data-frame row still in encoded form, handed between stages. Owner kinds: borrowed, owned
// (exactly sized), shared (holds a reference), borrowed from a shared buffer without a reference.
// Whoever holds the row releases its bytes when it is dropped.
class EncodedRow {
 public:
  enum class Owner : uint64_t { Borrowed = 0, Owned = 1, Shared = 2, SharedBorrowed = 3 };

  EncodedRow() = default;
  // Borrowed rows own nothing: dropping one is free, which every hand-over between stages does.
  ~EncodedRow() {
    if (owner_ptr_ != nullptr) release();
  }
  EncodedRow(EncodedRow&& o) noexcept
      : owner_(std::exchange(o.owner_, Owner::Borrowed)),
        owner_ptr_(std::exchange(o.owner_ptr_, nullptr)),
        owner_len_(std::exchange(o.owner_len_, 0)),
        view_(std::exchange(o.view_, {})) {}
  EncodedRow& operator=(EncodedRow&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::exchange(o.owner_, Owner::Borrowed);
      owner_ptr_ = std::exchange(o.owner_ptr_, nullptr);
      owner_len_ = std::exchange(o.owner_len_, 0);
      view_ = std::exchange(o.view_, {});
    }
    return *this;
  }
  EncodedRow(const EncodedRow&) = delete;
  EncodedRow& operator=(const EncodedRow&) = delete;

  static EncodedRow borrowed(std::string_view bytes) {
    EncodedRow r;
    r.view_ = bytes;
    return r;
  }
  // Takes an owned buffer (shrunk to its exact length).
  static EncodedRow owned(std::string bytes);
  // Holds a new reference to `buffer`; the view may be any part of it.
  static EncodedRow shared(SharedRowBuffer* buffer, std::string_view view);
  static EncodedRow shared_borrowed(std::string_view view);

  Owner owner() const { return owner_; }
  std::string_view bytes() const { return view_; }

 private:
  void release() noexcept;

  Owner owner_ = Owner::Borrowed;
  void* owner_ptr_ = nullptr;
  size_t owner_len_ = 0;
  std::string_view view_;
};

// The answer of a row stage or sink: go on, or stop (errors travel in the Result).
enum class RowAnswer : uint8_t { Continue = 0, Stop = 1 };

// The downstream stage of an operator pipeline. A sink implements `push_row` and
// `push_encoded_row`; a stage that does not read values (a limit, the rowset cache recorder)
// hands encoded rows on as they came, and a stage that does decodes each row once.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // One row as a run of optional values.
  virtual Result<RowAnswer> push_row(std::span<const Value> row) = 0;
  // One row still encoded as a data frame. The sink may take the row over (move from it); a row
  // it leaves is released by the caller's object. Passed by reference so that a row handed down
  // a chain of stages is built once and never moved between them.
  virtual Result<RowAnswer> push_encoded_row(EncodedRow&& row) = 0;
};

// A stage's reader: a values buffer (empty between rows) and a pool of scanner states.
struct DataFrameRowReader {
  std::vector<Value> values;
  TapePool pool;
};

// The frame-side stage: decodes the row into the reader's values, checks the task budget (any
// object with `Result<void> check_budget()`), runs `action` on the decoded row, and clears the
// values buffer whatever happened.
template <class Budget, class Action>
Result<RowAnswer> dataframe_row_stage(DataFrameRowReader& reader, std::string_view row,
                                      Budget& budget, Action&& action) {
  struct Clear {
    std::vector<Value>& v;
    ~Clear() { v.clear(); }
  } clear{reader.values};
  TapePool::Cursor cursor = reader.pool.cursor();
  auto decoded = dataframe_read_row(row, cursor, reader.values);
  if (!decoded) return fail(std::move(decoded).error());
  if (auto b = budget.check_budget(); !b) return fail(std::move(b).error());
  return std::forward<Action>(action)(*decoded);
}

// Where a write stage offers its rows for caching; `try_append` answers false to refuse.
class RowsetCacheAppender {
 public:
  virtual ~RowsetCacheAppender() = default;
  virtual bool try_append(std::string_view row) = 0;
};

// The value-side stage: encodes each row as a data frame (buffer pre-sized from the stage's
// hint, then shrunk), offers it to the rowset cache (a refusal abandons caching for good), and
// hands it to the downstream sink's push_encoded_row; the answer is stored in the stage's stop cell.
class DataFrameWriteStage {
 public:
  DataFrameWriteStage(RowSink& downstream, RowsetCacheAppender* cache)
      : downstream_(&downstream), cache_(cache) {}

  Result<RowAnswer> push_row(std::span<const Value> row);
  // The partner that skips encoding: remembers the length, offers the bytes, hands the row on.
  Result<RowAnswer> push_encoded_row(EncodedRow&& row);

  bool caching_abandoned() const { return caching_abandoned_; }
  RowAnswer stop_cell() const { return stop_cell_; }

 private:
  Result<RowAnswer> forward(EncodedRow row);

  RowSink* downstream_;
  RowsetCacheAppender* cache_;
  RowSizeHint hint_;
  uint64_t previous_len_ = 0;
  bool caching_abandoned_ = false;
  RowAnswer stop_cell_ = RowAnswer::Continue;
};

}  // namespace oskel::value
