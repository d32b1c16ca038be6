#pragma once

#include <cstdint>

namespace oskel::queries {

// How the first block of a read's pipeline is built: composed with the record producer into one
// stage (where a fused form exists for it: a reducer, a transform, a distinct, a reverse, a
// limited sort over one column), or boxed like every later block. No composed form measured more
// than a few per cent faster than its boxed block, since the cost of a read is the decoding of
// each record, which both forms pay alike; except the limited sort over one column, whose
// composed form reads a record's other members only when the heap may take it. Reads therefore
// box their first block but for that sort (`Lazy`, the default).
enum class FirstStage : std::uint8_t { Fused, Boxed, Lazy };

}  // namespace oskel::queries
