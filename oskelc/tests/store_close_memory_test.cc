// What a host's store leaves in memory once it is closed: cycles of open, write and close, each
// closed while a writer (with events put and not committed) and a cursor still hold the store,
// leave the process's heap as it was, and the handles that outlived the close are refused until
// the host ends them.

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "query_cursor.h"
#include "store_handle.h"
#include "writer_handle.h"

#ifdef __SANITIZE_ADDRESS__
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace oskel::c {
namespace {

namespace fs = std::filesystem;

std::uint64_t live_heap_bytes() {
  malloc_trim(0);
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

constexpr std::string_view kEvent = R"({"@t":"2024-05-01T10:00:00Z","@mt":"Request {Id}","Id":1})";
constexpr std::string_view kClosed = "the store is in an invalid state Closed";

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "oskelc-close-memory-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// One cycle: open, 20,000 events committed 500 at a time, then the close with a writer in the
// middle of a transaction and a cursor that has handed out a row; both are refused afterwards
// and ended last.
void cycle(const fs::path& store_path, std::uint64_t& next_time) {
  OskelLimits limits{};
  limits.worker_threads = 2;
  auto opened = assembly::StoreNamespace::open(store_options(limits, store_path.string()));
  ASSERT_TRUE(opened) << opened.error().full_message();
  runtime::NamespaceHandle ns = std::move(*opened);
  auto put = [&](WriterState& w) {
    return w.put("stream", kEvent, static_cast<u128>(next_time++) << 64);
  };
  {
    WriterState w(ns);
    for (int i = 0; i < 20'000; ++i) {
      ASSERT_TRUE(put(w));
      if (i % 500 == 499) {
        ASSERT_TRUE(w.commit());
      }
    }
  }
  auto writer = std::make_unique<WriterState>(ns);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(put(*writer));
  auto running = query::begin_query(ns, "select Id from stream", runtime::CancellationToken());
  ASSERT_TRUE(running) << running.error().full_message();
  auto cursor = std::make_unique<QueryCursorState>(std::move(*running), ns);
  auto first = cursor->next();
  ASSERT_TRUE(first && *first);

  assembly::StoreNamespace::close(ns);
  ns.release();
  auto refused_put = put(*writer);
  ASSERT_FALSE(refused_put);
  EXPECT_EQ(refused_put.error().message(), kClosed);
  auto refused_next = cursor->next();
  ASSERT_FALSE(refused_next);
  EXPECT_EQ(refused_next.error().message(), kClosed);
  cursor.reset();
  writer.reset();
}

TEST(StoreCloseMemory, CyclesOfOpenWriteAndCloseLeaveTheHeapAsItWas) {
  TempDir dir;
  const fs::path path = dir.path / "stem.oskel";
  std::uint64_t next_time = 0x08dc6a0000000001ull;
  std::vector<std::uint64_t> after;
  for (int i = 0; i < 5; ++i) {
    cycle(path, next_time);
    if (HasFatalFailure()) return;
    after.push_back(live_heap_bytes());
  }
  // The first cycle makes what a process makes once; the later ones add nothing (the tolerance
  // is the allocator's own books, far below the 20,000 events' index entries of one cycle).
  for (std::size_t i = 2; i < after.size(); ++i) {
    const std::int64_t grown =
        static_cast<std::int64_t>(after[i]) - static_cast<std::int64_t>(after[1]);
    EXPECT_LT(grown, 256 * 1024) << "after cycle " << i << ": " << grown << " bytes more";
  }
}

}  // namespace
}  // namespace oskel::c
