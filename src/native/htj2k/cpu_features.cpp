#include "htj2k/cpu_features.hpp"

namespace quarvel {

bool cpu_has_avx2() {
    // The static makes the first filling thread-safe.
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                                  __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt") &&
                                  __builtin_cpu_supports("popcnt");
    return supported;
}

}  // namespace quarvel
