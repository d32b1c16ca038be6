#pragma once

// A set of row indexes kept per block of 65,536 rows: one store per block that holds members, a
// sorted list of 16-bit low-order indexes when the block is sparse, a 65,536-bit bitmap (1,024
// words) when it is dense. Each store carries its member count, so sizes need no scan. Which form
// a store takes is decided by the builders (bin_set_builder.h); the set operations here keep the
// forms they find, except where a store intersection or union says otherwise.
//
// A cursor walks a bin set forward only: seeks gallop across stores and inside lists, runs inside
// bitmaps are taken a 64-bit word at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace oskel::columns {

// Selected rows [start, end).
struct RowRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

inline constexpr std::uint64_t kBinBlockRows = 65536;
inline constexpr std::uint64_t kBinLowMask = kBinBlockRows - 1;
inline constexpr std::size_t kBitmapWords = 1024;
inline constexpr std::size_t kBitmapBytes = 8192;
// A list grown by adding rows holds at most this many members before it becomes a bitmap.
inline constexpr std::uint64_t kListMaxMembers = 2048;
// A bitmap left with fewer members than this by an intersection becomes a list. The gap between
// the two thresholds keeps a store near one of them from flipping form back and forth.
inline constexpr std::uint64_t kBitmapMinMembers = 1024;

// The first row of the block after the one starting at `high`, at most 2^64 - 1.
inline std::uint64_t bin_block_end(std::uint64_t high) {
  return high >= UINT64_MAX - kBinLowMask ? UINT64_MAX : high + kBinBlockRows;
}

namespace detail {
// Storage of one bitmap (kBitmapBytes) from a small per-thread cache of storage freed earlier on
// the thread, or from the heap when the cache is empty; handing it back keeps it in the cache
// while there is room. A set combined into a new one, used and dropped, which masks do for every
// chunk, so reuses storage that is still in the processor's caches instead of a round trip
// through the heap for every block. The cache holds at most 16 bitmaps (128 KiB) a thread, freed
// when the thread ends; where allocations are counted, storage in the cache counts as freed on
// the thread's account and storage taken from it as allocated, as a delete and a new would.
void* take_bitmap_storage();
void give_back_bitmap_storage(void* p) noexcept;
}  // namespace detail

