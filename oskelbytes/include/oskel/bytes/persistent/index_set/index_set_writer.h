#pragma once

// Writing an index set file from a finished builder state, and the stream indexer's commit of
// one. The kernel commit is reached through `IndexSetCommitTarget`, which the store fills.

#include <cstdint>
#include <filesystem>
#include <string>

#include "oskel/bytes/persistent/index_set/index_set.h"
#include "oskel/bytes/persistent/index_set/index_set_builder.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// "{start >> 64:016x}_{end >> 64:016x}.{uuid as 32 hex digits}.index": the file name, without the
// store's prefix, of a new index set of the stable span covering [start, end).
std::string index_set_file_name(u128 start, u128 end, const IndexId& uuid);

// Writes `state` as an index set file at `path` (created new): the kind-8 identifier, then one
// frame per index in the state's order, each body finished for its file offset. A corrupted
// state fails `Corruption` ("could not complete an index over corrupted data"); a state with no
// index writes no file and answers false. A failed write removes the partial file.
Result<bool, IndexSetError> write_index_set(IndexSetBuilder state,
                                            const std::filesystem::path& path);

// What committing an index set needs of the store: where the new file goes and the kernel
// change that adds it to the model (which counts INDEX_SET_CREATE).
class IndexSetCommitTarget {
 public:
  virtual ~IndexSetCommitTarget() = default;
  struct NewFile {
    IndexId file_id{};
    std::filesystem::path path;
  };
  // A fresh id and the path from the store's file naming for the span's range.
  virtual NewFile index_path(u128 start, u128 end) = 0;
  virtual Result<void> commit(const IndexSetModel& model) = 0;
};

class StreamIndexer {
 public:
  // Writes the finished state of the span [start, end) and commits it. A corrupted state stops
  // the program with "attempt to commit an index for a corrupted stable span"; a state with no
  // index writes and commits nothing; after a failed write nothing is committed. A refused
  // commit is `IO` with the kernel's error as its cause, and the written file is removed.
  static Result<void, IndexSetError> commit_index_set(IndexSetBuilder state, u128 start, u128 end,
                                                      std::uint8_t schema,
                                                      IndexSetCommitTarget& target);
};

}  // namespace oskel::bytes
