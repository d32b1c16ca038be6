// I/O failures inside a tick writer's transaction: every file open (creation included), write and
// sync (directory syncs included) of a one-tick and a multi-tick transaction fails in turn. The
// transaction's outcome is then checked in the running store and after reopening it through the
// store's own open, with both readers in both directions: a returned commit is whole, a failed
// one absent (or, when only the metadata's own commit failed, whole or absent, the same both
// times), and the records committed before it stay readable. The same ticks then take new writes,
// and a second reopening shows them too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/std/platform/fault.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using platform::FaultOp;
using tickstore::at;
using tickstore::OpenStore;
using tickstore::read_stream;
using tickstore::read_tick_keys;
using tickstore::Stored;

// The texts of every event, after checking that the stream reader backwards and the tick reader
// both ways find the same events as the stream reader forwards, and that no read failed.
std::multiset<std::string> read_texts(Kernel& kernel) {
  const std::vector<Stored> events = read_stream(kernel, ReadDirection::Forwards);
  std::vector<Stored> backwards = read_stream(kernel, ReadDirection::Backwards);
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, events);
  std::vector<u128> keys;
  std::multiset<std::string> texts;
  for (const Stored& e : events) {
    keys.push_back(e.key);
    texts.insert(e.text);
    EXPECT_FALSE(e.text.starts_with("<error>")) << e.text;
  }
  EXPECT_EQ(read_tick_keys(kernel, ReadDirection::Forwards), keys);
  std::vector<u128> tick_back = read_tick_keys(kernel, ReadDirection::Backwards);
  std::reverse(tick_back.begin(), tick_back.end());
  EXPECT_EQ(tick_back, keys);
  return texts;
}

// How many records of the prefixed set the texts hold; each one at most once.
std::size_t count_of(const std::multiset<std::string>& texts, const std::string& prefix,
                     std::size_t n) {
  std::size_t have = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = texts.count(prefix + std::to_string(i));
    EXPECT_LE(c, 1u) << prefix << i;
    have += c;
  }
  return have;
}

struct Written {
  bool ok = true;
  std::optional<IngestWriteError::Kind> failed;  // the kind of the first failure
};

// One transaction of records at the given times, their texts `prefix` + index; committed or
// aborted. The first failure ends it: a failed write aborts the writer.
Written run_tx(OpenStore& s, const std::vector<std::uint64_t>& times, const std::string& prefix,
               bool commit) {
  Written out;
  auto w = TickWriter::create(s.kernel);
  if (!w) {
    out.ok = false;
    return out;
  }
  for (std::size_t i = 0; i < times.size(); ++i) {
    auto key = (*w)->write_record(StoreFeature::Stream, prefix + std::to_string(i), at(times[i]));
    if (!key) {
      out.ok = false;
      out.failed = key.error().kind();
      (void)(*w)->abort();
      return out;
    }
  }
  auto end = commit ? (*w)->commit() : (*w)->abort();
  if (!end) {
    out.ok = false;
    out.failed = end.error().kind();
  }
  return out;
}

TEST(TickWriteFaults, EveryFailedOperationLeavesWholeOrNoTransactions) {
  struct Shape {
    const char* what;
    std::vector<std::uint64_t> times;  // the ticks of 1,000: 0 and 1 exist, 7 is new
    bool commit;
  };
  const std::vector<Shape> shapes = {
      {"one existing tick", {10, 20, 30}, true},
      {"one new tick", {7010, 7020}, true},
      {"three ticks", {10, 1010, 7010, 20, 1020}, true},
      {"three ticks aborted", {10, 1010, 7010}, false},
  };
  const std::vector<std::pair<FaultOp, const char*>> ops = {
      {FaultOp::kOpen, "open"}, {FaultOp::kWrite, "write"}, {FaultOp::kSync, "sync"}};
  const std::vector<std::uint64_t> seed_times = {5, 1005, 15, 1015};

  for (const auto& [op, op_name] : ops) {
    for (const Shape& shape : shapes) {
      bool fired = true;
      for (std::uint32_t nth = 1; fired; ++nth) {
        ASSERT_LT(nth, 500u) << "the fault keeps firing";
        SCOPED_TRACE(std::string(op_name) + " #" + std::to_string(nth) + " of " + shape.what);
        kerneltest::KernelDir dir;
        OpenStore s = OpenStore::open(dir.path);
        ASSERT_TRUE(run_tx(s, seed_times, "seed", true).ok);

        const std::uint64_t before = platform::fired_fault_count(op);
        Written tx;
        {
          platform::ScopedFault fault(op, nth, EIO, dir.path.string());
          tx = run_tx(s, shape.times, "tx", shape.commit);
        }
        fired = platform::fired_fault_count(op) != before;
        const std::size_t n = shape.times.size();
        if (!fired) {
          EXPECT_TRUE(tx.ok);
        }
        const bool committed = tx.ok && shape.commit;
        // A commit whose own records are durable may fail only in the metadata's commit; how
        // much of that reached the disk decides what a restart finds.
        const bool either = !tx.ok && tx.failed == IngestWriteError::Kind::CommitWrite;

        // The running store, while its kernel still serves reads.
        if (s.kernel->read()) {
          const auto texts = read_texts(*s.kernel);
          EXPECT_EQ(count_of(texts, "seed", seed_times.size()), seed_times.size());
          EXPECT_EQ(count_of(texts, "tx", n), committed ? n : 0);
        }

        s.reopen();
        std::size_t found = 0;
        {
          const auto texts = read_texts(*s.kernel);
          EXPECT_EQ(count_of(texts, "seed", seed_times.size()), seed_times.size());
          found = count_of(texts, "tx", n);
          if (either) {
            EXPECT_TRUE(found == 0 || found == n) << found << " of " << n;
          } else {
            EXPECT_EQ(found, committed ? n : 0);
          }
        }

        // The same ticks take new records, which a second reopening finds beside the rest.
        ASSERT_TRUE(run_tx(s, shape.times, "again", true).ok);
        s.reopen();
        const auto texts = read_texts(*s.kernel);
        EXPECT_EQ(count_of(texts, "seed", seed_times.size()), seed_times.size());
        EXPECT_EQ(count_of(texts, "tx", n), found);
        EXPECT_EQ(count_of(texts, "again", n), n);
        EXPECT_EQ(texts.size(), seed_times.size() + found + n);
      }
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
