// Solves of penalized weighted least-squares models on the Gram of their working columns: the
// penalties' smooth parts match finite differences of their values, and on a design whose
// columns are nearly collinear across groups (where block descent stalls at its sweep cap) the
// Gram solve reaches the optimality conditions within the same cap, on dense and CSC designs
// alike, for the group lasso, the group elastic net and the sparse-group lasso; tied models
// reach block descent's minimiser.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "solver/gram/gram_block.hpp"
#include "dunmo/penalty/lla.hpp"
#include "dunmo/penalty/lla_steps.hpp"
#include "support/design_files.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using dunmo::penalty::GroupPenalty;

namespace {

// The value of group 0's term of pen at b (a one-group partition over b's entries).
double term_at(const GroupPenalty& pen, const Vector& b) {
    return pen.value(b, Groups::from_csr({0, b.size()}, all_indices(b.size())));
}

}  // namespace

TEST(SmoothPart, MatchesFiniteDifferencesOfThePenalty) {
    // Gradient and Hessian against central differences of the value at points where the term
    // is smooth in its free members; the kinds flag the kinks a step must not cross.
    const penalty::GroupLasso gl(Vector{1.3}, 0.7);
    const penalty::GroupElasticNet gen(Vector{1.3}, 0.7, 0.4);
    const penalty::SparseGroupLasso sgl(std::vector<Vector>{{0.5, 2.0, 1.0}}, Vector{1.3}, 0.7,
                                        0.4);
    const penalty::GroupMcp mcp(Vector{1.3}, 0.7, 3.0);
    struct Case {
        const GroupPenalty* pen;
        Vector b;
        std::vector<char> free;
    };
    constexpr char kNorm = GroupPenalty::kSmooth | GroupPenalty::kGroupKink;
    constexpr char kBoth = kNorm | GroupPenalty::kMemberKink;
    const std::vector<Case> cases{
        {&gl, {0.3, -0.2, 0.5}, {kNorm, kNorm, kNorm}},
        {&gl, {0.0, -0.2, 0.0}, {kNorm, kNorm, kNorm}},  // zero members of a non-zero group
        {&gen, {0.3, -0.2, 0.5}, {kNorm, kNorm, kNorm}},
        {&mcp, {0.3, -0.2, 0.5}, {kNorm, kNorm, kNorm}},
        {&sgl, {0.3, -0.2, 0.5}, {kBoth, kBoth, kBoth}},
        {&sgl, {0.3, 0.0, -0.5}, {kBoth, 0, kBoth}},  // held at its L1 kink
        {&gl, {0.0, 0.0, 0.0}, {0, 0, 0}},            // held at the norm's kink
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& cs = cases[c];
        std::vector<char> free(3);
        Vector grad(3), hess(9);
        ASSERT_TRUE(cs.pen->smooth_part(0, cs.b, free, grad, hess)) << c;
        EXPECT_EQ(free, cs.free) << c;
        const double h = 1e-6;
        for (std::size_t i = 0; i < 3; ++i) {
            if (!free[i]) continue;
            Vector up = cs.b, dn = cs.b;
            up[i] += h, dn[i] -= h;
            EXPECT_NEAR(grad[i], (term_at(*cs.pen, up) - term_at(*cs.pen, dn)) / (2 * h), 1e-7)
                << c << " " << i;
            for (std::size_t l = 0; l < 3; ++l) {
                if (!free[l]) continue;
                // d grad_i / d b_l from the smooth part at shifted points
                Vector gu(3), gd(3), hs(9);
                std::vector<char> fs(3);
                Vector bu = cs.b, bd = cs.b;
                bu[l] += h, bd[l] -= h;
                cs.pen->smooth_part(0, bu, fs, gu, hs);
                cs.pen->smooth_part(0, bd, fs, gd, hs);
                EXPECT_NEAR(hess[l * 3 + i], (gu[i] - gd[i]) / (2 * h), 1e-5)
                    << c << " " << i << " " << l;
            }
        }
    }
    // an unpenalized group is smooth at its zero
    std::vector<char> free(2);
    Vector grad(2), hess(4);
    ASSERT_TRUE(
        penalty::GroupLasso(Vector{0.0}, 0.7).smooth_part(0, Vector{0.0, 0.0}, free, grad, hess));
    EXPECT_EQ(free, (std::vector<char>{GroupPenalty::kSmooth, GroupPenalty::kSmooth}));
    // the steps re-weighted at their own start: the smooth part's gradient is the nonconvex
    // penalty's own (its tangent at beta_g), for the group and sparse-group kinds
    using Kind = penalty::ReweightParams::Kind;
    const Groups one = Groups::from_csr({0, 3}, all_indices(3));
    for (const Kind kind : {Kind::GroupMcp, Kind::SparseGroupScad}) {
        const penalty::ReweightParams params{.kind = kind,
                                             .group_weights = {1.3},
                                             .coord_weights = {0.5, 2.0, 1.0},
                                             .shape = 3.0,
                                             .alpha = 0.4};
        const Vector b{0.3, -0.2, 0.05};
        const penalty::ReweightedSteps steps(params, Vector(3, 0.0), one, 0.7);
        std::vector<char> f(3);
        Vector g(3), hs(9);
        ASSERT_TRUE(steps.smooth_part(0, b, f, g, hs));
        for (std::size_t i = 0; i < 3; ++i) {
            Vector up = b, dn = b;
            up[i] += 1e-6, dn[i] -= 1e-6;
            EXPECT_NEAR(g[i], (steps.value(up, one) - steps.value(dn, one)) / 2e-6, 1e-7)
                << static_cast<int>(kind) << " " << i;
        }
    }
    // with concave_part, the nonconvex penalty's own Hessian: central differences of that
    // gradient, inside the concave pieces (of a member, of the norm), beyond them, and with a
    // member at its L1 kink
    const Vector gw{1.3}, cw{0.5, 2.0, 1.0};
    for (const Kind kind :
         {Kind::GroupMcp, Kind::GroupScad, Kind::SparseGroupMcp, Kind::SparseGroupScad}) {
        const penalty::ReweightParams params{
            .kind = kind, .group_weights = gw, .coord_weights = cw, .shape = 3.0, .alpha = 0.4};
        const penalty::ReweightedSteps steps(params, Vector(3, 0.0), one, 0.7);
        for (const Vector& b : {Vector{0.3, -0.2, 0.05}, Vector{0.9, -0.25, 0.0},
                                Vector{2.5, -1.9, 3.1}, Vector{0.02, 0.3, -0.01}}) {
            std::vector<char> f(3);
            Vector g(3), hs(9);
            ASSERT_TRUE(steps.smooth_part(0, b, f, g, hs));
            steps.concave_part(0, b, f, hs);
            const double h = 1e-7;
            for (std::size_t l = 0; l < 3; ++l) {
                if (!f[l]) continue;
                Vector bu = b, bd = b, gu(3), gd(3), scratch(9);
                bu[l] += h, bd[l] -= h;
                std::vector<char> fs(3);
                steps.smooth_part(0, bu, fs, gu, scratch);
                steps.smooth_part(0, bd, fs, gd, scratch);
                for (std::size_t i = 0; i < 3; ++i) {
                    if (!f[i]) continue;
                    EXPECT_NEAR(hs[l * 3 + i], (gu[i] - gd[i]) / (2 * h), 1e-6)
                        << static_cast<int>(kind) << " " << b[0] << " " << i << " " << l;
                }
            }
        }
    }
    // a convex penalty has no concave part
    Vector h9z(9, 0.0);
    EXPECT_FALSE(sgl.concave_part(0, Vector{0.3, -0.2, 0.5}, std::vector<char>(3, 1), h9z));
    EXPECT_EQ(h9z, Vector(9, 0.0));
    // a non-finite coefficient has no smooth form
    std::vector<char> f3(3);
    Vector g3(3), h9(9);
    EXPECT_FALSE(gl.smooth_part(0, Vector{NAN, 1.0, 0.0}, f3, g3, h9));
}

