// Power cuts while a document collection takes transactions of puts and removes (checkpointing
// into new files every few commits): every image opens, checks clean apart from what a cut
// leaves, and holds the documents as the last committed transaction left them, or as the one
// whose commit had begun would leave them, never a mix.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/store_writer.h"
#include "oskel/std/platform/fault.h"
#include "check_after_cut.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The collection's documents: id → version.
using Docs = std::map<std::uint64_t, std::uint64_t>;

// Both the writing loop and the expected end state of the uncut run use this count, so the two
// stay in step when it changes.
constexpr std::uint64_t kTransactions = 80;

// Transaction n puts or removes a few documents among 40 ids; a put stores the version n.
std::vector<std::pair<std::uint64_t, bool>> transaction_ops(std::uint64_t n) {
  // The seed depends on n alone, so the writer and docs_after get identical operations for a
  // transaction without sharing a record of them.
  std::mt19937_64 rng(n + 1);
  std::vector<std::pair<std::uint64_t, bool>> ops;
  std::set<std::uint64_t> seen;
  for (std::uint64_t i = 0, count = 1 + rng() % 6; i < count; ++i) {
    const std::uint64_t id = 1 + rng() % 40;
    // Each id appears at most once per transaction, so its outcome doesn't hang on the order of
    // its operations. A repeated draw is dropped, not redrawn: draws 7, 7, 12 give two operations.
    if (!seen.insert(id).second) continue;
    ops.emplace_back(id, rng() % 5 != 0);
  }
  return ops;
}

// The documents after the first `n` transactions.
Docs docs_after(std::uint64_t n) {
  // Replays from an empty collection. A put overwrites the version with t, so the map tells which
  // transaction last wrote each document; removing an absent id changes nothing.
  Docs docs;
  for (std::uint64_t t = 0; t < n; ++t) {
    for (const auto& [id, put] : transaction_ops(t)) {
      if (put) {
        docs[id] = t;
      } else {
        docs.erase(id);
      }
    }
  }
  return docs;
}

// Runs the transactions through a writer of `store`, telling how far the commits got.
void write_transactions(const runtime::NamespaceHandle& store,
                        std::atomic<std::uint64_t>& committed, std::atomic<bool>& committing) {
  query::StoreWriter writer(store);
  for (std::uint64_t n = 0; n < kTransactions; ++n) {
    for (const auto& [id, put] : transaction_ops(n)) {
      auto target = writer.writer_for("docs");
      ASSERT_TRUE(target) << target.error().full_message();
      if (put) {
        // The document repeats its id as k and carries the transaction as v, the two fields that
        // stored_docs selects.
        const std::string doc =
            "{\"k\":" + std::to_string(id) + ",\"v\":" + std::to_string(n) + "}";
        auto w = target->operations.write_validating(target->enlistments, doc, id);
        ASSERT_TRUE(w) << w.error().full_message();
      } else {
        auto r = target->operations.remove(target->enlistments, id);
        ASSERT_TRUE(r) << r.error().full_message();
      }
    }
    // Raised before the commit starts, because a cut inside the commit may leave either the old or
    // the new state.
    committing = true;
    auto c = writer.commit_enlistments();
    ASSERT_TRUE(c) << c.error().full_message();
    // The count must rise before the flag falls. In the other order, a cut between the two stores
    // would record n transactions with none committing, though the store may already hold n + 1,
    // and a correct image would fail.
    committed = n + 1;
    committing = false;
  }
}

struct DocsCutImage {
  // The counters are sampled when the image is made; the test derives the permitted states from
  // them.
  fs::path dir;
  std::uint64_t committed = 0;  // transactions whose commit had returned
  bool committing = false;      // the next one's commit had begun
};

