// A writer's one enlistment over a real store: the event stream and the metric series share the
// store's write transaction; a document collection after the stream, or a second collection
// after the first, is refused with an error and the first enlistment still commits; refusals
// before anything begins; and commits failing under injected I/O faults leave a store that
// reopens with every earlier commit and nothing half-written.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "query_test_support.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/procedures/collection_objects.h"
#include "oskel/oskel/query/store_writer.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/std/platform/fault.h"

namespace oskel::query {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMultiple =
    "transactions with multiple enlistments are not currently supported";

// A record id at time `t`: the stream numbers its own records within an id (the low half must be
// 0), a collection keeps one document per id.
u128 id_for(std::string_view object, std::uint64_t t, std::uint64_t n) {
  return make_u128(t, object == "stream" ? 0 : n);
}

using TempDir = test_support::TempDir;

// A store with `stream` and the collections `c` and `d` in a namespace, and one writer on it;
// it can be closed and opened again from its files.
class WriterWorld {
 public:
  WriterWorld() {
    open();
    for (std::string_view name : {"c", "d"}) {
      auto created = store_->create_document_collection(name);
      EXPECT_TRUE(created) << created.error().to_error().full_message();
    }
    register_objects();
  }
  ~WriterWorld() { close(); }

  StoreWriter& writer() { return *writer_; }
  bytes::Store& store() { return *store_; }

  Result<std::array<std::uint8_t, 16>> write(std::string_view object, std::string_view text,
                                             u128 id) {
    StoreWriter::Target target = OSKEL_TRY(writer_->writer_for(object));
    return target.operations.write_validating(target.enlistments, text, id);
  }
  // A metric series record through the routine the series' "update" shares with the stream.
  Result<std::array<std::uint8_t, 16>> write_series(std::string_view text, u128 id) {
    return bytes::write_store_record(writer_->enlistments(), store_->kernel_handle(), nullptr, id,
                                     bytes::StoreFeature::Series, text, id);
  }

  void close() {
    writer_.reset();
    stream_.reset();
    ns_ = runtime::NamespaceHandle();
    if (store_) (void)store_->kernel().close();
    store_.reset();
  }
  void reopen() {
    close();
    open();
    register_objects();
  }

  std::vector<std::pair<u128, std::string>> documents(std::string_view name) {
    std::vector<std::pair<u128, std::string>> out;
    auto reader = store_->read_document_collection(name, bytes::DocumentIdRange{}, false);
    EXPECT_TRUE(reader) << reader.error().to_error().full_message();
    if (!reader) return out;
    for (;;) {
      auto doc = reader->next_document();
      EXPECT_TRUE(doc);
      if (!doc || !*doc) break;
      out.emplace_back((*doc)->id, std::string((*doc)->document));
    }
    EXPECT_TRUE(reader->complete());
    return out;
  }

  // Every event's text, in id order.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto taken = runtime::take_capability<runtime::SelectCapability>(*stream_);
    EXPECT_TRUE(taken);
    if (!taken) return out;
    auto& conversion = dynamic_cast<tables::StreamSelect&>(**taken);
    auto source = conversion.convert(std::nullopt, {}, tables::StreamReadRequest{});
    EXPECT_TRUE(source) << source.error().full_message();
    if (!source) return out;
    for (;;) {
      auto step = source->next([&](const bytes::DecodedRecord& r) -> Result<void> {
        out.emplace_back(r.payload ? std::string(*r.payload) : std::string());
        return {};
      });
      EXPECT_TRUE(step) << step.error().full_message();
      if (!step || *step == bytes::ReadStep::Exhausted) break;
    }
    EXPECT_TRUE(source->close());
    return out;
  }