// An allocator whose `resize` leaves new words unwritten: a bitmap that a combination is about
// to overwrite whole is not zeroed first. Every other way of making words (`assign`, a value
// given to `resize`) still writes them. Storage of exactly one bitmap's words comes from the
// per-thread cache above.
template <class T>
struct UnzeroedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <class U>
  UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) == kBitmapBytes) return static_cast<T*>(detail::take_bitmap_storage());
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) == kBitmapBytes) return detail::give_back_bitmap_storage(p);
    std::allocator<T>::deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const UnzeroedAllocator&, const UnzeroedAllocator<U>&) noexcept {
    return true;
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using BitmapWords = std::vector<std::uint64_t, UnzeroedAllocator<std::uint64_t>>;

struct BinSetStore {
  enum class Form : std::uint8_t { List, Bitmap };

  Form form = Form::List;
  std::vector<std::uint16_t> list;  // List: strictly increasing low-order indexes
  BitmapWords words;                // Bitmap: 1,024 words, low index k is bit k % 64 of word k / 64
  std::uint64_t count = 0;
  std::uint64_t high = 0;  // the block's first row

  static BinSetStore make_list(std::uint64_t high, std::vector<std::uint16_t> members = {}) {
    BinSetStore s;
    s.high = high;
    s.count = members.size();
    s.list = std::move(members);
    return s;
  }
  static BinSetStore make_bitmap(std::uint64_t high) {
    BinSetStore s;
    s.form = Form::Bitmap;
    s.high = high;
    s.words.assign(kBitmapWords, 0);
    return s;
  }
  // A bitmap store whose words are left unwritten, for a caller that writes every one of them.
  static BinSetStore make_unwritten_bitmap(std::uint64_t high) {
    BinSetStore s;
    s.form = Form::Bitmap;
    s.high = high;
    s.words.resize(kBitmapWords);
    return s;
  }

  bool is_bitmap() const { return form == Form::Bitmap; }
  bool test(std::uint16_t low) const {
    return is_bitmap() ? ((words[low >> 6] >> (low & 63)) & 1) != 0 : list_contains(low);
  }
  bool list_contains(std::uint16_t low) const;
  std::uint8_t* bitmap_bytes() { return reinterpret_cast<std::uint8_t*>(words.data()); }

  // Turns a list into a bitmap of the same members (no change to a bitmap).
  void to_bitmap();
  // Turns a bitmap into a list of its first `n` members (all of them by default).
  void to_list(std::uint64_t n = UINT64_MAX);
  // A list whose count + n would pass 2,048 becomes a bitmap before n rows are added.
  void reserve(std::uint64_t n);
  // A list of more than 2,048 members becomes a bitmap.
  void normalize();
  // Removes the members inside [start, end) from this store, whose block must overlap the range
  // (otherwise the program stops). The next block's first row.
  std::uint64_t remove_range(std::uint64_t start, std::uint64_t end);

  friend bool operator==(const BinSetStore&, const BinSetStore&) = default;
};

struct BinSetCursor {
  std::size_t store = 0;
  std::uint64_t offset = 0;  // List: next element index; Bitmap: next low-order bit (0 .. 65,536)
};

// What `BinSet::next_run` found.
struct BinSetStep {
  enum class Kind : std::uint8_t { Run, Beyond, Exhausted };
  Kind kind = Kind::Exhausted;
  std::uint64_t start = 0;  // Run: run start; Beyond: the first member at or after the range end
  std::uint64_t end = 0;    // Run: run end
};

class BinSet {
 public:
  BinSet() = default;
  explicit BinSet(std::vector<BinSetStore> stores) : stores_(std::move(stores)) {}

  const std::vector<BinSetStore>& stores() const { return stores_; }
  std::vector<BinSetStore>& stores() { return stores_; }
  std::vector<BinSetStore> take_stores() && { return std::move(stores_); }

  std::uint64_t size() const;
  bool contains(std::uint64_t row) const;

  // The first member at or after `row`, or none; the cursor rests on the member found, so a
  // second seek to the same row finds it again.
  std::optional<std::uint64_t> seek(BinSetCursor& cursor, std::uint64_t row) const;
  // The next run of consecutive members inside [start, end), the first member at or after `end`,
  // or exhaustion. A run crosses into the next block only out of a store filled to its last row.
  BinSetStep next_run(BinSetCursor& cursor, std::uint64_t start, std::uint64_t end) const;

  // Runs of consecutive members in increasing order, each inside one store.
  class Ranges {
   public:
    explicit Ranges(const BinSet& set) : set_(&set) {}
    std::optional<RowRange> next();

   private:
    const BinSet* set_;
    BinSetCursor cursor_;
  };
  Ranges ranges() const { return Ranges(*this); }

  // Calls f(row) for every member in increasing order.
  template <class F>
  void for_each_member(F&& f) const {
    for (const BinSetStore& s : stores_) {
      if (s.is_bitmap()) {
        for (std::size_t w = 0; w < kBitmapWords; ++w) {
          std::uint64_t bits = s.words[w];
          while (bits != 0) {
            f(s.high | (w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits))));
            bits &= bits - 1;
          }
        }
      } else {
        for (std::uint16_t low : s.list) f(s.high | low);
      }
    }
  }

  static BinSet intersection(const BinSet& a, const BinSet& b);
  // this := this ∩ other, in place: bitmap stores met by bitmaps are combined where they lie, so
  // no store is allocated for them. The same stores and forms as `intersection`.
  void intersect_with(const BinSet& other);
  static BinSet union_of(BinSet a, BinSet b);
  // this := this ∪ other, in place: other's stores are read, not copied.
  void unite(const BinSet& other);
  // Removes the members of `other` in place; emptied stores stay, no store changes form.
  void subtract(const BinSet& other);

  friend bool operator==(const BinSet&, const BinSet&) = default;

 private:
  std::vector<BinSetStore> stores_;  // strictly increasing blocks
};

namespace detail {
// out := a AND b (or a OR b) over one bitmap of 1,024 words, answering its set bits: by the AVX2
// path (`vector`, AVX2 processors only) or its SSE twin, for tests. `out` may be `a`.
std::uint64_t combine_bitmaps(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out,
                              bool is_or, bool vector);
}  // namespace detail

}  // namespace oskel::columns
