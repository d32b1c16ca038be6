/*
 * Turns a finished set of index builders into a file and registers that file with a commit target.
 * write_index_set writes an identifier followed by one frame per index, each a header and the body
 * its builder produces. commit_index_set then syncs the directory and only after that commits, so
 * a committed entry never precedes a durable file name. Failures once the file exists remove it
 * before the error is returned.
 */
#include "oskel/bytes/persistent/index_set/index_set_writer.h"

#include <cstdio>

#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/file_writer.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/hex.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {
namespace {

Error path_error(const IoErrorPath& e) { return e.to_error_naming_path(); }

}  // namespace

// The low 64 bits of both bounds are left out, so ranges that differ only there share the part
// before the dot and are told apart by the id.
std::string index_set_file_name(u128 start, u128 end, const IndexId& uuid) {
  // Named as the span files are: the high halves of the range, then the identifier in plain hex.
  std::string name = hex_padded(static_cast<std::uint64_t>(start >> 64), 16);
  name += '_';
  name += hex_padded(static_cast<std::uint64_t>(end >> 64), 16);
  name += '.';
  append_hex(name, uuid);
  name += ".index";
  return name;
}

// Returns true when a file was written and flushed, and false when there was nothing to index and
// no file was created. Callers must not refer to the path after false.
Result<bool, IndexSetError> write_index_set(IndexSetBuilder state,
                                            const std::filesystem::path& path) {
  if (state.corrupted())
    return fail(IndexSetError::corruption("could not complete an index over corrupted data"));
  if (state.kinds().empty()) return false;
  using K = IndexSetError::Kind;

  auto created = FileWriter::create_new(path);
  if (!created) return fail(IndexSetError::wrapping(K::FileCreate, path_error(created.error())));
  FileWriter writer = std::move(*created);
  FileDiscardGuard guard(path);
  if (auto r = FileIdentifier::write(FileIdentifierKind::IndexSet, writer); !r) {
    guard.remove_file_once();
    return fail(IndexSetError::wrapping(K::FileInit, std::move(r).error()));
  }
  // Position in the file where the next frame begins. It has to advance by exactly what is
  // written, because each builder is told where its body will land.
  std::uint64_t offset = 8;
  std::vector<std::uint8_t> header;
  for (auto& [id, slot] : state.kinds()) {
    if (index_kind_by_tag(slot.tag) == nullptr) {
      guard.remove_file_once();
      return fail(IndexSetError::frame(IndexSetFormatError::unknown_kind(slot.tag)));
    }
    // The body starts after its frame header, so that is the offset finish receives. take()
    // empties the slot, which means a builder can be finished only once.
    auto body = slot.builder.take()->finish(offset + kIndexSetFrameHeader);
    if (!body) {
      guard.remove_file_once();
      return fail(std::move(body).error());
    }
    // The frame header stores the body size as a u32, so 4294967295 bytes is the largest body that
    // fits.
    if (body->size() > 0xFFFFFFFFu) {
      guard.remove_file_once();
      return fail(IndexSetError::wrapping(K::Write, IndexSetError::plain(K::BodyTooLarge)));
    }
    // The buffer is reused between frames. Field order is id, tag, body checksum, body size, and
    // the checksum covers the body alone.
    header.clear();
    header.insert(header.end(), id.begin(), id.end());
    put_le32(header, slot.tag);
    put_le32(header, crc32c(*body));
    put_le32(header, static_cast<std::uint32_t>(body->size()));
    for (const auto* part : {&header, &*body}) {
      if (auto w = writer.write_all(*part); !w) {
        guard.remove_file_once();
        return fail(IndexSetError::wrapping(K::Write, path_error(w.error())));
      }
    }
    offset += kIndexSetFrameHeader + body->size();
  }
  if (auto s = writer.flush_reporting_path(); !s) {
    guard.remove_file_once();
    return fail(IndexSetError::wrapping(K::Sync, path_error(s.error())));
  }
  return true;
}

Result<void, IndexSetError> StreamIndexer::commit_index_set(IndexSetBuilder state, u128 start,
                                                            u128 end, std::uint8_t schema,
                                                            IndexSetCommitTarget& target) {
  // A corrupted state is a caller error here and panics, whereas write_index_set reports the same
  // condition as an ordinary error.
  if (state.corrupted()) panic("attempt to commit an index for a corrupted stable span");
  if (state.kinds().empty()) return {};
  IndexSetCommitTarget::NewFile file = target.index_path(start, end);
  const bool written = OSKEL_TRY(write_index_set(std::move(state), file.path));
  // With no file written there is nothing to sync or commit, and this still counts as success.
  if (!written) return {};
  // The file was created under its final name: that name must survive a crash before the commit
  // that refers to it.
  std::filesystem::path dir = file.path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto s = platform::sync_directory(dir); !s) {
    // No commit refers to the file yet, so it can be removed without leaving a dangling entry.
    FileDiscardGuard(file.path).remove_file_once();
    return fail(IndexSetError::wrapping(IndexSetError::Kind::Sync, std::move(s).error()));
  }
  if (auto c = target.commit(
          IndexSetModel{FileId{file.file_id}, file.path, static_cast<Schema>(schema)});
      !c) {
    FileDiscardGuard(file.path).remove_file_once();
    return fail(IndexSetError::wrapping(IndexSetError::Kind::IO, std::move(c).error()));
  }
  return {};
}

}  // namespace oskel::bytes
