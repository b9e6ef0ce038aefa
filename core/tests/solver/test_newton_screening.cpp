// The screened proximal-Newton paths: working sets from the strong rule, the full check on the
// true loss that adds what the rule missed, and the gradient bounds that spare that check's
// reads of columns certified zero (each spared column checked against its exact gradient).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/huber.hpp"
#include "dunmo/datafit/poisson.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/intercept.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"
#include "solver/newton/newton_loop.hpp"
#include "dunmo/solver/newton_path.hpp"
#include "dunmo/solver/block_newton_path.hpp"
#include "dunmo/design/working_columns.hpp"
#include "support/design_files.hpp"
#include "support/glm_checks.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::datafit;
using namespace dunmo::solver;
namespace testref = dunmo::testref;

using testref::kTightCd;

namespace {

// 40 features of which 4 carry signal: the strong rule keeps most of them out along the path.
std::vector<testref::LossCase> screening_cases(const Matrix& x, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::size_t n = x.rows();
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Vector y01(n), counts(n), time(n), event(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double eta = 1.2 * x(i, 3) - 0.9 * x(i, 11) + 0.7 * x(i, 20) - 0.5 * x(i, 33);
        y01[i] = u(rng) < stable_sigmoid(eta) ? 1.0 : 0.0;
        std::poisson_distribution<int> pd(std::exp(0.5 * eta + 0.5));
        counts[i] = pd(rng);
        time[i] = -std::log(u(rng)) * std::exp(-eta);
        event[i] = u(rng) < 0.75 ? 1.0 : 0.0;
    }
    event[0] = 1.0;
    return {{"logistic", std::make_shared<BinomialLogit>(y01), true},
            {"poisson", std::make_shared<PoissonLog>(counts), true},
            {"cox", std::make_shared<CoxPH>(time, event, CoxTies::Breslow), false}};
}

}  // namespace

// The working-set path reaches the minimiser of the path over every column (convex penalties;
// for MCP and SCAD a stationary point, which may be another one), with the true loss's KKT
// conditions met, while its working sets stay well below p.
TEST(ProxNewtonPath, ScreenedAndUnscreenedPathsAgree) {
    std::mt19937_64 rng(31);
    const Matrix x = testref::random_matrix(150, 40, rng);
    const Matrix xi = testref::with_ones_column(x);
    const design::SparseCSC sparse_icpt = testref::csc_of(xi);
    for (const auto& c : screening_cases(x, 5)) {
        const design::DenseMatrix dense(c.intercept ? xi : x);
        const std::size_t p = dense.n_features();
        Vector w(p, 1.0);
        if (c.intercept) w[p - 1] = 0.0;
        const struct {
            const char* name;
            penalty::PenaltyBuilder builder;
            testref::ScalarPenaltyKkt kkt;
            bool convex;
        } pens[] = {{"mcp", penalty::make_mcp(w, 3.0), testref::mcp_kkt(3.0), false},
                    {"scad", penalty::make_scad(w, 3.7), testref::scad_kkt(3.7), false},
                    {"lasso", penalty::make_elastic_net(w, 1.0), testref::mcp_kkt(1e300), true}};
        for (const auto& pen : pens) {
            const auto off = solve_newton_path(dense, *c.loss, pen.builder, 15, std::nullopt,
                                               kTightCd, 0.02, 1e-9, 100, ScreeningRule::Off);
            std::vector<const design::DesignMatrix*> designs{&dense};
            if (c.intercept) designs.push_back(&sparse_icpt);
            for (const design::DesignMatrix* X : designs) {
                const auto on = solve_newton_path(*X, *c.loss, pen.builder, 15, std::nullopt,
                                                  kTightCd, 0.02, 1e-9, 100, ScreeningRule::Strong);
                ASSERT_EQ(on.lambdas.size(), 15u);
                // the grid starts at the null model, fitted on each design (rounding apart)
                for (std::size_t k = 0; k < 15; ++k)
                    EXPECT_NEAR(on.lambdas[k], off.lambdas[k], 1e-12 * off.lambdas[k]);
                ASSERT_EQ(on.working_set_sizes.size(), 15u);
                ASSERT_EQ(on.kkt_passes.size(), 15u);
                EXPECT_TRUE(off.working_set_sizes.empty());
                EXPECT_LE(on.working_set_sizes[4], p / 2) << c.name << " " << pen.name;
                for (std::size_t k = 0; k < 15; ++k) {
                    EXPECT_TRUE(on.outer_converged[k]) << c.name << " " << pen.name << " " << k;
                    EXPECT_GE(on.kkt_passes[k], 1u);
                    if (pen.convex) {
                        for (std::size_t j = 0; j < p; ++j)
                            EXPECT_NEAR(on.coefs(k, j), off.coefs(k, j), 1e-7)
                                << c.name << " " << pen.name << " k=" << k << " j=" << j;
                        // (steps below 1e-9 leave the loss known to about |grad| 1e-9)
                        EXPECT_NEAR(on.final_losses[k], off.final_losses[k], 1e-9)
                            << c.name << " " << pen.name << " k=" << k;
                    }
                    EXPECT_LT(testref::scalar_kkt_violation(*X, *c.loss, on.coefs.row(k),
                                                            on.lambdas[k], w, pen.kkt),
                              1e-6)
                        << c.name << " " << pen.name << " " << k;
                }
            }
        }
    }
}

