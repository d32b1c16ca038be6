/*
 * Asks the kernel to begin writing a file range's dirty pages; the result is dropped, so
 * durability is not promised.
 */
#include "oskel/std/platform/writeback.h"

#include <fcntl.h>

namespace oskel::platform {

void start_writeback(const File& file, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(file.fd(), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

}  // namespace oskel::platform
