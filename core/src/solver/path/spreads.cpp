/*
 * Measures each column's spread as sqrt(||x_j||^2 / n), either raw from the stored squared norms
 * or centred by subtracting the squared column mean. The datafit-taking overload picks centred
 * spreads only for a least-squares fit whose tied_samples() is 1.
 */
#include "solver/path/spreads.hpp"

#include <algorithm>
#include <cmath>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/multitask.hpp"

namespace dunmo::solver {

Vector column_spreads(const design::DesignMatrix& X) {
    const std::size_t p = X.n_features();
    std::size_t n = X.n_samples();
    // A multitask design divides by its inner design's row count instead of its own.
    if (const auto* mt = dynamic_cast<const design::MultiTaskDesign*>(&X))
        n = mt->inner().n_samples();
    Vector u(p, 0.0);
    if (n == 0) return u;
    const auto nf = static_cast<double>(n);
    // Example: a column of four ones has squared norm 4, so 4 / 4 = 1 and u = 1.
    for (std::size_t j = 0; j < p; ++j) u[j] = std::sqrt(X.col_sq_norm(j) / nf);
    return u;
}

Vector centred_column_spreads(const design::DesignMatrix& X) {
    const std::size_t n = X.n_samples(), p = X.n_features();
    Vector u(p, 0.0);
    if (n == 0) return u;
    const auto nf = static_cast<double>(n);
    // column sums: X^T 1
    const Vector sums = X.rmatvec(Vector(n, 1.0));
    for (std::size_t j = 0; j < p; ++j) {
        const double mean = sums[j] / nf;
        // (cancellation can make the difference slightly negative: a constant column is 0)
        u[j] = std::sqrt(std::max(X.col_sq_norm(j) / nf - mean * mean, 0.0));
    }
    return u;
}

Vector column_spreads(const design::DesignMatrix& X, const datafit::Datafit& f) {
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&f);
    // Any other datafit, or a least-squares one with another tied_samples() value, gets raw
    // spreads.
    if (ls && ls->tied_samples() == 1) return centred_column_spreads(X);
    return column_spreads(X);
}

}  // namespace dunmo::solver
