#pragma once

// The block buffer that a store's tick writers hand from one commit to the next. A tick's block
// buffers up to 2 MiB of records; a fresh buffer for every block costs the page faults of its
// first touch and, once freed, the unmapping of its pages, while a commit usually writes a single
// tick. So the store keeps one emptied buffer between commits, for the next block to adopt.
//
// A kept buffer belongs to no thread: it is credited to the account of the thread that keeps it
// and charged to that of the thread that takes it, as a delete and a new would be, so accounts
// stay as they would be had every block allocated its own buffer.

#include <cstdint>
#include <mutex>
#include <vector>

namespace oskel::bytes {

class KeptBlockBuffer {
 public:
  KeptBlockBuffer() = default;
  KeptBlockBuffer(const KeptBlockBuffer&) = delete;
  KeptBlockBuffer& operator=(const KeptBlockBuffer&) = delete;
  // Frees the kept buffer, charged first to the calling thread so that the free evens out.
  ~KeptBlockBuffer();

  // The kept buffer (empty, with no room, when none is kept); its room is charged to the calling
  // thread's account.
  std::vector<std::uint8_t> take();
  // Keeps `buffer`'s room when it is larger than the kept one's (the smaller is freed); what is
  // kept is credited to the calling thread's account.
  void keep(std::vector<std::uint8_t> buffer);
  // The room of the kept buffer (0 when none).
  std::size_t kept_capacity() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::uint8_t> buffer_;
};

class Kernel;

// The kept buffer of the store that `kernel` runs, made on first use; it lasts until
// `drop_kept_block_buffer`, which the kernel's destructor calls.
KeptBlockBuffer& kept_block_buffer_of(const Kernel& kernel);
// Frees the kernel's kept buffer, if it has one.
void drop_kept_block_buffer(const Kernel& kernel);

}  // namespace oskel::bytes
