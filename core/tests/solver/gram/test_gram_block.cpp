// Solves of penalized weighted least-squares models on the Gram of their working columns: the
// penalties' smooth parts match finite differences of their values, and on a design whose
// columns are nearly collinear across groups (where block descent stalls at its sweep cap) the
// Gram solve reaches the optimality conditions within the same cap, on dense and CSC designs
// alike, for the group lasso, the group elastic net and the sparse-group lasso.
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

// X^T diag(w) (X beta - y) / n, from scratch.
Vector weighted_gradient(const Matrix& x, const Vector& y, const Vector& w, const Vector& beta) {
    const std::size_t n = x.rows(), p = x.cols();
    Vector g(p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double r = -y[i];
        for (std::size_t j = 0; j < p; ++j) r += x(i, j) * beta[j];
        for (std::size_t j = 0; j < p; ++j) g[j] += w[i] * r * x(i, j) / static_cast<double>(n);
    }
    return g;
}

// Largest violation of the optimality conditions of a separable penalty at beta, g being the
// model's gradient there: |g_j| - lambda w_j at a zero, |g_j + p'(beta_j)| elsewhere.
double separable_violation(const Vector& g, const Vector& beta, double lam, const Vector& w,
                           const ScalarPenaltyKkt& kkt) {
    double viol = 0.0;
    for (std::size_t j = 0; j < beta.size(); ++j) {
        const double lj = lam * w[j];
        viol = std::fmax(
            viol, beta[j] == 0.0 ? std::fabs(g[j]) - lj : std::fabs(g[j] + kkt.slope(beta[j], lj)));
    }
    return viol;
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
            const auto gram = solver::gram_block_solve(b0, model.init_residual(X, b0), ws, wlip,
                                                       X, model, *pen, groups, 1e-9, 100, &spreads);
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

TEST(SmoothCoord, MatchesFiniteDifferencesOfMcpAndScad) {
    // Derivatives inside every piece (tangent, concave and flat) against central differences
    // of the value; a penalized zero is held at its kink, an unpenalized coefficient is free.
    const Vector w{1.0, 0.0, 2.5};
    const penalty::Mcp mcp(w, 0.4, 3.0);
    const penalty::Scad scad(w, 0.4, 3.7);
    const penalty::Penalty* pens[] = {&mcp, &scad};
    for (const penalty::Penalty* pen : pens) {
        for (const double b : {-5.0, -1.1, -0.7, -0.3, 0.05, 0.39, 0.8, 1.3, 4.0}) {
            for (std::size_t j = 0; j < 3; ++j) {
                const auto value = [&](double v) {
                    Vector x(3, 0.0);
                    x[j] = v;
                    return pen->value(x);
                };
                const auto c = pen->smooth_coord(j, b);
                ASSERT_TRUE(c.has_value());
                EXPECT_FALSE(c->held);
                EXPECT_EQ(c->kink_at_zero, w[j] > 0.0);
                const double h = 1e-6;
                EXPECT_NEAR(c->grad, (value(b + h) - value(b - h)) / (2 * h), 1e-7) << b << j;
                const double second =
                    (pen->smooth_coord(j, b + h)->grad - pen->smooth_coord(j, b - h)->grad) /
                    (2 * h);
                EXPECT_NEAR(c->hess, second, 1e-6) << b << " " << j;
            }
        }
        EXPECT_TRUE(pen->smooth_coord(0, 0.0)->held);
        EXPECT_FALSE(pen->smooth_coord(1, 0.0)->held);  // weight 0: no term
        EXPECT_FALSE(pen->smooth_coord(0, NAN).has_value());
    }
    // the elastic net offers no such form: its solves keep to coordinate sweeps
    EXPECT_FALSE(penalty::ElasticNet(w, 0.4, 1.0).smooth_coord(0, 1.0).has_value());
}

TEST(GramCoord, ReachesStationarityWhereCoordinateDescentStalls) {
    // The model of a Newton step near interpolation: strongly correlated columns and sample
    // weights spread over six orders of magnitude, under MCP and SCAD whose concave pieces
    // make the model indefinite on the support. At the smaller lambda 100 sweeps of coordinate
    // descent stop short; the Gram solve meets the stationarity conditions within the same 100
    // sweeps, and lowers the objective from its start, on dense and CSC designs.
    std::mt19937_64 rng(5);
    const std::size_t n = 60, p = 10;
    const Matrix x = correlated_matrix(n, p, p, 0.995, rng);
    const Vector y =
        response(x, Vector{1.5, 0.0, -1.0, 0.0, 0.0, 0.7, 0.0, 0.0, -0.4, 0.0}, 0.3, rng);
    std::uniform_real_distribution<double> expo(-6.0, 0.0);
    Vector w(n);
    for (double& v : w) v = std::pow(10.0, expo(rng));
    const datafit::LeastSquares model(y, w);
    const design::DenseMatrix dense(x);
    const design::SparseCSC csc = csc_of(x);
    const IndexVector ws = all_indices(p);
    Vector weights(p, 1.0);
    weights[p - 1] = 0.0;  // one unpenalized coefficient
    for (const double lam : {0.01, 0.002}) {
        const penalty::Mcp mcp(weights, lam, 3.0);
        const penalty::Scad scad(weights, lam, 3.7);
        const std::pair<const penalty::Penalty*, ScalarPenaltyKkt> pens[] = {
            {&mcp, mcp_kkt(3.0)}, {&scad, scad_kkt(3.7)}};
        for (const auto& [pen, kkt] : pens) {
            for (const design::DesignMatrix* X : {static_cast<const design::DesignMatrix*>(&dense),
                                                  static_cast<const design::DesignMatrix*>(&csc)}) {
                const Vector b0(p, 0.0);
                const solver::CdConfig cfg{.max_iter = 100, .tol = 1e-9};
                const auto cd = solver::cd_solve_subset(b0, ws, *X, model, *pen, cfg);
                if (lam < 0.01) {
                    EXPECT_FALSE(cd.converged) << "coordinate descent stalls";
                }
                const auto gram = solver::gram_coord_solve(b0, model.init_residual(*X, b0), ws, *X,
                                                           model, *pen, 1e-9, 100);
                ASSERT_TRUE(gram.converged) << lam;
                const Vector g = weighted_gradient(x, y, w, gram.beta);
                EXPECT_LT(separable_violation(g, gram.beta, lam, weights, kkt), 1e-6 * lam) << lam;
                const Vector r = model.init_residual(*X, gram.beta);
                for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(gram.residual[i], r[i], 1e-10);
                EXPECT_LE(gram.objective, model.value(model.init_residual(*X, b0)));
            }
        }
    }
}

TEST(GramCoord, MovesCountInTheColumnsSpreads) {
    // Every column in money (x 1e5), its spread and lasso weight scaled with it: the same problem
    // in other units. Measured in spreads the solve takes the unscaled problem's sweeps to its
    // point (back in the first units); counted in raw units every move falls 1e5 below the
    // tolerance and the solve stopped after three sweeps, 0.36 from the minimiser.
    std::mt19937_64 rng(11);
    const std::size_t n = 60, p = 8;
    const Matrix x = correlated_matrix(n, p, p, 0.95, rng);
    const Vector y = response(x, Vector{1.0, 0.0, -0.8, 0.5, 0.0, 0.3, 0.0, 0.0}, 0.2, rng);
    const Vector scale(p, 1e5), unit(p, 1.0);
    Matrix xs = x;
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i) xs(i, j) *= scale[j];
    const datafit::LeastSquares model(y);
    const design::DenseMatrix X(x), Xs(xs);
    const penalty::ElasticNet pen(unit, 0.02, 1.0);
    const penalty::ElasticNet pens(scale, 0.02, 1.0);
    const IndexVector ws = all_indices(p);
    const Vector b0(p, 0.0);
    const auto ref = solver::gram_coord_solve(b0, model.init_residual(X, b0), ws, X, model, pen,
                                              1e-6, 500, &unit);
    const auto scaled = solver::gram_coord_solve(b0, model.init_residual(Xs, b0), ws, Xs, model,
                                                 pens, 1e-6, 500, &scale);
    ASSERT_TRUE(ref.converged);
    ASSERT_TRUE(scaled.converged);
    EXPECT_GT(ref.iters, 10u) << "the fixture should need many sweeps";
    EXPECT_EQ(scaled.iters, ref.iters);
    for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(scaled.beta[j] * scale[j], ref.beta[j], 1e-9);
}