// With no cuts this merely counts the syncs of the workload. The non-void return is why a failed
// open is reported by EXPECT and an if: ASSERT needs a void function.
std::size_t write_docs_with_power_cuts(const fs::path& dir, const std::set<std::size_t>& cuts,
                                       const fs::path& images, std::vector<DocsCutImage>& out) {
  PowerCutModel model(dir);
  std::mt19937_64 rng(cuts.size() + 2);
  std::atomic<std::uint64_t> committed{0};
  std::atomic<bool> committing{false};
  {
    // Declared before the store is opened and destroyed after it is released, so the syncs of
    // opening and closing are followed too.
    platform::ScopedSeamObserver observer([&](const platform::SeamEvent& e) {
      model.follow_cutting(e, cuts, images, rng, out, [&](const fs::path& image) {
        return DocsCutImage{image, committed.load(), committing.load()};
      });
    });
    assembly::StoreNamespaceOptions options;
    options.store_path = dir / "s.oskel";
    auto store = assembly::StoreNamespace::open(options);
    EXPECT_TRUE(store) << store.error().full_message();
    if (store) {
      write_transactions(*store, committed, committing);
      assembly::StoreNamespace::close(*store);
      store->release();
    }
  }
  if (!cuts.empty()) {
    // Taken after the close with no commit running, so this image has one permitted state: that of
    // the last returned commit.
    DocsCutImage image{images / "cut-after-the-last", committed.load(), false};
    model.leave_image(image.dir);
    out.push_back(std::move(image));
  }
  EXPECT_EQ(model.lost(), 0u) << "syncs of paths that were gone by then";
  return model.syncs();
}

Docs stored_docs(const fs::path& dir) {
  Docs docs;
  std::istringstream lines(exec_plain(dir, "select k, v from docs"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::uint64_t k = 0, v = 0;
    char sep = 0;
    fields >> k >> sep >> v;
    // A row that doesn't parse, or a second row for the same k, fails here instead of vanishing in
    // the map.
    EXPECT_TRUE(fields && docs.emplace(k, v).second) << "row " << line;
  }
  return docs;
}

// Its ASSERTs return from this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop as well.
void init_docs_store(const fs::path& dir) {
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, dir).status, 0);
  auto store = bytes::Store::open(dir / "s.oskel", bytes::kOpenStandalone, {});
  ASSERT_TRUE(store) << store.error().to_error().full_message();
  ASSERT_TRUE((*store)->create_document_collection("docs"));
  ASSERT_TRUE((*store)->kernel().close());
}

TEST(DocsPowerCut, EveryCutLeavesOneCommittedStateOfTheCollection) {
  TempDir files;
  std::size_t total = 0;
  {
    TempDir t;
    ASSERT_NO_FATAL_FAILURE(init_docs_store(t.path()));
    std::vector<DocsCutImage> none;
    // The uncut run supplies the number of syncs to choose cuts from, and shows that the workload
    // ends in the expected state before any cut is judged.
    total = write_docs_with_power_cuts(t.path(), {}, files.path(), none);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(stored_docs(t.path()), docs_after(kTransactions));
  }
  ASSERT_GT(total, 20u);
  const std::set<std::size_t> cuts = oskel::testing::choose_power_cuts(total, 12, 11);
  TempDir t;
  // The second run starts from a new store, since the first one already holds the documents.
  ASSERT_NO_FATAL_FAILURE(init_docs_store(t.path()));
  std::vector<DocsCutImage> images;
  write_docs_with_power_cuts(t.path(), cuts, files.path() / "images", images);
  ASSERT_GE(images.size(), std::min<std::size_t>(8, cuts.size()));
  for (const DocsCutImage& image : images) {
    SCOPED_TRACE(image.dir.filename().string() + " of " + std::to_string(total) + " syncs, " +
                 std::to_string(image.committed) + " transactions committed" +
                 (image.committing ? ", the next committing" : ""));
    (void)expect_check_passes_after_cut(image.dir, "after the power cut", true);
    const Docs found = stored_docs(image.dir);
    const bool as_committed = found == docs_after(image.committed);
    // With 5 committed and the sixth committing, the state after 5 or after 6 passes. Without the
    // flag, finding the sixth's changes is a failure.
    const bool as_next = image.committing && found == docs_after(image.committed + 1);
    EXPECT_TRUE(as_committed || as_next) << found.size() << " documents";
    ASSERT_FALSE(HasFailure());
  }
  std::printf("%zu power cuts over %zu syncs\n", images.size(), total);
}

}  // namespace
}  // namespace oskel::tl
