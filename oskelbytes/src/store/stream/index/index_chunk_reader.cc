/*
 * Hands out queued chunk entries one at a time; an empty entry ends the walk as an empty queue
 * does.
 */
#include "oskel/bytes/store/stream/index/index_chunk_reader.h"

namespace oskel::bytes {

bool IndexChunkReader::next() {
  current_ = IndexChunkEntry{};
  if (queue_.empty()) return false;
  IndexChunkEntry taken = queue_.front();
  queue_.pop_front();
  if (taken.empty()) return false;
  current_ = taken;
  return true;
}

}  // namespace oskel::bytes
