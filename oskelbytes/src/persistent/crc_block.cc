/*
 * Guards data with a CRC32C for each fixed-size block, kept as little-endian words in a trailer
 * behind the data, plus one CRC over everything when there are several blocks. The writer updates
 * running registers as bytes arrive and emits the trailer in finish(). The reader takes data and
 * trailer as one region, checks blocks when a read needs them, and remembers those that passed in
 * a CrcBlockSet. The deferred reader hands out bytes at once and records the touched blocks inside
 * the CrcBlockReader it borrows. Those bytes count as verified only once complete() has succeeded.
 */
#include "oskel/bytes/persistent/crc_block.h"

#include <algorithm>

#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

// Testing the remainder avoids a + b - 1, which could wrap for a near the 64-bit limit. For 10 and
// 4 it gives 2 + 1 = 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

// Must agree with what finish() emits and create() expects. 10 bytes in blocks of 4 make 3 blocks,
// so 3 block CRCs and the whole CRC take 16 bytes. A single block needs only 4, because its own
// CRC already covers all the data.
std::uint64_t crc_block_trailer_len(std::uint64_t data_len, std::uint64_t block_size) {
  if (data_len == 0) return 0;
  const std::uint64_t n = ceil_div(data_len, block_size);
  return n == 1 ? 4 : 4 * n + 4;
}

// ---- writer ----

CrcBlockWriter::CrcBlockWriter(std::uint64_t block_size) : block_size_(block_size) {
  if (block_size == 0) panic("attempt to write CRC blocks of size 0");
}