TEST(GramBlock, ReachesOptimalityWhereBlockDescentStalls) {
    // 12 columns sharing one factor (correlation 0.999 across all groups, smallest eigenvalues
    // near 1e-3), uneven sample weights: at the smaller lambda 100 sweeps of block descent
    // leave the model short of its minimiser, the Gram solve meets the KKT conditions within
    // the same 100 (at both).
    std::mt19937_64 rng(7);
    const std::size_t n = 80, p = 12;
    const Matrix x = correlated_matrix(n, p, p, 0.999, rng);
    const Vector y =
        response(x, Vector{1.0, -0.5, 0.0, 0.8, 0.0, 0.0, 0.0, 0.3, -1.0, 0.0, 0.0, 0.6}, 0.2, rng);
    std::uniform_real_distribution<double> unif(0.05, 0.25);
    Vector w(n);
    for (double& v : w) v = unif(rng);
    const datafit::LeastSquares model(y, w);
    const Groups groups = Groups::from_csr({0, 3, 6, 9, 12}, all_indices(p));
    const Vector gw{1.0, 1.0, 0.0, 1.0};  // group 2 unpenalized
    const design::DenseMatrix dense(x);
    const design::SparseCSC csc = csc_of(x);
    const IndexVector ws = all_indices(4);
    for (const double lam : {0.05, 0.005}) {
        const penalty::GroupLasso gl(gw, lam);
        const penalty::GroupElasticNet gen(gw, lam, 0.5);
        const penalty::SparseGroupLasso sgl(std::nullopt, gw, lam, 0.5);
        const std::vector<std::pair<const GroupPenalty*, GroupKkt>> pens{
            {&gl, {.kind = GroupKkt::Kind::Lasso, .gw = gw, .cw = {}, .alpha = 1.0}},
            {&gen, {.kind = GroupKkt::Kind::ElasticNet, .gw = gw, .cw = {}, .alpha = 0.5}},
            {&sgl, {.kind = GroupKkt::Kind::SparseGroup, .gw = gw, .cw = {}, .alpha = 0.5}},
        };
        for (const auto& [pen, kk] : pens) {
            Vector first;
            for (const design::DesignMatrix* X : {static_cast<const design::DesignMatrix*>(&dense),
                                                  static_cast<const design::DesignMatrix*>(&csc)}) {
                const Vector lip = solver::group_curvature_cache(*X, groups, false).lipschitz;
                // the weighted constants: max_i w_i bounds each group's curvature
                Vector wlip(lip);
                for (double& v : wlip) v *= 0.25;
                const solver::CdConfig cfg{.max_iter = 100, .tol = 1e-9};
                const auto cd = solver::block_cd_solve_subset(Vector(p, 0.0), ws, wlip, *X, model,
                                                              *pen, groups, cfg);
                if (lam < 0.01) {
                    EXPECT_FALSE(cd.converged) << "block descent stalls";
                }
                const Vector b0(p, 0.0);
                const auto gram = solver::gram_block_solve(
                    b0, model.init_residual(*X, b0), ws, wlip, *X, model, *pen, groups, 1e-9, 100);
                ASSERT_TRUE(gram.converged) << lam;
                EXPECT_LE(gram.iters, 100u);
                const double viol = group_kkt_violation_at(weighted_gradient(x, y, w, gram.beta),
                                                           gram.beta, groups, kk, lam);
                EXPECT_LT(viol, 1e-7) << lam;
                // the residual and objective returned are those of the final coefficients
                const Vector r = model.init_residual(*X, gram.beta);
                for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(gram.residual[i], r[i], 1e-10);
                EXPECT_NEAR(gram.objective, model.value(r) + pen->value(gram.beta, groups), 1e-12);
                if (first.empty()) {
                    first = gram.beta;
                    continue;
                }
                for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(gram.beta[j], first[j], 1e-7);
            }
        }
    }
}

