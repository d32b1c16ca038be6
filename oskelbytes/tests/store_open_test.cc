// Opening a store directory: which directory states open, which fail and with what, which files
// are set aside, and what the opened kernel holds.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "kv_test_support.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/bytes/store/kernel/model/metadata_conversions.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/replication/follower/follower_checkpoint_entries.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fault.h"
#include "oskel/testing/power_cut_model.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;

// Length of one tick under the default StoreParams; the expected tick ranges below are written as
// multiples of it. If the default tick interval changes, this constant has to follow.
constexpr u128 kTick = make_u128(300'000'000, 0);

// Builds a file id that is zero but for its last byte, so ids made from different numbers differ
// and compare in the order of those numbers.
FileId fid(std::uint8_t b) {
  FileId id{};
  id.bytes[15] = b;
  return id;
}

// Writes a small file, replacing any content it had. The stream is a temporary, so it is flushed
// and closed by the end of the statement, before a store is opened on the directory.
void touch(const fs::path& p, std::string_view text = "x") { std::ofstream(p) << text; }

// Returns bare file names in a set, so comparisons do not depend on the order in which the file
// system lists them. The result is a snapshot, which lets callers delete files while looping over
// it.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A store directory "s" and the means to write its metadata by hand between opens.
struct StoreDir {
  TempDir dir;
  fs::path store_path() const { return dir / "s.oskel"; }
  StoreFiles files() const { return StoreFiles{dir.path, "s"}; }

  // Opens with default parameters. The caller owns the returned store and with it the directory's
  // lock, so it must be let go before the next open or edit.
  Result<std::shared_ptr<Store>, StoreError> open(std::uint8_t mode = kOpenStandalone) const {
    return Store::open(store_path(), mode, StoreParams{});
  }
  // A store that has been opened once and closed: its lock file and metadata exist.
  StoreDir() {
    // The store lives only until the end of the constructor, which closes it and frees the lock.
    // Failures throw here because gtest's fatal assertions work only in functions that return
    // void, and not in constructors.
    auto s = open();
    if (!s) throw std::runtime_error(s.error().message());
  }
  // Takes the first generation that the directory listing gives. An empty listing throws, so the
  // editing helpers cannot start a metadata file by accident.
  fs::path metadata_file() const {
    auto list = StoreDirectory::list(files());
    if (!list || list->empty()) throw std::runtime_error("no metadata");
    return list->front().path;
  }
  // Commits the records `fill` stages through the metadata's own writer.
  void edit(const std::function<void(MetadataBatch&)>& fill) const {
    // Opens the metadata file directly, without going through Store or its lock file, so it must
    // not run while a store is open on the directory.
    auto md = Metadata::open(metadata_file(), std::nullopt);
    if (!md) throw std::runtime_error(md.error().full_message());
    auto batch = md->begin_batch();
    fill(*batch);
    // Everything `fill` staged goes in with this one commit, so a case never leaves only part of
    // its records behind. commit() is called on an rvalue: the batch is spent afterwards.
    if (!std::move(*batch).commit()) throw std::runtime_error("commit");
  }
  // Commits raw bytes under a key, past every check of the metadata layer.
  void put_raw(std::string_view key, const Bytes& value) const {
    // Works on the key-value layer, which stores bytes without interpreting them. Values that the
    // metadata writer could not produce, such as a three-byte buffer record, can be planted this
    // way.
    auto store = KeyValueStore::open(metadata_file());
    if (!store) throw std::runtime_error(store.error().full_message());
    auto txn = store->begin();
    const std::span<const std::uint8_t> k(reinterpret_cast<const std::uint8_t*>(key.data()),
                                          key.size());
    // The tests stop evaluating at the first failure, so put() is reached only with a valid
    // transaction and partial_complete() only after a successful put(). full_complete() is the
    // second half of the commit and follows only when the first half worked.
    if (!txn || !txn->put(k, value) || !txn->partial_complete()) throw std::runtime_error("put");
    txn->full_complete();
  }
};

// A buffer record with no write head and no last-modified time set here; tests that need those
// fill them in afterwards. The default start lies exactly on a tick boundary.
StreamBufMetadata buf_record(std::string name, u128 tick_start = 3 * kTick) {
  StreamBufMetadata r;
  r.tick_start = tick_start;
  r.file_name = std::move(name);
  r.order_within_tick = 1;
  return r;
}

// Each span made here covers the same range, 0 to kTick. One per store is fine, while two in the
// same schema overlap, which the bad-metadata cases rely on.
StreamSpanMetadata span_record(std::string name, std::optional<FileId> index_set = std::nullopt) {
  StreamSpanMetadata r;
  r.logical_range_start = 0;
  r.logical_range_end = kTick;
  r.physical_range_start = 0;
  r.physical_range_end = kTick;
  r.file_name = std::move(name);
  r.index_set = index_set;
  r.file_size = 100;
  r.physical_count = 1;
  return r;
}

// Adds only the record. Whether the file exists is up to the caller, so leaving out touch() makes
// a missing-file case.
void add_stream_buf(MetadataBatch& b, std::uint8_t id, std::string name) {
  b.put_buf_record(MetadataKey::record(metadata_prefix::kStreamBuf, fid(id)),
                   buf_record(std::move(name)));
}
// The file name comes before the collection's own name, and both are strings, so swapping them
// would compile.
void add_collection(MetadataBatch& b, std::uint8_t id, std::string file, std::string name) {
  b.put_collection(MetadataKey::record(metadata_prefix::kCollection, fid(id)),
                   DocumentCollectionMetadata{std::move(file), std::move(name)});
}

// Field order matters: the cases fill it by position, so {1, 1, 0, 0, 1} means one stream buffer,
// one stream span and one collection. The defaulted comparison lets a whole model be checked in
// one line.
struct ModelCounts {
  std::size_t stream_bufs, spans, series_bufs, column_spans, collections;
  friend bool operator==(const ModelCounts&, const ModelCounts&) = default;
};

