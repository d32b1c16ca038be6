#pragma once

// Whether the 32-byte vector paths of the JSON readers may run on this processor.
//
// The answer is computed once per process: the processor must have AVX2, and the environment
// variable OSKEL_FORCE_SCALAR must be unset, empty or "0". Every vector path has a byte-wise twin
// that gives the same result; forcing the byte-wise paths lets tests and measurements run them on
// any machine.

namespace oskel::json {

bool json_avx2_enabled();

// Whether the vector paths may also use the carry-less multiply (PCLMULQDQ in its VEX form):
// json_avx2_enabled() and the processor has it. The paths that use it have a twin without.
bool json_clmul_enabled();

}  // namespace oskel::json
