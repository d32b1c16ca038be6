#pragma once

#include <cstdint>

namespace oskel::queries {

// How the first block of a read's pipeline is built: composed with the record producer into one
// stage (where a fused form exists for it), or boxed like every later block. Reads box it by
// default: the composed reducer measured no faster than the boxed reducer over a stored stream,
// whose cost is the decoding of each record.
enum class FirstStage : std::uint8_t { Fused, Boxed };

}  // namespace oskel::queries