// Counts through a read transaction so that all five numbers come from one view of the model. They
// are copied out before complete() ends the transaction, since the model reference belongs to it.
ModelCounts counts(Store& store) {
  auto tx = store.kernel().read();
  if (!tx) throw std::runtime_error("read");
  const KernelModel& m = tx->model();
  ModelCounts c{m.stream.ticks().size(), m.stream.spans().by_id().size(), m.series.ticks().size(),
                m.series.spans().by_id().size(), m.docs.collections().size()};
  tx->complete();
  return c;
}

// The directory states a store can be found in, each opened standalone and clustered.
TEST(StoreOpen, DirectoryStates) {
  // One row describes a directory state and its outcome in both modes. Most rows agree between
  // modes, but a missing ingest buffer opens standalone, with its record still in the model, and
  // is refused when clustered.
  struct Case {
    const char* name;
    std::function<void(StoreDir&)> setup;
    // Empty: the open succeeds.
    std::string standalone_error;
    // Kept apart from the standalone text because the two modes treat a missing stream or span
    // file differently. A missing document collection file is refused in both.
    std::string clustered_error;
    ModelCounts model;           // after a successful open
    std::set<std::string> junk;  // files set aside, by their junk names
  };
  // Shared by rows that create the file and rows that only record it. The lambdas capture it by
  // reference, which is sound because it outlives the table.
  const std::string tick = "s.0000000000000003.aa.tick";
  const Case cases[] = {
      {"fresh: only what open itself made", [](StoreDir&) {}, "", "", {0, 0, 0, 0, 0}, {}},
      {"listed files all present",
       [&](StoreDir& d) {
         // The files are created along with their records. A file without a record would be set
         // aside as junk, and a record without its file would count as missing.
         touch(d.dir / tick);
         touch(d.dir / "s.a_b.bb.span");
         touch(d.dir / "s.collection.cc.docc");
         d.edit([&](MetadataBatch& b) {
           add_stream_buf(b, 1, tick);
           b.put_stable_span(MetadataKey::record(metadata_prefix::kStreamSpan, fid(2)),
                             span_record("s.a_b.bb.span"));
           add_collection(b, 3, "s.collection.cc.docc", "c");
         });
       },
       "",
       "",
       {1, 1, 0, 0, 1},
       {}},
      {"missing ingest buffer",
       [&](StoreDir& d) { d.edit([&](MetadataBatch& b) { add_stream_buf(b, 1, tick); }); },
       "",
       "the store has an invalid stream and cannot be opened: the stream is missing 1 files",
       {1, 0, 0, 0, 0},
       {}},
      {"missing document collection",
       [](StoreDir& d) {
         d.edit([](MetadataBatch& b) { add_collection(b, 3, "s.collection.cc.docc", "c"); });
       },
       "the store has an invalid stream and cannot be opened: the stream is missing 1 files",
       "the store has an invalid stream and cannot be opened: the stream is missing 1 files",
       {},
       {}},
      {"stray temporary file and unreadable follower checkpoint",
       [](StoreDir& d) {
         touch(d.dir / "s.0123456789abcdef0123456789abcdef.tmp");
         touch(d.dir / "s.replication.checkpoint", "not a key-value store");
       },
       "",
       "",
       {0, 0, 0, 0, 0},
       {"s.0123456789abcdef0123456789abcdef.tmp.0.junk", "s.replication.checkpoint.0.junk"}},
      {"corrupt metadata value",
       [](StoreDir& d) {
         // Three bytes cannot be decoded as a buffer record, so the open already fails while
         // reading the metadata, whichever the mode.
         d.put_raw(MetadataKey::record(metadata_prefix::kStreamBuf, fid(1)).as_view(),
                   Bytes{1, 2, 3});
       },
       "error attempting to open a metadata store",
       "error attempting to open a metadata store",
       {},
       {}},
  };
  for (const Case& c : cases) {
    for (const std::uint8_t mode : {kOpenStandalone, kOpenClustered}) {
      SCOPED_TRACE(std::string(c.name) +
                   (mode == kOpenClustered ? " (clustered)" : " (standalone)"));
      // Every combination of row and mode gets a new directory. An open can rename files and write
      // metadata, so reusing one would let the first mode change what the second one finds.
      StoreDir d;
      c.setup(d);
      const std::string& expected = mode == kOpenClustered ? c.clustered_error : c.standalone_error;
      auto store = d.open(mode);
      if (!expected.empty()) {
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message(), expected);
        // Model and junk are compared only for opens that succeed; a refused open has no kernel to
        // look at, which is why those rows leave the fields empty.
        continue;
      }
      ASSERT_TRUE(store) << store.error().to_error().full_message();
      EXPECT_EQ(counts(**store), c.model);
      std::set<std::string> junk;
      // Collects only names ending in .junk and compares the whole set, so a file set aside
      // unexpectedly fails the row just as an expected one left in place does.
      for (const auto& n : names_in(d.dir.path))
        if (n.ends_with(".junk")) junk.insert(n);
      EXPECT_EQ(junk, c.junk);
    }
  }
}

// First open of an empty directory: it must leave a lock file, one metadata generation and a store
// with the given parameters. TempDir is used directly because StoreDir has already opened its
// store once by the time a test gets it.
TEST(StoreOpen, EmptyDirectoryGetsLockFileAndMetadata) {
  TempDir dir;
  auto store = Store::open(dir / "s.oskel", kOpenStandalone, StoreParams{});
  ASSERT_TRUE(store) << store.error().to_error().full_message();
  const B lock = read_file(dir / "s.oskel");
  ASSERT_EQ(lock.size(), 8u);
  // The lock file has content of its own: an eight-byte little-endian identifier marking the root
  // of a store.
  EXPECT_EQ(load_u64_le(lock.data()), FileIdentifier::value(FileIdentifierKind::StoreRoot));
  ASSERT_NE((*store)->resources(), nullptr);
  EXPECT_EQ(*(*store)->resources()->params, StoreParams{});
  // No series buffer is recorded in a new store, so the cell for the latest one holds no value.
  EXPECT_FALSE((*store)->resources()->last_series_buf->value);
  std::set<std::string> names = names_in(dir.path);
  EXPECT_TRUE(names.contains("s.oskel"));
  // Counted rather than matched by name: exactly one generation must exist, whatever its number.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.ends_with(".metadata"); }),
            1);
}

