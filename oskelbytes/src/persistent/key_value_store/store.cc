#include "oskel/bytes/persistent/key_value_store/store.h"

#include <nmmintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/key_value_store/block_allocator.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::bytes {

// ---- state -------------------------------------------------------------------------------

struct KeyValueStoreState {
  std::filesystem::path path;
  std::optional<FileWriter> writer;
  Bytes buffer;  // the transaction buffer's allocation, reused from one transaction to the next
  std::vector<KeyValueCommittedEntry> committed;  // committed, waiting for the completion
  std::uint64_t commit_count = 0;
  std::uint64_t applied = 0;
  std::uint64_t end = 0;
  bool active = false;
  bool poisoned = false;
  KeyValueSnapshot::Slot snapshot;
  KeyValueReaderCounter readers;
};

namespace {

constexpr std::uint64_t kCommitPage = 4096;
constexpr std::size_t kCheckpointChunk = std::size_t{1} << 20;

Error too_long(std::uint64_t len) {
  return KeyValueStoreError::buffer(io_error(
      IoErrorKind::InvalidInput,
      "a key or value of " + std::to_string(len) + " bytes is too long for a key-value store"));
}

std::filesystem::path parent_dir(const std::filesystem::path& p) {
  auto dir = p.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::filesystem::path temporary_path(const std::filesystem::path& destination) {
  std::filesystem::path temp = destination;
  temp += ".tmp";
  return temp;
}

Error already_exists(const std::filesystem::path& p) {
  return platform::os_error("create", EEXIST, p.string());
}

// Whether a committed transaction follows position `from`: some later position starts a chain of
// at least one intact record that ends in a commit marker. Used to tell a damaged record in the
// middle of the log (corruption) from the damaged tail of an unfinished commit. A chain from a
// given record start always ends the same way, so every record start of a chain that ended
// without a commit is remembered and never walked again: the search stays linear in the tail.
bool later_commit_follows(std::span<const std::uint8_t> buf, std::uint64_t from) {
  const std::uint64_t n = buf.size();
  if (from >= n) return false;
  std::vector<bool> dead(n - from, false);
  std::vector<std::uint64_t> walked;
  for (std::uint64_t q = from; q < n; ++q) {
    if (buf[q] != kKeyValueTagPut && buf[q] != kKeyValueTagDelete) continue;
    if (dead[q - from]) continue;
    walked.clear();
    std::uint64_t p = q;
    std::uint64_t ops = 0;
    while (p < n && !dead[p - from]) {
      auto op = KeyValueOperation::parse(buf, p);
      if (!op) break;
      if (op->kind == KeyValueOperation::Kind::kCommit) {
        if (ops > 0) return true;
        break;
      }
      walked.push_back(p);
      ++ops;
      p = op->next;
    }
    for (std::uint64_t w : walked) dead[w - from] = true;
  }
  return false;
}

// Whether the records from `from` on, framed by their tags and length fields alone (CRCs are not
// checked), reach a commit marker after at least one record. A record whose bytes fail their CRC
// but whose lengths still frame it, followed by the marker of its transaction, is a damaged
// committed transaction: the marker is written after the records (and only once they are synced
// when the commit crosses a page), so the open refuses it rather than cut it off as a torn tail.
bool framed_commit_follows(std::span<const std::uint8_t> buf, std::uint64_t from) {
  std::uint64_t p = from;
  std::uint64_t records = 0;
  while (p < buf.size()) {
    if (buf[p] == kKeyValueTagCommit) return records > 0;
    const std::optional<std::uint64_t> end = KeyValueOperation::framed_end(buf, p);
    if (!end) return false;
    p = *end;
    ++records;
  }
  return false;
}

// The CRC-32C of a field's bytes. Keys and small values are a few words: the instruction inline
// beats a call into the general routine, whose three streams only pay off on long input.
inline std::uint32_t field_crc(const std::uint8_t* p, std::uint64_t len, bool crc_instruction) {
  if (!crc_instruction || len > 256) return crc32c(p, static_cast<std::size_t>(len));
  std::uint64_t c = kCrc32cInit;
  for (; len >= 8; len -= 8, p += 8) c = _mm_crc32_u64(c, load_u64_le(p));
  std::uint32_t r = static_cast<std::uint32_t>(c);
  if (len & 4) {
    r = _mm_crc32_u32(r, load_u32_le(p));
    p += 4;
  }
  if (len & 2) {
    r = _mm_crc32_u16(r, load_u16_le(p));
    p += 2;
  }
  if (len & 1) r = _mm_crc32_u8(r, *p);
  return ~r;
}

// Whether the field at `at` (at most `size`) lies whole in the file and its bytes match their
// CRC; `len` is its length.
inline bool intact_field(const std::uint8_t* data, std::uint64_t size, std::uint64_t at,
                         std::uint64_t& len, bool crc_instruction) {
  if (size - at < kKeyValueFieldHeader) return false;
  len = load_u32_le(data + at);
  if (size - at - kKeyValueFieldHeader < len) return false;
  return field_crc(data + at + kKeyValueFieldHeader, len, crc_instruction) ==
         load_u32_le(data + at + 4);
}

// The changes of a replay, in file order: each is a key (bytes of the mapped file or of the legacy
// checkpoint record's body) and whether it is a put or a delete; a put's value is the field that
// follows its key. Only the last change of a key counts, so instead of applying every change to an
// ordered map (a search of the map per record) the committed changes are sorted by key once,
// keeping file order among equal keys, and each key's last change is kept. A log of many changes
// to few keys is reduced as it grows, so the memory it takes stays proportional to the live keys
// and the changes since the last reduction. Each reduction sorts only the changes since the last
// one (a radix split of their key prefixes, in cache for a step of moderate size) and merges them
// into the reduced prefix.
class ReplayLog {
 public:
  // `file` is the mapped file, `legacy` the legacy checkpoint record's body (or empty).
  ReplayLog(std::span<const std::uint8_t> file, std::span<const std::uint8_t> legacy)
      : file_(file), legacy_(legacy) {
    // Records of the common sizes take well over 64 bytes: one allocation for most files, and
    // never more than a reduction step's worth up front for a large one.
    changes_.reserve(std::min<std::size_t>(file.size() / 64, kMaxReserve));
  }

  // A legacy entry whose value of `value` lies in the body: its key is the `key_size` bytes
  // before the value's 8-byte length.
  void add_legacy(std::uint64_t key_size, ByteRange value) {
    const auto key = legacy_.subspan(static_cast<std::size_t>(value.start - 8 - key_size),
                                     static_cast<std::size_t>(key_size));
    changes_.push_back(Change{load_be(key, 0), load_be(key, 8), key.data(),
                              static_cast<std::uint32_t>(key.size()), kPut | kLegacy});
    commit();
  }
  // A change whose key is the `size` bytes of the file at `at`.
  void add_put(std::uint64_t at, std::uint64_t size) { add_file(at, size, kPut); }
  void add_delete(std::uint64_t at, std::uint64_t size) { add_file(at, size, 0); }

  // The changes added so far belong to committed transactions.
  void commit() {
    committed_ = changes_.size();
    if (committed_ - sorted_ > std::max<std::size_t>(sorted_, kMinReduce)) reduce();
  }
  // The map of the live keys; changes after the last commit are dropped. The reduced changes are
  // in key order with one per key: they become the map's sorted base as they are.
  KeyValueSnapshot::Map build(const std::shared_ptr<const Bytes>& legacy_body) {
    changes_.resize(committed_);
    sort_fresh();
    // The last reduction step writes the entries straight from the merge: the log is neither
    // copied aside nor rewritten in place first.
    KeyValueSnapshot::Map::Entries entries;
    entries.reserve(changes_.size());
    const Change* const all = changes_.data();
    merge_last(all, all + sorted_, all + sorted_, all + changes_.size(), [&](const Change& c) {
      const bool legacy = (c.flags & kLegacy) != 0;
      const std::uint8_t* base = legacy ? legacy_.data() : file_.data();
      const std::uint64_t key_end = static_cast<std::uint64_t>(c.key - base) + c.key_size;
      // The value's field follows the key's: its length (a u64 in the legacy body, the u32 of a
      // field in the file) was checked against the bytes when the record was parsed.
      const std::uint64_t value_size =
          legacy ? load_u64_le(base + key_end) : std::uint64_t{load_u32_le(base + key_end)};
      const ByteRange value{key_end + 8, key_end + 8 + value_size};
      entries.emplace_back(StoreKey::from_bytes(std::span(c.key, c.key_size)),
                           ValueLocation{value, legacy ? legacy_body : nullptr});
    });
    // A log of many changes to few keys leaves most of the room unused: a long-lived map should
    // not keep it.
    if (entries.capacity() / 2 > entries.size()) entries.shrink_to_fit();
    return KeyValueSnapshot::Map::from_sorted(std::move(entries));
  }

 private:
  static constexpr std::size_t kMinReduce = std::size_t{1} << 16;
  static constexpr std::size_t kMaxReserve = std::size_t{1} << 20;
  static constexpr std::uint32_t kPut = 1;
  static constexpr std::uint32_t kLegacy = 2;  // the key lies in the legacy checkpoint body
  // Below this many changes a range is sorted by comparisons rather than split by a key byte.
  static constexpr std::size_t kRadixCutoff = 48;
  // Changes in at most this many ascending runs are merged rather than split.
  static constexpr std::size_t kFewRuns = 32;

  // A key's first 16 bytes, zero-padded, as one number (head then tail).
  __extension__ typedef unsigned __int128 Prefix;

  struct Change {
    // Key bytes 0-7 and 8-15 as big-endian numbers, zero-padded: they order most keys (and all
    // keys of up to 16 bytes together with the size) without reading the key.
    std::uint64_t head;
    std::uint64_t tail;
    const std::uint8_t* key;
    std::uint32_t key_size;
    std::uint32_t flags;
  };

  static std::uint64_t load_be(std::span<const std::uint8_t> key, std::size_t at) {
    if (key.size() >= at + 8) {
      std::uint64_t v;
      std::memcpy(&v, key.data() + at, 8);
      return __builtin_bswap64(v);
    }
    std::uint64_t p = 0;
    for (std::size_t i = at; i < key.size(); ++i) p |= std::uint64_t{key[i]} << (56 - 8 * (i - at));
    return p;
  }
  // The 8 bytes at `p` as a big-endian number, keeping only the first `size` of them (any number:
  // none below 1, all above 7).
  static std::uint64_t load_be_masked(const std::uint8_t* p, std::uint64_t size) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    if (size >= 8) return v;
    return size == 0 ? 0 : v & ~(~std::uint64_t{0} >> (8 * size));
  }

  void add_file(std::uint64_t at, std::uint64_t size, std::uint32_t flags) {
    const std::uint8_t* key = file_.data() + at;
    std::uint64_t head, tail;
    if (file_.size() - at >= 16) {
      // Reading past a short key stays inside the file; the bytes beyond it are masked off.
      head = load_be_masked(key, size);
      tail = size > 8 ? load_be_masked(key + 8, size - 8) : 0;
    } else {
      const auto bytes =
          file_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(size));
      head = load_be(bytes, 0);
      tail = load_be(bytes, 8);
    }
    changes_.push_back(Change{head, tail, key, static_cast<std::uint32_t>(size), flags});
  }