TEST(GramBlock, AnInterceptBesideRawMoneyColumnsTakesNewtonSteps) {
    // An unpenalized intercept column beside columns in money (mean 1e6, spread 2e5): the
    // Gram's diagonal spans 1e-1 to 1e11, and the Newton steps must move the intercept with the
    // others (a solve that leaves it to the sweeps crawls, the intercept near-collinear with the
    // money columns), at a lambda with most groups at zero and at one with all of them free.
    std::mt19937_64 rng(31);
    const std::size_t n = 60, p = 13;
    std::normal_distribution<double> nd(0.0, 1.0);
    Matrix x(n, p);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j + 1 < p; ++j) x(i, j) = 1e6 + 2e5 * nd(rng);
        x(i, p - 1) = 1.0;
    }
    Vector truth(p, 0.0);
    truth[0] = 2e-6, truth[4] = -1e-6, truth[5] = 1.5e-6, truth[p - 1] = 0.5;
    const Vector y = response(x, truth, 0.3, rng);
    std::uniform_real_distribution<double> unif(0.05, 0.25);
    Vector w(n);
    for (double& v : w) v = unif(rng);
    const datafit::LeastSquares model(y, w);
    const Groups groups = Groups::from_csr({0, 3, 6, 9, 12, 13}, all_indices(p));
    // the intercept unpenalized: its group's weight, and its L1 weight in the sparse group
    const Vector gw{1.0, 1.0, 1.0, 1.0, 0.0};
    const std::vector<Vector> member_w{Vector(3, 1.0), Vector(3, 1.0), Vector(3, 1.0),
                                       Vector(3, 1.0), Vector{0.0}};
    Vector cw(p, 1.0);
    cw[p - 1] = 0.0;
    const IndexVector ws = all_indices(5);
    Vector spreads(p, 2e5);
    spreads[p - 1] = 1.0;
    const design::DenseMatrix X(x);
    const Vector lip = solver::group_curvature_cache(X, groups, false).lipschitz;
    Vector wlip(lip);
    for (double& v : wlip) v *= 0.25;
    // the largest group gradient at zero
    const Vector g0 = weighted_gradient(x, y, w, Vector(p, 0.0));
    double top = 0.0;
    for (std::size_t g = 0; g + 1 < groups.n_groups(); ++g) {
        double s = 0.0;
        for (std::size_t j : groups.members(g)) s += g0[j] * g0[j];
        top = std::fmax(top, std::sqrt(s));
    }
    for (const double lam : {0.3 * top, 1e-3 * top}) {
        const penalty::GroupLasso gl(gw, lam);
        const penalty::SparseGroupLasso sgl(member_w, gw, lam, 0.5);
        const std::vector<std::pair<const GroupPenalty*, GroupKkt>> pens{
            {&gl, {.kind = GroupKkt::Kind::Lasso, .gw = gw, .cw = {}, .alpha = 1.0}},
            {&sgl, {.kind = GroupKkt::Kind::SparseGroup, .gw = gw, .cw = cw, .alpha = 0.5}},
        };
        for (const auto& [pen, kk] : pens) {
            const Vector b0(p, 0.0);
            const auto gram = solver::gram_block_solve(b0, model.init_residual(X, b0), ws, wlip, X,
                                                       model, *pen, groups, 1e-9, 100, &spreads);
            ASSERT_TRUE(gram.converged) << lam;
            EXPECT_LE(gram.iters, 40u) << lam;
            const Vector g = weighted_gradient(x, y, w, gram.beta);
            EXPECT_LT(group_kkt_violation_at(g, gram.beta, groups, kk, lam), 1e-8 * lam) << lam;
            // (the intercept's own condition, in the response's units)
            EXPECT_LT(std::fabs(g[p - 1]), 1e-10) << lam;
        }
    }
}