// A feature the strong rule leaves out (no correlation with the labels at zero) that the fit
// needs once its correlated neighbour is in: the full check on the true loss finds it, it
// joins, and the lambda is solved again to the minimiser of the path without screening.
TEST(ProxNewtonPath, FullCheckAddsAFeatureTheStrongRuleMissed) {
    const std::size_t n = 400;
    std::mt19937_64 rng(12);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Matrix x(n, 6);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = nd(rng), b = nd(rng);
        x(i, 0) = a + b;  // the labels follow b = x0 - x1
        x(i, 1) = a;
        for (std::size_t j = 2; j < 5; ++j) x(i, j) = nd(rng);
        x(i, 5) = 1.0;
        y[i] = u(rng) < stable_sigmoid(3.0 * b) ? 1.0 : 0.0;
    }
    const design::DenseMatrix X(x);
    const BinomialLogit loss(y);
    const Vector w{1.0, 1.0, 1.0, 1.0, 1.0, 0.0};
    const Vector g0 = glm_gradient(X, Vector(6, 0.0), loss.surrogate_at(X, Vector(6, 0.0)));
    const double lam = 0.01;
    ASSERT_LT(std::fabs(g0[1]), lam);  // out of the strong rule's first set
    const auto builder = penalty::make_elastic_net(w, 1.0);
    const auto on = solve_newton_path(X, loss, builder, 0, std::vector<double>{lam}, kTightCd, 0.1,
                                      1e-10, 100, ScreeningRule::Strong);
    const auto off = solve_newton_path(X, loss, builder, 0, std::vector<double>{lam}, kTightCd, 0.1,
                                       1e-10, 100, ScreeningRule::Off);
    ASSERT_TRUE(on.outer_converged[0]);
    EXPECT_GE(on.kkt_passes[0], 2u);
    EXPECT_LT(on.coefs(0, 1), -0.5);  // the missed feature carries weight at the minimiser
    for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(on.coefs(0, j), off.coefs(0, j), 1e-8) << j;
    // a round that runs out of Newton steps ends the lambda unconverged, without more rounds
    const auto one = solve_newton_path(X, loss, builder, 0, std::vector<double>{lam}, kTightCd, 0.1,
                                       1e-10, 1, ScreeningRule::Strong);
    EXPECT_EQ(one.outer_iters[0], 1u);
    EXPECT_FALSE(one.outer_converged[0]);
}