// A power cut at any sync of a store's creation in an empty folder leaves a folder that opens as
// a store (the creation finished or begun again) with the parameters it was created with.
TEST(StoreOpen, EveryPowerCutOfACreationLeavesAFolderThatOpens) {
  TempDir dir, images;
  StoreParams created;
  // Differs from the default parameters, so that a store which survived the cut can be told from
  // one made anew by the later open.
  created.tick_interval = TickInterval(make_u128(1000, 0));
  std::vector<fs::path> cuts;
  {
    testing::PowerCutModel model(dir.path);
    // A fixed seed makes the damaged images the same on every run, so a failing cut can be
    // reproduced by its number.
    std::mt19937_64 torn(1);
    {
      // Each file operation of the open is passed to the model, which calls back with a number at
      // a sync. At that moment an image of what the disk would hold is written to a folder of its
      // own.
      platform::ScopedSeamObserver observer([&](const platform::SeamEvent& e) {
        model.follow(e, [&](std::size_t sync) {
          cuts.push_back(images / ("cut-" + std::to_string(sync)));
          // Even sync numbers pass the random generator and odd ones pass null, so both forms of
          // image are produced in a single run.
          model.leave_image(cuts.back(), sync % 2 == 0 ? &torn : nullptr);
        });
      });
      // Declared after the observer, so the store is destroyed first and the file operations of
      // its closing are still followed by the model.
      auto store = Store::open(dir / "s.oskel", kOpenStandalone, created);
      ASSERT_TRUE(store) << store.error().to_error().full_message();
    }
    EXPECT_EQ(model.lost(), 0u);
    // The last image is taken once the store has closed, with nothing cut off. It is the one image
    // that must show the original parameters.
    cuts.push_back(images / "cut-after-the-open");
    model.leave_image(cuts.back());
  }
  // Guards against a run that observed almost nothing: besides the final image there must be at
  // least two cuts at syncs.
  ASSERT_GE(cuts.size(), 3u);
  for (const fs::path& image : cuts) {
    SCOPED_TRACE(image.filename().string());
    // Opened with other parameters: a store that was not there yet is made with those.
    auto store = Store::open(image / "s.oskel", kOpenStandalone, StoreParams{});
    ASSERT_TRUE(store) << store.error().to_error().full_message();
    const StoreParams& params = *(*store)->resources()->params;
    if (image.filename() == "cut-after-the-open") {
      EXPECT_EQ(params, created);
    } else {
      // Before creation has finished, either outcome is valid: the metadata was durable and kept
      // the created parameters, or it was not and this open made a store with the defaults. A
      // mixture of the two fails.
      EXPECT_TRUE(params == created || params == StoreParams{});
    }
  }
}

// Three bad paths: an extension in the wrong case, one with an extra letter, and a well-formed
// name that is a directory. Each must be refused before anything is written.
TEST(StoreOpen, InvalidNamesTouchNothing) {
  TempDir dir;
  fs::create_directory(dir / "d.oskel");
  for (const fs::path& p : {dir / "s.OSKEL", dir / "s.oskell", dir / "d.oskel"}) {
    SCOPED_TRACE(p.string());
    auto store = Store::open(p, kOpenStandalone, StoreParams{});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StoreError::Kind::OpenFileSet);
    // Checked after each attempt, so a lock file or metadata left behind by any of the refused
    // opens is noticed at once.
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{"d.oskel"});
  }
}

// The lock is held for the life of an open store and is given up both when the store closes and
// when an open fails part way.
TEST(StoreOpen, LockKeepsSecondOpenOutUntilReleased) {
  StoreDir d;
  auto first = d.open();
  ASSERT_TRUE(first);
  auto second = d.open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), StoreError::Kind::Lock);
  EXPECT_NE(second.error().to_error().full_message().find("could not acquire an exclusive lock on"),
            std::string::npos);
  // Resets the shared pointer inside the result, dropping the reference that keeps the store open.
  // The open on the next line can then take the lock; its result is a temporary, so that store
  // closes again right away.
  first->reset();
  EXPECT_TRUE(d.open());

  // A failed open releases the lock too: the next attempt fails for its own reason again.
  d.edit([](MetadataBatch& b) { add_collection(b, 3, "s.collection.cc.docc", "c"); });
  // Two rounds are needed: if the first failed open kept the lock, the second would report
  // Kind::Lock instead of Kind::Open.
  for (int i = 0; i < 2; ++i) {
    auto failed = d.open();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StoreError::Kind::Open);
  }
}

