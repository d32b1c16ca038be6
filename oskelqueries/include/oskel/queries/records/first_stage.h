#pragma once

#include <cstdint>

namespace oskel::queries {

// How the first block of a read's pipeline is built: composed with the record producer into one
// stage (where a fused form exists for it: a reducer, a transform, a distinct, a reverse), or
// boxed like every later block. Reads box it by default: no composed form measured more than a
// few per cent faster than its boxed block, since the cost of a read is the decoding of each
// record, which both forms pay alike.
enum class FirstStage : std::uint8_t { Fused, Boxed };

}  // namespace oskel::queries
