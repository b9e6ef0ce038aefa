// Cholesky factors of the Newton systems of the Gram solves: symmetric matrices that are
// positive semi-definite up to rounding (collinear columns, samples of vanishing weight) or,
// under a nonconvex penalty's curvature, indefinite. A pivot that vanishes drops its variable
// and keeps the null direction it leaves, so a solve stays clear of what the system does not
// determine. The factor goes by blocks of rows, each brought up to date by one matrix product
// and finished by one triangular solve (CBLAS level 3; the library uses no LAPACK).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace dunmo::linalg {

class SemidefiniteCholesky {
public:
    enum class Outcome {
        kFactored,   // U^T U = A over the kept variables
        kNegative,   // a pivot fell below -null_share of the top: A has negative curvature
        kNonFinite,  // a NaN or infinite entry or pivot: no factor
    };

    // Factors the n x n column-major symmetric a (its upper triangle read) as U^T U. A variable
    // whose pivot is at most null_share of its reference is dropped (a unit pivot, no coupling
    // to the others) and the null vector it leaves is kept (A v = 0 up to rounding: v_j = 1, the
    // kept earlier variables solving their rows). The reference is the largest diagonal entry,
    // or `reference[j]` where given (n entries) and positive. kNegative: a pivot fell below
    // -null_share of the largest diagonal entry; with stop_at_negative the factor is then left
    // unfinished and unusable, without it the variable is dropped as a null one and the factor
    // is usable.
    Outcome factor(std::span<const double> a, std::size_t n, double null_share,
                   bool stop_at_negative, std::span<const double> reference = {});

    // x = A^-1 x over the kept variables, 0 at the dropped ones, then made orthogonal to the
    // null vectors: the least-norm solution, which moves nothing along an undetermined
    // direction. x has size() entries.
    void solve(std::span<double> x) const;

    // For a factor that dropped no variable: A^-1 into out (n x n column-major, exactly
    // symmetric) as U^-1 U^-T, and the return value log det A = 2 sum log U[i, i].
    double inverse(std::span<double> out) const;

    std::size_t size() const { return n_; }
    std::size_t n_dropped() const { return null_.size(); }
    bool dropped(std::size_t j) const { return dropped_[j] != 0; }
    // U[i, j] for i <= j (a dropped variable's row and column are those of a unit pivot)
    double upper(std::size_t i, std::size_t j) const { return u_[j * n_ + i]; }

private:
    // x[:m] = U[:m, :m]^-1 x[:m], 0 at the dropped variables
    void back_solve(std::size_t m, double* x) const;

    std::vector<double> u_;  // n x n column-major, U in its upper triangle
    std::size_t n_ = 0;
    std::vector<char> dropped_;
    std::vector<std::vector<double>> null_;  // orthonormal (a zero vector where none was left)
};

}  // namespace dunmo::linalg
