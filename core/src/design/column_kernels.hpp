// Column products shared by the file designs and the copies of their columns held in memory:
// the same loops, so that a held copy gives the same bits as a read of the file; and the sums
// of the adapters that answer for a column of ones or a column's mean.
#pragma once

#include <cstddef>

#include "dunmo/array.hpp"

namespace dunmo::design::kernels {

// x . v over n entries, x widened to float64. Four partial sums break the dependency chain of
// one running sum (a 3-4x faster loop on data in memory); they are added pairwise at the end.
template <class T>
double dot(const T* x, const double* v, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += static_cast<double>(x[i]) * v[i];
        s1 += static_cast<double>(x[i + 1]) * v[i + 1];
        s2 += static_cast<double>(x[i + 2]) * v[i + 2];
        s3 += static_cast<double>(x[i + 3]) * v[i + 3];
    }
    for (; i < n; ++i) s0 += static_cast<double>(x[i]) * v[i];
    return (s0 + s1) + (s2 + s3);
}

// x . (w * v) over n entries, with the partial sums of dot
template <class T>
double wdot(const T* x, const double* w, const double* v, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += static_cast<double>(x[i]) * (w[i] * v[i]);
        s1 += static_cast<double>(x[i + 1]) * (w[i + 1] * v[i + 1]);
        s2 += static_cast<double>(x[i + 2]) * (w[i + 2] * v[i + 2]);
        s3 += static_cast<double>(x[i + 3]) * (w[i + 3] * v[i + 3]);
    }
    for (; i < n; ++i) s0 += static_cast<double>(x[i]) * (w[i] * v[i]);
    return (s0 + s1) + (s2 + s3);
}

// sum(v) in index order, any stride
inline double sum(VecView v) {
    double s = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) s += v[i];
    return s;
}

// sum(w * v) in index order, any strides
inline double wsum(VecView w, VecView v) {
    double s = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) s += w[i] * v[i];
    return s;
}

}  // namespace dunmo::design::kernels
