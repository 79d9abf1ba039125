// Processor features the library's optional instruction-set builds need.
#pragma once

namespace quarvel {

// Whether code from the units built for AVX2 can run here: AVX2 with BMI1,
// BMI2, LZCNT and POPCNT, which those units are also compiled for. Asked once
// per process.
bool cpu_has_avx2();

}  // namespace quarvel
