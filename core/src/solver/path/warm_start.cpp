// The warm start moved along the path (see the header).
#include "solver/path/warm_start.hpp"

#include <span>

#include "dunmo/error.hpp"

namespace dunmo::solver {

namespace {

// The largest path step taken: a grid whose spacing grows faster than that is no path to
// follow.
constexpr double kMaxStep = 4.0;

}  // namespace

bool step_along_path(const design::DesignMatrix& X, const PathPoint& older, double lambda_prev,
                     double lambda, const Groups* groups, const PathObjective& objective,
                     Vector& beta, Vector& r) {
    const double t = (lambda - lambda_prev) / (lambda_prev - older.lambda);
    if (!(t > 0.0 && t <= kMaxStep)) return false;  // (NaN too)
    const std::size_t p = beta.size();
    DUNMO_CHECK(older.beta.size() == p && older.r.size() == r.size(),
                "path step: {} and {} entries for {} and {}", older.beta.size(), older.r.size(), p,
                r.size());
    // b = beta + t (beta - beta_old), rx = r + t (r - r_old)
    Vector b(p), rx(r.size());
    for (std::size_t j = 0; j < p; ++j) b[j] = beta[j] + t * (beta[j] - older.beta[j]);
    for (std::size_t i = 0; i < r.size(); ++i) rx[i] = r[i] + t * (r[i] - older.r[i]);
    // a block that moved and now points away from its current coefficients (or leaves zero)
    // is set to zero: rx -= X[:, block] b[block]
    const auto clip = [&](std::span<const std::size_t> members) {
        double dot = 0.0;
        bool moved = false;
        for (std::size_t j : members) {
            dot += beta[j] * b[j];
            moved = moved || b[j] != beta[j];
        }
        if (!moved || dot > 0.0) return;
        for (std::size_t j : members)
            if (b[j] != 0.0) {
                if (!rx.empty()) X.col_axpy(j, -b[j], rx);
                b[j] = 0.0;
            }
    };
    if (groups) {
        for (std::size_t g = 0; g < groups->n_groups(); ++g) clip(groups->members(g));
    } else {
        for (std::size_t j = 0; j < p; ++j) clip(std::span<const std::size_t>(&j, 1));
    }
    // (a NaN objective never moves the point)
    if (!(objective(b, rx) < objective(beta, r))) return false;
    beta.swap(b);
    r.swap(rx);
    return true;
}

}  // namespace dunmo::solver