TEST(GramCoord, ManyColumnsWithCollinearPairsReachStationarity) {
    // 150 working columns (the Newton systems factor in several blocks of rows), two exact
    // copies of earlier columns in later blocks (their pivots drop: singular systems), sample
    // weights over four orders of magnitude: where coordinate descent stops short at its
    // sweep cap, the Gram solve meets the stationarity conditions of MCP and SCAD.
    std::mt19937_64 rng(17);
    const std::size_t n = 180, p = 150;
    Matrix x = correlated_matrix(n, p, 15, 0.9, rng);
    for (std::size_t i = 0; i < n; ++i) {
        x(i, 100) = x(i, 3);
        x(i, 140) = x(i, 70);
    }
    Vector truth(p, 0.0);
    for (std::size_t j : {3u, 20u, 70u, 90u, 120u}) truth[j] = j % 2 ? 1.0 : -0.8;
    const Vector y = response(x, truth, 0.3, rng);
    std::uniform_real_distribution<double> expo(-4.0, 0.0);
    Vector w(n);
    for (double& v : w) v = std::pow(10.0, expo(rng));
    const datafit::LeastSquares model(y, w);
    const design::DenseMatrix X(x);
    const IndexVector ws = all_indices(p);
    const Vector weights(p, 1.0), b0(p, 0.0);
    const double lam = 0.002;
    const penalty::Mcp mcp(weights, lam, 3.0);
    const penalty::Scad scad(weights, lam, 3.7);
    const std::pair<const penalty::Penalty*, ScalarPenaltyKkt> pens[] = {{&mcp, mcp_kkt(3.0)},
                                                                         {&scad, scad_kkt(3.7)}};
    for (const auto& [pen, kkt] : pens) {
        const solver::CdConfig cfg{.max_iter = 200, .tol = 1e-9};
        EXPECT_FALSE(solver::cd_solve_subset(b0, ws, X, model, *pen, cfg).converged);
        const auto gram =
            solver::gram_coord_solve(b0, model.init_residual(X, b0), ws, X, model, *pen, 1e-9, 200);
        ASSERT_TRUE(gram.converged);
        std::size_t nonzero = 0;
        for (double b : gram.beta) nonzero += b != 0.0;
        EXPECT_GT(nonzero, 64u);  // Newton systems of more than one block
        const Vector g = weighted_gradient(x, y, w, gram.beta);
        EXPECT_LT(separable_violation(g, gram.beta, lam, weights, kkt), 1e-6 * lam);
        const Vector r = model.init_residual(X, gram.beta);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(gram.residual[i], r[i], 1e-10);
        EXPECT_LE(gram.objective, model.value(model.init_residual(X, b0)));
    }
}