// Input may be cut anywhere, since total_ alone tells where the current block stands. With blocks
// of 4 and 6 bytes written, 5 more bytes split into 2 that complete the second block and 3 that
// open a third.
void CrcBlockWriter::write(std::span<const std::uint8_t> bytes) {
  whole_ = crc32c_append(whole_, bytes);
  while (!bytes.empty()) {
    const std::uint64_t r = total_ % block_size_;
    std::uint64_t room;
    if (r != 0) {
      // A block begun by an earlier call must still have its register; finish() drops them all, so
      // writing cannot resume mid-block after it.
      if (blocks_.empty()) panic("missing CRC value");
      room = block_size_ - r;
    } else {
      // The register is created only when there are bytes for it, so data ending exactly on a
      // block boundary leaves no empty block behind.
      blocks_.push_back(kCrc32cInit);
      room = block_size_;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    blocks_.back() = crc32c_append(blocks_.back(), bytes.first(take));
    total_ += take;
    bytes = bytes.subspan(take);
  }
}

std::size_t CrcBlockWriter::finish(std::vector<std::uint8_t>& out) {
  if (total_ == 0) return 0;
  const std::size_t before = out.size();
  // blocks_ and whole_ hold raw registers so that they can be extended; the final inversion
  // happens only here, which makes the stored words comparable with crc32c().
  for (std::uint32_t reg : blocks_) put_le32(out, ~reg);
  if (blocks_.size() > 1) put_le32(out, ~whole_);
  blocks_.clear();
  blocks_.shrink_to_fit();
  return out.size() - before;
}

// ---- block sets ----

// A reader going forward leaves the members a run from 0: sorted and distinct, they are exactly
// [0, n) when the last is n - 1, and then membership is one comparison.
bool CrcBlockSet::contains(std::uint64_t i) const {
  if (all_) return true;
  if (!members_.empty() && members_.back() + 1 == members_.size()) return i < members_.size();
  return std::binary_search(members_.begin(), members_.end(), i);
}

// Keeps members_ sorted and distinct, which the searches and the run-from-0 shortcut depend on.
// Increasing indexes take the cheap append.
void CrcBlockSet::insert(std::uint64_t i) {
  if (all_) return;
  if (members_.empty() || members_.back() < i) {
    members_.push_back(i);
  } else {
    auto it = std::lower_bound(members_.begin(), members_.end(), i);
    // `it` cannot be end() here, because the last member is at least i.
    if (*it == i) return;
    members_.insert(it, i);
  }
  // A full set is reduced to the all_ flag, which frees the list and makes later queries constant
  // time. This relies on callers inserting only indexes below count_.
  if (members_.size() >= count_) set_all();
}

bool CrcBlockSet::contains_range(std::uint64_t first, std::uint64_t last) const {
  if (all_) return true;
  // An empty range is covered by any set; this also keeps last - first + 1 from wrapping below.
  if (last < first) return true;
  if (!members_.empty() && members_.back() + 1 == members_.size()) return last < members_.size();
  // The members are sorted and distinct: the range is covered when it holds last - first + 1 of
  // them.
  const auto lo = std::lower_bound(members_.begin(), members_.end(), first);
  const auto hi = std::upper_bound(lo, members_.end(), last);
  // With members {0, 1, 5, 6, 7} and the range 5 to 7, three members lie between lo and hi and 7 -
  // 5 + 1 is 3, so the range is covered.
  return static_cast<std::uint64_t>(hi - lo) == last - first + 1;
}

void CrcBlockSet::insert_range(std::uint64_t first, std::uint64_t last) {
  if (all_ || last < first || contains_range(first, last)) return;
  const auto lo = std::lower_bound(members_.begin(), members_.end(), first);
  const auto hi = std::upper_bound(lo, members_.end(), last);
  // Replace the members inside the range by the whole range.
  std::vector<std::uint64_t> merged;
  // Members already inside the range are subtracted so that they are not counted twice. Adding 2
  // to 4 to {1, 3, 9} reserves 3 + 3 - 1 = 5 places for {1, 2, 3, 4, 9}.
  merged.reserve(members_.size() + (last - first + 1) - static_cast<std::size_t>(hi - lo));
  merged.insert(merged.end(), members_.begin(), lo);
  for (std::uint64_t i = first; i <= last; ++i) merged.push_back(i);
  merged.insert(merged.end(), hi, members_.end());
  members_ = std::move(merged);
  if (members_.size() >= count_) set_all();
}

void CrcBlockSet::set_all() {
  all_ = true;
  members_.clear();
  members_.shrink_to_fit();
}

// Unlike set_all(), this keeps the list's capacity, so a set that is cleared and refilled need not
// allocate again.
void CrcBlockSet::clear() {
  all_ = false;
  members_.clear();
}

// ---- eager reader ----

Result<CrcBlockReader, CrcBlockError> CrcBlockReader::create(std::uint64_t block_size,
                                                             std::uint64_t data_len,
                                                             std::span<const std::uint8_t> region) {
  const std::uint64_t len = region.size();
  CrcBlockReader r;
  r.region_ = region;
  // Empty data has no trailer, so there is nothing to check. The set is marked full by hand,
  // because insert(), which would otherwise do that, is never called for it. block_size_ is not
  // set on this path, so later code must not divide by it for an empty reader.
  if (data_len == 0 && len == 0) {
    r.verified_ = CrcBlockSet(0);
    r.verified_.set_all();
    return r;
  }
  if (len <= data_len)
    panic("attempt to build a CRC reader with " + std::to_string(data_len) +
          " bytes from a slice with " + std::to_string(len) + " bytes");
  if (block_size == 0) panic("attempt to build a CRC reader with a block size of 0");
  const std::uint64_t trailer = len - data_len;
  if (trailer < 4 || trailer % 4 != 0) return fail(CrcBlockError::truncated_trailer(len));
  // Reverses crc_block_trailer_len(): 4 bytes mean one block without a whole CRC, while 12 bytes
  // mean 12 / 4 - 1 = 2 blocks. The count must then match the one that data_len and block_size
  // give.
  const std::uint64_t n = trailer == 4 ? 1 : trailer / 4 - 1;
  if (n != ceil_div(data_len, block_size)) return fail(CrcBlockError::invalid_length(n, len));
  r.data_len_ = data_len;
  r.block_size_ = block_size;
  r.block_count_ = n;
  r.verified_ = CrcBlockSet(n);
  r.touched_ = CrcBlockSet(n);
  return r;
}

// Block CRCs start at data_len_, one word per block. The last block may be short: with 10 data
// bytes and blocks of 4, block 2 covers bytes 8 to 10. A non-null side has its copy made during
// the CRC pass, thus before the result is known.
Result<void, CrcBlockError> CrcBlockReader::check_block(std::uint64_t i,
                                                        const SideCopy* side) const {
  const std::uint64_t len = region_.size();
  const std::uint64_t at = data_len_ + 4 * i;
  ByteReader r(region_, static_cast<std::size_t>(std::min(at, len)));
  const auto read = r.le32();
  if (!read) return fail(CrcBlockError::block_out_of_range(i, len));
  const std::uint32_t stored = *read;
  const std::uint64_t start = i * block_size_;
  const std::uint64_t end = std::min(data_len_, start + block_size_);
  const auto block = region_.subspan(start, end - start);
  const std::uint32_t actual =
      side == nullptr ? crc32c(block) : ~crc32c_append_beside(kCrc32cInit, block, *side);
  if (actual != stored) return fail(CrcBlockError::crc_mismatch(stored, actual));
  return {};
}

// Uses the last word of the region. That is the whole CRC when there are several blocks, and the
// only block's CRC when there is one.
Result<void, CrcBlockError> CrcBlockReader::check_whole() const {
  const std::uint64_t len = region_.size();
  if (len <= 3) return fail(CrcBlockError::truncated_trailer(len));
  ByteReader trailer(region_, static_cast<std::size_t>(len - 4));
  const std::uint32_t stored = *trailer.le32();
  const std::uint32_t actual = crc32c(region_.first(data_len_));
  if (actual != stored) return fail(CrcBlockError::crc_mismatch(stored, actual));
  return {};
}

void CrcBlockReader::mark_verified(std::uint64_t i) { verified_.insert(i); }

// With nothing verified yet, one pass over the data against the whole CRC settles every block.
// Once some blocks have passed, only the remaining ones are checked one by one, which avoids
// reading the verified bytes again.
Result<void, CrcBlockError> CrcBlockReader::full_pass() {
  if (verified_.all()) return {};
  if (verified_.empty()) {
    OSKEL_TRY(check_whole());
    verified_.set_all();
    return {};
  }
  for (std::uint64_t i = 0; i < block_count_ && !verified_.all(); ++i) {
    if (verified_.contains(i)) continue;
    OSKEL_TRY(check_block(i));
    mark_verified(i);
  }
  return {};
}

// Checks every block of [start, end) not yet checked, in order; the first check made carries
// `side`'s copy. Whether a check was made (and so the copy).
Result<bool, CrcBlockError> CrcBlockReader::check_range(std::uint64_t start, std::uint64_t end,
                                                        const SideCopy* side) {
  // Must come before the divisions: an empty reader always lands here and returns from full_pass()
  // at once. The result is false because full_pass() does not carry the copy.
  if (end - start == data_len_) {
    OSKEL_TRY(full_pass());
    return false;
  }
  if (end == start) return false;
  const std::uint64_t first = start / block_size_;
  const std::uint64_t last = (end - 1) / block_size_;
  // A range whose blocks are all checked costs two searches, however wide it is.
  if (verified_.contains_range(first, last)) return false;
  bool checked = false;
  for (std::uint64_t i = first; i <= last; ++i) {
    if (verified_.contains(i)) continue;
    OSKEL_TRY(check_block(i, checked ? nullptr : side));
    checked = true;
    // Marked only after the check has passed, so a failing block is checked again by the next
    // read, while the blocks before it stay verified.
    mark_verified(i);
  }
  return checked;
}

Result<std::span<const std::uint8_t>, CrcBlockError> CrcBlockReader::read(std::uint64_t start,
                                                                          std::uint64_t end) {
  if (end > data_len_ || start > end)
    return fail(CrcBlockError::index_out_of_range(start, end, data_len_));
  OSKEL_TRY(check_range(start, end, nullptr));
  return region_.subspan(start, end - start);
}

// On success the first n bytes of the range are in dst. On an error dst may already have been
// written, since the copy can run alongside the check that fails, so its content must not be used.
Result<std::span<const std::uint8_t>, CrcBlockError> CrcBlockReader::read_into(
    std::uint64_t start, std::uint64_t end, std::uint8_t* dst, std::uint64_t n) {
  if (end > data_len_ || start > end)
    return fail(CrcBlockError::index_out_of_range(start, end, data_len_));
  if (n > end - start) panic("attempt to copy more than a CRC block read gives");
  const SideCopy copy{region_.data() + start, dst, static_cast<std::size_t>(n)};
  // The same checks in the same order as `read`; the first one carries the copy.
  if (!OSKEL_TRY(check_range(start, end, &copy))) {
    (void)crc32c_append_beside(kCrc32cInit, {}, copy);
  }
  return region_.subspan(start, end - start);
}

// ---- deferred reader ----

DeferredCRCBlockReader::DeferredCRCBlockReader(CrcBlockReader& reader) : reader_(&reader) {
  // The touched set lives in the reader, so creating a second deferred reader on it wipes what the
  // first one recorded.
  reader_->touched_.clear();
}

void DeferredCRCBlockReader::touch(std::uint64_t start, std::uint64_t end) {
  // Empty ranges touch no block. Returning here also avoids end - 1 wrapping at 0 and a division
  // by the unset block size of an empty reader.
  if (end <= start) return;
  const std::uint64_t b = reader_->block_size_;
  reader_->touched_.insert_range(start / b, (end - 1) / b);
}

std::span<const std::uint8_t> DeferredCRCBlockReader::range(std::uint64_t start,
                                                            std::uint64_t end) {
  const std::uint64_t d = reader_->data_len_;
  const std::uint64_t e = std::min(end, d);
  // The end is clamped to the data but the start is not. With 10 bytes, 8 to 12 yields 8 to 10 and
  // 10 to 10 is empty, but 10 to 12 panics because nothing of a non-empty request remains.
  const bool valid = start < e || (start == e && (d == 0 || start == end));
  if (!valid)
    panic("attempt to compute an invalid range (Included(" + std::to_string(start) +
          ")..Excluded(" + std::to_string(end) + ")) in 0.." + std::to_string(d));
  touch(start, e);
  return reader_->region_.subspan(start, e - start);
}

std::span<const std::uint8_t> DeferredCRCBlockReader::prefix(std::uint64_t end) {
  const std::uint64_t d = reader_->data_len_;
  const std::uint64_t e = std::min(end, d);
  if (!(d == 0 || e > 0))
    panic("attempt to compute an invalid range (Unbounded..Excluded(" + std::to_string(end) +
          ")) in 0.." + std::to_string(d));
  touch(0, e);
  return reader_->region_.first(e);
}

Result<void, CrcBlockError> DeferredCRCBlockReader::complete() {
  if (completed_) panic("attempt to complete multiple times");
  // Set before any check, so a failed attempt counts as well and cannot be repeated.
  completed_ = true;
  CrcBlockReader& r = *reader_;
  if (r.touched_.all()) return r.full_pass();
  // Copy: checking inserts into the verified set only, but keep the walk independent of it.
  const std::vector<std::uint64_t> touched = r.touched_.members();
  for (std::uint64_t i : touched) {
    if (r.verified_.contains(i)) continue;
    OSKEL_TRY(r.check_block(i));
    r.mark_verified(i);
  }
  r.touched_.clear();
  return {};
}

}  // namespace oskel::bytes
