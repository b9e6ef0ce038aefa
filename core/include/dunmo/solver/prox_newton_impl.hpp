// The step-halving search shared by the proximal-Newton solvers.
#pragma once

#include <cmath>

namespace dunmo::solver::detail {

template <class Objective>
std::optional<double> damped_step(Vector& from, const Vector& to, double f_from,
                                  const Objective& objective) {
    // rounding slack: a step that changes the objective only in its last bits is no increase
    const double slack = 1e-13 * std::fmax(1.0, std::fabs(f_from));
    Vector cand = to;
    double t = 1.0;
    for (int halving = 0; halving <= 30; ++halving) {
        if (halving > 0) {
            t *= 0.5;
            // cand = from + t * (to - from)
            for (std::size_t j = 0; j < cand.size(); ++j) cand[j] = from[j] + t * (to[j] - from[j]);
        }
        const double f = objective(cand);
        if (f <= f_from + slack) {
            from.swap(cand);
            return f;
        }
    }
    return std::nullopt;
}

}  // namespace dunmo::solver::detail
