#include "oskel/bytes/persistent/storage_errors.h"

#include <span>
#include <string_view>

namespace oskel::bytes {
namespace {

struct VariantText {
  std::string_view name;
  std::string_view message;
};

constexpr VariantText kMetadata[] = {
    {"Create", "failed to create a metadata store"},
    {"Open", "failed to open a metadata store"},
    {"InvalidKey", "a key stored in the metadata is invalid"},
    {"ReadPayload", "failed to read a metadata value"},
    {"BeginTransaction", "failed to begin a transaction"},
    {"CommitTransaction", "failed to commit a transaction"},
    {"Checkpoint", "failed to checkpoint the store"},
    {"Poisoned", "attempt to use a poisoned metadata store"},
};

constexpr VariantText kStoreFile[] = {
    {"IngestBufCreate", "could not create ingest buf"},
    {"IngestBufOpen", "could not open ingest buf"},
    {"IngestBufClose", "could not close ingest buf"},
    {"StableSpanOpen", "could not open stable span"},
    {"StableSpanClose", "could not close stable span"},
    {"IndexOpen", "could not open index"},
    {"IndexClose", "could not close index"},
    {"ColumnSpanOpen", "could not open column span"},
    {"ColumnSpanClose", "could not close column span"},
    {"KeyValueStoreCreate", "could not create key-value store"},
    {"KeyValueStoreOpen", "could not open key-value store"},
    {"DocumentCollectionClose", "could not close key-value store"},
    {"Quarantined", "the file has been quarantined due to a previously observed corruption"},
    {"SetMeta", "could not set metadata"},
};

constexpr VariantText kTickRead[] = {
    {"BeginReadTick", "error attempting to open a tick to read"},
    {"BeginReadSpan", "error attempting to open a tick to read"},
    {"InvalidReadRange", ""},
    {"InvalidFileSet", "the file set couldn't be fully applied to the planned read"},
    {"BuildFileSet", "error attempting to build a file set"},
    {"PlanRead", "error planning a read"},
    {"ReadTickRecord", "error attempting to read from a tick"},
    {"ReadRecordPayload", "error attempting to read an event payload"},
    {"DecompressEvent", "error attempting to decompress an event"},
    {"ToData", "failed to convert into data"},
    {"Eval", "error evaluating the next record to read"},
    {"AlreadyComplete", "the read transaction is already complete"},
};

constexpr VariantText kDocRead[] = {
    {"MissingDocumentCollection", ""},
    {"OpenDocumentCollection", "error attempting to open a document collection"},
    {"ReadDocumentCollection", "error attempting to read from a document collection"},
    {"ReadPayload", "error attempting to read a document payload"},
    {"ReadMeta", "error reading key-value store metadata"},
    {"Eval", "error evaluating the next document to read"},
    {"AlreadyComplete", "the read transaction is already complete"},
};

constexpr VariantText kDocWrite[] = {
    {"MissingDocumentCollection", ""},
    {"OpenDocumentCollection", "error attempting to open a document collection"},
    {"BeginDocumentCollection", "error attempting to begin a transaction for a document collection"},
    {"ReadMeta", "error reading key-value store metadata"},
    {"CompressDocumentCollectionPayload", "error compressing a document collection payload"},
    {"SetDocumentCollectionRecord", "error attempting to set a record in a document collection"},
    {"RemoveDocumentCollectionRecord",
     "error attempting to remove a record from a document collection"},
    {"CommitDocumentCollection", "error attempting to commit a document collection"},
    {"CheckpointDocumentCollection", "error attempting to commit a document collection"},
    {"CommitWrite", "error committing document collection write metadata"},
    {"BeginCheckpoint", "failed to begin a checkpoint"},
    {"WriteCheckpoint", "failed to write a checkpoint"},
    {"CompleteCheckpoint", "failed to complete a checkpoint"},
    {"CommitCheckpoint", "error committing document collection checkpoint metadata"},
    {"AlreadyComplete", "the write transaction is already complete"},
};

std::string debug_with_cause(std::string_view name, const std::optional<Error>& cause) {
  std::string out(name);
  if (cause) out += "(" + error_debug(*cause) + ")";
  return out;
}

Error make_error(const ErrorDomain& domain, int code, std::string message,
                 const std::optional<Error>& cause) {
  if (cause) return Error(domain, code, std::move(message), *cause);
  return Error(domain, code, std::move(message));
}

}  // namespace

std::string error_debug(const Error& e) { return "Error(\"" + e.full_message() + "\")"; }

std::string FileMetaError::message() const {
  switch (kind_) {
    case Kind::ValueTooBig:
      return "a value of " + std::to_string(len_) + " bytes is too big to write as a meta value";
    case Kind::Write: return "failed to write a meta frame";
    case Kind::InvalidLength: return "read an invalid value length of " + std::to_string(len_);
    case Kind::TruncatedHeader: return "the reader contains an incomplete header";
    case Kind::InvalidValue: return "a meta value is invalid";
  }
  return {};
}

std::string FileMetaError::debug() const {
  switch (kind_) {
    case Kind::ValueTooBig: return "ValueTooBig { len: " + std::to_string(len_) + " }";
    case Kind::Write: return debug_with_cause("Write", cause_);
    case Kind::InvalidLength: return "InvalidLength { len: " + std::to_string(len_) + " }";
    case Kind::TruncatedHeader: return "TruncatedHeader";
    case Kind::InvalidValue: return debug_with_cause("InvalidValue", cause_);
  }
  return {};
}

Error FileMetaError::to_error() const {
  return make_error(kFileMetaDomain, static_cast<int>(kind_), message(), cause_).with_detail(*this);
}

std::string MetadataError::message() const {
  return std::string(kMetadata[static_cast<int>(kind_)].message);
}
std::string MetadataError::debug() const {
  return debug_with_cause(kMetadata[static_cast<int>(kind_)].name, cause_);
}
Error MetadataError::to_error() const {
  return make_error(kMetadataDomain, static_cast<int>(kind_), message(), cause_).with_detail(*this);
}

std::string StoreFileError::message() const {
  return std::string(kStoreFile[static_cast<int>(kind_)].message);
}
std::string StoreFileError::debug() const {
  return debug_with_cause(kStoreFile[static_cast<int>(kind_)].name, cause_);
}
Error StoreFileError::to_error() const {
  return make_error(kStoreFileDomain, static_cast<int>(kind_), message(), cause_)
      .with_detail(*this);
}

std::string RangeBound::debug() const {
  switch (kind) {
    case Kind::Included: return "Included(" + std::to_string(value) + ")";
    case Kind::Excluded: return "Excluded(" + std::to_string(value) + ")";
    case Kind::Unbounded: return "Unbounded";
  }
  return {};
}

std::string TickReadError::message() const {
  if (kind_ == Kind::InvalidReadRange)
    return "range bounds " + start_.debug() + ".." + end_.debug() + " are invalid";
  return std::string(kTickRead[static_cast<int>(kind_)].message);
}
std::string TickReadError::debug() const {
  if (kind_ == Kind::InvalidReadRange)
    return "InvalidReadRange { start: " + start_.debug() + ", end: " + end_.debug() + " }";
  return debug_with_cause(kTickRead[static_cast<int>(kind_)].name, cause_);
}
Error TickReadError::to_error() const {
  return make_error(kTickReadDomain, static_cast<int>(kind_), message(), cause_).with_detail(*this);
}

std::string DocumentCollectionReadError::message() const {
  if (kind_ == Kind::MissingDocumentCollection)
    return "there is no document collection for `" + collection_name_ + "`";
  return std::string(kDocRead[static_cast<int>(kind_)].message);
}
std::string DocumentCollectionReadError::debug() const {
  if (kind_ == Kind::MissingDocumentCollection)
    return "MissingDocumentCollection { collection_name: \"" + collection_name_ + "\" }";
  return debug_with_cause(kDocRead[static_cast<int>(kind_)].name, cause_);
}
Error DocumentCollectionReadError::to_error() const {
  return make_error(kDocumentCollectionReadDomain, static_cast<int>(kind_), message(), cause_)
      .with_detail(*this);
}

std::string DocumentCollectionWriteError::message() const {
  if (kind_ == Kind::MissingDocumentCollection)
    return "there is no document collection for `" + collection_name_ + "`";
  return std::string(kDocWrite[static_cast<int>(kind_)].message);
}
std::string DocumentCollectionWriteError::debug() const {
  if (kind_ == Kind::MissingDocumentCollection)
    return "MissingDocumentCollection { collection_name: \"" + collection_name_ + "\" }";
  return debug_with_cause(kDocWrite[static_cast<int>(kind_)].name, cause_);
}
Error DocumentCollectionWriteError::to_error() const {
  return make_error(kDocumentCollectionWriteDomain, static_cast<int>(kind_), message(), cause_)
      .with_detail(*this);
}

}  // namespace oskel::bytes
