// What the processor running us offers, for kernels that pick a wider form at run time (the
// build targets plain x86-64; the wider form must give the same numbers).
#pragma once

namespace dunmo {

#if defined(__GNUC__) && defined(__x86_64__)
// AVX2, asked of the processor once.
inline bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

}  // namespace dunmo