// The check of a screened lambda reads a column only where the bound from the last full pass
// leaves its zero in doubt: every column it skips is one whose exact gradient keeps it at zero,
// every column it reads carries the exact gradient.
TEST(ProxNewtonPath, BoundedCheckSkipsOnlyCertifiedZeros) {
    const std::size_t n = 200, p = 40;
    std::mt19937_64 rng(44);
    const Matrix x = testref::random_matrix(n, p, rng);
    const design::DenseMatrix X(x);
    const BinomialLogit loss(testref::logistic_labels(x, {1.0, -0.7}, 44));
    Vector b_ref(p, 0.0), b_now(p, 0.0);
    b_ref[0] = 0.5, b_ref[1] = -0.3;
    b_now[0] = 0.5001, b_now[1] = -0.3001, b_now[2] = 1e-4;  // a short move: a tight bound
    const WorkingColumns Xw(X);
    const solver::detail::LossAt exact = solver::detail::loss_at(X, Xw, loss, b_now);
    // lambda below the fourth largest gradient among the zeros: some columns must be read
    std::vector<double> mags;
    for (std::size_t j = 0; j < p; ++j)
        if (b_now[j] == 0.0) mags.push_back(std::fabs(exact.grad[j]));
    std::sort(mags.rbegin(), mags.rend());
    const double lam = 0.5 * (mags[3] + mags[4]);
    const penalty::PenaltyPtr certify = penalty::make_elastic_net(Vector(p, 1.0), 1.0)(lam);
    solver::detail::GradientBound bound;
    for (std::size_t j = 0; j < p; ++j) bound.col_norms.push_back(std::sqrt(X.col_sq_norm(j)));
    (void)solver::detail::loss_at(X, Xw, loss, b_ref, bound, *certify);  // the reference pass
    ASSERT_EQ(bound.refs.size(), 1u);
    const solver::detail::LossAt at = solver::detail::loss_at(X, Xw, loss, b_now, bound, *certify);
    EXPECT_EQ(at.max_weight, exact.max_weight);
    std::size_t read = 0, skipped = 0;
    for (std::size_t j = 0; j < p; ++j) {
        if (b_now[j] != 0.0) continue;
        if (at.grad[j] != 0.0) {  // read: the exact gradient (up to the order of the sums)
            EXPECT_NEAR(at.grad[j], exact.grad[j], 1e-12 * std::fabs(exact.grad[j])) << j;
            ++read;
        } else {  // skipped: certified
            EXPECT_LE(std::fabs(exact.grad[j]), lam) << j;
            ++skipped;
        }
    }
    EXPECT_GE(read, 4u);
    EXPECT_GE(skipped, p / 2);  // the bound spared most reads
    EXPECT_EQ(bound.refs.size(), 1u);
}

namespace {

// Columns of 1 to n / 4 stored entries among n rows (normal values of either sign), the last
// of equal magnitudes, where ||x_j||_1 = sqrt(k) ||x_j||.
Matrix sparse_columns(std::size_t n, const std::vector<std::size_t>& entries, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Matrix x(n, entries.size());
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = i;
    for (std::size_t j = 0; j < entries.size(); ++j) {
        std::shuffle(rows.begin(), rows.end(), rng);
        for (std::size_t t = 0; t < entries[j]; ++t)
            x(rows[t], j) = j + 1 == entries.size() ? (normal(rng) < 0 ? -2.0 : 2.0) : normal(rng);
    }
    return x;
}

}  // namespace

// On sparse columns the bound takes ||x_j||_1 ||d||_inf as well, from the stored entries: it
// must cover |x_j . d| for every move d, the worst being d of x_j's signs on its support, and
// never be looser than ||x_j|| ||d||. A dense design keeps the bound by ||x_j|| alone.
TEST(ProxNewtonPath, SparseColumnBoundCoversEveryMove) {
    const std::size_t n = 400;
    const std::vector<std::size_t> entries{1, 1, 2, 3, 7, 20, 50, 100, 10};
    const Matrix x = sparse_columns(n, entries, 47);
    const design::SparseCSC X = testref::csc_of(x);
    const std::size_t p = X.n_features();
    Vector norms(p);
    for (std::size_t j = 0; j < p; ++j) norms[j] = std::sqrt(X.col_sq_norm(j));
    solver::detail::GradientBound bound;
    bound.set_columns(X, norms);
    ASSERT_EQ(bound.col_l1.size(), p);
    std::mt19937_64 rng(48);
    std::normal_distribution<double> normal;
    for (int trial = 0; trial < 40; ++trial) {
        for (std::size_t j = 0; j < p; ++j) {
            Vector d(n);
            for (double& v : d) v = normal(rng);
            if (trial % 4 == 1) d[trial % n] = 50.0;  // one large entry, off or on the support
            if (trial % 4 == 2)                       // x_j's signs on its support
                for (std::size_t i = 0; i < n; ++i)
                    if (x(i, j) != 0.0) d[i] = x(i, j) > 0 ? 3.0 : -3.0;
            double l2 = 0.0, inf = 0.0;
            for (double v : d) l2 += v * v, inf = std::fmax(inf, std::fabs(v));
            l2 = std::sqrt(l2);
            const double b = bound.spread(j, l2, inf);
            EXPECT_LE(std::fabs(X.col_dot(j, d)), b * (1.0 + 1e-12)) << j << " " << trial;
            EXPECT_LE(b, norms[j] * l2) << j;
        }
    }
    // the spread is NaN where the move is (its zero is not certified)
    EXPECT_TRUE(std::isnan(bound.spread(0, std::nan(""), 1.0)));
    const design::DenseMatrix dense(x);
    bound.set_columns(dense, norms);
    EXPECT_TRUE(bound.col_l1.empty());
    EXPECT_EQ(bound.spread(5, 2.0, 0.1), norms[5] * 2.0);
}

