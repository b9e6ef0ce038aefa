// Extrapolation of the re-weighting map T (beta -> the solution of the convex surrogate built at
// beta), shared by the re-weighted least-squares and Newton paths. Re-weighting converges
// linearly (0.5-0.8 per step measured on standardized data), and where the loss is flat along
// the group norms (p > n) it drifts by similar steps along one direction for many steps.
#pragma once

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "dunmo/array.hpp"

namespace dunmo::solver {

// Pairs of re-weightings that the Anderson step combines.
inline constexpr std::size_t kReweightMemory = 5;
// Longest stretched step, in multiples of the last re-weighting's step.
inline constexpr double kMaxReweightStretch = 64.0;

// Anderson acceleration of T: from the last pairs (x_i, T(x_i)) the point sum_i alpha_i T(x_i),
// alpha minimising ||sum_i alpha_i (T(x_i) - x_i)|| with sum_i alpha_i = 1 (Walker & Ni 2011).
// A residual affine in beta (least squares) may ride along: the same combination of the
// residuals of the T(x_i) is the point's residual. Pass empty residuals otherwise.
class ReweightAnderson {
public:
    explicit ReweightAnderson(std::size_t memory = kReweightMemory) : memory_(memory) {}

    void clear();
    void push(const Vector& x, const Vector& tx, const Vector& r);
    // forgets every pair but the last (after a refused extrapolation)
    void keep_last();
    // (beta, residual) of the extrapolated point; nothing before two pairs or when the weights
    // are degenerate
    std::optional<std::pair<Vector, Vector>> extrapolate() const;

private:
    std::size_t memory_;
    std::vector<Vector> steps_, images_, residuals_;
};

// A better start for the next re-weighting than T(x) = beta, or nothing: the Anderson point,
// then stretched steps T(x) + omega (T(x) - x), omega = 1, 2, 4, ... up to kMaxReweightStretch
// while the objective keeps decreasing. A point is returned only where F(point, residual) is
// below F(beta, r), so the caller never starts worse than plain re-weighting would. r and r_old
// are the residuals of beta and x (both empty when none is kept); accel holds (x, beta) already.
// With `beyond_rounding`, a point must win by more than the rounding of F (1e-14 of
// max(1, |F|)): where F is evaluated afresh each time (the Newton paths' loss), a win by
// rounding alone let a re-weighted Newton loop alternate between two points 6e-9 apart for
// every remaining step, their objectives 1e-15 apart. (The least-squares path's F is exact
// enough to follow flat valleys by such gains.)
template <class Objective>
std::optional<Vector> accelerated_start(ReweightAnderson& accel, const Vector& beta,
                                        const Vector& r, const Vector& x, const Vector& r_old,
                                        const Objective& F, bool beyond_rounding = false) {
    double f_best = F(beta, r);
    std::optional<Vector> best;
    const auto beats = [&](double f) {
        const double margin = beyond_rounding ? 1e-14 * std::fmax(1.0, std::fabs(f_best)) : 0.0;
        return f < f_best - margin;
    };
    if (std::optional<std::pair<Vector, Vector>> ex = accel.extrapolate()) {
        const double f = F(ex->first, ex->second);
        if (beats(f)) {
            f_best = f;
            best = std::move(ex->first);
        } else {
            accel.keep_last();
        }
    }
    Vector b(beta.size()), res(r.size());
    for (double omega = 1.0; omega <= kMaxReweightStretch; omega *= 2.0) {
        // b = T(x) + omega (T(x) - x), its residual alike (affine in beta)
        for (std::size_t j = 0; j < b.size(); ++j) b[j] = beta[j] + omega * (beta[j] - x[j]);
        for (std::size_t i = 0; i < res.size(); ++i) res[i] = r[i] + omega * (r[i] - r_old[i]);
        const double f = F(b, res);
        if (!beats(f)) break;
        f_best = f;
        best = b;
    }
    return best;
}

}  // namespace dunmo::solver
