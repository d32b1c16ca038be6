#include "oskel/icu/collation.h"

#include <unicode/ucol.h>

#include <memory>

namespace oskel::icu {

namespace {

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};

UCollator* thread_collator() {
  thread_local std::unique_ptr<UCollator, CollatorCloser> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open("", &status);
    if (U_FAILURE(status)) {
      if (c != nullptr) ucol_close(c);
      c = nullptr;
    }
    return std::unique_ptr<UCollator, CollatorCloser>(c);
  }();
  return collator.get();
}

int bytewise(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int collator_compare(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  UCollator* coll = thread_collator();
  if (coll == nullptr) return bytewise(a, b);
  // Compares the UTF-8 directly; ill-formed sequences read as U+FFFD, so this never fails.
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = ucol_strcollUTF8(coll, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                        static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return bytewise(a, b);
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

}  // namespace oskel::icu