 private:
  void open() {
    auto opened = bytes::Store::open(dir_.path / "s.oskel", bytes::kOpenStandalone, {});
    if (!opened) {
      ADD_FAILURE() << opened.error().to_error().full_message();
      std::abort();
    }
    store_ = std::move(*opened);
  }
  void register_objects() {
    ns_ = runtime::Namespace::create();
    stream_ = tables::make_stream(store_);
    EXPECT_TRUE(ns_->register_object(stream_));
    for (std::string_view name : {"c", "d"}) {
      EXPECT_TRUE(ns_->register_object(procedures::make_collection_object(name, store_)));
    }
    writer_ = std::make_unique<StoreWriter>(ns_);
  }

  TempDir dir_;
  std::shared_ptr<bytes::Store> store_;
  runtime::NamespaceHandle ns_;
  runtime::ObjectHandle stream_;
  std::unique_ptr<StoreWriter> writer_;
};

TEST(Enlistment, StreamThenSeriesShareTheStoreTransaction) {
  WriterWorld world;
  ASSERT_TRUE(world.write("stream", R"({"a":1})", make_u128(10, 0)));
  ASSERT_TRUE(world.writer().enlistments().has_enlistment());
  // The first write took the store's write lock: another writer waits until the commit.
  std::atomic<bool> other_began{false};
  std::thread other([&] {
    runtime::WriteTransaction txn;
    EXPECT_TRUE(bytes::storage_engine_enlistment(txn, world.store().kernel_handle(), nullptr));
    other_began = true;
    EXPECT_TRUE(txn.abort_enlistments());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_began.load());
  auto first = bytes::storage_engine_enlistment(world.writer().enlistments(),
                                                world.store().kernel_handle(), nullptr);
  ASSERT_TRUE(first);
  ASSERT_TRUE(world.write_series(R"({"m":1})", make_u128(11, 0)))
      << "the series joins the stream's enlistment";
  ASSERT_TRUE(world.write("stream", R"({"a":2})", make_u128(12, 0)));
  auto again = bytes::storage_engine_enlistment(world.writer().enlistments(),
                                                world.store().kernel_handle(), nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_FALSE(other_began.load());
  ASSERT_TRUE(world.writer().commit_enlistments());
  other.join();
  EXPECT_TRUE(other_began.load());
  EXPECT_FALSE(world.writer().enlistments().has_enlistment());
  EXPECT_EQ(world.events(), (std::vector<std::string>{R"({"a":1})", R"({"a":2})"}));
}

// A second kind of enlistment is an error, not a stop; the first still commits (or aborts).
TEST(Enlistment, ASecondKindIsRefusedAndTheFirstStillCommits) {
  struct Case {
    const char* name;
    std::string first;   // object written first
    std::string second;  // object refused
    bool commit;
  };
  const Case cases[] = {
      {"stream, then a collection", "stream", "c", true},
      {"a collection, then the stream", "c", "stream", true},
      {"a collection, then another collection", "c", "d", true},
      {"stream, then a collection, aborted", "stream", "c", false},
  };
  for (const Case& c : cases) {
    WriterWorld world;
    ASSERT_TRUE(world.write(c.first, R"({"n":1})", id_for(c.first, 10, 1))) << c.name;
    auto refused = world.write(c.second, R"({"n":2})", id_for(c.second, 10, 2));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), kMultiple) << c.name;
    if (c.second == "stream") {
      // The same refusal for the series.
      auto series = world.write_series(R"({"m":1})", make_u128(10, 0));
      ASSERT_FALSE(series) << c.name;
      EXPECT_EQ(series.error().message(), kMultiple) << c.name;
    }
    // A refused collection removal is the same error.
    if (c.second != "stream") {
      auto target = world.writer().writer_for(c.second);
      ASSERT_TRUE(target);
      auto removal = target->operations.remove(target->enlistments, make_u128(10, 1));
      ASSERT_FALSE(removal) << c.name;
      EXPECT_EQ(removal.error().message(), kMultiple) << c.name;
    }
    // More writes through the first enlistment still work.
    ASSERT_TRUE(world.write(c.first, R"({"n":3})", id_for(c.first, 10, 4))) << c.name;
    if (c.commit) {
      ASSERT_TRUE(world.writer().commit_enlistments()) << c.name;
    } else {
      ASSERT_TRUE(world.writer().abort_enlistments()) << c.name;
    }
    const std::size_t kept = c.commit ? 2 : 0;
    if (c.first == "stream") {
      EXPECT_EQ(world.events().size(), kept) << c.name;
    } else {
      EXPECT_EQ(world.documents(c.first).size(), kept) << c.name;
    }
    if (c.second == "stream") {
      EXPECT_TRUE(world.events().empty()) << c.name;
    } else {
      EXPECT_TRUE(world.documents(c.second).empty()) << c.name;
    }
    // The writer is free to take another kind after its commit or abort.
    ASSERT_TRUE(world.write(c.second, R"({"n":5})", id_for(c.second, 11, 5))) << c.name;
    ASSERT_TRUE(world.writer().commit_enlistments()) << c.name;
  }
}