// The number in the error counts files, not records. No row creates its files, so each path named
// by the metadata is missing.
TEST(StoreOpen, MissingFilesCountDistinctPaths) {
  struct Case {
    const char* name;
    std::function<void(MetadataBatch&)> fill;
    int count;
  };
  const Case cases[] = {
      {"two records, two paths",
       [](MetadataBatch& b) {
         add_stream_buf(b, 1, "s.0000000000000003.a.tick");
         add_stream_buf(b, 2, "s.0000000000000003.b.tick");
       },
       2},
      {"two records, one path",
       [](MetadataBatch& b) {
         add_stream_buf(b, 1, "s.0000000000000003.a.tick");
         // A series record that names the same path as the stream record above it. Two records
         // share one missing file, and the error must say 1, not 2.
         b.put_buf_record(MetadataKey::record(metadata_prefix::kSeriesBuf, fid(2)),
                          buf_record("s.0000000000000003.a.tick"));
       },
       1},
      {"a span and its index set",
       [](MetadataBatch& b) {
         b.put_stable_span(MetadataKey::record(metadata_prefix::kStreamSpan, fid(1)),
                           span_record("s.a_b.c.span", fid(9)));
         // Stored under the id that the span record refers to. Span and index set are separate
         // files, so one span with an index adds two to the count.
         b.put_index_set(fid(9), "s.a_b.d.index");
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir d;
    d.edit(c.fill);
    auto store = d.open(kOpenClustered);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), "the stream is missing " + std::to_string(c.count) + " files");
    // Same directory, other mode: the refusal above left the lock free and the store usable, and a
    // standalone open accepts missing buffers, spans and index sets.
    EXPECT_TRUE(d.open(kOpenStandalone));
  }
}

// Decides file by file who has a claim: the metadata, the follower checkpoint, another store, or
// nobody. Only files with this store's name and a store file's ending that nobody claims are
// renamed.
TEST(StoreOpen, JunkTakesOnlyUnclaimedFilesOfTheStore) {
  StoreDir d;
  // The follower holds one span the metadata does not list yet.
  {
    // The enclosing block closes the checkpoint before the store is opened, so the open reads a
    // finished file.
    auto checkpoint = KeyValueStore::create(d.files().checkpoint_path());
    ASSERT_TRUE(checkpoint);
    // Claims s.held.span through the checkpoint alone, with no metadata record. It must keep its
    // name, unlike s.stray.span, which nothing mentions.
    ASSERT_TRUE(checkpoint->put_display_and_commit(fid(7).to_u128(), "s.held.span"));
  }
  // Store "s.b" shares the directory: its files begin with "s." too, but they are its own.
  for (const char* n :
       {"s.held.span", "s.stray.span", "s.listed.index", "t.other.tmp", "s.stray.tmp.0.junk",
        "s.notes.txt", "s.b.1.metadata",
        "s.b.0000000000000001_0000000000000002.0123456789abcdef0123456789abcdef.span",
        "s.b.0123456789abcdef0123456789abcdef.tmp"})
    touch(d.dir / n);
  d.edit([](MetadataBatch& b) {
    b.put_stable_span(MetadataKey::record(metadata_prefix::kStreamSpan, fid(1)),
                      span_record("s.listed.span", fid(9)));
    b.put_index_set(fid(9), "s.listed.index");
  });
  touch(d.dir / "s.listed.span");
  // s.stray.tmp.0.junk was created above, so that name is taken. The open must move on to
  // s.stray.tmp.1.junk and leave the older junk file in place.
  touch(d.dir / "s.stray.tmp");
  auto store = d.open();
  ASSERT_TRUE(store) << store.error().to_error().full_message();
  std::set<std::string> names = names_in(d.dir.path);
  for (const char* kept :
       {"s.held.span", "s.listed.span", "s.listed.index", "t.other.tmp", "s.notes.txt",
        "s.replication.checkpoint", "s.stray.span.0.junk", "s.stray.tmp.0.junk",
        "s.stray.tmp.1.junk", "s.b.1.metadata",
        "s.b.0000000000000001_0000000000000002.0123456789abcdef0123456789abcdef.span",
        "s.b.0123456789abcdef0123456789abcdef.tmp"})
    EXPECT_TRUE(names.contains(kept)) << kept;
  // The kept list shows that the new names exist; this shows that the old ones are gone, so the
  // files were moved and not copied.
  for (const char* gone : {"s.stray.span", "s.stray.tmp"})
    EXPECT_FALSE(names.contains(gone)) << gone;
}

// Reads the checkpoint's values as file names joined to the store's directory. Values that are not
// valid text or are empty are passed over without failing the whole listing.
TEST(StoreOpen, FollowerCheckpointListsTextValuesInKeyOrder) {
  TempDir dir;
  const StoreFiles files{dir.path, "s"};
  auto checkpoint = KeyValueStore::create(files.checkpoint_path());
  ASSERT_TRUE(checkpoint);
  auto txn = checkpoint->begin();
  ASSERT_TRUE(txn);
  // Written in the order 3, 1, 2, 4 so that insertion order and key order differ. The expected
  // result starts with the entry of id 1, then id 3; ids 2 and 4 drop out.
  ASSERT_TRUE(txn->put(fid(3).key(), "s.c.span"));
  ASSERT_TRUE(txn->put(fid(1).key(), "s.a.index"));
  ASSERT_TRUE(txn->put(fid(2).key(), std::string_view("\xff\xfe", 2)));  // not text
  ASSERT_TRUE(txn->put(fid(4).key(), ""));
  // The transaction is completed in two steps; only then are the entries read back from the same
  // store.
  ASSERT_TRUE(txn->partial_complete());
  txn->full_complete();
  auto entries = follower_checkpoint_entries(*checkpoint, files);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<fs::path>{dir / "s.a.index", dir / "s.c.span"}));
}

