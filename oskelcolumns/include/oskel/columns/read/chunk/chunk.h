#pragma once

// A fixed-capacity buffer of row runs through which columns, cursors and the projection exchange
// data. Runs are appended in ascending start-row order and read front first; the storage is kept
// across clears so that refilling a chunk allocates nothing. A chunk's capacity bounds the work a
// producer does between two task checks of its driver.

#include <cstdint>
#include <utility>
#include <vector>

#include "oskel/columns/read/chunk/row_run.h"
#include "oskel/std/panic.h"

namespace oskel::columns {

// The capacity of a column cursor's chunk.
inline constexpr std::uint64_t kColumnChunkCapacity = 128;

template <class Item>
class Chunk {
 public:
  explicit Chunk(std::uint64_t capacity) : capacity_(capacity) {
    runs_.reserve(static_cast<std::size_t>(capacity));
  }
  Chunk(Chunk&&) noexcept = default;
  Chunk& operator=(Chunk&&) noexcept = default;

  std::uint64_t capacity() const { return capacity_; }
  bool has_capacity() const { return runs_.size() < capacity_; }
  // How many more runs may be pushed.
  std::uint64_t room() const { return capacity_ - runs_.size(); }
  // The number of unread runs.
  std::uint64_t len() const { return runs_.size() - read_; }
  bool empty() const { return read_ == runs_.size(); }
  bool exhausted() const { return exhausted_; }
  void mark_exhausted() { exhausted_ = true; }

  void push(RowRun<Item> run) {
    if (!has_capacity() || run.row_count == 0) [[unlikely]]
      refuse_push(run.row_count);
    runs_.push_back(std::move(run));
  }
  void push(std::uint64_t start_row, std::uint64_t row_count, Item item) {
    push(RowRun<Item>{start_row, row_count, std::move(item)});
  }

  // The current (first unread) run; requires one.
  RowRun<Item>& peek() {
    if (empty()) panic("assertion failed: self.len() > 0");
    return runs_[read_];
  }
  const RowRun<Item>& peek() const {
    if (empty()) panic("assertion failed: self.len() > 0");
    return runs_[read_];
  }
  // Takes the current run out of the chunk.
  RowRun<Item> take() {
    if (empty()) panic("assertion failed: self.len() > 0");
    return std::move(runs_[read_++]);
  }

  // Drops the unread runs' items and empties the chunk, keeping its storage.
  void clear() {
    runs_.clear();
    read_ = 0;
  }

 private:
  [[noreturn, gnu::cold, gnu::noinline]] void refuse_push(std::uint64_t row_count) const {
    if (!has_capacity()) panic("assertion failed: self.has_capacity()");
    (void)row_count;
    panic("assertion `left != right` failed: a run of 0 rows");
  }

  std::vector<RowRun<Item>> runs_;
  std::uint64_t capacity_;
  std::size_t read_ = 0;
  bool exhausted_ = false;
};

}  // namespace oskel::columns
