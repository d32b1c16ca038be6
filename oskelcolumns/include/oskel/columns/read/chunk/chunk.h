#pragma once

// A fixed-capacity buffer of row runs through which columns, cursors and the projection exchange
// data. Runs are appended in ascending start-row order and read front first; the storage is kept
// across clears so that refilling a chunk allocates nothing. A chunk's capacity bounds the work a
// producer does between two task checks of its driver.
//
// Every slot of the capacity holds an item from the start (a default one until a run is pushed
// there), so that a run's item can be built straight in its slot.

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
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
  explicit Chunk(std::uint64_t capacity)
      : runs_(static_cast<std::size_t>(capacity)), capacity_(capacity) {}
  // A moved-from chunk has no capacity and no run.
  Chunk(Chunk&& other) noexcept
      : runs_(std::move(other.runs_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)),
        read_(std::exchange(other.read_, 0)),
        exhausted_(other.exhausted_) {}
  Chunk& operator=(Chunk&& other) noexcept {
    if (this != &other) {
      runs_ = std::move(other.runs_);
      capacity_ = std::exchange(other.capacity_, 0);
      size_ = std::exchange(other.size_, 0);
      read_ = std::exchange(other.read_, 0);
      exhausted_ = other.exhausted_;
    }
    return *this;
  }

  std::uint64_t capacity() const { return capacity_; }
  bool has_capacity() const { return size_ < capacity_; }
  // How many more runs may be pushed.
  std::uint64_t room() const { return capacity_ - size_; }
  // The number of unread runs.
  std::uint64_t len() const { return size_ - read_; }
  bool empty() const { return read_ == size_; }
  bool exhausted() const { return exhausted_; }
  void mark_exhausted() { exhausted_ = true; }

  void push(RowRun<Item> run) {
    if (!has_capacity() || run.row_count == 0) [[unlikely]]
      refuse_push(run.row_count);
    runs_[size_++] = std::move(run);
  }
  void push(std::uint64_t start_row, std::uint64_t row_count, Item item) {
    push(RowRun<Item>{start_row, row_count, std::move(item)});
  }
  // Appends a run whose item `make()` builds in its place in the chunk: a fresh item is not
  // moved, so its narrow stores are never read back at once as wide loads.
  template <class Make>
  [[gnu::always_inline]] void push_made(std::uint64_t start_row, std::uint64_t row_count,
                                        Make&& make) {
    if (!has_capacity() || row_count == 0) [[unlikely]]
      refuse_push(row_count);
    RowRun<Item>& slot = runs_[size_];
    slot.start_row = start_row;
    slot.row_count = row_count;
    slot.item.~Item();
    ::new (static_cast<void*>(&slot.item)) Item(make());
    ++size_;
  }
  // Appends runs with the chunk's end held in registers, for producers that push many runs in one
  // loop: the item stores into the slots would otherwise make every push read the chunk's size
  // and capacity back from memory. The pushed runs become part of the chunk when the appender
  // goes out of scope (or at `commit()`); the chunk is not used through other calls meanwhile.
  class Appender {
   public:
    explicit Appender(Chunk& chunk)
        : chunk_(chunk),
          next_(chunk.runs_.data() + chunk.size_),
          end_(chunk.runs_.data() + chunk.capacity_) {}
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;
    ~Appender() { commit(); }

    std::uint64_t room() const { return static_cast<std::uint64_t>(end_ - next_); }
    bool has_capacity() const { return next_ != end_; }
    // As `Chunk::push_made`.
    template <class Make>
    [[gnu::always_inline]] void push_made(std::uint64_t start_row, std::uint64_t row_count,
                                          Make&& make) {
      if (next_ == end_ || row_count == 0) [[unlikely]]
        refuse(next_ == end_);
      RowRun<Item>& slot = *next_;
      slot.start_row = start_row;
      slot.row_count = row_count;
      slot.item.~Item();
      ::new (static_cast<void*>(&slot.item)) Item(make());
      ++next_;
    }
    void commit() { chunk_.size_ = static_cast<std::size_t>(next_ - chunk_.runs_.data()); }

   private:
    [[noreturn, gnu::cold, gnu::noinline]] static void refuse(bool full) {
      if (full) panic("assertion failed: self.has_capacity()");
      panic("assertion `left != right` failed: a run of 0 rows");
    }

    Chunk& chunk_;
    RowRun<Item>* next_;
    RowRun<Item>* end_;
  };

  // Moves the current run of `other` to the end of this chunk.
  void push_front_of(Chunk& other) {
    if (other.empty()) panic("assertion failed: self.len() > 0");
    push(std::move(other.runs_[other.read_++]));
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
    if constexpr (!std::is_trivially_destructible_v<Item>)
      for (std::size_t i = read_; i < size_; ++i) runs_[i].item = Item{};
    size_ = 0;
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
  std::size_t size_ = 0;
  std::size_t read_ = 0;
  bool exhausted_ = false;
};

}  // namespace oskel::columns
