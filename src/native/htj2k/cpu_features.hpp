// The processor-feature query behind every choice of an AVX2 code path.
#pragma once

namespace quarvel {

// Whether this processor can run the units compiled for AVX2 (which the build
// also lets use BMI1, BMI2, LZCNT and POPCNT). Asked once per process; the
// answer is cached.
bool cpu_runs_avx2_units();

}  // namespace quarvel