// Follows three buffer records through an open into the kernel: the model entry, the write state,
// and the cell that remembers the latest series buffer.
TEST(StoreOpen, IngestBufferRecordsBecomeModelAndWriteStates) {
  StoreDir d;
  // The start lies 5 past a tick boundary. The model must round it down, giving a range that
  // begins at 3 * kTick and is one tick long.
  StreamBufMetadata with_head = buf_record("s.0000000000000003.a.tick", 3 * kTick + 5);
  with_head.write_head = 77;
  // 1 second and 234,567,800 nanoseconds. In the 100-nanosecond units of a file time that is
  // 10,000,000 + 2,345,678 = 12,345,678, the offset from the Unix epoch expected below.
  with_head.last_modified_since_epoch = MetadataDuration{1, 234'567'800};
  with_head.sequence_recover_min = 4;
  StreamBufMetadata series_early = buf_record("s.0000000000000001.b.tick", 1 * kTick);
  StreamBufMetadata series_late = buf_record("s.0000000000000009.c.tick", 9 * kTick);
  d.edit([&](MetadataBatch& b) {
    b.put_buf_record(MetadataKey::record(metadata_prefix::kStreamBuf, fid(1)), with_head);
    // The later tick gets the lower id. Picking the series buffer with the highest id would give
    // id 3, so the check at the end shows that the choice goes by tick.
    b.put_buf_record(MetadataKey::record(metadata_prefix::kSeriesBuf, fid(2)), series_late);
    b.put_buf_record(MetadataKey::record(metadata_prefix::kSeriesBuf, fid(3)), series_early);
  });
  auto store = d.open();
  ASSERT_TRUE(store) << store.error().to_error().full_message();
  auto tx = (*store)->kernel().read();
  ASSERT_TRUE(tx);
  const IngestBufModel* buf = tx->model().stream.ticks().find(fid(1));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->tick_range, (TickRange{3 * kTick, kTick}));
  EXPECT_EQ(buf->path, d.dir / "s.0000000000000003.a.tick");
  EXPECT_EQ(buf->override_last_modified, kUnixEpochAsFileTime + 12'345'678);
  EXPECT_EQ(buf->order_within_tick, 1u);
  EXPECT_EQ(buf->sequence_recover_min, 4u);
  EXPECT_EQ(buf->schema, Schema::Stream);
  // Only the record with a write head has a committed length to resume from.
  const IngestBufWriteState* state = tx->write_states().find(fid(1));
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->committed_length(), 77u);
  // The length is known from the metadata, but no writer is attached until something writes to the
  // buffer.
  EXPECT_EQ(state->writer, nullptr);
  EXPECT_EQ(tx->write_states().size(), 1u);
  EXPECT_EQ(tx->model().series.ticks().find(fid(2))->schema, Schema::Series);
  // Ends the read before the test looks at the store's resources; buf and state point into what
  // the transaction holds and are not used after this.
  tx->complete();
  const auto& cell = (*store)->resources()->last_series_buf->value;
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->first, (TickRange{9 * kTick, kTick}));
  // Id 2 has tick 9 and id 3 has tick 1, so the cell must name id 2, with a range that starts at 9
  // * kTick.
  EXPECT_EQ(cell->second.file_id, fid(2));
}

// Every value below comes from the metadata file; none may stop the program, and the open must
// not go on with the record.
TEST(StoreOpen, BadMetadataFailsTheOpen) {
  struct Case {
    const char* name;
    std::function<void(StoreDir&)> setup;
    // The kind tells at which stage the open stopped: OpenMetadataStore while values are decoded,
    // Open when the decoded records do not fit together.
    StoreError::Kind kind;
    std::string text;  // found in the full message
  };
  Bytes u32_value(4, 0);
  store_u32_le(u32_value.data(), 300);
  const Case cases[] = {
      {"undecodable span record",
       [](StoreDir& d) {
         d.put_raw(MetadataKey::record(metadata_prefix::kStreamSpan, fid(1)).as_view(),
                   Bytes(20, 0));
       },
       StoreError::Kind::OpenMetadataStore, "corrupted metadata value"},
      {"undecodable replication group",
       [](StoreDir& d) { d.put_raw(kReplicationGroupKey, Bytes{9}); },
       StoreError::Kind::OpenMetadataStore, "corrupted metadata value"},
      {"tick interval of 8 bytes", [](StoreDir& d) { d.put_raw("const-tickinvtl", Bytes(8, 1)); },
       StoreError::Kind::OpenMetadataStore, "invalid const value len"},
      {"stale timeout of 8 bytes",
       [](StoreDir& d) { d.put_raw("const-replstalesecs", Bytes(8, 1)); },
       StoreError::Kind::OpenMetadataStore, "invalid const value len"},
      {"tick interval of 0", [](StoreDir& d) { d.put_raw("const-tickinvtl", Bytes(16, 0)); },
       StoreError::Kind::OpenMetadataStore,
       "the stored `tick_interval` under key `const-tickinvtl` is 0"},
      {"span naming an index set without a record",
       [](StoreDir& d) {
         // The span file exists, so the missing-file check has nothing to report and the failure
         // can come only from the index set that has no record.
         touch(d.dir / "s.a_b.c.span");
         d.edit([](MetadataBatch& b) {
           b.put_stable_span(MetadataKey::record(metadata_prefix::kStreamSpan, fid(1)),
                             span_record("s.a_b.c.span", fid(9)));
         });
       },
       StoreError::Kind::Open, "missing index model metadata"},
      {"file name with a separator",
       [](StoreDir& d) { d.edit([](MetadataBatch& b) { add_stream_buf(b, 1, "../s.x.tick"); }); },
       StoreError::Kind::OpenMetadataStore, "corrupted metadata value"},
      {"collection file name \"..\"",
       [](StoreDir& d) { d.edit([](MetadataBatch& b) { add_collection(b, 1, "..", "c"); }); },
       StoreError::Kind::OpenMetadataStore, "corrupted metadata value"},
      {"last-modified time beyond file times",
       [](StoreDir& d) {
         StreamBufMetadata r = buf_record("s.0000000000000003.a.tick");
         // As whole seconds this is about 1.8e16. Each second is 10,000,000 file time units, and
         // the product, about 1.8e23, does not fit in 64 bits, so the conversion has to refuse it.
         r.last_modified_since_epoch = MetadataDuration{~std::uint64_t{0} / 1000, 0};
         d.edit([&](MetadataBatch& b) {
           b.put_buf_record(MetadataKey::record(metadata_prefix::kStreamBuf, fid(1)), r);
         });
       },
       StoreError::Kind::OpenMetadataStore, "corrupted metadata value"},
      {"overlapping stable spans",
       [](StoreDir& d) {
         // Both files are present, and both records cover 0 to kTick, so the overlap is the only
         // thing wrong with the directory.
         touch(d.dir / "s.a.span");
         touch(d.dir / "s.b.span");
         d.edit([](MetadataBatch& b) {
           b.put_stable_span(MetadataKey::record(metadata_prefix::kStreamSpan, fid(1)),
                             span_record("s.a.span"));
           b.put_stable_span(MetadataKey::record(metadata_prefix::kStreamSpan, fid(2)),
                             span_record("s.b.span"));
         });
       },
       StoreError::Kind::Open, "overlaps"},
      {"two collections of one name",
       [](StoreDir& d) {
         // Two ids and two existing files, but one collection name, so the clash appears only when
         // the second record is added to the model.
         touch(d.dir / "s.collection.a.docc");
         touch(d.dir / "s.collection.b.docc");
         d.edit([](MetadataBatch& b) {
           add_collection(b, 1, "s.collection.a.docc", "c");
           add_collection(b, 2, "s.collection.b.docc", "c");
         });
       },
       StoreError::Kind::Open, "already exists"},
  };
  for (const Case& c : cases) {
    for (const std::uint8_t mode : {kOpenStandalone, kOpenClustered}) {
      SCOPED_TRACE(std::string(c.name) + (mode == kOpenClustered ? " (clustered)" : ""));
      StoreDir d;
      c.setup(d);
      // Declared outside the macro, whose statement has a scope of its own, so that the result can
      // still be examined after the check for exceptions.
      std::optional<Result<std::shared_ptr<Store>, StoreError>> opened;
      ASSERT_NO_THROW(opened.emplace(d.open(mode)));
      auto& store = *opened;
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().kind(), c.kind);
      // Searches the full message, which includes the underlying causes, since the telling text
      // may come from a lower layer than the store's own error.
      EXPECT_NE(store.error().to_error().full_message().find(c.text), std::string::npos)
          << store.error().to_error().full_message();
    }
  }
}

