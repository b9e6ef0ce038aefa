// The symmetric part of a square matrix, entry by entry.
#include "dunmo/linalg/symmetric.hpp"

#include "dunmo/error.hpp"

namespace dunmo::linalg {

Matrix symmetric_part(const MatrixView& a) {
    DUNMO_CHECK_EQ(a.rows, a.cols, "symmetric_part: the matrix must be square");
    const std::size_t p = a.rows;
    Matrix out(p, p, Layout::ColMajor);
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < p; ++i) {
            const double u = a(i, j), v = a(j, i);
            // the sum of halves is the same both ways round and cannot overflow
            out(i, j) = u == v ? u : 0.5 * u + 0.5 * v;
        }
    return out;
}

}  // namespace dunmo::linalg
