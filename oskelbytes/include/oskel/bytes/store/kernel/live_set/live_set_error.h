#pragma once

// The error of live-set operations, declared from its table (see oskel/std/error_table.h). Every
// variant but `Quarantined` and `Missing` carries the failing operation's error as its cause.
// `Missing` is a store whose kernel was built without a live set: every opened store has one, so
// it is a broken invariant.

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kLiveSetDomain{"live set", ErrorCategory::kInternal};

class LiveSetError : public TableError<LiveSetError> {
 public:
  enum class Kind : int {
    IngestBufCreate,
    IngestBufOpen,
    IngestBufClose,
    StableSpanOpen,
    StableSpanClose,
    IndexOpen,
    IndexClose,
    ColumnSpanOpen,
    ColumnSpanClose,
    KeyValueStoreCreate,
    KeyValueStoreOpen,
    DocumentCollectionClose,
    Quarantined,
    SetMeta,
    Missing,
  };
  static constexpr const ErrorDomain& kDomain = kLiveSetDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"IngestBufCreate", "could not create ingest buf", {}, kCause},
      {"IngestBufOpen", "could not open ingest buf", {}, kCause},
      {"IngestBufClose", "could not close ingest buf", {}, kCause},
      {"StableSpanOpen", "could not open stable span", {}, kCause},
      {"StableSpanClose", "could not close stable span", {}, kCause},
      {"IndexOpen", "could not open index", {}, kCause},
      {"IndexClose", "could not close index", {}, kCause},
      {"ColumnSpanOpen", "could not open column span", {}, kCause},
      {"ColumnSpanClose", "could not close column span", {}, kCause},
      {"KeyValueStoreCreate", "could not create key-value store", {}, kCause},
      {"KeyValueStoreOpen", "could not open key-value store", {}, kCause},
      {"DocumentCollectionClose", "could not close key-value store", {}, kCause},
      {"Quarantined", "the file has been quarantined due to a previously observed corruption"},
      {"SetMeta", "could not set metadata", {}, kCause},
      {"Missing", "the store has no live set"},
  };
  static LiveSetError quarantined() { return LiveSetError(Kind::Quarantined); }
  static LiveSetError missing() { return LiveSetError(Kind::Missing); }
  LiveSetError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}

 private:
  explicit LiveSetError(Kind k) : TableError(k) {}
};

}  // namespace oskel::bytes
