#pragma once

// The analyses that `check` and `repair` run over a store whose lock they hold: the metadata
// against the data files on disk, the stream ingest buffers scanned for corruption, the trimming
// of corrupt buffers and the removal of the records the 2026.1 release writes. Each returns the
// report lines of what it found or did.
//
// What only looks reads the metadata through a replay of its current generation file, which opens
// nothing for writing: a check leaves the store directory byte for byte as it found it. What
// repairs opens that same file for writing and commits its changes in one batch.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// The store's metadata generation files, current one first: the one the store open keeps (the
// smallest generation), then every later one, left over from a checkpoint that did not finish.
Result<std::vector<std::filesystem::path>> list_metadata_files(const bytes::StoreFiles& files);

// The committed values of one metadata generation file, read without opening it for writing;
// every value is checked to decode as the form its key names. A file without a committed
// transaction is damaged, not empty.
Result<bytes::Metadata::Values> read_metadata_values(const std::filesystem::path& path);

// The committed values of the store's current metadata file, read as above; a store without
// metadata files, or one that cannot be read, fails with "opening metadata store".
Result<bytes::Metadata::Values, UtilityError> read_current_metadata(const bytes::StoreFiles& files);

// The store's current metadata file opened for a repair's transaction; a store without metadata
// files, or one that cannot be opened, fails with "opening metadata store".
Result<bytes::Metadata, UtilityError> open_current_metadata(const bytes::StoreFiles& files);

// A store whose creation was cut short before its first metadata generation was placed: no
// generation, and no data file that a commit could have named. Its next open creates it as the
// creation would have, so this is no damage; the note that says so, or none for any other store.
Result<std::optional<std::string>, UtilityError> unfinished_creation(
    const bytes::StoreFiles& files);

// Compares the metadata with the data files on disk. Check mode only counts; repair mode deletes
// the later metadata files and, in one committed batch, the records of missing files and the
// index set of spans whose index file is missing.
Result<std::vector<std::string>, UtilityError> store_problem_analysis(
    const bytes::StoreFiles& files, bool repair);

// Replaces the data file at `path` with `bytes`, keeping the original whole under a junk name
// beside it, which is returned: the bytes go to a temporary file of the store and are synced, the
// original is copied to the junk name and synced, and the temporary file is renamed over it.
Result<std::filesystem::path, UtilityError> replace_keeping_original(
    const bytes::StoreFiles& files, const std::filesystem::path& path,
    std::span<const std::uint8_t> bytes);

// The full read of every ingest buffer, of the stream and then of the series, each in metadata
// key order (bytes::verify_ingest_buffer_file): one problem line per damage a read meets (the
// framing, then each damaged record), and into `notes` one line per buffer that ends in what an
// interrupted write left, which reads ignore.
Result<std::vector<std::string>, UtilityError> check_ingest_buffers(
    const bytes::StoreFiles& files, std::vector<std::string>* notes = nullptr);

// Mends what `check_ingest_buffers` finds. A buffer whose only fault lies after its last whole
// block is cut back to it. One with damaged records, or with whole records that damage cut off
// from their block's end marker, is written anew with every sound record and its original kept
// as junk (`replace_keeping_original`). A record whose write head lies past the new length, or
// whose buffer was written anew, gets the new length as its write head, so that the buffer stays
// readable.
Result<std::vector<std::string>, UtilityError> trim_ingest_buffers(const bytes::StoreFiles& files);

// Deletes the stream ingest buffer and stable span records and the index sets that no older-form
// span refers to; the data files stay.
Result<std::vector<std::string>, UtilityError> remove_2026_1_records(
    const bytes::StoreFiles& files);

}  // namespace oskel::tl