  // Bytewise key order (a proper prefix first), as StoreKey orders: <0, 0 or >0.
  static int key_compare(const Change& a, const Change& b) {
    if (a.head != b.head) return a.head < b.head ? -1 : 1;
    if (a.tail != b.tail) return a.tail < b.tail ? -1 : 1;
    const std::uint32_t n = a.key_size < b.key_size ? a.key_size : b.key_size;
    if (n > 16) {
      const int c = std::memcmp(a.key + 16, b.key + 16, n - 16);
      if (c != 0) return c;
    }
    return a.key_size < b.key_size ? -1 : (a.key_size > b.key_size ? 1 : 0);
  }
  // Key order, then file order: legacy entries come first, and later records lie further into
  // the file (or the legacy body). A total order: no two changes share a key's position.
  struct ChangeLess {
    bool operator()(const Change& a, const Change& b) const {
      if (const int c = key_compare(a, b); c != 0) return c < 0;
      if ((a.flags & kLegacy) != (b.flags & kLegacy)) return (a.flags & kLegacy) != 0;
      return a.key < b.key;
    }
  };

  // Byte `i` (0-15) of a change's zero-padded key prefix.
  static unsigned prefix_byte(const Change& c, unsigned i) {
    return i < 8 ? static_cast<unsigned>(c.head >> (56 - 8 * i)) & 0xFF
                 : static_cast<unsigned>(c.tail >> (56 - 8 * (i - 8))) & 0xFF;
  }