// A bounded check on sparse columns (20 of 2000 rows stored) after a move: the bound by
// the columns' stored entries spares most of the reads that the bound by ||x_j|| alone makes,
// and every column either bound spares is a certified zero; every read is the exact gradient.
TEST(ProxNewtonPath, SparseColumnBoundSparesReadsAndStaysSound) {
    const std::size_t n = 2000, p = 60;
    std::vector<std::size_t> entries(p, 20);
    entries[0] = entries[1] = entries[2] = n;  // the moving coefficients' columns move every row
    const Matrix x = sparse_columns(n, entries, 49);
    const design::SparseCSC X = testref::csc_of(x);
    const BinomialLogit loss(testref::logistic_labels(x, {1.0, -0.7, 0.5}, 49));
    Vector b_ref(p, 0.0), b_now(p, 0.0);
    b_ref[0] = 0.5, b_ref[1] = -0.3, b_ref[2] = 0.2;
    b_now[0] = 0.6, b_now[1] = -0.4, b_now[2] = 0.3;
    const WorkingColumns Xw(X);
    const solver::detail::LossAt exact = solver::detail::loss_at(X, Xw, loss, b_now);
    double top = 0.0;
    for (std::size_t j = 3; j < p; ++j) top = std::fmax(top, std::fabs(exact.grad[j]));
    const double lam = 1.001 * top;  // every zero optimal, some only just
    const penalty::PenaltyPtr certify = penalty::make_elastic_net(Vector(p, 1.0), 1.0)(lam);
    Vector norms(p);
    for (std::size_t j = 0; j < p; ++j) norms[j] = std::sqrt(X.col_sq_norm(j));
    std::size_t reads[2] = {0, 0};
    for (const int k : {0, 1}) {
        solver::detail::GradientBound bound;
        bound.set_columns(X, norms);
        ASSERT_FALSE(bound.col_l1.empty());
        if (k == 0) bound.col_l1.clear();  // the bound by ||x_j|| alone
        (void)solver::detail::loss_at(X, Xw, loss, b_ref, bound, *certify);  // the reference pass
        const solver::detail::LossAt at =
            solver::detail::loss_at(X, Xw, loss, b_now, bound, *certify);
        for (std::size_t j = 3; j < p; ++j) {
            if (at.grad[j] != 0.0) {
                EXPECT_NEAR(at.grad[j], exact.grad[j], 1e-12 * std::fabs(exact.grad[j])) << j;
                ++reads[k];
            } else {
                EXPECT_LE(std::fabs(exact.grad[j]), lam) << j;
            }
        }
    }
    EXPECT_GE(reads[0], p / 2) << reads[0];
    EXPECT_LT(2 * reads[1], reads[0]) << reads[0] << " " << reads[1];
}

namespace {

// A logistic problem on 300 x 80 normals whose coefficients move along a curved path b(t) on
// the first three features, with the columns' norms the gradient bound takes.
struct CurvedLogisticPath {
    static constexpr std::size_t n = 300, p = 80;
    explicit CurvedLogisticPath(std::uint64_t seed)
        : x(draw(seed)), X(x), loss(testref::logistic_labels(x, {1.0, -0.7, 0.4}, seed)), Xw(X) {
        for (std::size_t j = 0; j < p; ++j) norms.push_back(std::sqrt(X.col_sq_norm(j)));
    }
    CurvedLogisticPath(const CurvedLogisticPath&) = delete;  // Xw reads X in place
    CurvedLogisticPath& operator=(const CurvedLogisticPath&) = delete;
    static Matrix draw(std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        return testref::random_matrix(n, p, rng);
    }
    Vector at_t(double t) const {
        Vector b(p, 0.0);
        b[0] = 0.8 * t, b[1] = -0.5 * t * t, b[2] = 0.3 * t;
        return b;
    }
    // The columns off the path (3..p) the bounded check `at` read, each read equal to the exact
    // gradient and each spared one a certified zero (|exact gradient| <= lam).
    std::size_t checked_reads(const solver::detail::LossAt& at, const solver::detail::LossAt& exact,
                              double lam) const {
        std::size_t reads = 0;
        for (std::size_t j = 3; j < p; ++j) {
            if (at.grad[j] != 0.0) {
                EXPECT_NEAR(at.grad[j], exact.grad[j], 1e-12 * std::fabs(exact.grad[j])) << j;
                ++reads;
            } else {
                EXPECT_LE(std::fabs(exact.grad[j]), lam) << j;
            }
        }
        return reads;
    }
    Matrix x;
    design::DenseMatrix X;
    BinomialLogit loss;
    WorkingColumns Xw;
    Vector norms;
};

}  // namespace

