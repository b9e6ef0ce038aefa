// Vectors of doubles for the column kernels (GCC and Clang vector extensions). LanePair: two
// lanes, which every x86-64 build has; Quad: four, for the forms taken where the processor has
// AVX2 (cpu_features.hpp). The kernels sum lane by lane in a fixed order and never fuse a
// multiply-add, so every width gives the numbers of the scalar loop.
#pragma once

#include <cstring>

namespace dunmo {

#if defined(__GNUC__)
using LanePair = double __attribute__((vector_size(16)));
inline LanePair load_pair(const double* p) {
    LanePair x;
    std::memcpy(&x, p, sizeof x);
    return x;
}
inline void store_pair(double* to, LanePair v) { std::memcpy(to, &v, sizeof v); }

using Quad = double __attribute__((vector_size(32)));
// a quad read or written where it lies (8-byte aligned; it may alias the doubles there)
using QuadAt = double __attribute__((vector_size(32), aligned(8)));
#endif

#if defined(__GNUC__) && defined(__x86_64__)
// (a quad returned by value is an AVX register: only for kernels built for AVX2)
__attribute__((target("avx2"), always_inline)) inline Quad load_quad(const double* p) {
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
#endif

}  // namespace dunmo