  // Sorts the n changes at `a` by ChangeLess: split by the prefix bytes from `byte` on (the bytes
  // before it are equal across the range), most significant first, and ranges that have become
  // small, or whose prefixes are all equal, by comparisons. Each split moves the changes between
  // `a` and `b` (room for n changes); the sorted changes end in `a` when `a_is_home`, else in `b`.
  static void sort_changes(Change* a, Change* b, std::size_t n, unsigned byte, bool a_is_home) {
    std::size_t count[256];
    for (;;) {
      if (n <= kRadixCutoff || byte >= 16) {
        std::sort(a, a + n, ChangeLess{});
        if (!a_is_home) std::memcpy(static_cast<void*>(b), a, n * sizeof(Change));
        return;
      }
      std::fill(std::begin(count), std::end(count), std::size_t{0});
      for (std::size_t i = 0; i < n; ++i) ++count[prefix_byte(a[i], byte)];
      if (count[prefix_byte(a[0], byte)] == n) {
        ++byte;  // every change has the same byte here
        continue;
      }
      break;
    }
    std::size_t start[256];
    std::size_t at[256];
    std::size_t sum = 0;
    for (unsigned d = 0; d < 256; ++d) {
      start[d] = at[d] = sum;
      sum += count[d];
    }
    for (std::size_t i = 0; i < n; ++i) b[at[prefix_byte(a[i], byte)]++] = a[i];
    for (unsigned d = 0; d < 256; ++d) {
      if (count[d] != 0) sort_changes(b + start[d], a + start[d], count[d], byte + 1, !a_is_home);
    }
  }

  // Sorts the n changes at `a` when they form at most kFewRuns ascending runs, by merging the
  // runs pairwise through `b` (room for n changes); false, with nothing moved, when they form
  // more. Keys written in increasing order (ids from a counter, numbered names whose runs are
  // their lengths) are already sorted or nearly: a few merge passes beat any split. Scattered
  // keys show a descent within the first few changes, so telling them apart costs nothing.
  static bool merge_runs(Change* a, Change* b, std::size_t n) {
    std::size_t starts[kFewRuns + 2];
    std::size_t runs = 0;
    starts[runs++] = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (ChangeLess{}(a[i], a[i - 1])) {
        if (runs == kFewRuns) return false;
        starts[runs++] = i;
      }
    }
    starts[runs] = n;
    Change* from = a;
    Change* to = b;
    while (runs > 1) {
      std::size_t merged = 0;
      for (std::size_t r = 0; r < runs; r += 2) {
        const std::size_t lo = starts[r];
        const std::size_t mid = starts[std::min(r + 1, runs)];
        const std::size_t hi = starts[std::min(r + 2, runs)];
        std::merge(from + lo, from + mid, from + mid, from + hi, to + lo, ChangeLess{});
        starts[merged++] = lo;
      }
      starts[merged] = n;
      runs = merged;
      std::swap(from, to);
    }
    if (from != a) std::memcpy(static_cast<void*>(a), from, n * sizeof(Change));
    return true;
  }

  // The number of leading prefix bytes that every change of [a, a + n) shares.
  static unsigned common_prefix(const Change* a, std::size_t n) {
    std::uint64_t head = 0, tail = 0;
    for (std::size_t i = 1; i < n; ++i) {
      head |= a[i].head ^ a[0].head;
      tail |= a[i].tail ^ a[0].tail;
    }
    if (head != 0) return static_cast<unsigned>(__builtin_clzll(head)) / 8;
    if (tail != 0) return 8 + static_cast<unsigned>(__builtin_clzll(tail)) / 8;
    return 16;
  }

  // Sorts the changes into key order, and file order among equal keys, and keeps the last change
  // of each key when it is a put. Every change of a key since the start of the file is in the
  // log, so a key whose last change is a delete is simply absent.
  void reduce() {
    const std::size_t fresh = changes_.size() - sorted_;
    sort_fresh();
    // The output trails the input: a change is read (when taken, and again when written as the
    // last of its run) before the output reaches its place, so the reduction runs in place.
    Change* out = changes_.data();
    Change* const all = changes_.data();
    if (sorted_ > 0 && fresh > 0) {
      // The prefix is merged from its copy in the scratch space; the output never passes the
      // next fresh change.
      std::memcpy(static_cast<void*>(scratch_.get()), all, sorted_ * sizeof(Change));
      merge_last(scratch_.get(), scratch_.get() + sorted_, all + sorted_, all + changes_.size(),
                 [&](const Change& c) { *out++ = c; });
    } else {
      // Nothing to merge: the changes are already in order in place.
      merge_last(all, all, all, all + changes_.size(), [&](const Change& c) { *out++ = c; });
    }
    const std::size_t kept = static_cast<std::size_t>(out - changes_.data());
    changes_.resize(kept);
    sorted_ = committed_ = kept;
  }

  // Sorts the changes since the last reduction into key order, and file order among equal keys.
  void sort_fresh() {
    const std::size_t fresh = changes_.size() - sorted_;
    if (fresh == 0) return;
    // The scratch space is as large as the log's room: one allocation for most logs, and one per
    // growth of the log beyond that (each step needs room for the larger of its two parts).
    const std::size_t need = std::max(fresh, sorted_);
    if (scratch_size_ < need) {
      scratch_.reset();
      scratch_size_ = std::max({need, 2 * scratch_size_, changes_.capacity()});
      scratch_ = Scratch(KeyValueBlockAllocator<Change>().allocate(scratch_size_),
                         BlockDelete{scratch_size_});
    }
    Change* part = changes_.data() + sorted_;
    if (!merge_runs(part, scratch_.get(), fresh)) {
      sort_changes(part, scratch_.get(), fresh, common_prefix(part, fresh), true);
    }
  }

  // Merges the reduced changes [x, x_end) with the sorted fresh ones [y, y_end) and hands `emit`
  // the last change of each key, in key order, when it is a put. The reduced changes hold no two
  // changes of a key, and all of them precede the fresh ones in file order: taking the older
  // change first among equal keys keeps file order.
  template <class Emit>
  static void merge_last(const Change* x, const Change* x_end, const Change* y, const Change* y_end,
                         Emit&& emit) {
    const Change* pending = nullptr;
    auto take = [&](const Change* c) {
      if (pending != nullptr && key_compare(*pending, *c) != 0 && (pending->flags & kPut) != 0)
        emit(*pending);
      pending = c;
    };
    while (x != x_end && y != y_end) {
      const Prefix xp = (static_cast<Prefix>(x->head) << 64) | x->tail;
      const Prefix yp = (static_cast<Prefix>(y->head) << 64) | y->tail;
      const bool from_y = xp != yp ? yp < xp : ChangeLess{}(*y, *x);
      const Change* c = from_y ? y : x;
      y += from_y;
      x += !from_y;
      take(c);
    }
    while (x != x_end) take(x++);
    while (y != y_end) take(y++);
    if (pending != nullptr && (pending->flags & kPut) != 0) emit(*pending);
  }

  std::span<const std::uint8_t> file_;
  std::span<const std::uint8_t> legacy_;
  // Blocks of changes, of `n` changes each, from the huge-page allocator.
  struct BlockDelete {
    std::size_t n;
    void operator()(Change* p) const { KeyValueBlockAllocator<Change>().deallocate(p, n); }
  };
  using Scratch = std::unique_ptr<Change[], BlockDelete>;

  std::vector<Change, KeyValueBlockAllocator<Change>> changes_;
  Scratch scratch_;  // room for the sorts and merges of the reductions
  std::size_t scratch_size_ = 0;
  std::size_t committed_ = 0;  // changes of committed transactions
  std::size_t sorted_ = 0;     // the reduced prefix: sorted, one live put per key
};

}  // namespace

