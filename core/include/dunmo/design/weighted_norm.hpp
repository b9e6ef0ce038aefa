// The weighted squared norm of a contiguous column, in the one order every dense form of it
// takes (the in-memory and file-backed designs, the generic read, the solvers' fused passes), so
// that a solver's fast path gives the interface's numbers bit for bit.
#pragma once

#include <cstddef>

namespace dunmo::design::kernel {

// sum_i c[i] * (c[i] * w[i]) in four partial sums (one per i mod 4, the remainder in the first)
// that keep the adds pipelined; w: a pointer or a strided view
template <class W>
inline double wsq(const double* c, std::size_t n, const W& w) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += c[i] * (c[i] * w[i]);
        s1 += c[i + 1] * (c[i + 1] * w[i + 1]);
        s2 += c[i + 2] * (c[i + 2] * w[i + 2]);
        s3 += c[i + 3] * (c[i + 3] * w[i + 3]);
    }
    for (; i < n; ++i) s0 += c[i] * (c[i] * w[i]);
    return (s0 + s1) + (s2 + s3);
}

}  // namespace dunmo::design::kernel
