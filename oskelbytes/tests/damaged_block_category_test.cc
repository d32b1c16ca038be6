// Damage the block decoders and scanners find in stored bytes: whichever decoder meets it, the
// innermost error has the corruption category, while its I/O kind and its sentences stay those
// the callers and the users know.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/index_set/index_set.h"
#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/kernel/store_lock.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;
using testing::to_bytes;

// The error of decoding `framed` as one contiguous payload, or as the two pieces it is cut into
// at `cut`, as a record across page frames arrives.
Error snappy_failure(const Bytes& framed, std::size_t cut = 0) {
  Bytes out;
  // A `cut` of 0 selects the contiguous form, which the expected sentences show as "chunks: 0";
  // any other value gives two half-open ranges meeting at `cut`. With 14 framed bytes and a cut of
  // 13 these are 0..13 and 13..14, shown as "chunks: 2".
  auto payload = cut == 0 ? ChunkedPayload::whole(framed)
                          : ChunkedPayload::from_chunks(
                                framed, std::vector<ChunkRange>{{0, cut}, {cut, framed.size()}});
  auto r = snappy_frame_decode(std::move(payload), out);
  // A decode that succeeds yields a placeholder error instead of reading `r.error()` on a value.
  // No case expects the message "decoded", so an input wrongly accepted shows up as a failed
  // comparison.
  return r ? Error::generic("decoded") : r.error();
}

Bytes snappy_chunk(std::uint8_t type, const Bytes& body, std::uint32_t masked_crc) {
  // The 24-bit length counts the four checksum bytes as well as the body, but not the type or
  // itself. For "hello" it is 5 + 4 = 9 and the whole chunk takes 1 + 3 + 9 = 13 bytes, the "len:
  // 13" of the first case. The checksum is stored as passed, so callers mask it first or hand in a
  // wrong one.
  return ByteWriter()
      .u8(type)
      .u24(static_cast<std::uint32_t>(body.size() + 4))
      .u32(masked_crc)
      .raw(body)
      .take();
}

Error jz_failure(const Bytes& stored) {
  Bytes out;
  auto r = jz_decode(stored, JzDictionary::empty(), out);
  return r ? Error::generic("decoded") : r.error();
}

// "hello" as jz stores it, with its checksum's first byte changed.
Bytes jz_with_bad_checksum() {
  Bytes stored;
  // Encoded with the same empty dictionary that `jz_failure` decodes with, so the checksum is the
  // only thing that disagrees.
  EXPECT_TRUE(jz_encode(JzDictionary::empty(), to_bytes("hello"), stored));
  // The checksum is the last four bytes, little-endian, so this is its low byte. XOR with 0xFF
  // flips all eight bits, so the result differs from the original whatever the value was.
  stored[stored.size() - 4] ^= 0xFF;
  return stored;
}

// What the jz decoder says of jz_with_bad_checksum(): the checksum it computes is the one the
// encoder stored, before its low byte was changed.
std::string jz_bad_checksum_message() {
  const Bytes stored = jz_with_bad_checksum();
  // `kept` is the damaged word, which the decoder reports as expected; `kept ^ 0xFF` undoes the
  // flip and gives the checksum it computes. A true checksum of 0x11223344 would be stored as
  // 0x112233BB, and the XOR restores the 44.
  const std::uint32_t kept = load_u32_le(stored.data() + stored.size() - 4);
  return "jz failed to decompressing value: the decompressed checksum " +
         std::to_string(kept ^ 0xFF) + " does not match the expected checksum " +
         std::to_string(kept);
}

Error uncompressed_failure(const Bytes& stored) {
  auto r = uncompressed_payload_decode(stored);
  return r ? Error::generic("decoded") : r.error();
}

