#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kernel_test_support.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;

// The kernel's total comes from the view it begins: the buffers' lengths (a tracked length wins
// over the file) and the spans' recorded sizes; each failure has its own store error.
TEST(KernelStreamSize, TotalsTheViewAndReportsEachFailure) {
  KernelDir files;
  IngestBufModel a = buf(1, Schema::Stream, 0, 10);
  a.path = files.path / "a.tick";
  std::ofstream(a.path, std::ios::binary) << std::string(30, 'x');
  IngestBufModel missing = buf(2, Schema::Stream, 0, 10);
  missing.path = files.path / "missing.tick";
  StableSpanModel s = span(3, 0, 10);
  s.file_size = 1000;
  KernelModel model;
  model.stream.add_ingest_buf(a);
  model.stream.add_ingest_buf(missing);
  model.stream.add_stable_span(s);
  KernelFixture fx(model);

  auto failed = fx.kernel->stream_size_on_disk();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::GetStreamSizeOnDisk);

  const TrackedSet set{{missing.file_id, Tracked::ingest_buf_length(5)}};
  auto total = fx.kernel->stream_size_on_disk(&set);
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 30u + 5u + 1000u);

  ASSERT_TRUE(fx.kernel->close().has_value());
  auto closed = fx.kernel->stream_size_on_disk(&set);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), StoreError::Kind::BeginTransaction);
}

}  // namespace
}  // namespace oskel::bytes
