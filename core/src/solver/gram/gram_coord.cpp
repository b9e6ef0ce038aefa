// Coordinate solves on the Gram matrix of the working columns: the block solve of gram_block
// with one coefficient per block, through a view of the separable penalty as a group penalty.
#include <algorithm>
#include <cmath>

#include "dunmo/error.hpp"
#include "solver/gram/gram_block.hpp"

namespace dunmo::solver {

namespace {

// A separable penalty as a group penalty of one-coefficient groups, group j holding
// coefficient j.
class OneCoefficientGroups final : public penalty::GroupPenalty {
public:
    // The view borrows the penalty by reference, so the penalty must outlive it; coord_solve only
    // uses it within the call.
    explicit OneCoefficientGroups(const penalty::Penalty& pen) : pen_(pen) {}

    double value(VecView beta, const Groups&) const override { return pen_.value(beta); }
    // Group indices here are coefficient indices, so `which` passes straight through to the
    // penalty.
    double partial_value(VecView beta, const Groups&,
                         std::span<const std::size_t> which) const override {
        const std::optional<double> v = pen_.partial_value(which, beta);
        // When the penalty gives no partial value, the full value stands in; it is larger only by
        // a sum over the other coefficients, which the solve holds fixed, so objective changes
        // stay the same.
        return v ? *v : pen_.value(beta);
    }
    void prox_group(std::size_t g, std::span<double> z, double t) const override {
        // Each group holds one coefficient, so z has one entry and g is its coefficient index.
        z[0] = pen_.prox_coord(g, z[0], t);
    }
    VecView weights() const override { return pen_.weights(); }
    bool smooth_part(std::size_t g, std::span<const double> beta_g, std::span<char> free,
                     std::span<double> grad, std::span<double> hess) const override {
        // No smooth form at this coordinate returns false, and GramSolve then stops taking Newton
        // steps in that solve.
        const std::optional<penalty::Penalty::SmoothCoord> c = pen_.smooth_coord(g, beta_g[0]);
        if (!c) return false;
        // A held coefficient is left out of F with zero gradient and curvature; a free one is
        // smooth, and marked as a member kink when its form kinks at zero, so a line-search
        // candidate that crosses zero is stopped there.
        free[0] = c->held ? 0 : static_cast<char>(kSmooth | (c->kink_at_zero ? kMemberKink : 0));
        grad[0] = c->held ? 0.0 : c->grad;
        hess[0] = c->held ? 0.0 : c->hess;
        return true;
    }

private:
    const penalty::Penalty& pen_;
};

// The block solve of either model form with one coefficient per block, its curvatures as
// step constants.
template <class Model>
CdResult coord_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                     const design::DesignMatrix& X, const Model& model,
                     const penalty::Penalty& penalty, double tol, std::size_t max_sweeps,
                     const Vector* spreads) {
    const std::size_t p = X.n_features();
    // One group per column, matching the view's group j = coefficient j.
    const Groups singles = Groups::contiguous_blocks(p, 1);
    // Entries outside the working set stay zero and are never read; a working column whose
    // curvature is zero is skipped by every sweep and never moves.
    Vector lip(p, 0.0);
    for (std::size_t j : ws) {
        DUNMO_CHECK(j < p, "working column {} out of range for {} features", j, p);
        lip[j] = model.coord_lipschitz(X, j);
    }
    const OneCoefficientGroups groups_view(penalty);
    BlockCdResult r = gram_block_solve(std::move(beta), std::move(residual), ws, lip, X, model,
                                       groups_view, singles, tol, max_sweeps, spreads);
    // The block result's fields carry over one for one.
    CdResult out;
    out.beta = std::move(r.beta);
    out.residual = std::move(r.residual);
    out.iters = r.iters;
    out.objective = r.objective;
    out.converged = r.converged;
    return out;
}

}  // namespace

// Each model form forwards to the same template.
CdResult gram_coord_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                          const design::DesignMatrix& X, const datafit::LeastSquares& model,
                          const penalty::Penalty& penalty, double tol, std::size_t max_sweeps,
                          const Vector* spreads) {
    return coord_solve(std::move(beta), std::move(residual), ws, X, model, penalty, tol, max_sweeps,
                       spreads);
}

CdResult gram_coord_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                          const design::DesignMatrix& X, const datafit::CurvatureModel& model,
                          const penalty::Penalty& penalty, double tol, std::size_t max_sweeps,
                          const Vector* spreads) {
    return coord_solve(std::move(beta), std::move(residual), ws, X, model, penalty, tol, max_sweeps,
                       spreads);
}

CdResult gram_coord_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                          const design::DesignMatrix& X, const datafit::GramLeastSquares& model,
                          const penalty::Penalty& penalty, double tol, std::size_t max_sweeps,
                          const Vector* spreads) {
    return coord_solve(std::move(beta), std::move(residual), ws, X, model, penalty, tol, max_sweeps,
                       spreads);
}

}  // namespace dunmo::solver
