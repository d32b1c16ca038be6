#pragma once

// Unicode collation with one collator per thread, created lazily on the thread's first
// comparison (root locale, default strength). Deterministic total preorder over texts.

#include <string_view>

namespace oskel::icu {

// -1, 0 or 1 by the calling thread's collator alone: texts it ranks equal give 0 even when their
// bytes differ. Invalid UTF-8 is compared with replacement characters; never fails. When no
// collator can be opened, texts are compared byte-wise.
int collator_compare(std::string_view a, std::string_view b);

}  // namespace oskel::icu
