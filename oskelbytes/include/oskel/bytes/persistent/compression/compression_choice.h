#pragma once

// The compression decision for a data file about to be built: dictionary compression (jz1 with a
// dictionary drawn from the store's shared trainer) when the file is large enough and the
// trainer's promoted fragments cover enough of what it has seen, else the fallback scheme, which is
// what a file without a compression entry in its meta records is read with. Each decision raises
// one counter of the file's data kind.

#include <cstdint>
#include <optional>

#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/std/error.h"
#include "oskel/std/saturate.h"

namespace oskel::bytes {

// Which part of the store the new file belongs to; it selects the counters.
enum class CompressionDataKind : std::uint8_t { Stream = 0, Series = 1, Docs = 2 };

// The dictionary size for a file of `estimated_size` bytes when the dictionary may take
// `percent` of it: (percent / 100) * size in double precision, saturated into a u64 (a negative
// or not-a-number product gives 0, one of 2^64 or more the largest u64).
std::uint64_t dictionary_budget(std::uint64_t percent, std::uint64_t estimated_size);

class CompressionChooser {
 public:
  CompressionChooser() = default;
  explicit CompressionChooser(std::optional<TrainerWithSettings> trainer)
      : trainer_(std::move(trainer)) {}

  // Decides for a new file of `kind` whose size is estimated at `estimated_size` bytes; on
  // choosing the dictionary writes the jz1 entry into `meta`, on a fallback leaves `meta` alone.
  // The trainer's lock is held from the coverage check through the dictionary's encoding, so the
  // dictionary written is the one whose coverage was judged. The error is the entry's write.
  Result<void> choose(CompressionDataKind kind, std::uint64_t estimated_size,
                      FileMetaValues& meta) const;

 private:
  std::optional<TrainerWithSettings> trainer_;
};

}  // namespace oskel::bytes