// ---- transaction buffer ------------------------------------------------------------------

Result<void> KeyValueTransactionBuffer::put(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> value) {
  if (key.size() > kKeyValueMaxFieldLength) return fail(too_long(key.size()));
  if (value.size() > kKeyValueMaxFieldLength) return fail(too_long(value.size()));
  ByteRange r = KeyValueOperation::encode_put(bytes_, key, value);
  entries_.push_back(
      KeyValueCommittedEntry::make_put(StoreKey::from_bytes(key), ValueLocation::in_file(r)));
  return {};
}

Result<void> KeyValueTransactionBuffer::delete_key(std::span<const std::uint8_t> key) {
  if (key.size() > kKeyValueMaxFieldLength) return fail(too_long(key.size()));
  KeyValueOperation::encode_delete(bytes_, key);
  entries_.push_back(KeyValueCommittedEntry::make_delete(StoreKey::from_bytes(key)));
  return {};
}

Result<void> KeyValueTransactionBuffer::put_payload(const Compression& compression, KeyValueId id,
                                                    std::span<const std::uint8_t> record,
                                                    DictionaryTrainer* trainer) {
  const StoreKey key = store_key_from_id(id);
  const std::size_t mark = bytes_.size();
  bytes_.push_back(kKeyValueTagPut);
  KeyValueField::write(bytes_, key.as_bytes());
  const std::size_t h = bytes_.size();
  bytes_.resize(h + kKeyValueFieldHeader);
  auto encoded = encode_record_payload(compression, record, bytes_, trainer);
  if (!encoded || bytes_.size() - h - kKeyValueFieldHeader > kKeyValueMaxFieldLength) {
    const std::uint64_t len = bytes_.size() - h - kKeyValueFieldHeader;
    bytes_.resize(mark);
    if (!encoded) return fail(std::move(encoded).error());
    return fail(too_long(len));
  }
  KeyValueFrame::fill_header(std::span(bytes_).subspan(h));
  entries_.push_back(KeyValueCommittedEntry::make_put(
      key, ValueLocation::in_file({h + kKeyValueFieldHeader, bytes_.size()})));
  return {};
}

StoreKey store_key_from_id(KeyValueId id) {
  std::uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(id >> (8 * (15 - i)));
  return StoreKey::from_bytes(std::span<const std::uint8_t>(b, 16));
}

std::optional<KeyValueId> store_key_id(const StoreKey& key) {
  const auto b = key.as_bytes();
  if (b.size() != 16) return std::nullopt;
  KeyValueId id = 0;
  for (const std::uint8_t byte : b) id = (id << 8) | byte;
  return id;
}

// ---- transaction -------------------------------------------------------------------------

KeyValueStoreTransaction::KeyValueStoreTransaction(KeyValueStoreTransaction&& other) noexcept
    : store_(other.store_),
      buffer_(std::move(other.buffer_)),
      partial_done_(other.partial_done_),
      full_done_(other.full_done_) {
  other.store_ = nullptr;
}

KeyValueStoreTransaction::~KeyValueStoreTransaction() {
  if (store_ == nullptr) return;
  if (partial_done_ && full_done_) return;
  if (partial_done_) {
    full_done_ = true;
    store_->poisoned = true;
  } else {
    partial_done_ = full_done_ = true;
  }
  store_->active = false;
  StoreMetrics::get().keyvalues_transaction_abort.add();
}

void KeyValueStoreTransaction::check_open() const {
  if (partial_done_) panic("attempt to use a committed transaction");
}

Result<void> KeyValueStoreTransaction::put(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> value) {
  check_open();
  return buffer_.put(key, value);
}

Result<void> KeyValueStoreTransaction::delete_key(std::span<const std::uint8_t> key) {
  check_open();
  return buffer_.delete_key(key);
}