TEST(GramBlock, EdgeCases) {
    std::mt19937_64 rng(9);
    const std::size_t n = 20, p = 6;
    const Matrix x = correlated_matrix(n, p, 3, 0.5, rng);
    const Vector y = response(x, Vector{1.0, 0.0, -1.0, 0.5, 0.0, 0.0}, 0.1, rng);
    const datafit::LeastSquares model(y);
    const design::DenseMatrix X(x);
    const Groups groups = Groups::from_csr({0, 3, 6}, all_indices(p));
    const Vector lip = solver::group_curvature_cache(X, groups, false).lipschitz;
    const penalty::GroupLasso gl(Vector{1.0, 1.0}, 0.1);
    const Vector b0(p, 0.0);
    // no working group: nothing moves, converged; no sweep allowed: not converged
    auto r = solver::gram_block_solve(b0, model.init_residual(X, b0), {}, lip, X, model, gl, groups,
                                      1e-9, 100);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iters, 0u);
    const IndexVector ws{0, 1};
    r = solver::gram_block_solve(b0, model.init_residual(X, b0), ws, lip, X, model, gl, groups,
                                 1e-9, 0);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.beta, b0);
    // a NaN response never converges and raises nothing
    Vector ynan = y;
    ynan[3] = NAN;
    const datafit::LeastSquares bad(ynan);
    r = solver::gram_block_solve(b0, bad.init_residual(X, b0), ws, lip, X, bad, gl, groups, 1e-9,
                                 100);
    EXPECT_FALSE(r.converged);
    // a working group out of range is refused
    EXPECT_ANY_THROW(solver::gram_block_solve(b0, model.init_residual(X, b0), IndexVector{2}, lip,
                                              X, model, gl, groups, 1e-9, 100));
}