TEST(GramBlock, CoxExactModelReachesOptimality) {
    // The Cox loss's exact quadratic model on columns correlated 0.999 across groups, with tied
    // times and censoring: its Gram is the group curvature, and the solve meets the model's
    // optimality conditions within 100 sweeps, lands where long block descent does, and
    // agrees on dense and CSC designs, for both tie rules and a norm and a sparse-group term.
    std::mt19937_64 rng(31);
    const std::size_t n = 60, p = 12;
    const Matrix x = correlated_matrix(n, p, p, 0.999, rng);
    Vector time(n), event(n);
    std::uniform_int_distribution<int> day(1, 15);
    std::bernoulli_distribution died(0.7);
    for (std::size_t i = 0; i < n; ++i) {
        time[i] = day(rng);
        event[i] = died(rng) ? 1.0 : 0.0;
    }
    event[0] = 1.0;
    const design::DenseMatrix dense(x);
    const design::SparseCSC csc = csc_of(x);
    const Groups groups = Groups::from_csr({0, 3, 6, 9, 12}, all_indices(p));
    const Vector gw{1.0, 1.0, 0.0, 1.0};
    const IndexVector ws = all_indices(4);
    const Vector beta0 = random_vector(p, rng, 0.3);
    for (const auto ties : {datafit::CoxTies::Breslow, datafit::CoxTies::Efron}) {
        const datafit::CoxPH loss(time, event, ties);
        for (const double lam : {0.02, 0.002}) {
            const penalty::GroupLasso gl(gw, lam);
            const penalty::SparseGroupLasso sgl(std::nullopt, gw, lam, 0.5);
            const std::vector<std::pair<const GroupPenalty*, GroupKkt>> pens{
                {&gl, {.kind = GroupKkt::Kind::Lasso, .gw = gw, .cw = {}, .alpha = 1.0}},
                {&sgl, {.kind = GroupKkt::Kind::SparseGroup, .gw = gw, .cw = {}, .alpha = 0.5}},
            };
            for (const auto& [pen, kk] : pens) {
                Vector first;
                for (const design::DesignMatrix* X :
                     {static_cast<const design::DesignMatrix*>(&dense),
                      static_cast<const design::DesignMatrix*>(&csc)}) {
                    const auto model = loss.exact_model(*X, beta0);
                    ASSERT_NE(model, nullptr);
                    // the trace of each group's curvature bounds its top eigenvalue
                    Vector lip(4, 0.0);
                    for (std::size_t g = 0; g < 4; ++g) {
                        const Matrix c = model->group_curvature(*X, groups.members(g));
                        for (std::size_t a = 0; a < 3; ++a) lip[g] += c(a, a);
                    }
                    const auto gram =
                        solver::gram_block_solve(beta0, model->init_residual(*X, beta0), ws, lip,
                                                 *X, *model, *pen, groups, 1e-12, 100);
                    ASSERT_TRUE(gram.converged) << lam;
                    const Vector r = model->init_residual(*X, gram.beta);
                    Vector grad(p);
                    for (std::size_t j = 0; j < p; ++j) grad[j] = model->coord_grad(*X, j, r);
                    EXPECT_LT(group_kkt_violation_at(grad, gram.beta, groups, kk, lam), 1e-8)
                        << lam;
                    EXPECT_NEAR(gram.objective, model->value(r) + pen->value(gram.beta, groups),
                                1e-12);
                    if (first.empty()) {
                        const solver::CdConfig cfg{.max_iter = 1000000, .tol = 1e-13};
                        const auto cd =
                            solver::block_cd_solve_subset(beta0, model->init_residual(*X, beta0),
                                                          ws, lip, *X, *model, *pen, groups, cfg);
                        ASSERT_TRUE(cd.converged);
                        for (std::size_t j = 0; j < p; ++j)
                            EXPECT_NEAR(gram.beta[j], cd.beta[j], 1e-7) << j;
                        first = gram.beta;
                        continue;
                    }
                    for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(gram.beta[j], first[j], 1e-9);
                }
            }
        }
    }
}

