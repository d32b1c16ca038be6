/*
 * Checks the `.docc` files named by the store's metadata and rewrites damaged ones from the
 * documents that still decode. Checking and salvaging both take their paths from
 * collection_records and their verdict from verify_collection_file, and only salvaging writes.
 * Damage inside a file is a finding that becomes a report line, while an error in the Result ends
 * the whole run.
 */
#include "oskel/tl/operation/collection_verify.h"

#include <utility>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/bytes/persistent/key_value_store/salvage.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/docs/document_collection_reader.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/tl/operation/file_set.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

namespace {

inline constexpr ErrorDomain kCollectionVerifyDomain{"document collection verification",
                                                     ErrorCategory::kIo};

using CollectionError = StoreFileError<kCollectionVerifyDomain>;

std::string shown(const std::filesystem::path& path) {
  return "The `.docc` file " + lossy_path_text(path);
}

// The id text of a document key, or its length when it is no id.
std::string key_text(const bytes::StoreKey& key) {
  const auto id = bytes::store_key_id(key);
  if (!id) return "of " + std::to_string(key.as_bytes().size()) + " bytes";
  return format_u128(*id);
}

// Whether a stored document decodes with the file's codec.
Result<void> decodes(const bytes::Compression& codec, std::span<const std::uint8_t> value) {
  // The decoded text is dropped; only whether decoding succeeds matters.
  std::vector<std::uint8_t> text;
  return codec.decode(bytes::ChunkedPayload::whole(value), text);
}

struct Record {
  bytes::StoreKey key;
  std::filesystem::path path;
};

// Gives all records or none: the first value that does not decode, or name that is refused, ends
// the run before any collection file is opened.
Result<std::vector<Record>, UtilityError> collection_records(const bytes::StoreFiles& files) {
  const bytes::Metadata::Values values = OSKEL_TRY(read_current_metadata(files));
  std::vector<Record> out;
  for (const auto& [key, value] :
       bytes::StoreKey::prefix_range(bytes::metadata_prefix::kCollection).within(values)) {
    auto record = bytes::DocumentCollectionMetadata::decode(value);
    if (!record) {
      return fail(command_failed("reading metadata",
                                 CollectionError::corrupted_value(std::move(record).error())));
    }
    // Keys of another length under the prefix are passed over, but only after their values have
    // decoded.
    if (key.as_bytes().size() != 24) continue;
    const std::string& name = record->file_name;
    // The name must be a single path component. With "../a.docc" the join below, and later the
    // salvage's rewrite, would leave the store's directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return fail(command_failed("inspecting document collection",
                                 CollectionError::outside_store("document collection", name)));
    }
    out.push_back({key, files.join(name)});
  }
  return out;
}

}  // namespace

// Reports the first damage found, not all of it. A failed replay counts as damage, so that salvage
// takes the file up, while a reader that cannot be opened is returned as an error.
Result<CollectionFinding> verify_collection_file(const std::filesystem::path& path) {
  CollectionFinding out{path, std::nullopt, std::nullopt};
  auto replay = bytes::KeyValueStore::replay(path);
  if (!replay) {
    out.damage = std::move(replay).error();
    return out;
  }
  // An unfinished end is noted apart from damage, and the entries are still checked.
  if (replay->truncated) out.unfinished_at = replay->committed_end;
  auto reader = bytes::KeyValueReader::open(replay->snapshot, replay->readers);
  if (!reader) return fail(std::move(reader).error());
  // A codec that cannot be made is damage only once an entry needs it, so a file without entries
  // passes.
  auto codec = bytes::Compression::from_file_meta(reader->meta_bytes());
  for (const auto& [key, location] : reader->snapshot().entries) {
    if (key.as_bytes().size() != 16) {
      out.damage = CollectionError::finding(
          "the key " + key_text(key) + " is no document id: " +
          bytes::DocumentKeyError::invalid_encoding().to_error().message());
      return out;
    }
    if (!codec) {
      out.damage = codec.error().to_error();
      return out;
    }
    if (auto ok = decodes(*codec, reader->value_at(location)); !ok) {
      out.damage = CollectionError::finding("the document " + key_text(key) + " does not decode",
                                            std::move(ok).error());
      return out;
    }
  }
  return out;
}

