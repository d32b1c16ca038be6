#pragma once

// Storage for the large arrays of the key-value store: the replay's change log and the sorted base
// of a snapshot map. A store of a million keys builds about 130 MB of them at every open and drops
// them at every close; in 4 KiB pages that is some 30,000 page faults per open, which cost about
// as much as the replay itself. Blocks of 32 MiB and more are therefore whole huge pages.

#include <cstddef>

#include "oskel/runtime/huge_page_allocator.h"

namespace oskel::bytes {

template <class T>
using KeyValueBlockAllocator = runtime::HugePageAllocator<T, std::size_t{32} << 20>;

}  // namespace oskel::bytes