Result<void> KeyValueStoreTransaction::partial_complete() {
  if (partial_done_) panic("transaction already committed or aborted");
  partial_done_ = true;
  KeyValueStoreState& s = *store_;
  s.active = false;
  if (buffer_.entries_.empty()) return {};
  KeyValueOperation::encode_commit(buffer_.bytes_);
  if (s.poisoned) return fail(KeyValueStoreError::poisoned());
  s.poisoned = true;

  const std::uint64_t e = s.end;
  const std::uint64_t f = buffer_.bytes_.size();
  std::span<const std::uint8_t> all(buffer_.bytes_);
  FileWriter& w = *s.writer;
  if (e / kCommitPage != (e + f) / kCommitPage) {
    // Records first, made durable, then the marker: a marker on disk always follows whole records.
    if (auto r = w.write_all(all.first(f - 1)); !r)
      return fail(KeyValueStoreError::write(r.error().to_error()));
    if (auto r = w.flush_reporting_path(); !r)
      return fail(KeyValueStoreError::flush(r.error().to_error()));
    if (auto r = w.write_all(all.last(1)); !r)
      return fail(KeyValueStoreError::write(r.error().to_error()));
  } else {
    if (auto r = w.write_all(all); !r) return fail(KeyValueStoreError::write(r.error().to_error()));
  }
  if (auto r = w.flush_reporting_path(); !r)
    return fail(KeyValueStoreError::flush(r.error().to_error()));

  s.end += f;
  for (auto& entry : buffer_.entries_) {
    if (entry.put) {
      entry.put->range.start += e;
      entry.put->range.end += e;
    }
  }
  s.buffer = std::move(buffer_.bytes_);
  s.committed = std::move(buffer_.entries_);
  buffer_.entries_.clear();
  s.commit_count += 1;
  s.poisoned = false;
  return {};
}

std::shared_ptr<const KeyValueSnapshot> KeyValueStoreTransaction::full_complete() {
  if (!partial_done_) panic("attempt to complete a transaction without committing");
  if (full_done_) panic("transaction already committed or aborted");
  full_done_ = true;
  KeyValueStoreState& s = *store_;
  if (s.poisoned) panic("attempt to complete a poisoned transaction");
  s.poisoned = true;
  const std::uint64_t from = s.applied;
  const std::uint64_t to = s.end;
  s.applied = s.end;
  KeyValueSnapshot::apply(s.snapshot, from, to, std::move(s.committed));
  s.committed.clear();
  s.poisoned = false;
  return s.snapshot;
}

Result<std::shared_ptr<const KeyValueSnapshot>> KeyValueStoreTransaction::commit(
    KeyValueStore& store, KeyValueTransactionBuffer buffer) {
  KeyValueStoreTransaction txn(store.state_.get(), std::move(buffer));
  OSKEL_TRY(txn.partial_complete());
  auto snap = txn.full_complete();
  StoreMetrics::get().keyvalues_transaction_commit.add();
  return snap;
}

// ---- store -------------------------------------------------------------------------------

KeyValueStore::KeyValueStore(std::unique_ptr<KeyValueStoreState> state)
    : state_(std::move(state)) {}
KeyValueStore::KeyValueStore(KeyValueStore&&) noexcept = default;
KeyValueStore& KeyValueStore::operator=(KeyValueStore&&) noexcept = default;
KeyValueStore::~KeyValueStore() = default;

const std::filesystem::path& KeyValueStore::path() const { return state_->path; }
std::uint64_t KeyValueStore::commit_count() const { return state_->commit_count; }
std::uint64_t KeyValueStore::applied() const { return state_->applied; }
std::uint64_t KeyValueStore::end() const { return state_->end; }
bool KeyValueStore::poisoned() const { return state_->poisoned; }
bool KeyValueStore::active() const { return state_->active; }
std::shared_ptr<const KeyValueSnapshot> KeyValueStore::snapshot() const { return state_->snapshot; }
std::int64_t KeyValueStore::reader_count() const {
  return state_->readers->load(std::memory_order_relaxed);
}

Result<KeyValueStore> KeyValueStore::create(const std::filesystem::path& path,
                                            const KeyValueMeta& meta) {
  // Everything that can be refused is refused before the file exists.
  Bytes header;
  const auto kind =
      meta.empty() ? FileIdentifierKind::KeyValueStore : FileIdentifierKind::KeyValueStoreWithMeta;
  const auto id = FileIdentifier::bytes(kind);
  header.insert(header.end(), id.begin(), id.end());
  if (auto r = KeyValueMetaFrame::encode(header, meta); !r)
    return fail(KeyValueStoreError::write_meta(r.error().to_error()));

  auto created = FileWriter::create_new(path);
  if (!created)
    return fail(KeyValueStoreError::file_create(path.string(), created.error().to_error()));
  std::optional<FileWriter> writer(std::move(*created));
  auto written = [&]() -> Result<void> {
    if (auto r = writer->write_all(header); !r)
      return fail(KeyValueStoreError::write(r.error().to_error()));
    if (auto r = writer->flush_reporting_path(); !r)
      return fail(KeyValueStoreError::flush(r.error().to_error()));
    if (auto r = platform::sync_directory(parent_dir(path)); !r)
      return fail(KeyValueStoreError::flush(std::move(r).error()));
    return {};
  }();
  if (!written) {
    // A store that was never created holds nothing: do not leave a half-written file behind.
    writer.reset();
    (void)platform::remove_file(path);
    return fail(std::move(written).error());
  }

  auto st = std::make_unique<KeyValueStoreState>();
  st->path = path;
  st->writer.emplace(std::move(*writer));
  st->end = st->applied = header.size();
  st->snapshot = std::make_shared<KeyValueSnapshot>();
  st->snapshot->path = path;
  st->snapshot->applied = header.size();
  if (!meta.empty()) st->snapshot->meta = ByteRange{13, header.size()};
  st->readers = std::make_shared<std::atomic<std::int64_t>>(0);
  return KeyValueStore(std::move(st));
}