// Rewrites the metadata file with damage at evenly spread positions and opens the store each time.
// Either outcome is accepted; only an exception that escapes, or a crash, fails it.
TEST(StoreOpen, TruncatedOrCorruptedMetadataFileFailsTheOpen) {
  StoreDir d;
  d.edit([](MetadataBatch& b) { add_stream_buf(b, 1, "s.0000000000000003.a.tick"); });
  const B original = read_file(d.metadata_file());
  ASSERT_GT(original.size(), 16u);
  // Cuts and flipped bytes at a spread of positions: an error or an open, never a stop.
  const std::size_t step = original.size() / 24 + 1;
  for (std::size_t at = 0; at < original.size(); at += step) {
    for (const bool cut : {true, false}) {
      SCOPED_TRACE(std::to_string(at) + (cut ? " cut" : " flipped"));
      // Clears the generations and junk left by the previous round, so the damaged file written
      // below is the only metadata the open can find.
      for (const auto& n : names_in(d.dir.path))
        if (n.ends_with(".metadata") || n.ends_with(".junk")) fs::remove(d.dir / n);
      B bytes = original;
      if (cut) {
        // Keeps the first `at` bytes; at position 0 the file is empty.
        bytes.resize(at);
      } else {
        // XOR with a non-zero mask changes the byte whatever its value was, so every flip is real
        // damage.
        bytes[at] ^= 0x5a;
      }
      {
        // The block closes the stream, and so flushes it, before the open reads the file. Without
        // it the open could see a partly written file.
        std::ofstream out(d.dir / "s.1.metadata", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
      }
      ASSERT_NO_THROW((void)d.open());
    }
  }
}

// Opens one store standalone and then clustered to see what carries over: the replication group
// stays in the metadata, while the role and the instance id belong to a single open.
TEST(StoreOpen, RoleAndReplicationGroup) {
  StoreDir d;
  // Reads the group from the metadata under the kernel's lock. The guard is a temporary, released
  // when the lambda returns, so callers can lock again at once.
  auto group_of = [](Store& s) { return s.kernel().lock()->metadata.read_replication_group(); };
  InstanceId first_instance;
  // Declared outside the blocks because each block closes its store at the end; the values have to
  // outlast the first store to be compared with the second.
  std::optional<FileId> group;
  {
    auto store = d.open();
    ASSERT_TRUE(store);
    EXPECT_TRUE((*store)->kernel().lock()->role.is_leader());
    group = group_of(**store);
    ASSERT_TRUE(group);
    EXPECT_EQ((*store)->kernel().lock()->role.leader()->replication_group(), *group);
    first_instance = (*store)->resources()->instance_id;
    EXPECT_TRUE((*store)->kernel().begin_write());
  }
  {
    // A clustered open keeps the stored group and takes no leader role.
    auto store = d.open(kOpenClustered);
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->kernel().lock()->role.is_leader());
    EXPECT_EQ(group_of(**store), group);
    auto write = (*store)->kernel().begin_write();
    ASSERT_FALSE(write);
    // Writing is refused because the store has no leader role, not because of its files: the same
    // directory accepted a write in the block above.
    EXPECT_EQ(write.error().kind(), KernelError::Kind::NotLeader);
    EXPECT_NE((*store)->resources()->instance_id, first_instance);
  }
  {
    // A fresh store opened clustered stores no group.
    TempDir fresh;
    auto store = Store::open(fresh / "s.oskel", kOpenClustered, StoreParams{});
    ASSERT_TRUE(store);
    EXPECT_FALSE(group_of(**store));
  }
}

