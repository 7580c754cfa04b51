// Where the compiler can build code for later x86-64 instruction sets than
// the one it targets, BMCONV_CPU_DISPATCH is defined and the functions here
// say which of them this processor has; the conversions that gain from them
// come in a second form for those, chosen when a row function is picked.
#pragma once

#if defined(__GNUC__) && defined(__x86_64__)
#define BMCONV_CPU_DISPATCH 1
#include <immintrin.h>

namespace bmconv {

inline bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

}  // namespace bmconv
#endif