Result<KeyValueReplay> KeyValueStore::replay(const std::filesystem::path& path) {
  auto region = platform::MappedRegion::map_file(path);
  if (!region)
    return fail(KeyValueStoreError::file_open(path.string(), std::move(region).error().inner));
  std::span<const std::uint8_t> buf(reinterpret_cast<const std::uint8_t*>(region->data()),
                                    static_cast<std::size_t>(region->size()));
  KeyValueFileHeader header = OSKEL_TRY(parse_key_value_file_header(buf));

  KeyValueReplay out;
  out.snapshot = std::make_shared<KeyValueSnapshot>();
  out.readers = std::make_shared<std::atomic<std::int64_t>>(0);
  out.file_length = buf.size();
  KeyValueSnapshot& snap = *out.snapshot;
  snap.path = path;
  snap.meta = header.meta;

  // The records are gathered as ranges of the mapped file, in file order, and reduced to the last
  // change of each key once they are all known (see ReplayLog), which are then the sorted base of
  // the snapshot's map as they stand: no key is ever looked up or inserted.
  const KeyValueLegacyCheckpoint* const legacy = header.legacy ? &*header.legacy : nullptr;
  std::span<const std::uint8_t> legacy_body;
  if (legacy != nullptr) legacy_body = *legacy->body;
  ReplayLog log(buf, legacy_body);
  if (legacy != nullptr) {
    for (const auto& [key, range] : legacy->entries) log.add_legacy(key.size(), range);
  }
  std::uint64_t pos = header.body_start;
  std::uint64_t committed_end = pos;
  const std::uint8_t* const data = buf.data();
  const std::uint64_t size = buf.size();
  const bool crc_instruction = crc32c_hardware_available();
  while (pos < size) {
    // Whole records with intact fields are taken here; anything else goes through the full
    // parser below, which names the fault.
    const std::uint8_t tag = data[pos];
    if (tag == kKeyValueTagCommit) {
      log.commit();
      committed_end = ++pos;
      continue;
    }
    std::uint64_t key_size = 0, value_size = 0;
    if (tag == kKeyValueTagPut) {
      const std::uint64_t key = pos + 1;
      if (intact_field(data, size, key, key_size, crc_instruction)) {
        const std::uint64_t value = key + kKeyValueFieldHeader + key_size;
        if (intact_field(data, size, value, value_size, crc_instruction)) {
          log.add_put(key + kKeyValueFieldHeader, key_size);
          pos = value + kKeyValueFieldHeader + value_size;
          continue;
        }
      }
    } else if (tag == kKeyValueTagDelete) {
      const std::uint64_t key = pos + 1;
      if (intact_field(data, size, key, key_size, crc_instruction)) {
        log.add_delete(key + kKeyValueFieldHeader, key_size);
        pos = key + kKeyValueFieldHeader + key_size;
        continue;
      }
    }
    auto op = KeyValueOperation::parse(buf, pos);
    if (!op) {
      // A damaged record that a commit marker closes (its own transaction's, or a later one's)
      // is corruption; otherwise it is the tail of a commit that never finished.
      if (framed_commit_follows(buf, pos) || later_commit_follows(buf, pos + 1))
        return fail(KeyValueStoreError::invalid_frame(op.error()));
      out.truncated = true;
      StoreMetrics::get().keyvalues_read_failed_truncated.add();
      break;
    }
    switch (op->kind) {
      case KeyValueOperation::Kind::kPut: log.add_put(op->key.start, op->key.size()); break;
      case KeyValueOperation::Kind::kDelete: log.add_delete(op->key.start, op->key.size()); break;
      case KeyValueOperation::Kind::kCommit:
        log.commit();
        committed_end = op->next;
        break;
    }
    pos = op->next;
  }
  // Operations that no commit marker follows are never applied.
  snap.entries = log.build(legacy != nullptr ? legacy->body : nullptr);
  out.committed = legacy != nullptr || committed_end > header.body_start;
  out.committed_end = committed_end;
  snap.applied = committed_end;
  return out;
}

Result<KeyValueStore> KeyValueStore::open(const std::filesystem::path& path) {
  if (!platform::stat_path(path)) return fail(KeyValueStoreError::does_not_exist(path.string()));
  if (auto r = platform::sync_file_by_path(path); !r)
    return fail(KeyValueStoreError::sync(path.string(), std::move(r).error()));
  auto file = platform::File::open(path, platform::OpenMode::kReadWrite);
  if (!file) return fail(KeyValueStoreError::file_open(path.string(), std::move(file).error()));

  KeyValueReplay replayed = OSKEL_TRY(replay(path));

  bool poisoned = replayed.truncated;
  if (replayed.committed_end < replayed.file_length) {
    // Cut off what follows the last commit, so that later commits are never appended behind
    // records that would then replay as part of them. If that fails the store stays poisoned:
    // nothing can be appended until a checkpoint has rewritten the file.
    auto cut = file->set_length(replayed.committed_end);
    if (cut) cut = file->sync();
    if (!cut) poisoned = true;
  }
  if (auto r = file->seek(replayed.committed_end); !r) poisoned = true;

  auto st = std::make_unique<KeyValueStoreState>();
  st->path = path;
  st->writer.emplace(path, SyncedFile(std::move(*file)));
  st->end = st->applied = replayed.committed_end;
  st->snapshot = std::move(replayed.snapshot);
  st->readers = std::move(replayed.readers);
  st->poisoned = poisoned;
  StoreMetrics::get().keyvalues_open.add();
  return KeyValueStore(std::move(st));
}

Result<KeyValueTransactionBuffer> KeyValueStore::take_buffer() {
  KeyValueStoreState& s = *state_;
  if (s.poisoned) return fail(KeyValueStoreError::poisoned());
  s.poisoned = true;
  if (s.active) {
    s.poisoned = false;
    return fail(KeyValueStoreError::transaction_active());
  }
  if (!s.committed.empty()) panic("attempt to use a dirty transaction buffer");
  KeyValueTransactionBuffer buf;
  buf.bytes_ = std::move(s.buffer);
  buf.bytes_.clear();
  s.buffer = Bytes();
  s.active = true;
  s.poisoned = false;
  return buf;
}

