// Exact curvature models in the block Newton path: group step constants from their group
// curvature, and Newton's method on a step's support (exact_group_model.hpp).
#include "solver/newton/exact_group_model.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "dunmo/linalg/eigen.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "dunmo/linalg/dense_solve.hpp"

namespace dunmo::solver::detail {

namespace {
// the largest support polished, and the polish's Newton steps
constexpr std::size_t kMaxPolishColumns = 400;
constexpr int kPolishSteps = 20;
}  // namespace

Vector curvature_group_constants(const design::DesignMatrix& X, const datafit::CurvatureModel& model,
                                 const Groups& groups, std::span<const std::size_t> which) {
    Vector lip(groups.n_groups(), 0.0);
    for (std::size_t g : which) {
        const auto members = groups.members(g);
        if (members.empty()) continue;
        if (members.size() == 1) {
            lip[g] = model.coord_lipschitz(X, members[0]);
            continue;
        }
        const Matrix gram = model.group_curvature(X, members);
        const double bound = linalg::psd_top_eigen_bound(MatrixView::of(gram), kExactEigenMaxGroup);
        lip[g] = bound > 0.0 ? bound * (1.0 + 1e-12) : 0.0;
    }
    return lip;
}

void polish_on_support(const design::DesignMatrix& X, const datafit::CurvatureModel& m,
                       const penalty::GroupPenalty& pen, const Groups& groups,
                       std::span<const std::size_t> working_groups, double tol, Vector& b,
                       Vector& r) {
    IndexVector act, cols;
    for (std::size_t g : working_groups) {
        const auto members = groups.members(g);
        bool nz = false;
        for (std::size_t j : members) nz = nz || b[j] != 0.0;
        if (!nz) continue;
        if (!pen.norm_derivatives(g, 1.0)) return;
        act.push_back(g);
        cols.insert(cols.end(), members.begin(), members.end());
    }
    const std::size_t k = cols.size();
    if (k == 0 || k > kMaxPolishColumns || k >= X.n_samples()) return;
    const Matrix M = m.group_curvature(X, cols);
    const auto objective = [&](const Vector& bb, const Vector& rr) {
        return m.value(rr) + pen.partial_value(bb, groups, working_groups);
    };
    double f = objective(b, r);
    Vector grad(k), cand_b, cand_r;
    for (int it = 0; it < kPolishSteps; ++it) {
        Matrix H = M;
        m.settle(r);
        for (std::size_t c = 0; c < k; ++c) grad[c] = m.coord_grad(X, cols[c], r);
        // + the penalty's gradient p'(u) b/u and Hessian p'/u (I - b b^T/u^2) + p'' b b^T/u^2
        std::size_t o = 0;
        for (std::size_t g : act) {
            const auto members = groups.members(g);
            const double u = penalty::group_norm(b, members);
            const auto nd = pen.norm_derivatives(g, u);
            if (!nd || !(u > 0.0)) return;
            for (std::size_t a = 0; a < members.size(); ++a) {
                const double ba = b[members[a]] / u;
                grad[o + a] += nd->first * ba;
                for (std::size_t c = 0; c < members.size(); ++c) {
                    const double bc = b[members[c]] / u;
                    H(o + a, o + c) += (nd->first / u) * ((a == c ? 1.0 : 0.0) - ba * bc) +
                                       nd->second * ba * bc;
                }
            }
            o += members.size();
        }
        Vector rhs(k);
        for (std::size_t c = 0; c < k; ++c) rhs[c] = -grad[c];
        const std::optional<Vector> d = linalg::solve_small(std::move(H), std::move(rhs));
        if (!d) return;
        double t = 1.0;
        bool taken = false;
        for (int h = 0; h < 30 && !taken; ++h) {
            if (h > 0) t *= 0.5;
            cand_b = b;
            cand_r = r;
            for (std::size_t c = 0; c < k; ++c) {
                cand_b[cols[c]] += t * (*d)[c];
                X.col_axpy(cols[c], t * (*d)[c], cand_r);
            }
            bool keeps = true;
            for (std::size_t g : act)
                keeps = keeps && penalty::group_norm(cand_b, groups.members(g)) >
                                     0.5 * penalty::group_norm(b, groups.members(g));
            const double fc = keeps ? objective(cand_b, cand_r) : f;
            if (fc < f) {
                b.swap(cand_b);
                r.swap(cand_r);
                f = fc;
                taken = true;
            }
        }
        if (!taken) break;
        double step = 0.0;
        for (double v : *d) step = std::fmax(step, std::fabs(v));
        if (t * step <= 0.1 * tol) break;
    }
    m.settle(r);
}

}  // namespace dunmo::solver::detail