TEST(GramBlock, CoxExactModelSolvesReweightedSparseGroupTerms) {
    // The Cox loss's exact model on groups of 6 columns correlated 0.9 within each group, with the sparse-group MCP and SCAD steps re-weighted at their own start: the solve
    // converges within 100 sweeps to a fixed point of the re-weighting (the sparse-group lasso
    // whose weights the kind's rule takes at the point itself). Its tangent steps alone closed
    // in by a constant share per sweep.
    std::mt19937_64 rng(47);
    const std::size_t n = 120, p = 24;
    const Matrix x = correlated_matrix(n, p, 6, 0.9, rng);
    Vector time(n), event(n);
    std::exponential_distribution<double> wait(1.0);
    std::bernoulli_distribution died(0.8);
    for (std::size_t i = 0; i < n; ++i) {
        double eta = 0.0;
        for (std::size_t j = 0; j < 6; ++j) eta += 0.3 * x(i, j);
        time[i] = wait(rng) / std::exp(eta);
        event[i] = died(rng) ? 1.0 : 0.0;
    }
    const design::DenseMatrix X(x);
    const Groups groups = Groups::from_csr({0, 6, 12, 18, 24}, all_indices(p));
    const IndexVector ws = all_indices(4);
    const Vector beta0(p, 0.0);
    const datafit::CoxPH loss(time, event, datafit::CoxTies::Breslow);
    const auto model = loss.exact_model(X, beta0);
    ASSERT_NE(model, nullptr);
    Vector lip(4, 0.0);
    for (std::size_t g = 0; g < 4; ++g) {
        const Matrix c = model->group_curvature(X, groups.members(g));
        for (std::size_t a = 0; a < 6; ++a) lip[g] += c(a, a);
    }
    using Kind = penalty::ReweightParams::Kind;
    const double alpha = 0.5;
    for (const Kind kind : {Kind::SparseGroupMcp, Kind::SparseGroupScad}) {
        const penalty::ReweightParams params{.kind = kind,
                                             .group_weights = Vector(4, 1.0),
                                             .coord_weights = Vector(p, 1.0),
                                             .shape = 3.0,
                                             .alpha = alpha};
        const auto weight = [&](double base, double u, double level) {
            return params.mcp() ? penalty::mcp_weight(base, u, level, params.shape)
                                : penalty::scad_weight(base, u, level, params.shape);
        };
        for (const double lam : {0.05, 0.01}) {
            const penalty::ReweightedSteps steps(params, beta0, groups, lam);
            const auto gram = solver::gram_block_solve(
                beta0, model->init_residual(X, beta0), ws, lip, X, *model, steps, groups, 1e-10,
                100);
            ASSERT_TRUE(gram.converged) << static_cast<int>(kind) << " " << lam;
            const Vector& b = gram.beta;
            const Vector r = model->init_residual(X, b);
            Vector grad(p), cw(p);
            for (std::size_t j = 0; j < p; ++j) {
                grad[j] = model->coord_grad(X, j, r);
                cw[j] = weight(1.0, std::fabs(b[j]), lam * alpha);
            }
            Vector gw(4);
            for (std::size_t g = 0; g < 4; ++g) {
                double sq = 0.0;
                for (std::size_t j : groups.members(g)) sq += b[j] * b[j];
                gw[g] = weight(1.0, std::sqrt(sq), lam * (1.0 - alpha));
            }
            const GroupKkt kk{.kind = GroupKkt::Kind::SparseGroup, .gw = gw, .cw = cw,
                              .alpha = alpha};
            EXPECT_LT(group_kkt_violation_at(grad, b, groups, kk, lam), 1e-7)
                << static_cast<int>(kind) << " " << lam;
            EXPECT_NEAR(gram.objective, model->value(r) + steps.value(b, groups), 1e-12);
        }
    }
}

