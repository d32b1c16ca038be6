/*
 * Reads document collections back through a real store in a temporary directory and checks ids,
 * texts, completion counts and error messages. The CollectionRead fixture commits seven documents
 * whose text is computed from their id, so a scan can check contents without a second table. The
 * damaged-file cases go around the document writer: they put raw pairs into a key-value file,
 * register its path as a collection and then open an ordinary reader on it. The last part drives
 * the shared read step and the delete transaction with the real reader and writer, and reopens the
 * store to see which deletions were kept.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_docs_test_support.h"
#include "oskel/bytes/persistent/compression/compression_choice.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/docs/document_delete_step.h"
#include "oskel/bytes/store/docs/document_step.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {
namespace {

using namespace docstest;
using B = NumericBound;

// Ids that differ only in their high half sort by it: 2^64 sorts after 2^64 - 1 and 1 after 0.
const u128 kLow0 = 0;
const u128 kLow1 = 1;
// The largest id whose high half is zero, so kLowMax + 1 equals kHigh1. The two are neighbours in
// id order although both of their halves differ.
const u128 kLowMax = make_u128(0, ~std::uint64_t{0});
const u128 kHigh1 = make_u128(1, 0);
const u128 kHigh1Low1 = make_u128(1, 1);
const u128 kHigh2 = make_u128(2, 0);
const u128 kMax = make_u128(~std::uint64_t{0}, ~std::uint64_t{0});

// Prints the halves as two numbers because std::to_string takes no 128-bit integer; the second
// cast drops the high half. kHigh1Low1 gives {"hi":1,"lo":1}, while kLow1 gives {"hi":0,"lo":1},
// so ids with equal low halves still get different texts.
std::string doc_for(u128 id) {
  return "{\"hi\":" + std::to_string(static_cast<std::uint64_t>(id >> 64)) +
         ",\"lo\":" + std::to_string(static_cast<std::uint64_t>(id)) + "}";
}

// GoogleTest builds a new fixture object for each test, so a test that removes or rewrites
// documents works on its own store and cannot disturb the others.
class CollectionRead : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.store().create_document_collection("c"));
    Documents docs;
    // Written in an order unrelated to id order.
    for (u128 id : {kHigh2, kLow1, kMax, kHigh1, kLowMax, kLow0, kHigh1Low1})
      docs[id] = doc_for(id);
    ASSERT_TRUE(commit_documents(s.store(), "c", docs));
  }
  // Collects the ids in the order the reader returned them, since that order is what the tests
  // compare. The text check is an EXPECT because the ASSERT macros return without a value and
  // cannot be used in a function that returns a vector.
  std::vector<u128> ids(const DocumentIdRange& range, bool reverse) {
    std::vector<u128> out;
    for (auto& [id, text] : read_in_order(s.store(), "c", range, reverse)) {
      EXPECT_EQ(text, doc_for(id));
      out.push_back(id);
    }
    return out;
  }
  DocsStore s;
};

// States the expected ids once, in ascending order; the test derives the reverse order from them.
struct RangeCase {
  const char* name;
  DocumentIdRange range;
  std::vector<u128> ascending;
};

TEST_F(CollectionRead, RangesInBothDirections) {
  // The empty range is unbounded at both ends. In "bounds between ids" the limits are 2 and 2^64 -
  // 1; the upper one equals kLowMax, so exactly that id remains. "excluded start only" starts
  // after kLowMax and has to carry into the high half to find kHigh1. An inverted range such as
  // "start after end" yields no documents and is not an error, because the helper also expects the
  // reader to open.
  const std::vector<RangeCase> cases = {
      {"all", {}, {kLow0, kLow1, kLowMax, kHigh1, kHigh1Low1, kHigh2, kMax}},
      {"included both",
       {B::included(kLow1), B::included(kHigh1Low1)},
       {kLow1, kLowMax, kHigh1, kHigh1Low1}},
      {"excluded both", {B::excluded(kLow1), B::excluded(kHigh1Low1)}, {kLowMax, kHigh1}},
      {"excluded start only",
       {B::excluded(kLowMax), B::unbounded()},
       {kHigh1, kHigh1Low1, kHigh2, kMax}},
      {"excluded end only", {B::unbounded(), B::excluded(kHigh1)}, {kLow0, kLow1, kLowMax}},
      {"high half only differs", {B::included(kHigh1), B::excluded(kHigh2)}, {kHigh1, kHigh1Low1}},
      {"bounds between ids", {B::included(kLow1 + 1), B::included(kHigh1 - 1)}, {kLowMax}},
      {"one id", {B::included(kMax), B::included(kMax)}, {kMax}},
      {"excluded single id", {B::excluded(kMax), B::included(kMax)}, {}},
      {"no stored id inside", {B::included(kLow1 + 1), B::excluded(kLowMax)}, {}},
      {"start after end", {B::included(kHigh2), B::included(kLow1)}, {}},
      {"below everything", {B::unbounded(), B::excluded(kLow0)}, {}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.range, false), c.ascending);
    // A reverse scan takes the same range, with the start still the lower bound, and must return
    // the same ids back to front.
    std::vector<u128> descending(c.ascending.rbegin(), c.ascending.rend());
    EXPECT_EQ(ids(c.range, true), descending);
  }
}

TEST_F(CollectionRead, ExhaustedReaderStaysExhaustedAndCompletesOnce) {
  for (bool reverse : {false, true}) {
    // Starting at the largest id leaves exactly one document, so the second call already meets the
    // end in either direction.
    auto reader =
        s.store().read_document_collection("c", {B::included(kMax), B::unbounded()}, reverse);
    ASSERT_TRUE(reader);
    auto first = reader->next_document();
    // Two levels are tested: the outer result tells failure from success, the inner optional tells
    // a document from the end of the range.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->id, kMax);
    // Calls past the end keep succeeding with an empty optional; the end is a state that can be
    // asked for repeatedly, not an error.
    for (int i = 0; i < 3; ++i) {
      auto again = reader->next_document();
      ASSERT_TRUE(again);
      EXPECT_FALSE(*again);
      EXPECT_TRUE(reader->exhausted());
    }
    // Sampled after the reader ran out, so the increase by one belongs to the explicit call below.
    // Reaching the end does not complete the read transaction; otherwise that call would be
    // refused as already complete.
    const auto completed = StoreMetrics::get().doccoll_read_complete.get();
    EXPECT_TRUE(mark_reader_finished(*reader));
    EXPECT_EQ(StoreMetrics::get().doccoll_read_complete.get(), completed + 1);
    auto second = mark_reader_finished(*reader);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), DocumentCollectionReadError::Kind::AlreadyComplete);
    EXPECT_EQ(second.error().message(), "the read transaction is already complete");
  }
}

// The release of a reader completes it unless it was completed explicitly: each reader counts
// one completion and its read transaction completes once and cleanly, also when it was moved.
TEST_F(CollectionRead, ReleaseCompletesAReaderOnce) {
  // The counters belong to the whole process and other tests move them too, so the checks compare
  // differences from these starting values.
  StoreMetrics& m = StoreMetrics::get();
  const auto begins = m.doccoll_read_begin.get();
  const auto completes = m.doccoll_read_complete.get();
  const auto dirty = m.read_transaction_dirty_complete.get();
  {
    auto reader = s.store().read_document_collection("c", all_ids(), false);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->next_document());  // stopped early
    // Both the source and the target of the move are destroyed at the end of the scope. The count
    // of exactly one afterwards shows that the moved-from reader does not complete a second time.
    DocumentCollectionReader moved(std::move(*reader));
    // Neither stopping early nor moving the reader completes it; the count rises when the scope
    // ends.
    EXPECT_EQ(m.doccoll_read_complete.get() - completes, 0u);
  }
  EXPECT_EQ(m.doccoll_read_begin.get() - begins, 1u);
  EXPECT_EQ(m.doccoll_read_complete.get() - completes, 1u);
  {
    auto reader = s.store().read_document_collection("c", all_ids(), true);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(mark_reader_finished(*reader));
    // The refused second call adds nothing, and neither does the destructor: the total is 2 here
    // and is still 2 after the scope.
    EXPECT_FALSE(mark_reader_finished(*reader));
    EXPECT_EQ(m.doccoll_read_complete.get() - completes, 2u);
  }
  EXPECT_EQ(m.doccoll_read_begin.get() - begins, 2u);
  EXPECT_EQ(m.doccoll_read_complete.get() - completes, 2u);
  EXPECT_EQ(m.read_transaction_dirty_complete.get() - dirty, 0u);
}

// The reader is opened before the writer, so the scan must return the seven original documents
// even though it fetches its first one after the commit. The commit also has to succeed while that
// reader is still open.
TEST_F(CollectionRead, ReaderKeepsItsSnapshotWhileAWriterCommits) {
  auto reader = s.store().read_document_collection("c", all_ids(), false);
  ASSERT_TRUE(reader);
  {
    auto writer = s.store().write_document_collection("c");
    ASSERT_TRUE(writer) << writer.error().to_error().full_message();
    ASSERT_TRUE(writer->remove(kLow0));
    ASSERT_TRUE(writer->set(kLow1, "{\"changed\":true}"));
    // This id lies between kHigh1Low1 and kHigh2, in the middle of the scan, so a reader that
    // followed the newer state would run into it.
    ASSERT_TRUE(writer->set(kHigh1 + 5, "{}"));
    ASSERT_TRUE(writer->commit());
  }
  std::vector<u128> seen;
  for (;;) {
    auto doc = reader->next_document();
    ASSERT_TRUE(doc);
    if (!*doc) break;
    // Comparing with the original text catches the rewritten kLow1, which a check of ids alone
    // would miss.
    EXPECT_EQ((*doc)->document, doc_for((*doc)->id));
    seen.push_back((*doc)->id);
  }
  EXPECT_EQ(seen, (std::vector<u128>{kLow0, kLow1, kLowMax, kHigh1, kHigh1Low1, kHigh2, kMax}));
  ASSERT_TRUE(mark_reader_finished(*reader));

  // A reader opened after the commit sees the removal, the rewrite and the insertion together.
  const Documents now = read_all(s.store(), "c");
  EXPECT_FALSE(now.contains(kLow0));
  EXPECT_EQ(now.at(kLow1), "{\"changed\":true}");
  EXPECT_TRUE(now.contains(kHigh1 + 5));
}

TEST(CollectionReadErrors, MissingCollectionNamesItForReadersAndWriters) {
  DocsStore s;
  auto reader = s.store().read_document_collection("absent", all_ids(), false);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind(), StoreError::Kind::ReadDocumentCollection);
  // The full message puts the operation first and the cause after it. The cause, with the
  // collection's name, is the same for both entry points; the leading part and the kind differ.
  EXPECT_EQ(reader.error().to_error().full_message(),
            "failed to read a document collection: there is no document collection for `absent`");
  auto writer = s.store().write_document_collection("absent");
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind(), StoreError::Kind::WriteDocumentCollection);
  EXPECT_EQ(writer.error().to_error().full_message(),
            "failed to write a document collection: there is no document collection for `absent`");
  // Neither left a transaction running: the store closes.
  EXPECT_TRUE(s.kernel().close());
}

TEST(CollectionReadErrors, CreatingTwiceKeepsOneCollection) {
  DocsStore s;
  ASSERT_TRUE(s.store().create_document_collection("c"));
  const auto first = s.entry("c");
  // Needed before the later comparison: two empty optionals would compare equal and hide a
  // collection that was never listed.
  ASSERT_TRUE(first);
  // A document is stored between the two creations, so a second create that replaced the
  // collection with an empty one would show up in the read below.
  ASSERT_TRUE(commit_documents(s.store(), "c", {{7, "{}"}}));
  ASSERT_TRUE(s.store().create_document_collection("c"));
  EXPECT_EQ(s.entry("c"), first);
  EXPECT_EQ(read_all(s.store(), "c"), (Documents{{7, "{}"}}));
  EXPECT_EQ(s.names_with(".docc").size(), 1u);
}

// A collection file written by hand: its meta names the codec, its pairs are given raw.
struct HandMadeFile {
  const char* name;
  KeyValueMeta meta;
  std::vector<std::pair<std::string, std::string>> pairs;  // raw key, raw value
  bool step_ok;                                            // the first step succeeds
  // Not consulted when step_ok is false: opening the reader fails then, and no document is
  // requested.
  const char* failure;  // the first next_document's error text, or null
};

// The view points into a key that lives until the end of this expression, so the bytes are copied
// into a string before it goes away.
std::string key_of(u128 id) { return std::string(store_key_from_id(id).as_view()); }

// Runs the store's own encoder, so the value is well formed and a case can damage one chosen byte
// of it.
std::string uncompressed_value(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto enc =
      encode_record_payload(Compression::uncompressed(),
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
  EXPECT_TRUE(enc);
  return std::string(out.begin(), out.end());
}

std::string snappy_value(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto enc =
      encode_record_payload(Compression::snappy(),
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
  EXPECT_TRUE(enc);
  return std::string(out.begin(), out.end());
}

// Lets the compression choice write its own entries, then copies them out, because the container
// they were written to is local.
KeyValueMeta meta_of(const CompressionChoice& choice) {
  FileMetaValues values;
  EXPECT_TRUE(choice.write_meta(values));
  return KeyValueMeta(values.values().begin(), values.values().end());
}

TEST(CollectionReadErrors, DamagedFilesAreErrorValues) {
  const std::string good = "{\"a\":1}";
  std::string bad_crc = uncompressed_value(good);
  // Flips one bit of the last byte and keeps the length, so the value differs from a valid one in
  // content alone.
  bad_crc.back() ^= 0x01;
  std::string snappy_bad = snappy_value(good);
  snappy_bad.back() ^= 0x40;
  const KeyValueMeta plain = meta_of(CompressionChoice::uncompressed());
  KeyValueMeta bad_meta = meta_of(CompressionChoice::snappy());
  // Keys and value lengths stay as they were and just the bytes change, so the entries are still
  // present but cannot be understood.
  for (auto& [k, v] : bad_meta) v.assign(v.size(), 0x7f);
  // The place where a fault surfaces depends on its kind. A key of the wrong length fails while
  // the reader is being opened; a bad payload or bad metadata lets it open and fails the first
  // next_document. An encoded id takes 16 bytes, so "short" has 5 and key_of(9) + "x" has 17; both
  // come with a good value, leaving the key as the sole cause. With empty metadata a snappy value
  // must still decode.
  const std::vector<HandMadeFile> cases = {
      {"uncompressed", plain, {{key_of(9), uncompressed_value(good)}}, true, nullptr},
      {"snappy",
       meta_of(CompressionChoice::snappy()),
       {{key_of(9), snappy_value(good)}},
       true,
       nullptr},
      {"crc mismatch",
       plain,
       {{key_of(9), bad_crc}},
       true,
       "error attempting to read a document payload"},
      {"truncated crc",
       plain,
       {{key_of(9), "ab"}},
       true,
       "error attempting to read a document payload"},
      {"damaged snappy frame",
       meta_of(CompressionChoice::snappy()),
       {{key_of(9), snappy_bad}},
       true,
       "error attempting to read a document payload"},
      {"unreadable meta",
       bad_meta,
       {{key_of(9), uncompressed_value(good)}},
       true,
       "error reading key-value store metadata"},
      {"key of 5 bytes", plain, {{"short", uncompressed_value(good)}}, false, nullptr},
      {"key of 17 bytes", plain, {{key_of(9) + "x", uncompressed_value(good)}}, false, nullptr},
      {"no meta reads as snappy", {}, {{key_of(9), snappy_value(good)}}, true, nullptr},
  };
  for (const HandMadeFile& c : cases) {
    SCOPED_TRACE(c.name);
    DocsStore s;
    const fs::path path = s.files().collection_path();
    {
      // The file is written and its handle closed at the end of this scope, before the store is
      // told about the path.
      auto kv = KeyValueStore::create(path, c.meta);
      ASSERT_TRUE(kv) << kv.error().full_message();
      auto txn = kv->begin();
      ASSERT_TRUE(txn);
      for (auto& [k, v] : c.pairs) ASSERT_TRUE(txn->put(std::string_view(k), std::string_view(v)));
      ASSERT_TRUE(txn->partial_complete());
      txn->full_complete();
    }
    {
      // The collection is added to the model inside a kernel write, which is completed afterwards.
      // From then on the name "c" leads to the file written above.
      auto write = s.kernel().begin_write();
      ASSERT_TRUE(write);
      ASSERT_TRUE(add_document_collection(s.kernel(), "c", path));
      write->complete();
    }
    for (bool reverse : {false, true}) {
      auto reader = s.store().read_document_collection("c", all_ids(), reverse);
      if (!c.step_ok) {
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().to_error().full_message(),
                  "failed to read a document collection: error attempting to read from a "
                  "document collection: invalid key encoding");
        // The root is the innermost cause. Its category marks the failure as corrupt data, a
        // distinction the outer messages do not make.
        EXPECT_EQ(reader.error().to_error().root().category(), ErrorCategory::kCorruption);
        // There is no reader to finish in this case; the reverse direction is still tried and must
        // fail in the same way.
        continue;
      }
      ASSERT_TRUE(reader) << reader.error().to_error().full_message();
      auto doc = reader->next_document();
      if (c.failure == nullptr) {
        ASSERT_TRUE(doc) << doc.error().to_error().full_message();
        ASSERT_TRUE(*doc);
        EXPECT_EQ((*doc)->id, 9u);
        EXPECT_EQ((*doc)->document, good);
      } else {
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message(), c.failure);
      }
      // A failed next_document does not end the read transaction, so completing it succeeds after
      // an error just as after a good document.
      EXPECT_TRUE(mark_reader_finished(*reader));
    }
  }
}

}  // namespace
}  // namespace oskel::bytes

// The shared document read step and the delete statement over a real collection.
namespace oskel::bytes {
namespace {
namespace stepped {

using namespace docstest;

// Writes the id as one decimal number: make_u128(1, 0) gives {"id":18446744073709551616}.
std::string doc_text(u128 id) { return "{\"id\":" + format_u128(id) + "}"; }

// A failing ASSERT in here returns from this helper alone. A caller outside SetUp has to check
// HasFatalFailure itself before it goes on.
void fill(DocsStore& s) {
  ASSERT_TRUE(s.store().create_document_collection("c"));
  Documents docs;
  for (u128 id : {u128{3}, u128{1}, make_u128(1, 0), u128{2}}) docs[id] = doc_text(id);
  ASSERT_TRUE(commit_documents(s.store(), "c", docs));
}

class CollectionSteps : public testing::Test {
 protected:
  void SetUp() override { fill(s); }
  DocsStore s;
};

TEST_F(CollectionSteps, ReadStepWalksTheReaderInBothDirections) {
  const std::vector<u128> ascending = {1, 2, 3, make_u128(1, 0)};
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    auto reader = s.store().read_document_collection("c", all_ids(), reverse);
    ASSERT_TRUE(reader) << reader.error().to_error().full_message();
    // One decoding state serves every step of the walk and is created anew for each direction.
    DocumentDecoding decoding;
    std::vector<u128> ids;
    auto consumer = [&](const DecodedRecord& r) -> Result<void> {
      EXPECT_EQ(r.payload.value_or("<none>"), doc_text(r.id));
      ids.push_back(r.id);
      return {};
    };
    for (;;) {
      // The loop relies on the Exhausted result alone and does not assume that a step delivers
      // exactly one record.
      auto step = document_next_record(*reader, decoding, PassAll{}, consumer);
      ASSERT_TRUE(step) << step.error().to_error().full_message();
      if (*step == ReadStep::Exhausted) break;
    }
    // An exhausted reader stays exhausted.
    EXPECT_EQ(document_next_record(*reader, decoding, PassAll{}, consumer).value(),
              ReadStep::Exhausted);
    std::vector<u128> want = ascending;
    if (reverse) std::reverse(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    EXPECT_TRUE(reader->complete());
  }
}

// Only a finished statement keeps its deletions; a dropped one aborts and releases the write lock.
TEST(CollectionDeleteStatement, OverTheRealReaderAndWriter) {
  struct Case {
    const char* name;
    bool finish;
    std::vector<u128> left;
  };
  const std::vector<Case> cases = {
      {"finished", true, {1, make_u128(1, 0)}},
      {"dropped", false, {1, 2, 3, make_u128(1, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocsStore s;
    fill(s);
    // Stops here when the collection could not be filled, since the checks below would then fail
    // for unrelated reasons.
    if (HasFatalFailure()) return;
    auto reader = s.store().read_document_collection("c", all_ids(), false);
    ASSERT_TRUE(reader);
    auto writer = s.store().write_document_collection("c");
    ASSERT_TRUE(writer) << writer.error().to_error().full_message();
    {
      // Takes over both the reader and the writer. The reader covers all ids; the bounds given
      // here narrow the statement to 2 <= id < 2^64. Of the stored ids 1, 2, 3 and 2^64, the
      // statement therefore deletes 2 and 3.
      DocumentDeleteTransaction<DocumentCollectionReader, DocumentCollectionWriter> txn(
          std::move(*reader), IdBound::included(2), IdBound::excluded(make_u128(1, 0)),
          std::move(*writer));
      // True for any record that has a payload, so the bounds alone decide what is deleted.
      auto predicate = [](const DecodedRecord& r) -> Result<bool> { return r.payload.has_value(); };
      for (;;) {
        auto more = txn.delete_step(predicate);
        ASSERT_TRUE(more) << more.error().full_message();
        if (!*more) break;
      }
      if (c.finish) {
        // Skipping this leaves the transaction to be destroyed at the end of the scope, which
        // discards the deletions already stepped through.
        ASSERT_TRUE(txn.finish());
      }
    }
    // The write lock is free again either way.
    auto next = s.store().write_document_collection("c");
    ASSERT_TRUE(next) << next.error().to_error().full_message();
    next->abort();
    // Reopening drops the state in memory, so the ids read next are the ones that reached the
    // disk.
    s.reopen();
    std::vector<u128> left;
    for (auto& [id, text] : read_all(s.store(), "c")) left.push_back(id);
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace stepped
}  // namespace
}  // namespace oskel::bytes