TEST(GramBlock, TiedModelsReachTheBlockDescentMinimiser) {
    // The model of a multinomial Newton step (rows tied by sample): the Gram carries the tied
    // curvature, and the solve lands where long block descent does.
    const std::size_t m = 30, K = 3, N = m * K, p = 6;
    std::mt19937_64 rng(21);
    const Matrix x = correlated_matrix(N, p, p, 0.9, rng);
    const RefDense X(x);
    const Vector y = response(x, Vector{1.0, -1.0, 0.0, 0.5, 0.0, 0.2}, 0.5, rng);
    Vector w(N);
    std::uniform_real_distribution<double> u(0.05, 0.25);
    for (double& v : w) v = u(rng);
    const datafit::LeastSquares model(y, w, m);
    const Groups groups = Groups::from_csr({0, 2, 4, 6}, all_indices(p));
    const IndexVector ws = all_indices(3);
    Vector lip(3);
    for (std::size_t g = 0; g < 3; ++g) {
        const Matrix gg = solver::group_gram(X, groups.members(g), VecView(w), m);
        lip[g] = gg(0, 0) + gg(1, 1);  // the trace bounds the top eigenvalue
    }
    const Vector gw{1.0, 0.0, 1.0};
    const penalty::GroupLasso gl(gw, 0.01);
    const penalty::GroupElasticNet ridge(gw, 0.01, 0.0);
    for (const GroupPenalty* pen :
         {static_cast<const GroupPenalty*>(&gl), static_cast<const GroupPenalty*>(&ridge)}) {
        const solver::CdConfig cfg{.max_iter = 1000000, .tol = 1e-14};
        const auto cd =
            solver::block_cd_solve_subset(Vector(p, 0.0), ws, lip, X, model, *pen, groups, cfg);
        ASSERT_TRUE(cd.converged);
        const Vector b0(p, 0.0);
        const auto gram = solver::gram_block_solve(b0, model.init_residual(X, b0), ws, lip, X,
                                                   model, *pen, groups, 1e-14, 100);
        ASSERT_TRUE(gram.converged);
        for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(gram.beta[j], cd.beta[j], 1e-10) << j;
    }
}
