// The latency of one `fdatasync` on the disk under a directory: a loop that overwrites 4 KiB of a
// scratch file and syncs it, as a committing store does for its small writes. Prints the call
// count and the mean, median and 99th percentile in microseconds, then removes the file. It needs
// none of the engine's libraries.
//
//   fdatasync_latency [DIR=.] [COUNT=500]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 500;
  if (count <= 0) {
    std::fprintf(stderr, "fdatasync_latency: COUNT must be positive\n");
    return 2;
  }
  const std::string path = dir + "/fdatasync_latency.scratch";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  char block[4096];
  std::memset(block, 'x', sizeof block);
  // The first write extends the file; the timed ones overwrite blocks of a file whose size no
  // longer changes, so each sync writes data only, as the store's appends within a page do.
  const long blocks = 16;
  for (long i = 0; i < blocks; ++i) {
    if (::pwrite(fd, block, sizeof block, i * 4096) != static_cast<ssize_t>(sizeof block)) {
      std::perror("pwrite");
      return 1;
    }
  }
  if (::fsync(fd) != 0) {
    std::perror("fsync");
    return 1;
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    block[0] = static_cast<char>('a' + i % 26);
    if (::pwrite(fd, block, sizeof block, (i % blocks) * 4096) !=
        static_cast<ssize_t>(sizeof block)) {
      std::perror("pwrite");
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    if (::fdatasync(fd) != 0) {
      std::perror("fdatasync");
      return 1;
    }
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  ::close(fd);
  ::unlink(path.c_str());
  double sum = 0;
  for (double m : micros) sum += m;
  std::sort(micros.begin(), micros.end());
  const double mean = sum / static_cast<double>(micros.size());
  const double median = micros[micros.size() / 2];
  const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  std::printf("fdatasync: %ld calls, mean %.1f us, median %.1f us, p99 %.1f us\n", count, mean,
              median, p99);
  return 0;
}