// The returned lines are the damaged files, so an empty result means no damage was found. `notes`
// may be null, and a damaged file gets no note about its unfinished end.
Result<std::vector<std::string>, UtilityError> check_collections(const bytes::StoreFiles& files,
                                                                 std::vector<std::string>* notes) {
  std::vector<std::string> lines;
  for (const Record& r : OSKEL_TRY(collection_records(files))) {
    auto found = verify_collection_file(r.path);
    if (!found) return fail(command_failed("inspecting document collection", found.error()));
    if (found->damage) {
      lines.push_back(shown(r.path) + " is corrupted: " + error_chain_text(*found->damage));
    } else if (found->unfinished_at && notes != nullptr) {
      notes->push_back(shown(r.path) + " ends in a transaction that an interrupted commit left "
                       "unfinished at offset " + std::to_string(*found->unfinished_at) +
                       ", which every read ignores");
    }
  }
  return lines;
}

// Files are handled one at a time, so an error on a later file leaves the earlier ones already
// rewritten, and their lines are not returned.
Result<std::vector<std::string>, UtilityError> salvage_collections(const bytes::StoreFiles& files) {
  std::vector<std::string> lines;
  for (const Record& r : OSKEL_TRY(collection_records(files))) {
    auto found = verify_collection_file(r.path);
    if (!found) return fail(command_failed("inspecting document collection", found.error()));
    // Files without damage are left untouched, including those that merely end in an unfinished
    // transaction.
    if (!found->damage) continue;
    auto view = platform::MappedRegion::map_file(r.path);
    if (!view) {
      return fail(command_failed("reading " + lossy_path_text(r.path), view.error().to_error()));
    }
    const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(view->data()),
                                             static_cast<std::size_t>(view->size()));
    bytes::KeyValueSalvage salvage = bytes::salvage_key_value_bytes(file);
    // The documents are written back under the file's own header, so that they decode with the
    // codec they were encoded with; a damaged header gives a file without meta records.
    bytes::Bytes out;
    if (salvage.header_end != 0) {
      out.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(salvage.header_end));
    } else {
      const auto ident = bytes::FileIdentifier::bytes(bytes::FileIdentifierKind::KeyValueStore);
      out.assign(ident.begin(), ident.end());
    }
    std::span<const std::uint8_t> meta;
    // The meta records run from offset 13 to the end of the header: a header_end of 40 gives 27
    // bytes. A header_end of 13 or less leaves the span empty.
    if (salvage.header_end > 13) meta = file.subspan(13, salvage.header_end - 13);
    auto codec = bytes::Compression::from_file_meta(meta);
    // The dropped count starts with what the salvage itself lost. With 2 lost and 5 entries of
    // which 1 does not decode, the report says 4 sound and 3 damaged.
    std::size_t kept = 0, dropped = salvage.lost.size();
    for (const auto& [key, value] : salvage.entries) {
      // A document is kept only as a read would take it: an id key and a value that decodes.
      if (key.as_bytes().size() != 16 || !codec || !decodes(*codec, value)) {
        ++dropped;
        continue;
      }
      bytes::KeyValueOperation::encode_put(out, key.as_bytes(), value);
      ++kept;
    }
    // The kept documents form one transaction, which a replay takes as committed only with this
    // closing record. With none kept, the new file is just its header.
    if (kept != 0) bytes::KeyValueOperation::encode_commit(out);
    // The new bytes are complete before the file is replaced, and the original is kept under
    // another name, where the dropped documents can still be found.
    const std::filesystem::path aside = OSKEL_TRY(replace_keeping_original(files, r.path, out));
    lines.push_back("Rewrote `.docc` file " + lossy_path_text(r.path) + " with its " +
                    std::to_string(kept) + " sound documents, setting aside " +
                    std::to_string(dropped) + " damaged documents in " + lossy_path_text(aside) +
                    ": " + error_chain_text(*found->damage));
  }
  return lines;
}

}  // namespace oskel::tl