// Along a path the check's residual u moves smoothly: fitted by the u of three earlier full
// passes it leaves a far smaller residual than the move from the last pass alone, so the bound
// spares more reads, and every column it spares still has its zero certified.
TEST(ProxNewtonPath, BoundFromSeveralPassesSparesMoreReadsAndStaysSound) {
    const CurvedLogisticPath f(45);
    const std::size_t p = f.p;
    const Vector b_now = f.at_t(1.0);
    const solver::detail::LossAt exact = solver::detail::loss_at(f.X, f.Xw, f.loss, b_now);
    std::vector<double> mags;
    for (std::size_t j = 3; j < p; ++j) mags.push_back(std::fabs(exact.grad[j]));
    std::sort(mags.rbegin(), mags.rend());
    const double lam = 1.02 * mags[0];  // every zero optimal, some only just
    const penalty::PenaltyPtr certify = penalty::make_elastic_net(Vector(p, 1.0), 1.0)(lam);
    // the references: full passes at t = 0.7, 0.8, 0.9
    solver::detail::GradientBound three{f.norms, {}, {}};
    for (const double t : {0.7, 0.8, 0.9}) {
        solver::detail::GradientBound one{f.norms, {}, {}};
        (void)solver::detail::loss_at(f.X, f.Xw, f.loss, f.at_t(t), one, *certify);
        three.refs.push_back(std::move(one.refs.front()));
    }
    solver::detail::GradientBound last{f.norms, {three.refs.back()}, {}};
    std::size_t reads[2] = {0, 0};
    for (const int k : {0, 1}) {
        solver::detail::GradientBound& bound = k == 0 ? last : three;
        const solver::detail::LossAt at =
            solver::detail::loss_at(f.X, f.Xw, f.loss, b_now, bound, *certify);
        reads[k] = f.checked_reads(at, exact, lam);
    }
    EXPECT_LT(2 * reads[1], reads[0]) << reads[0] << " " << reads[1];
}

// The refs' kept products once the full passes of a path have replaced the oldest (five passes
// for three refs): each equals the product taken afresh, and the bound from them reads every
// column it cannot certify and certifies only zeros that are optimal.
TEST(ProxNewtonPath, BoundKeepsItsRefsProductsAsOldOnesLeave) {
    const CurvedLogisticPath f(46);
    const std::size_t n = f.n, p = f.p;
    solver::detail::GradientBound bound{f.norms, {}, {}};
    // (at a tiny lambda no zero is certified: every check is a full pass and adds a ref)
    const penalty::PenaltyPtr none = penalty::make_elastic_net(Vector(p, 1.0), 1.0)(1e-12);
    for (const double t : {0.5, 0.6, 0.7, 0.8, 0.9})
        (void)solver::detail::loss_at(f.X, f.Xw, f.loss, f.at_t(t), bound, *none);
    ASSERT_EQ(bound.refs.size(), solver::detail::GradientBound::kRefs);
    for (std::size_t i = 0; i < bound.refs.size(); ++i) {
        ASSERT_EQ(bound.refs[i].dots.size(), i + 1);
        for (std::size_t k = 0; k <= i; ++k)
            EXPECT_EQ(bound.refs[i].dots[k],
                      blas::ddot(n, bound.refs[i].u.data(), 1, bound.refs[k].u.data(), 1))
                << i << " " << k;
    }
    const Vector b_now = f.at_t(1.0);
    const solver::detail::LossAt exact = solver::detail::loss_at(f.X, f.Xw, f.loss, b_now);
    double top = 0.0;
    for (std::size_t j = 3; j < p; ++j) top = std::fmax(top, std::fabs(exact.grad[j]));
    const double lam = 1.02 * top;
    const penalty::PenaltyPtr certify = penalty::make_elastic_net(Vector(p, 1.0), 1.0)(lam);
    const solver::detail::LossAt at =
        solver::detail::loss_at(f.X, f.Xw, f.loss, b_now, bound, *certify);
    EXPECT_LT(f.checked_reads(at, exact, lam), (p - 3) / 2);
}