TEST(GramBlock, CoxExactModelSolvesReweightedGroupTermsAcrossCorrelatedGroups) {
    // Group MCP and SCAD steps of pairs on the Cox loss's exact model, the pairs correlated 0.8
    // four at a time: inside the concave pieces the coupled Newton systems are indefinite and
    // the solve keeps a factor across steps whose curvature moved (its own systems differ from
    // the one factored). The solve still converges within 200 sweeps to a fixed point of the
    // re-weighting (the group lasso whose weights the kind's rule takes at the point itself),
    // from zero and from a start inside the concave pieces.
    std::mt19937_64 rng(53);
    const std::size_t n = 150, p = 24, G = p / 2;
    const Matrix x = correlated_matrix(n, p, 8, 0.8, rng);
    Vector time(n), event(n);
    std::exponential_distribution<double> wait(1.0);
    std::bernoulli_distribution died(0.8);
    for (std::size_t i = 0; i < n; ++i) {
        double eta = 0.0;
        for (std::size_t j = 0; j < p; j += 3) eta += 0.4 * x(i, j);
        time[i] = wait(rng) / std::exp(eta);
        event[i] = died(rng) ? 1.0 : 0.0;
    }
    const design::DenseMatrix X(x);
    IndexVector starts;
    for (std::size_t g = 0; g <= G; ++g) starts.push_back(2 * g);
    const Groups groups = Groups::from_csr(starts, all_indices(p));
    const IndexVector ws = all_indices(G);
    const Vector beta0(p, 0.0);
    const datafit::CoxPH loss(time, event, datafit::CoxTies::Efron);
    const auto model = loss.exact_model(X, beta0);
    ASSERT_NE(model, nullptr);
    Vector lip(G, 0.0);
    for (std::size_t g = 0; g < G; ++g) {
        const Matrix c = model->group_curvature(X, groups.members(g));
        lip[g] = c(0, 0) + c(1, 1);
    }
    using Kind = penalty::ReweightParams::Kind;
    for (const Kind kind : {Kind::GroupMcp, Kind::GroupScad}) {
        const penalty::ReweightParams params{
            .kind = kind, .group_weights = Vector(G, 1.0), .coord_weights = {}, .shape = 3.0};
        for (const double lam : {0.05, 0.02}) {
            Vector inside(p, 0.0);
            for (std::size_t j = 0; j < p; ++j) inside[j] = (j % 2 == 0 ? 0.5 : -0.5) * lam;
            for (const Vector& start : {beta0, inside}) {
                const penalty::ReweightedSteps steps(params, start, groups, lam);
                const auto gram = solver::gram_block_solve(
                    start, model->init_residual(X, start), ws, lip, X, *model, steps, groups,
                    1e-10, 200);
                ASSERT_TRUE(gram.converged) << static_cast<int>(kind) << " " << lam;
                const Vector& b = gram.beta;
                const Vector r = model->init_residual(X, b);
                Vector grad(p);
                for (std::size_t j = 0; j < p; ++j) grad[j] = model->coord_grad(X, j, r);
                Vector gw(G);
                std::size_t nonzero = 0;
                for (std::size_t g = 0; g < G; ++g) {
                    const double u = std::hypot(b[2 * g], b[2 * g + 1]);
                    nonzero += u > 0.0;
                    gw[g] = params.mcp() ? penalty::mcp_weight(1.0, u, lam, params.shape)
                                         : penalty::scad_weight(1.0, u, lam, params.shape);
                }
                EXPECT_GT(nonzero, 0u) << static_cast<int>(kind) << " " << lam;
                const GroupKkt kk{.kind = GroupKkt::Kind::Lasso, .gw = gw, .cw = {}, .alpha = 1.0};
                EXPECT_LT(group_kkt_violation_at(grad, b, groups, kk, lam), 1e-7)
                    << static_cast<int>(kind) << " " << lam;
                EXPECT_NEAR(gram.objective, model->value(r) + steps.value(b, groups), 1e-12);
            }
        }
    }
}