Result<KeyValueStoreTransaction> KeyValueStore::begin() {
  KeyValueTransactionBuffer buf = OSKEL_TRY(take_buffer());
  StoreMetrics::get().keyvalues_transaction_begin.add();
  return KeyValueStoreTransaction(state_.get(), std::move(buf));
}

Result<KeyValueReader> KeyValueStore::read(std::shared_ptr<const KeyValueSnapshot> snapshot) const {
  return KeyValueReader::open(std::move(snapshot), state_->readers);
}

Result<void> KeyValueStore::put_display_and_commit(KeyValueId id,
                                                   const std::filesystem::path& path) {
  auto txn = OSKEL_TRY(begin());
  OSKEL_TRY(txn.put(store_key_from_id(id).as_bytes(), as_u8(path.string())));
  OSKEL_TRY(txn.partial_complete());
  txn.full_complete();
  StoreMetrics::get().keyvalues_transaction_commit.add();
  return {};
}

// ---- checkpoints -------------------------------------------------------------------------

Result<KeyValueCheckpoint> KeyValueStore::begin_checkpoint(
    const std::filesystem::path& destination) {
  KeyValueStoreState& s = *state_;
  // A transaction that is committed but not yet completed is still in progress: a checkpoint now
  // would be built from a snapshot without it and then discard its records. (When such a
  // transaction was dropped instead, the store is poisoned and the checkpoint is the way out.)
  if (!s.committed.empty() && !s.poisoned) return fail(KeyValueStoreError::transaction_active());
  const bool set_poison = !s.poisoned;
  if (set_poison) s.poisoned = true;
  auto reader = OSKEL_TRY(read(s.snapshot));
  if (s.active) {
    if (set_poison) s.poisoned = false;
    return fail(KeyValueStoreError::transaction_active());
  }
  s.active = true;
  return KeyValueCheckpoint(state_.get(), std::move(reader), destination, set_poison);
}

KeyValueCheckpoint::KeyValueCheckpoint(KeyValueCheckpoint&& o) noexcept
    : store_(o.store_),
      reader_(std::move(o.reader_)),
      destination_(std::move(o.destination_)),
      set_poison_(o.set_poison_),
      once_(o.once_),
      stage_(o.stage_),
      writer_(std::move(o.writer_)),
      meta_(o.meta_),
      end_(o.end_),
      entries_(std::move(o.entries_)),
      created_(std::move(o.created_)) {
  o.store_ = nullptr;
  o.created_.reset();
}

void KeyValueCheckpoint::end_in_store() {
  if (!store_->active) panic("attempt to commit a checkpoint outside a transaction");
  store_->active = false;
}

KeyValueCheckpoint::~KeyValueCheckpoint() {
  if (store_ == nullptr || once_) return;
  once_ = true;
  store_->active = false;
  writer_.reset();
  if (created_) created_->remove_file_once();
}

void KeyValueCheckpoint::abort() {
  if (once_) return;
  once_ = true;
  end_in_store();
  writer_.reset();
  bool removed = true;
  if (created_ && !created_->done()) {
    auto path = created_->path();
    if (platform::exists(path)) removed = platform::remove_file(path).has_value();
    created_.reset();
  }
  if (!removed) {
    store_->poisoned = true;
  } else if (set_poison_) {
    store_->poisoned = false;
  }
}

Result<void> KeyValueCheckpoint::write_file() {
  const KeyValueReader& reader = *reader_;
  FileWriter& w = *writer_;
  Bytes buf;
  buf.reserve(kCheckpointChunk + 4096);
  std::uint64_t flushed = 0;  // file offset of buf[0]

  auto meta = reader.meta_bytes();
  const bool has_meta = reader.snapshot().meta.has_value();
  const auto id = FileIdentifier::bytes(has_meta ? FileIdentifierKind::KeyValueStoreWithMeta
                                                 : FileIdentifierKind::KeyValueStore);
  buf.insert(buf.end(), id.begin(), id.end());
  if (has_meta) {
    buf.push_back(kKeyValueTagMetaFrame);
    const std::uint32_t m = KeyValueMetaFrame::encode_length(meta.size());
    put_le32(buf, m);
    meta_ = ByteRange{buf.size(), buf.size() + meta.size()};
    buf.insert(buf.end(), meta.begin(), meta.end());
  }

  auto drain = [&]() -> Result<void> {
    if (auto r = w.write_all(buf); !r) return fail(KeyValueStoreError::write(r.error().to_error()));
    flushed += buf.size();
    buf.clear();
    return {};
  };

  entries_.clear();
  entries_.reserve(reader.snapshot().entries.size());
  for (const auto& [key, location] : reader.snapshot().entries) {
    auto value = reader.value_at(location);
    ByteRange r = KeyValueOperation::encode_put(buf, key.as_bytes(), value);
    entries_.push_back(KeyValueCommittedEntry::make_put(
        key, ValueLocation::in_file({flushed + r.start, flushed + r.end})));
    if (buf.size() >= kCheckpointChunk) OSKEL_TRY(drain());
  }
  KeyValueOperation::encode_commit(buf);
  OSKEL_TRY(drain());
  if (auto r = w.flush_reporting_path(); !r)
    return fail(KeyValueStoreError::flush(r.error().to_error()));
  end_ = flushed;
  return {};
}

Result<void> KeyValueCheckpoint::write() {
  if (stage_ != Stage::kReady)
    panic("attempt to create a checkpoint multiple times from the same source");
  // The destination name only ever appears holding a complete, synced store: the file is
  // written under a temporary name and renamed into place.
  if (platform::exists(destination_))
    return fail(
        KeyValueStoreError::file_create(destination_.string(), already_exists(destination_)));
  const std::filesystem::path temp = temporary_path(destination_);
  // A leftover of an interrupted checkpoint to the same destination is cleared, but a file under
  // that name which is the store's own file is never touched.
  if (platform::exists(temp)) {
    if (platform::same_file(temp, store_->path))
      return fail(KeyValueStoreError::file_create(destination_.string(), already_exists(temp)));
    (void)platform::remove_file(temp);
  }
  auto writer = FileWriter::create_new(temp);
  if (!writer)
    return fail(KeyValueStoreError::file_create(destination_.string(), writer.error().to_error()));
  writer_.emplace(std::move(*writer));
  created_.emplace(temp);

  OSKEL_TRY(write_file());

  if (platform::exists(destination_))
    return fail(
        KeyValueStoreError::file_create(destination_.string(), already_exists(destination_)));
  if (auto r = platform::rename_replace(temp, destination_); !r)
    return fail(KeyValueStoreError::file_create(destination_.string(), std::move(r).error()));
  created_.emplace(destination_);
  if (auto r = platform::sync_directory(parent_dir(destination_)); !r)
    return fail(KeyValueStoreError::flush(std::move(r).error()));
  stage_ = Stage::kWritten;
  return {};
}