TEST(Enlistment, RefusalsBeforeAnythingBegins) {
  WriterWorld world;
  struct Case {
    const char* object;
    const char* text;
  };
  // Exponent, internal whitespace, not an object: refused, nothing enlisted.
  for (const Case& c : {Case{"stream", R"({"a":1e3})"}, Case{"c", R"({"a": 1})"}, Case{"c", "[1]"},
                        Case{"stream", R"({"a":2E-1})"}}) {
    EXPECT_FALSE(world.write(c.object, c.text, make_u128(10, 0))) << c.text;
    EXPECT_FALSE(world.writer().enlistments().has_enlistment()) << c.text;
  }
  auto target = world.writer().writer_for("stream");
  ASSERT_TRUE(target);
  auto removal = target->operations.remove(target->enlistments, 1);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().message(),
            "use a `delete` statement to remove records from the event stream");
  EXPECT_FALSE(world.writer().enlistments().has_enlistment());
}

// A commit that fails on an injected write or sync fault is reported as a failure; after a
// reopen the store holds every earlier commit, and the failed batch is either all there or not
// there at all.
TEST(Enlistment, FaultsDuringCommitLeaveEarlierCommitsAfterReopen) {
  using platform::FaultOp;
  int failed_commits = 0;
  for (const bool collection : {false, true}) {
    for (const FaultOp op : {FaultOp::kWrite, FaultOp::kSync}) {
      for (std::uint32_t nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(std::string(collection ? "collection" : "stream") +
                     (op == FaultOp::kWrite ? " write " : " sync ") + std::to_string(nth));
        const std::string object = collection ? "c" : "stream";
        WriterWorld world;
        ASSERT_TRUE(world.write(object, R"({"batch":1})", id_for(object, 10, 1)));
        ASSERT_TRUE(world.writer().commit_enlistments());
        ASSERT_TRUE(world.write(object, R"({"batch":2})", id_for(object, 20, 1)));
        ASSERT_TRUE(world.write(object, R"({"batch":2})", id_for(object, 20, 2)));
        Result<void> committed;
        {
          platform::ScopedFault fault(op, nth, EIO);
          committed = world.writer().commit_enlistments();
        }
        if (!committed) ++failed_commits;
        EXPECT_FALSE(world.writer().enlistments().has_enlistment());
        world.reopen();
        std::vector<std::string> texts;
        if (collection) {
          for (auto& [id, text] : world.documents("c")) texts.push_back(text);
        } else {
          texts = world.events();
        }
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0], R"({"batch":1})");
        if (committed) {
          EXPECT_EQ(texts.size(), 3u);
        } else {
          EXPECT_TRUE(texts.size() == 1 || texts.size() == 3) << texts.size();
        }
        // The reopened store takes new commits.
        ASSERT_TRUE(world.write(object, R"({"batch":3})", id_for(object, 30, 1)));
        ASSERT_TRUE(world.writer().commit_enlistments());
      }
    }
  }
  EXPECT_GT(failed_commits, 0) << "no injected fault failed a commit";
}

}  // namespace
}  // namespace oskel::query