// A legacy checkpoint record whose body (checksum intact) counts five entries and holds none.
Error legacy_checkpoint_failure() {
  // The body is only the eight-byte count. Its checksum is computed over those same bytes, so the
  // failure comes from running out of input at the first entry and not from a checksum mismatch.
  const Bytes body = ByteWriter().u64(5).take();
  const Bytes record = ByteWriter()
                           .u8(kKeyValueTagLegacyCheckpoint)
                           .u32(static_cast<std::uint32_t>(body.size()))
                           .u32(crc32c(body))
                           .raw(body)
                           .take();
  auto r = KeyValueCheckpointRecord::parse(record, 0);
  return r ? Error::generic("parsed") : r.error();
}

// A store's lock file of three bytes at `path`: cut before its identifier ends.
Error cut_lock_file_failure(const std::filesystem::path& path) {
  // The stream is a temporary, destroyed at the end of this statement, so the three bytes are
  // flushed and the file closed before `acquire` opens it.
  std::ofstream(path, std::ios::binary) << "abc";
  auto r = StoreLock::acquire(path);
  return r ? Error::generic("locked") : r.error().to_error();
}

// Runs a table of damaged inputs, one or more per decoder, and holds each resulting error to the
// same checks. The category is tested on the innermost cause, while the kind is tested on both the
// returned error and that cause, since wrapping may change it: an empty jz value returns
// InvalidData over a root of UnexpectedEof.
TEST(DamagedBlockCategory, DamageIsCorruptionWithItsKindAndSentenceKept) {
  testing::ScratchDir dir;
  const std::filesystem::path lock_file = dir / "stem.oskel";
  const Bytes hello = to_bytes("hello");
  // Snappy frames store the CRC in masked form, and the bad-checksum sentence prints masked values
  // too, so this one number serves both the sound chunk and the expected text.
  const std::uint32_t hello_crc = snappy_mask_crc(crc32c(hello.data(), hello.size()));
  const Bytes sound_chunk = snappy_chunk(0x01, hello, hello_crc);
  Bytes cut_head = sound_chunk;
  // A lone type byte after a complete chunk: the decoder gets through the first 13 bytes, then
  // finds a chunk head with no length. Cutting at `sound_chunk.size()` puts that byte alone in the
  // second piece.
  cut_head.push_back(0x01);
  struct Case {
    const char* name;
    // Deferred so that each decode runs inside the loop, under its own trace. The lambdas capture
    // the locals above by reference, which works because they are called before the test returns.
    std::function<Error()> failure;
    IoErrorKind kind;       // of the error the decoder returns
    IoErrorKind root_kind;  // of its innermost cause
    std::string message;    // the full message
  };
  const Case cases[] = {
      {"snappy chunk checksum", [&] { return snappy_failure(snappy_chunk(0x01, hello, 7)); },
       IoErrorKind::InvalidData, IoErrorKind::InvalidData,
       "snappy error reading uncompressed chunk in PersistentReadPayload { src: ChunkedPayload { "
       "len: 13, chunks: 0 } }: corrupt input (bad checksum; expected: 7, got: " +
           std::to_string(hello_crc) + ")"},
      {"snappy chunk head cut short", [&] { return snappy_failure(cut_head, sound_chunk.size()); },
       IoErrorKind::UnexpectedEof, IoErrorKind::UnexpectedEof,
       "snappy error reading unbuffered chunk type in PersistentReadPayloadReader { src: "
       "ChunkedPayload { len: 14, chunks: 2 } }: failed to fill whole buffer"},
      {"snappy block length",
       [&] { return snappy_failure(snappy_chunk(0x00, Bytes(6, 0xFF), hello_crc)); },
       IoErrorKind::InvalidData, IoErrorKind::InvalidData,
       "snappy: corrupt input (invalid block length)"},
      {"snappy block body",
       [&] {
         // 0x05 announces five decoded bytes, so the length is well formed and the fault lies in
         // the body: 0xFF is the tag of a copy with a four-byte offset, and only one byte follows
         // it.
         return snappy_failure(snappy_chunk(0x00, {0x05, 0xFF, 0xFF}, hello_crc));
       },
       IoErrorKind::InvalidData, IoErrorKind::InvalidData,
       "snappy error decompressing unbuffered chunk into output in PersistentReadPayload { src: "
       "ChunkedPayload { len: 11, chunks: 0 } }: snappy: corrupt input"},
      {"jz zeroed header",
       [] {
         return jz_failure({0x00, 0x01});
       },
       IoErrorKind::InvalidData, IoErrorKind::InvalidData, "the compressed header is zeroed"},
      {"jz value cut short", [] { return jz_failure({}); }, IoErrorKind::InvalidData,
       IoErrorKind::UnexpectedEof, "jz failed to read vlen: the input is truncated"},
      {"jz checksum", [] { return jz_failure(jz_with_bad_checksum()); }, IoErrorKind::InvalidData,
       IoErrorKind::InvalidData, jz_bad_checksum_message()},
      {"jz dictionary cut short",
       [] {
         auto r = load_dictionary(Bytes{1, 2});
         return r ? Error::generic("loaded") : r.error();
       },
       IoErrorKind::InvalidData, IoErrorKind::InvalidData,
       "jz failed to reading dictionary hitmap length: the input has been truncated"},
      {"uncompressed CRC cut short",
       [] {
         // Two bytes cannot hold the four-byte CRC that leads an uncompressed payload, so this
         // fails as a short read; the next case has a full CRC and fails on its value.
         return uncompressed_failure({1, 2});
       },
       IoErrorKind::UnexpectedEof, IoErrorKind::UnexpectedEof,
       "uncompressed payload contains a truncated CRC"},
      {"uncompressed CRC",
       [] { return uncompressed_failure(ByteWriter().u32(1).str("hello").take()); },
       IoErrorKind::InvalidData, IoErrorKind::InvalidData,
       "uncompressed payload with 5 bytes CRC " + std::to_string(crc32c(hello.data(), 5)) +
           " doesn't match the expected value 1"},
      {"index set cut before its identifier ends",
       [] {
         auto r = IndexSet::open(Bytes(7, 0x41), nullptr);
         // Some decoders return an error type of their own; `to_error` brings it to the common
         // `Error` that the table compares.
         return r ? Error::generic("opened") : r.error().to_error();
       },
       IoErrorKind::Other, IoErrorKind::UnexpectedEof,
       "file is not an index file: failed to fill whole buffer"},
      {"file identifier cut short",
       [] {
         const Bytes four(4, 0x10);
         ByteReader r(four);
         auto kind = FileIdentifier::read(r);
         return kind ? Error::generic("read") : kind.error().to_error();
       },
       IoErrorKind::Other, IoErrorKind::UnexpectedEof,
       "could not read file identifier: failed to fill whole buffer"},
      {"key-value legacy checkpoint body cut short", legacy_checkpoint_failure, IoErrorKind::Other,
       IoErrorKind::UnexpectedEof,
       "failed to encode or decode a checkpoint: unexpected end of file"},
      {"store lock file cut short", [&] { return cut_lock_file_failure(lock_file); },
       IoErrorKind::Other, IoErrorKind::UnexpectedEof,
       "the file header does not identify a lock file: " + lock_file.string() +
           ": could not read file identifier: insufficient data to read a file identifier"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure below. The checks are EXPECT, not ASSERT, so one bad case does
    // not hide the ones after it.
    SCOPED_TRACE(c.name);
    const Error e = c.failure();
    EXPECT_EQ(e.root().category(), ErrorCategory::kCorruption) << e.full_message();
    EXPECT_EQ(io_error_kind(e), c.kind) << e.full_message();
    EXPECT_EQ(io_error_kind(e.root()), c.root_kind) << e.full_message();
    EXPECT_EQ(e.full_message(), c.message);
    // Asked of the outer error, unlike the category check above: a caller holding a wrapped error
    // must get the answer without unwrapping it first.
    EXPECT_TRUE(is_corruption_error(e)) << e.full_message();
  }
}

}  // namespace
}  // namespace oskel::bytes