TEST(GramCoord, IndefiniteModelsDescendToStationaryPoints) {
    // Pairs of nearly equal columns whose coefficients start inside MCP's or SCAD's concave
    // piece: there the model plus penalty has negative curvature on the support, and the
    // Newton steps take the concave terms' tangents; the solve ends at a stationary point
    // below its start.
    std::mt19937_64 rng(3);
    const std::size_t n = 50, p = 6;
    const Matrix x = correlated_matrix(n, p, 2, 0.999, rng);
    const Vector y = response(x, Vector{0.6, 0.0, -0.5, 0.0, 0.4, 0.0}, 0.2, rng);
    const datafit::LeastSquares model(y);
    const design::DenseMatrix X(x);
    const IndexVector ws = all_indices(p);
    const Vector weights(p, 1.0);
    const double lam = 0.1;
    const penalty::Mcp mcp(weights, lam, 3.0);
    const penalty::Scad scad(weights, lam, 3.7);
    const std::pair<const penalty::Penalty*, ScalarPenaltyKkt> pens[] = {{&mcp, mcp_kkt(3.0)},
                                                                         {&scad, scad_kkt(3.7)}};
    for (const auto& [pen, kkt] : pens) {
        const Vector b0{0.2, 0.2, -0.2, -0.2, 0.1, 0.1};
        const auto gram = solver::gram_coord_solve(b0, model.init_residual(X, b0), ws, X, model,
                                                   *pen, 1e-10, 100);
        ASSERT_TRUE(gram.converged);
        const Vector g = weighted_gradient(x, y, Vector(n, 1.0), gram.beta);
        EXPECT_LT(separable_violation(g, gram.beta, lam, weights, kkt), 1e-6 * lam);
        EXPECT_LT(gram.objective, model.value(model.init_residual(X, b0)) + pen->value(b0));
    }
}
