/*
 * Tells whether an error means that a file's content is unusable, judging by the root cause and
 * not by the errors wrapped around it. The root is tried as an I/O error, then as a file
 * identifier error, then against the list of damage domains.
 */
#include "oskel/bytes/store/indexing/corruption_check.h"

#include "oskel/bytes/persistent/column_path_index_error.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_errors.h"
#include "oskel/bytes/persistent/key_value_store/error.h"
#include "oskel/bytes/persistent/serial_value.h"
#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::bytes {
namespace {

// Domains whose errors always mean that the file's bytes are damaged.
constexpr const ErrorDomain* kDamagedBytes[] = {
    &kIngestBufCorruptionDomain, &kStableSpanFrameDomain, &kKeyValueFrameDomain,
    &kColumnSpanCorruptionDomain, &kCrcBlockDomain, &kSerialDomain,
};

}  // namespace

bool is_corruption_error(const Error& error) {
  const Error root = error.root();
  // An I/O root is decided here: a missing file, invalid data or an early end count, and any other
  // kind answers false.
  if (root.is(kIoErrorDomain) || root.is(kIoErrorPathDomain) || root.is(platform::kPlatformDomain)) {
    const IoErrorKind kind = io_error_kind(root);
    return kind == IoErrorKind::NotFound || kind == IoErrorKind::InvalidData ||
           kind == IoErrorKind::UnexpectedEof;
  }
  // In this domain a single code counts, which is why it is not in the list above.
  if (root.is(kFileIdentifierDomain))
    return root.code() == static_cast<int>(FileIdentifierError::Kind::InvalidIdent);
  for (const ErrorDomain* d : kDamagedBytes)
    if (root.is(*d)) return true;
  return false;
}

}  // namespace oskel::bytes