// I/O failures during open, through the file layer's fault seam.
TEST(StoreOpen, IoFailures) {
  using platform::FaultOp;
  struct Case {
    const char* name;
    FaultOp op;
    // Which matching call fails, counted from 1 while the fault is armed. It depends on how many
    // such calls an open makes, so a change in those calls can require a new number here.
    std::uint32_t nth;
    // Narrows the fault to calls whose path contains this text; empty lets every call of that
    // operation count.
    std::string filter;
    std::uint8_t mode;
    std::optional<StoreError::Kind> error;  // none: the open succeeds
    // Shows how far the open got. In the rows that stop at the lock or the scan, s.stray.tmp still
    // has its own name; where the open succeeds, a junk name shows what was set aside.
    std::string present;                    // a file found afterwards
  };
  const std::string tick = "s.0000000000000003.a.tick";
  const Case cases[] = {
      {"lock file cannot be opened", FaultOp::kOpen, 1, "s.oskel", kOpenStandalone,
       StoreError::Kind::Lock, "s.stray.tmp"},
      {"lock is refused", FaultOp::kLock, 1, "s.oskel", kOpenStandalone, StoreError::Kind::Lock,
       "s.stray.tmp"},
      {"directory scan fails", FaultOp::kList, 2, "", kOpenStandalone,
       StoreError::Kind::OpenFileSet, "s.stray.tmp"},
      // The directory scan looks at the file first.
      {"listed file cannot be looked at, standalone", FaultOp::kStat, 2, tick, kOpenStandalone,
       std::nullopt, tick},
      {"listed file cannot be looked at, clustered", FaultOp::kStat, 2, tick, kOpenClustered,
       StoreError::Kind::Open, tick},
      {"first junk name refused", FaultOp::kRename, 1, "s.stray.tmp", kOpenStandalone, std::nullopt,
       "s.stray.tmp.1.junk"},
      {"junk move not synced", FaultOp::kSync, 1, "", kOpenStandalone, std::nullopt,
       "s.stray.tmp.0.junk"},
      {"follower checkpoint cannot be opened", FaultOp::kOpen, 1, "replication.checkpoint",
       kOpenStandalone, std::nullopt, "s.replication.checkpoint.0.junk"},
  };
  // Gives every row the same start: a listed buffer with its file, a readable but empty follower
  // checkpoint, and a stray temporary file to be set aside. A fatal assertion in here leaves only
  // the lambda, not the test.
  auto prepare = [&](StoreDir& d) {
    touch(d.dir / tick);
    d.edit([&](MetadataBatch& b) { add_stream_buf(b, 1, tick); });
    ASSERT_TRUE(KeyValueStore::create(d.files().checkpoint_path()));
    touch(d.dir / "s.stray.tmp");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir d;
    prepare(d);
    std::uint32_t nth = c.nth;
    if (c.op == FaultOp::kSync) {
      // The directory sync after the junk move is the last sync of an open: count the syncs of
      // a clean open of an identical directory.
      StoreDir twin;
      prepare(twin);
      // Arms a fault that is too far away to fire, because syncs are counted while one is armed.
      // The difference in the count is the number of syncs of a clean open, and so the number of
      // its last one.
      platform::ScopedFault count(FaultOp::kSync, UINT32_MAX, EIO);
      const auto before = platform::armed_call_count(FaultOp::kSync);
      ASSERT_TRUE(twin.open());
      nth = static_cast<std::uint32_t>(platform::armed_call_count(FaultOp::kSync) - before);
    }
    std::optional<Result<std::shared_ptr<Store>, StoreError>> opened;
    {
      const auto fired = platform::fired_fault_count(c.op);
      platform::ScopedFault fault(c.op, nth, EIO, c.filter);
      opened.emplace(d.open(c.mode));
      // Requires that the fault really fired, and once only. If the open stopped making the call
      // in question, a row that expects success would otherwise pass without testing anything.
      EXPECT_EQ(platform::fired_fault_count(c.op), fired + 1);
    }
    auto& store = *opened;
    if (c.error) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().kind(), *c.error) << store.error().to_error().full_message();
    } else {
      ASSERT_TRUE(store) << store.error().to_error().full_message();
    }
    EXPECT_TRUE(fs::exists(d.dir / c.present));
  }
}

// Follows the kernel's state through make_writable(): no change when already writable, a return
// from draining, and a refusal once closed. Closing is final, so the failed call must leave the
// state as Closed.
TEST(StoreOpen, MakeWritable) {
  StoreDir d;
  auto store = d.open();
  ASSERT_TRUE(store);
  Store& s = **store;
  EXPECT_TRUE(s.make_writable());
  EXPECT_EQ(s.kernel().lock()->state, KernelState::Writable);
  // Draining is the state in between: entered on purpose here, and left again by the next call,
  // which succeeds.
  ASSERT_TRUE(s.kernel().begin_drain());
  EXPECT_TRUE(s.make_writable());
  EXPECT_EQ(s.kernel().lock()->state, KernelState::Writable);
  ASSERT_TRUE(s.kernel().close());
  auto closed = s.make_writable();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), StoreError::Kind::MakeWritable);
  EXPECT_EQ(s.kernel().lock()->state, KernelState::Closed);
}

}  // namespace
}  // namespace oskel::bytes

