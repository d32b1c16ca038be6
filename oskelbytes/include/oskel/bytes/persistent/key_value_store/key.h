#pragma once

// Keys of the key-value store: byte strings ordered bytewise (unsigned), kept inline up to 16
// bytes (the common 16-byte ids) and on the heap beyond that. Equal keys always take the same
// form, so comparison and hashing never need to look at the form.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace oskel::bytes {

class StoreKey {
 public:
  static constexpr std::size_t kInlineCapacity = 16;

  StoreKey() = default;  // the empty key
  // Inline bytes are zero-padded whatever the key's length: a copy of them is a copy of the key.
  StoreKey(const StoreKey& other) : size_(other.size_), inline_(other.inline_) {
    if (!other.is_inline()) assign(other.as_bytes());
  }
  StoreKey(StoreKey&& other) noexcept
      : size_(other.size_), inline_(other.inline_), heap_(std::move(other.heap_)) {
    other.size_ = 0;
    other.inline_ = {};
  }
  StoreKey& operator=(const StoreKey& other) {
    if (this != &other) assign(other.as_bytes());
    return *this;
  }
  StoreKey& operator=(StoreKey&& other) noexcept {
    if (this != &other) {
      size_ = other.size_;
      inline_ = other.inline_;
      heap_ = std::move(other.heap_);
      other.size_ = 0;
      other.inline_ = {};
    }
    return *this;
  }
  ~StoreKey() = default;

  static StoreKey from_bytes(std::span<const std::uint8_t> bytes) {
    StoreKey k;
    k.assign(bytes);
    return k;
  }
  static StoreKey from_bytes(std::string_view bytes) {
    return from_bytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  std::span<const std::uint8_t> as_bytes() const {
    return {is_inline() ? inline_.data() : heap_.get(), size_};
  }
  std::string_view as_view() const {
    auto b = as_bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool is_inline() const { return size_ <= kInlineCapacity; }

  // Bytewise order of unsigned bytes; a proper prefix orders first.
  static std::strong_ordering cmp(const StoreKey& a, const StoreKey& b) {
    if (a.is_inline() && b.is_inline()) {
      // Inline bytes are zero-padded: the padded prefixes as big-endian numbers order as the
      // bytes do, and among equal ones the shorter key is the proper prefix.
      const std::uint64_t ah = a.inline_word(0), bh = b.inline_word(0);
      if (ah != bh) return ah < bh ? std::strong_ordering::less : std::strong_ordering::greater;
      const std::uint64_t at = a.inline_word(8), bt = b.inline_word(8);
      if (at != bt) return at < bt ? std::strong_ordering::less : std::strong_ordering::greater;
      return a.size_ <=> b.size_;
    }
    auto x = a.as_bytes();
    auto y = b.as_bytes();
    const std::size_t n = x.size() < y.size() ? x.size() : y.size();
    if (n != 0) {
      const int c = std::memcmp(x.data(), y.data(), n);
      if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return x.size() <=> y.size();
  }
  static bool eq(const StoreKey& a, const StoreKey& b) {
    return a.size_ == b.size_ &&
           (a.size_ == 0 || std::memcmp(a.as_bytes().data(), b.as_bytes().data(), a.size_) == 0);
  }

  friend std::strong_ordering operator<=>(const StoreKey& a, const StoreKey& b) {
    return cmp(a, b);
  }
  friend bool operator==(const StoreKey& a, const StoreKey& b) { return eq(a, b); }

  // The range of every 24-byte key that starts with the 8-byte `prefix`: from the prefix followed
  // by 16 zero bytes to the prefix followed by 16 0xFF bytes, both included.
  static struct StoreKeyRange prefix_range(std::string_view prefix);

 private:
  // Inline bytes [at, at + 8) as a big-endian number.
  std::uint64_t inline_word(std::size_t at) const {
    std::uint64_t v;
    std::memcpy(&v, inline_.data() + at, 8);
    return __builtin_bswap64(v);
  }
  void assign(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= kInlineCapacity) {
      heap_.reset();
      inline_ = {};
      if (!bytes.empty()) std::memcpy(inline_.data(), bytes.data(), bytes.size());
    } else {
      auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
      std::memcpy(buf.get(), bytes.data(), bytes.size());
      heap_ = std::move(buf);
      inline_ = {};
    }
    size_ = bytes.size();
  }

  std::size_t size_ = 0;
  std::array<std::uint8_t, kInlineCapacity> inline_{};
  std::unique_ptr<std::uint8_t[]> heap_;
};

// Hash of a key for hash maps: its length as a 64-bit value followed by its bytes, so that keys
// of different lengths never share a prefix of the hashed input.
struct StoreKeyHash {
  std::size_t operator()(const StoreKey& k) const noexcept;
};

// One end of a key range.
struct StoreKeyBound {
  enum class Kind : std::uint8_t { kIncluded, kExcluded, kUnbounded };
  Kind kind = Kind::kUnbounded;
  StoreKey key;

  static StoreKeyBound included(StoreKey k) { return {Kind::kIncluded, std::move(k)}; }
  static StoreKeyBound excluded(StoreKey k) { return {Kind::kExcluded, std::move(k)}; }
  static StoreKeyBound unbounded() { return {}; }
};

// A range of keys for walking an ordered map of keys.
struct StoreKeyRange {
  StoreKeyBound start;
  StoreKeyBound end;

  bool contains(const StoreKey& k) const;

  // The entries of an ordered map (keyed by StoreKey) that lie in the range, as [first, last).
  template <class Map>
  auto within(Map& map) const {
    using It = decltype(map.begin());
    It first = map.begin();
    It last = map.end();
    switch (start.kind) {
      case StoreKeyBound::Kind::kIncluded: first = map.lower_bound(start.key); break;
      case StoreKeyBound::Kind::kExcluded: first = map.upper_bound(start.key); break;
      case StoreKeyBound::Kind::kUnbounded: break;
    }
    switch (end.kind) {
      case StoreKeyBound::Kind::kIncluded: last = map.upper_bound(end.key); break;
      case StoreKeyBound::Kind::kExcluded: last = map.lower_bound(end.key); break;
      case StoreKeyBound::Kind::kUnbounded: break;
    }
    // An empty range whose end lies before its start.
    if (first == map.end() || (last != map.end() && StoreKey::cmp(first->first, last->first) > 0))
      last = first;
    struct Span {
      It b, e;
      It begin() const { return b; }
      It end() const { return e; }
    };
    return Span{first, last};
  }
};

}  // namespace oskel::bytes