Result<std::filesystem::path> KeyValueStore::commit_checkpoint(KeyValueCheckpoint& cp,
                                                               bool delete_old) {
  if (cp.once_) panic("attempt to complete transaction multiple times");
  cp.once_ = true;
  KeyValueStoreState& s = *state_;
  if (!s.poisoned) s.poisoned = true;
  if (cp.stage_ == KeyValueCheckpoint::Stage::kTaken) panic("reading uninitialized cell");
  if (!s.active) panic("attempt to commit a checkpoint outside a transaction");
  s.active = false;
  if (cp.stage_ != KeyValueCheckpoint::Stage::kWritten)
    panic("attempt to commit a checkpoint that isn't ready");
  cp.stage_ = KeyValueCheckpoint::Stage::kTaken;

  std::filesystem::path old_path = s.path;
  s.writer.reset();  // closes the old file
  s.writer.emplace(cp.destination_, std::move(cp.writer_->synced_file()));
  cp.writer_.reset();
  s.path = cp.destination_;
  s.committed.clear();
  s.commit_count = 0;
  s.end = cp.end_;
  KeyValueSnapshot::apply_checkpoint(s.snapshot, cp.destination_, cp.meta_, false, cp.end_,
                                     std::move(cp.entries_));
  s.applied = s.end;
  cp.reader_.reset();
  cp.created_.reset();

  if (delete_old) {
    if (auto r = platform::remove_file(old_path); !r)
      return fail(KeyValueStoreError::file_delete(
          old_path.string(), IoErrorPath(old_path, std::move(r).error()).to_error()));
    // The removal is durable before anything commits to the new file: a generation scheme that
    // recovers the older of two files would otherwise take the old file back after a power cut
    // and lose what was committed since. A failed sync is a failed removal.
    if (auto r = platform::sync_directory(parent_dir(old_path)); !r)
      return fail(KeyValueStoreError::file_delete(
          old_path.string(), IoErrorPath(old_path, std::move(r).error()).to_error()));
  }
  s.poisoned = false;
  return old_path;
}

bool KeyValueStore::holds_checkpoint_image() const {
  const KeyValueStoreState& s = *state_;
  if (s.poisoned || s.active || !s.committed.empty() || s.applied != s.end) return false;
  const KeyValueSnapshot& snap = *s.snapshot;
  if (snap.path != s.path || snap.applied != s.end) return false;
  // The header as the checkpoint writes it: the identifier alone, or with the meta frame (tag and
  // length) in front of the meta bytes copied unchanged.
  std::uint64_t at = FileIdentifier::bytes(FileIdentifierKind::KeyValueStore).size();
  if (snap.meta) {
    if (snap.meta->start != at + 5) return false;
    at = snap.meta->end;
  }
  // Every put record is its tag, the key's length and CRC, the key, the value's length and CRC
  // and the value; replay checked each of them. Records that tile the file from the header to
  // the last byte leave room for nothing else: no delete, no replaced value, one marker.
  for (const auto& [key, location] : snap.entries) {
    if (location.in_memory()) return false;
    if (location.range.start != at + 1 + 2 * kKeyValueFieldHeader + key.size()) return false;
    at = location.range.end;
  }
  return s.end == at + 1;
}

Result<void> KeyValueStore::checkpoint_by_rename(const std::filesystem::path& destination) {
  KeyValueStoreState& s = *state_;
  // Set for the whole step and left set by a failure, as a written checkpoint leaves it.
  s.poisoned = true;
  if (platform::exists(destination))
    return fail(KeyValueStoreError::file_create(destination.string(), already_exists(destination)));
  // A leftover of an interrupted checkpoint to the same destination is cleared, as a written
  // checkpoint clears it.
  const std::filesystem::path temp = temporary_path(destination);
  if (platform::exists(temp)) {
    if (platform::same_file(temp, s.path))
      return fail(KeyValueStoreError::file_create(destination.string(), already_exists(temp)));
    (void)platform::remove_file(temp);
  }
  // One step moves the complete, synced file to the new name and takes the old name away: no
  // moment has both names or neither.
  if (auto r = platform::rename_no_replace(s.path, destination); !r)
    return fail(KeyValueStoreError::file_create(destination.string(), std::move(r).error()));
  // The file is at the destination from here on, whatever follows.
  SyncedFile file = std::move(s.writer->synced_file());
  s.writer.emplace(destination, std::move(file));
  s.path = destination;
  std::vector<KeyValueCommittedEntry> entries;
  entries.reserve(s.snapshot->entries.size());
  for (const auto& [key, location] : s.snapshot->entries)
    entries.push_back(KeyValueCommittedEntry::make_put(key, location));
  const std::optional<ByteRange> meta = s.snapshot->meta;
  KeyValueSnapshot::apply_checkpoint(s.snapshot, destination, meta, false, s.end,
                                     std::move(entries));
  s.commit_count = 0;
  if (auto r = platform::sync_directory(parent_dir(destination)); !r)
    return fail(KeyValueStoreError::flush(std::move(r).error()));
  s.poisoned = false;
  return {};
}

Result<void> KeyValueStore::checkpoint(const std::filesystem::path& destination) {
  if (holds_checkpoint_image()) return checkpoint_by_rename(destination);
  auto cp = OSKEL_TRY(begin_checkpoint(destination));
  OSKEL_TRY(cp.write());
  OSKEL_TRY(commit_checkpoint(cp, true));
  return {};
}

}  // namespace oskel::bytes