namespace oskel::bytes {
namespace {

using platform::FaultOp;

// Deletes all metadata generations but leaves the lock file and the data files, as if the metadata
// alone had been lost. Its fatal assertion returns from this helper only.
void remove_generations(const StoreDir& d) {
  auto list = StoreDirectory::list(d.files());
  ASSERT_TRUE(list);
  for (const auto& g : *list) fs::remove(g.path);
}

// The metadata is the one list of the data files: without it no file is known to be unwanted, so
// none is set aside; the open fails naming the generation it misses and the files it found.
TEST(StoreOpen, DataFilesWithoutMetadataFailTheOpenAndStay) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string named;  // the listing the error gives
  };
  // Ten names that differ in one digit, so they sort in the order they are built. The error lists
  // the first eight followed by an ellipsis, yet still gives the full count of 10.
  std::vector<std::string> many;
  for (int i = 0; i < 10; ++i) many.push_back("s.000000000000000" + std::to_string(i) + ".a.tick");
  const Case cases[] = {
      {"one ingest buffer", {"s.0000000000000003.aa.tick"}, "1 data files: s.0000000000000003.aa.tick"},
      {"span, index set and collection",
       {"s.a_b.bb.span", "s.bb.index", "s.collection.cc.docc"},
       "3 data files: s.a_b.bb.span, s.bb.index, s.collection.cc.docc"},
      {"more than are named", many,
       "10 data files: " + many[0] + ", " + many[1] + ", " + many[2] + ", " + many[3] + ", " +
           many[4] + ", " + many[5] + ", " + many[6] + ", " + many[7] + ", …"},
  };
  for (const Case& c : cases) {
    for (const std::uint8_t mode : {kOpenStandalone, kOpenClustered}) {
      SCOPED_TRACE(std::string(c.name) + (mode == kOpenClustered ? " (clustered)" : ""));
      StoreDir d;
      for (const auto& n : c.files) touch(d.dir / n);
      // Runs after the store was created and the files were added, leaving data files that no
      // metadata describes. No store is open at this point.
      remove_generations(d);
      const std::set<std::string> before = names_in(d.dir.path);
      auto store = d.open(mode);
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().kind(), StoreError::Kind::OpenMetadataStore);
      const std::string text = store.error().to_error().full_message();
      // The path in the message has a literal N where the generation number would be, since no
      // particular number is known to be missing.
      EXPECT_NE(text.find("the metadata generation " + (d.dir / "s.N.metadata").string() +
                          " is missing while the store holds " + c.named),
                std::string::npos)
          << text;
      // Compares the whole directory, so a file renamed to junk and a new metadata file written by
      // the failed open would both be caught.
      EXPECT_EQ(names_in(d.dir.path), before);
    }
  }
  // What a directory without data files holds still makes a new store: a temporary file (set
  // aside, as before) and a follower checkpoint.
  StoreDir d;
  remove_generations(d);
  touch(d.dir / "s.0123456789abcdef0123456789abcdef.tmp");
  ASSERT_TRUE(d.open()) << "a temporary file alone";
  EXPECT_TRUE(names_in(d.dir.path).contains("s.0123456789abcdef0123456789abcdef.tmp.0.junk"));
}

// A disk without room for the metadata checkpoint that every open writes: the open drops the
// fetched files the follower checkpoint keeps (they can be fetched again) and checkpoints; with
// nothing to drop it opens read-only. Either way the store opens and keeps its data.
TEST(StoreOpen, NoRoomForTheCheckpointStillOpens) {
  const std::string tick = "s.0000000000000003.aa.tick";
  // Runs each mode twice: with a follower checkpoint whose files can be dropped to make room, and
  // with none, where the store can only open without checkpointing.
  for (const bool follower_files : {false, true}) {
    for (const std::uint8_t mode : {kOpenStandalone, kOpenClustered}) {
      SCOPED_TRACE(std::string(follower_files ? "with fetched files" : "nothing to drop") +
                   (mode == kOpenClustered ? " (clustered)" : ""));
      StoreDir d;
      // The buffer's file exists and is recorded, so clustered opens are not refused for a missing
      // file.
      touch(d.dir / tick);
      d.edit([&](MetadataBatch& b) { add_stream_buf(b, 1, tick); });
      // An ordinary open first, as every store has had, which brings the records up to date,
      // then commits since its checkpoint, so that the next checkpoint must be written anew.
      ASSERT_TRUE(d.open(mode));
      d.edit([&](MetadataBatch& b) { b.put_store_max_buf_ordering(2); });
      if (follower_files) {
        // The block closes the follower checkpoint before the open under test, which has to be
        // able to delete it.
        auto checkpoint = KeyValueStore::create(d.files().checkpoint_path());
        ASSERT_TRUE(checkpoint);
        // Names a file that the metadata does not list, so it is held for the follower alone and
        // may be given up.
        ASSERT_TRUE(checkpoint->put_display_and_commit(fid(7).to_u128(), "s.held.span"));
        // A file the checkpoint names that the metadata lists too belongs to the store.
        ASSERT_TRUE(checkpoint->put_display_and_commit(fid(8).to_u128(), tick));
        touch(d.dir / "s.held.span");
      }
      std::optional<Result<std::shared_ptr<Store>, StoreError>> opened;
      {
        const auto fired = platform::fired_fault_count(FaultOp::kWrite);
        // Refuses the first write to a metadata file with "no space left". The fault fires once,
        // so a second attempt at the checkpoint succeeds, as it would after room had been made.
        platform::ScopedFault full(FaultOp::kWrite, 1, ENOSPC, ".metadata");
        opened.emplace(d.open(mode));
        EXPECT_EQ(platform::fired_fault_count(FaultOp::kWrite), fired + 1);
      }
      ASSERT_TRUE(*opened) << opened->error().to_error().full_message();
      // Three steps of dereferencing: the optional, the result and the shared pointer. The
      // recorded buffer must still be in the model.
      EXPECT_EQ(counts(***opened).stream_bufs, 1u);
      const std::set<std::string> names = names_in(d.dir.path);
      // Decisive in the rounds with fetched files: the checkpoint names this file too, but the
      // metadata lists it, so dropping the follower's files must spare it.
      EXPECT_TRUE(names.contains(tick));
      EXPECT_FALSE(names.contains("s.held.span"));
      EXPECT_FALSE(names.contains("s.replication.checkpoint"));
      // Dropped files have to be deleted, not renamed: a junk file would go on taking the space
      // that the checkpoint needs.
      for (const auto& n : names) EXPECT_FALSE(n.ends_with(".junk")) << n;
      // Closes the store and frees its lock; the open that follows would otherwise fail with a
      // lock error.
      opened.reset();
      // The next open, with room again, is an ordinary one.
      auto again = d.open(mode);
      ASSERT_TRUE(again) << again.error().to_error().full_message();
      EXPECT_EQ(counts(**again).stream_bufs, 1u);
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