// A check whose bound leaves a few columns in doubt reads those alone and keeps them as a
// patch: the next checks bound those columns from it (a shorter move than from the last full
// pass), reading fewer columns than the same checks without patches (whose last check reads
// every zero); every check reads exact gradients and spares only certified zeros; a full pass
// drops the patches.
TEST(ProxNewtonPath, PartialChecksKeepWhatTheyReadForTheNextChecks) {
    const CurvedLogisticPath f(47);
    const std::size_t p = f.p;
    const std::vector<double> ts{0.85, 0.9, 0.95};
    std::vector<solver::detail::LossAt> exact;
    double top = 0.0;
    for (const double t : ts) {
        exact.push_back(solver::detail::loss_at(f.X, f.Xw, f.loss, f.at_t(t)));
        for (std::size_t j = 3; j < p; ++j) top = std::fmax(top, std::fabs(exact.back().grad[j]));
    }
    const double lam = 1.02 * top;  // every zero optimal at every point, some only just
    const penalty::PenaltyPtr certify = penalty::make_elastic_net(Vector(p, 1.0), 1.0)(lam);
    solver::detail::GradientBound bound{f.norms, {}, {}};
    (void)solver::detail::loss_at(f.X, f.Xw, f.loss, f.at_t(0.6), bound, *certify);
    ASSERT_EQ(bound.refs.size(), 1u);
    solver::detail::GradientBound plain = bound;  // the same checks, their patches dropped
    std::size_t reads[2] = {0, 0};
    for (std::size_t k = 0; k < ts.size(); ++k) {
        const Vector b = f.at_t(ts[k]);
        const std::size_t with = f.checked_reads(
            solver::detail::loss_at(f.X, f.Xw, f.loss, b, bound, *certify), exact[k], lam);
        const std::size_t without = f.checked_reads(
            solver::detail::loss_at(f.X, f.Xw, f.loss, b, plain, *certify), exact[k], lam);
        plain.patches.clear();
        EXPECT_LE(with, without) << ts[k];
        reads[0] += with;
        reads[1] += without;
        ASSERT_EQ(bound.refs.size(), 1u) << ts[k];  // (partial checks only: no full pass)
        EXPECT_EQ(bound.patches.size(), std::min(k + 1, solver::detail::GradientBound::kPatches));
    }
    EXPECT_LT(reads[0], reads[1]);
    EXPECT_GT(reads[0], 0u);
    EXPECT_EQ(bound.partial_reads, reads[0]);
    // partial reads that add up to a full pass's make the next check that reads a full pass,
    // however few columns it needs
    solver::detail::GradientBound spent = bound;
    spent.partial_reads = p - 4;  // one short of the zeros (every column but the path's three)
    const solver::detail::LossAt end = solver::detail::loss_at(f.X, f.Xw, f.loss, f.at_t(1.0));
    // (what the check needs with the budget left)
    const solver::detail::LossAt with_budget =
        solver::detail::loss_at(f.X, f.Xw, f.loss, f.at_t(1.0), bound, *certify);
    EXPECT_GE(f.checked_reads(with_budget, end, lam), 2u);
    const solver::detail::LossAt at =
        solver::detail::loss_at(f.X, f.Xw, f.loss, f.at_t(1.0), spent, *certify);
    EXPECT_EQ(spent.refs.size(), 2u);
    EXPECT_TRUE(spent.patches.empty());
    EXPECT_EQ(spent.partial_reads, 0u);
    for (std::size_t j = 3; j < p; ++j)
        EXPECT_NEAR(at.grad[j], end.grad[j], 1e-12 * std::fabs(end.grad[j])) << j;
    // a check that reads every zero (at a tiny lambda) is a full pass: the newest ref, no patch
    const penalty::PenaltyPtr none = penalty::make_elastic_net(Vector(p, 1.0), 1.0)(1e-12);
    (void)solver::detail::loss_at(f.X, f.Xw, f.loss, f.at_t(1.0), bound, *none);
    EXPECT_EQ(bound.refs.size(), 2u);
    EXPECT_TRUE(bound.patches.empty());
}

// A caller's own uncentred design beside a column of ones, its columns one to three spreads
// from zero (0/1 flags set in 80% of the rows, normals offset by 1.5 and 2.5 spreads, a value
// stored for two rows in three): the fit is the one of the intake's centred design (the same
// rule decides which column is far from zero in both), its intercept mapped back, at every
// lambda of a logistic lasso at the default budget, and meets its optimality conditions.
