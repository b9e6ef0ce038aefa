// The Cox loss's exact quadratic model against the loss itself: its value to second order,
// its Hessian products against differences of the gradient, and its column and group
// curvatures against the products, for both tie rules on data with tied times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/cox_curvature.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/linalg/eigen.hpp"
#include "support/design_files.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::datafit;
using dunmo::testref::RefDense;
namespace testref = dunmo::testref;

namespace {

// Tied times, censored samples before the first event and inside tie blocks.
const Vector kTime{3, 1, 2, 2, 5, 2, 4, 4, 0.5, 6, 2, 4};
const Vector kEvent{1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0};

struct TieCase {
    std::string name;
    CoxTies ties;
};
const TieCase kTies[] = {{"breslow", CoxTies::Breslow}, {"efron", CoxTies::Efron}};

// Survival data without tied times, long enough that the model's passes in time order run in
// lanes: times in [0, 10) drawn at random, about a third of the samples censored.
struct Survival {
    Vector time, event;
};
Survival distinct_survival(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Survival s{Vector(n), Vector(n)};
    for (std::size_t i = 0; i < n; ++i) {
        s.time[i] = 10.0 * u(rng);
        s.event[i] = u(rng) < 0.65 ? 1.0 : 0.0;
    }
    return s;
}

// Survival times in whole units (40 values over n samples: tie blocks of about n / 40), long
// enough for lanes. With `one_event` every block keeps only its first event (the others are
// censored), so Efron's rule weighs each block's members alike, as Breslow's; otherwise most
// blocks hold several events, which it weighs apart.
Survival tied_survival(std::size_t n, std::uint64_t seed, bool one_event) {
    Survival s = distinct_survival(n, seed);
    std::vector<bool> seen(40, false);
    for (std::size_t i = 0; i < n; ++i) {
        s.time[i] = std::floor(4.0 * s.time[i]);
        const auto t = static_cast<std::size_t>(s.time[i]);
        if (one_event && s.event[i] > 0.5) {
            if (seen[t]) s.event[i] = 0.0;
            seen[t] = true;
        }
    }
    return s;
}

// n * gradient of the mean loss in eta (identity design: eta = beta)
Vector eta_gradient(const CoxPH& loss, const DesignMatrix& I, const Vector& eta) {
    const WorkingResponse s = loss.surrogate_at(I, eta);
    Vector g(eta.size());
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = s.w[i] * (eta[i] - s.z[i]);
    return g;
}

}  // namespace

// On tied times, and on 301 distinct or tied times (whose passes run in lanes: 301 is no
// multiple of their count, so the last lane is shorter; tie blocks, and Efron's events of one
// block, straddle the lanes' ends); on 257 and 512 distinct times, the last lane 15 positions
// short of the others and as long as them.
TEST(CoxCurvature, HessianProductsAreDifferencesOfTheGradient) {
    for (const Survival& data :
         {Survival{kTime, kEvent}, distinct_survival(301, 9), tied_survival(301, 9, false),
          tied_survival(301, 9, true), distinct_survival(257, 4), distinct_survival(512, 4)})
        for (const auto& c : kTies) {
            const std::size_t n = data.time.size();
            const RefDense I(testref::identity(n));
            std::mt19937_64 rng(5);
            const Vector eta = testref::random_vector(n, rng, 0.8);
            const Vector v = testref::random_vector(n, rng, 1.0);
            const CoxPH loss(data.time, data.event, c.ties);
            const auto model = loss.exact_model(I, eta);
            ASSERT_NE(model, nullptr);
            const auto* cox = dynamic_cast<const CoxCurvatureModel*>(model.get());
            ASSERT_NE(cox, nullptr);
            Vector hv(n);
            cox->hessian_times(v.data(), hv.data());
            const double h = 1e-5;
            Vector up = eta, down = eta;
            for (std::size_t i = 0; i < n; ++i) {
                up[i] += h * v[i];
                down[i] -= h * v[i];
            }
            const Vector gu = eta_gradient(loss, I, up), gd = eta_gradient(loss, I, down);
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_NEAR(hv[i], (gu[i] - gd[i]) / (2 * h), 1e-7) << c.name << " i=" << i;
            // the loss ignores a common shift of eta: H 1 = 0
            Vector ones(n, 1.0), h1(n);
            cox->hessian_times(ones.data(), h1.data());
            for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(h1[i], 0.0, 1e-12) << c.name;
        }
}

// Past a few hundred samples without events weighed apart, the products H x_j and the gradients'
// vector formed again after a group's move run in wide lanes of short vectors, reading the
// vector at random into the lanes and writing the result at random; the block products of
// prepare_columns run one chain per column. Both read alike, to rounding, through a sequence of
// moves: on 256 samples (every lane full) and on 257, 301 and 512 (the last lane short of the
// others by 15, 4 and 0 positions), with the first sample in time order carrying the largest
// entries.
TEST(CoxCurvature, WideLanesReadAsTheChainedPasses) {
    const std::size_t p = 12;
    for (const std::size_t n : {256, 257, 301, 512}) {
        Survival data = distinct_survival(n, 21);
        std::mt19937_64 rng(8);
        Matrix x = testref::random_matrix(n, p, rng, 0.9);
        const auto last = static_cast<std::size_t>(
            std::max_element(data.time.begin(), data.time.end()) - data.time.begin());
        for (std::size_t j = 0; j < p; ++j) x(last, j) = 3.0 + static_cast<double>(j);
        const RefDense X(x);
        const Vector beta = testref::random_vector(p, rng, 0.05);
        const CoxPH loss(data.time, data.event, CoxTies::Breslow);
        const auto chained = loss.exact_model(X, beta), wide = loss.exact_model(X, beta);
        ASSERT_EQ(wide->refreshed_group_size(), CoxCurvatureModel::kWideRefreshedGroupSize);
        IndexVector all(p);
        std::iota(all.begin(), all.end(), std::size_t{0});
        chained->prepare_columns(X, all);
        Vector rc = chained->init_residual(X, beta), rw = wide->init_residual(X, beta);
        const auto agree = [&](const char* after) {
            for (std::size_t j = 0; j < p; ++j) {
                const double want = chained->coord_grad(X, j, rc);
                EXPECT_NEAR(wide->coord_grad(X, j, rw), want, 1e-12 * (1.0 + std::abs(want)))
                    << "n " << n << " j " << j << " after " << after;
                EXPECT_NEAR(wide->coord_lipschitz(X, j), chained->coord_lipschitz(X, j), 1e-12)
                    << "n " << n << " j " << j;
            }
        };
        agree("nothing");
        // single moves (the wide model forms each column's product), then a group's move (its
        // gradients' vector formed again from the residual, g added)
        for (const auto& [j, d] :
             {std::pair{std::size_t{3}, 0.3}, std::pair{std::size_t{0}, -0.2}}) {
            chained->update(X, j, d, rc);
            wide->update(X, j, d, rw);
        }
        agree("single moves");
        const IndexVector members{4, 5, 6, 7};
        const Vector d{0.1, -0.25, 0.0, 0.4};
        wide->group_update(X, members, d.data(), rw);
        for (std::size_t a = 0; a < members.size(); ++a)
            if (d[a] != 0.0) chained->update(X, members[a], d[a], rc);
        agree("a group's move");
    }
}

// value(r) is the second-order expansion of loss(eta0 + r) - loss(eta0); gradients and
// constants on a design agree with the products; the group curvature is X_g^T H X_g / n.
TEST(CoxCurvature, ModelOnADesignMatchesTheLoss) {
    const std::size_t n = kTime.size(), p = 4;
    std::mt19937_64 rng(9);
    const RefDense X(testref::random_matrix(n, p, rng, 0.7));
    const Vector beta = testref::random_vector(p, rng, 0.5);
    const Vector dir = testref::random_vector(p, rng, 1.0);
    for (const auto& c : kTies) {
        const CoxPH loss(kTime, kEvent, c.ties);
        const auto model = loss.exact_model(X, beta);
        const auto& cox = dynamic_cast<const CoxCurvatureModel&>(*model);
        // second-order agreement along dir: errors O(h^3)
        for (double h : {1e-2, 1e-3}) {
            Vector b = beta;
            for (std::size_t j = 0; j < p; ++j) b[j] += h * dir[j];
            const Vector r = model->init_residual(X, b);
            EXPECT_NEAR(model->value(r), loss.loss(X, b) - loss.loss(X, beta), 20 * h * h * h)
                << c.name << " h=" << h;
        }
        // gradient at beta is the loss's gradient; at another point it moves by X^T H X d / n
        Vector r = model->init_residual(X, beta);
        const Vector g0 = glm_gradient(X, beta, loss.surrogate_at(X, beta));
        for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(model->coord_grad(X, j, r), g0[j], 1e-12);
        const std::size_t members[] = {0, 2, 3};
        const Matrix G = model->group_curvature(X, members);
        Vector xj(n), hx(n);
        for (std::size_t a = 0; a < 3; ++a) {
            std::fill(xj.begin(), xj.end(), 0.0);
            X.col_axpy(members[a], 1.0, xj);
            cox.hessian_times(xj.data(), hx.data());
            for (std::size_t b = 0; b < 3; ++b)
                EXPECT_NEAR(G(a, b), X.col_dot(members[b], hx) / static_cast<double>(n), 1e-12)
                    << c.name;
            EXPECT_NEAR(model->coord_lipschitz(X, members[a]), G(a, a), 1e-12) << c.name;
        }
        // a coordinate move: the gradient is the old one plus the curvature column, kept by
        // the update itself, and the same after a settle from scratch; a copy of the residual
        // moved on its own buffer is taken in when read
        Vector other = r;
        model->update(X, 2, 0.3, r);
        EXPECT_NEAR(model->coord_grad(X, 0, r), g0[0] + 0.3 * G(0, 1), 1e-12) << c.name;
        model->settle(r);
        EXPECT_NEAR(model->coord_grad(X, 0, r), g0[0] + 0.3 * G(0, 1), 1e-12) << c.name;
        model->update(X, 0, -0.1, other);
        EXPECT_NEAR(model->coord_grad(X, 3, other), g0[3] - 0.1 * G(2, 0), 1e-12) << c.name;
    }
}

// Column products formed together (prepare_columns: blocks of columns, more than one block,
// a column named twice) read as those formed one at a time: the group curvature from the kept
// products (every member prepared: scattered, or a run of them across two blocks, read in
// place) and from the rows (none, or some, prepared) is
// X_g^T H X_g / n, and gradients and constants agree through a sequence of coordinate and
// group moves.
TEST(CoxCurvature, PreparedColumnsReadAsTheProducts) {
    const std::size_t n = kTime.size(), p = 150;
    std::mt19937_64 rng(13);
    const RefDense X(testref::random_matrix(n, p, rng, 0.9));
    const Vector beta = testref::random_vector(p, rng, 0.05);
    IndexVector prepared;
    for (std::size_t j = 0; j < p; j += 1 + j % 3) prepared.push_back(j);
    prepared.push_back(prepared.front());
    const std::size_t all_prepared[] = {0, 1, 3, 7, 149}, some_prepared[] = {2, 3, 148, 149};
    const IndexVector run(prepared.begin() + 13, prepared.begin() + 19);
    // (a working set's block: past 64 members its product forms one triangle, mirrored)
    IndexVector wide(100);
    for (std::size_t a = 0; a < wide.size(); ++a) wide[a] = (7 * a) % p;
    const std::pair<std::size_t, double> moves[] = {{3, 0.4}, {2, -0.2}, {148, 0.1}, {3, 0.05}};
    for (const auto& c : kTies) {
        const CoxPH loss(kTime, kEvent, c.ties);
        const auto mp = loss.exact_model(X, beta), m1 = loss.exact_model(X, beta);
        const auto& cox = dynamic_cast<const CoxCurvatureModel&>(*m1);
        mp->prepare_columns(X, prepared);
        for (const std::span<const std::size_t> members :
             {std::span<const std::size_t>(all_prepared), std::span<const std::size_t>(run),
              std::span<const std::size_t>(some_prepared), std::span<const std::size_t>(wide)}) {
            const Matrix G = mp->group_curvature(X, members);
            Vector xj(n), hx(n);
            for (std::size_t a = 0; a < members.size(); ++a) {
                std::fill(xj.begin(), xj.end(), 0.0);
                X.col_axpy(members[a], 1.0, xj);
                cox.hessian_times(xj.data(), hx.data());
                for (std::size_t b = 0; b < members.size(); ++b) {
                    EXPECT_NEAR(G(a, b), X.col_dot(members[b], hx) / static_cast<double>(n), 1e-12)
                        << c.name << " k=" << members.size() << " a=" << a << " b=" << b;
                    EXPECT_EQ(G(a, b), G(b, a)) << c.name << " k=" << members.size();
                }
            }
        }
        for (std::size_t j : {0, 1, 2, 148, 149})
            EXPECT_NEAR(mp->coord_lipschitz(X, j), m1->coord_lipschitz(X, j), 1e-12) << c.name;
        Vector rp = mp->init_residual(X, beta), r1 = m1->init_residual(X, beta);
        for (const auto& [j, d] : moves) {
            mp->update(X, j, d, rp);
            m1->update(X, j, d, r1);
            for (std::size_t k : {0, 2, 3, 100, 148})
                EXPECT_NEAR(mp->coord_grad(X, k, rp), m1->coord_grad(X, k, r1), 1e-12)
                    << c.name << " after moving " << j;
        }
        // a group's gradients and moves at once (the run in place, the scattered members column
        // by column) as member by member, zero changes at both ends included
        const Vector d{0.0, 0.3, 0.0, -0.2, 0.1, 0.0};
        for (const std::span<const std::size_t> members :
             {std::span<const std::size_t>(run), std::span<const std::size_t>(all_prepared)}) {
            Vector g(members.size());
            mp->group_grad(X, members, rp, g.data());
            for (std::size_t a = 0; a < members.size(); ++a)
                EXPECT_NEAR(g[a], m1->coord_grad(X, members[a], r1), 1e-12) << c.name;
            mp->group_update(X, members, d.data(), rp);
            for (std::size_t a = 0; a < members.size(); ++a)
                if (d[a] != 0.0) m1->update(X, members[a], d[a], r1);
            for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(rp[i], r1[i], 1e-12) << c.name;
            for (std::size_t k : {0, 2, 3, 100, 148})
                EXPECT_NEAR(mp->coord_grad(X, k, rp), m1->coord_grad(X, k, r1), 1e-12) << c.name;
        }
    }
}

// The products prepare_columns forms in one pass over a block of columns (a full block of 16
// and a shorter one), and a group's curvature formed without them (from the suffix sums),
// without tied times (one sample a risk block) and with them, short and long: the group
// curvature is x_a . (H x_b) / n with H x_b from central differences of the loss's gradient
// along x_b.
TEST(CoxCurvature, PreparedBlocksAreDifferencesOfTheGradient) {
    const std::size_t p = 21;
    Survival distinct{kTime, kEvent};
    for (std::size_t i = 0; i < kTime.size(); ++i)
        distinct.time[i] += 0.01 * static_cast<double>(i);
    const std::pair<std::string, Survival> data[] = {
        {"tied", Survival{kTime, kEvent}},
        {"distinct", distinct},
        {"tied long", tied_survival(301, 3, false)},
        {"tied long, one event a block", tied_survival(301, 3, true)}};
    IndexVector all(p);
    std::iota(all.begin(), all.end(), std::size_t{0});
    const std::size_t members[] = {0, 7, 15, 16, 20};
    for (const auto& [tname, d] : data)
        for (const auto& c : kTies) {
            const std::size_t n = d.time.size();
            std::mt19937_64 rng(17);
            const Matrix x = testref::random_matrix(n, p, rng, 0.9);
            const RefDense X(x), I(testref::identity(n));
            const Vector beta = testref::random_vector(p, rng, 0.1);
            const CoxPH loss(d.time, d.event, c.ties);
            const auto model = loss.exact_model(X, beta);
            model->prepare_columns(X, all);
            const Matrix G = model->group_curvature(X, members);
            const Matrix F = loss.exact_model(X, beta)->group_curvature(X, members);
            const Vector eta = X.matvec(beta);
            const double h = 1e-5;
            for (std::size_t b = 0; b < std::size(members); ++b) {
                Vector up = eta, down = eta;
                for (std::size_t i = 0; i < n; ++i) {
                    up[i] += h * x(i, members[b]);
                    down[i] -= h * x(i, members[b]);
                }
                const Vector gu = eta_gradient(loss, I, up), gd = eta_gradient(loss, I, down);
                Vector hx(n);
                for (std::size_t i = 0; i < n; ++i) hx[i] = (gu[i] - gd[i]) / (2 * h);
                for (std::size_t a = 0; a < std::size(members); ++a) {
                    const double want = X.col_dot(members[a], hx) / static_cast<double>(n);
                    EXPECT_NEAR(G(a, b), want, 1e-7)
                        << tname << " " << c.name << " a=" << a << " b=" << b;
                    EXPECT_NEAR(F(a, b), want, 1e-7)
                        << tname << " " << c.name << " a=" << a << " b=" << b << " unprepared";
                }
            }
        }
}

// Without tied times a group whose members have no kept products forms its curvature from the
// suffix sums of its time-ordered columns: the same block as from the products, on short data
// and on data whose passes run in lanes, dense columns and CSC ones with zeros, for groups of 2,
// 8 and 16 members, scattered ones, and of 17 and 40 (past one pass: the products serve).
TEST(CoxCurvature, UnpreparedGroupsReadAsTheProducts) {
    const std::size_t p = 40;
    Survival small{kTime, kEvent};
    for (std::size_t i = 0; i < kTime.size(); ++i) small.time[i] += 0.01 * static_cast<double>(i);
    const Survival laned = distinct_survival(301, 11);
    IndexVector pair{4, 5}, eight(8), sixteen(16), seventeen(17), all(p);
    std::iota(eight.begin(), eight.end(), std::size_t{8});
    std::iota(sixteen.begin(), sixteen.end(), std::size_t{20});
    std::iota(seventeen.begin(), seventeen.end(), std::size_t{1});
    std::iota(all.begin(), all.end(), std::size_t{0});
    const IndexVector scattered{39, 0, 17, 3, 30};
    for (const Survival& data : {small, laned})
        for (const auto& c : kTies) {
            const std::size_t n = data.time.size();
            std::mt19937_64 rng(21);
            const Matrix x = testref::random_matrix(n, p, rng, 1.3);
            const RefDense dense(x);
            const design::SparseCSC csc = testref::csc_of(testref::random_sparse_matrix(n, p, 29));
            const Vector beta = testref::random_vector(p, rng, 0.08);
            const CoxPH loss(data.time, data.event, c.ties);
            for (const DesignMatrix* X : {static_cast<const DesignMatrix*>(&dense),
                                          static_cast<const DesignMatrix*>(&csc)}) {
                const auto fresh = loss.exact_model(*X, beta);
                const auto prepared = loss.exact_model(*X, beta);
                for (const IndexVector& members :
                     {pair, eight, sixteen, scattered, seventeen, all}) {
                    const Matrix G = fresh->group_curvature(*X, members);
                    prepared->prepare_columns(*X, members);
                    const Matrix P = prepared->group_curvature(*X, members);
                    double scale = 0.0;
                    for (std::size_t a = 0; a < members.size(); ++a)
                        scale = std::fmax(scale, std::fabs(P(a, a)));
                    for (std::size_t a = 0; a < members.size(); ++a)
                        for (std::size_t b = 0; b < members.size(); ++b) {
                            EXPECT_NEAR(G(a, b), P(a, b), 1e-12 * scale)
                                << c.name << " n=" << n << " k=" << members.size() << " a=" << a
                                << " b=" << b;
                            EXPECT_EQ(G(a, b), G(b, a));
                        }
                }
            }
        }
}

// Groups of refreshed_group_size() members or more move the residual alone and form the
// gradients' vector again when next read: the same gradients and residuals as moves member by
// member with the columns' products, for a run of adjacent columns (copied side by side) and
// for scattered members partly copied before, on a dense and a CSC design; on tied times, and
// on long distinct or tied times whose passes run in lanes (with the smaller groups that
// refresh there).
TEST(CoxCurvature, RefreshedGroupsReadAsMemberMoves) {
    const std::size_t p = 40;
    for (const auto& [data, several] :
         {std::pair{Survival{kTime, kEvent}, true}, std::pair{distinct_survival(300, 10), false},
          std::pair{tied_survival(300, 10, false), true},
          std::pair{distinct_survival(257, 10), false}})
        for (const auto& c : kTies) {
            const std::size_t n = data.time.size();
            // (the passes' form: a chain below a few hundred samples, lanes where Efron's rule
            // weighs a block's several events apart, else wide lanes)
            const std::size_t want = n == kTime.size() ? CoxCurvatureModel::kRefreshedGroupSize
                                     : several && c.ties == CoxTies::Efron
                                         ? CoxCurvatureModel::kLanedRefreshedGroupSize
                                         : CoxCurvatureModel::kWideRefreshedGroupSize;
            const Matrix x = testref::random_sparse_matrix(n, p, 23);
            const RefDense dense(x);
            const design::SparseCSC csc = testref::csc_of(x);
            std::mt19937_64 rng(6);
            const Vector beta = testref::random_vector(p, rng, 0.05);
            const CoxPH loss(data.time, data.event, c.ties);
            const std::size_t k = loss.exact_model(dense, beta)->refreshed_group_size();
            EXPECT_EQ(k, want) << c.name << " n " << n;
            IndexVector run(k + 3), scattered(k);
            std::iota(run.begin(), run.end(), std::size_t{2});
            for (std::size_t a = 0; a < k; ++a) scattered[a] = p - 1 - 2 * a;
            for (const DesignMatrix* X : {static_cast<const DesignMatrix*>(&dense),
                                          static_cast<const DesignMatrix*>(&csc)}) {
                const auto mg = loss.exact_model(*X, beta), m1 = loss.exact_model(*X, beta);
                Vector rg = mg->init_residual(*X, beta), r1 = m1->init_residual(*X, beta);
                for (const IndexVector& members : {run, scattered, run}) {
                    Vector d(members.size()), g(members.size());
                    for (std::size_t a = 0; a < d.size(); ++a)
                        d[a] = a % 3 == 1 ? 0.0 : 0.05 * static_cast<double>(a + 1) - 0.4;
                    mg->group_grad(*X, members, rg, g.data());
                    for (std::size_t a = 0; a < members.size(); ++a)
                        EXPECT_NEAR(g[a], m1->coord_grad(*X, members[a], r1), 1e-12) << c.name;
                    mg->group_update(*X, members, d.data(), rg);
                    for (std::size_t a = 0; a < members.size(); ++a)
                        if (d[a] != 0.0) m1->update(*X, members[a], d[a], r1);
                    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(rg[i], r1[i], 1e-12) << c.name;
                    for (std::size_t j : {0, 5, 20, 39})
                        EXPECT_NEAR(mg->coord_grad(*X, j, rg), m1->coord_grad(*X, j, r1), 1e-12)
                            << c.name;
                }
            }
        }
}

// The model reads a CSC design's columns (with zeros, and two adjacent ones that store every
// row, read in place) as it reads a dense one: gradients, column constants, a group's curvature
// and updates of the residual and of the gradients agree through a sequence of coordinate and
// group moves.
TEST(CoxCurvature, CscDesignReadsAsDense) {
    const std::size_t n = kTime.size(), p = 5;
    Matrix x = testref::random_sparse_matrix(n, p, 21);
    for (std::size_t i = 0; i < n; ++i) {
        x(i, 3) = 1.5 - 0.2 * static_cast<double>(i % 7);
        x(i, 4) = 0.25 + 0.1 * static_cast<double>(i);
    }
    const RefDense dense(x);
    const design::SparseCSC csc = testref::csc_of(x);
    std::mt19937_64 rng(4);
    const Vector beta = testref::random_vector(p, rng, 0.3);
    const std::pair<std::size_t, double> moves[] = {{1, 0.4}, {4, -0.2}, {0, 0.1}, {4, 0.05}};
    for (const auto& c : kTies) {
        const CoxPH loss(kTime, kEvent, c.ties);
        const auto md = loss.exact_model(dense, beta), ms = loss.exact_model(csc, beta);
        Vector rd = md->init_residual(dense, beta), rs = ms->init_residual(csc, beta);
        for (std::size_t j = 0; j < p; ++j)
            EXPECT_NEAR(ms->coord_lipschitz(csc, j), md->coord_lipschitz(dense, j), 1e-12);
        for (const auto& [j, d] : moves) {
            md->update(dense, j, d, rd);
            ms->update(csc, j, d, rs);
            for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(rs[i], rd[i], 1e-12) << c.name;
            for (std::size_t k = 0; k < p; ++k)
                EXPECT_NEAR(ms->coord_grad(csc, k, rs), md->coord_grad(dense, k, rd), 1e-12)
                    << c.name << " after moving " << j;
        }
        const IndexVector pair{3, 4};
        const Matrix hd = md->group_curvature(dense, pair), hs = ms->group_curvature(csc, pair);
        for (std::size_t a = 0; a < 4; ++a) EXPECT_NEAR(hs.data()[a], hd.data()[a], 1e-12);
        const double step[] = {0.3, -0.15};
        double gd[2], gs[2];
        md->group_update(dense, pair, step, rd);
        ms->group_update(csc, pair, step, rs);
        md->group_grad(dense, pair, rd, gd);
        ms->group_grad(csc, pair, rs, gs);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(rs[i], rd[i], 1e-12) << c.name;
        for (std::size_t a = 0; a < 2; ++a) EXPECT_NEAR(gs[a], gd[a], 1e-12) << c.name;
    }
}

// Under either tie rule the curvature at eta is at most curvature_ratio(base) times the
// curvature at the base eta (c H_base - H positive semi-definite on the identity design: every
// direction), and c = 1 for a common shift of eta. Where every event weighs its risk set alike
// (Breslow; Efron on distinct times) the bound is taken over the risk sets, below the whole
// sample's e^(max d - min d) once eta moves apart; Efron's tied events keep that one.
TEST(CoxCurvature, RatioBoundsTheCurvatureOfAnotherPredictor) {
    for (const Survival& data : {Survival{kTime, kEvent}, distinct_survival(40, 3)}) {
        const std::size_t n = data.time.size();
        const bool tied = n == kTime.size();
        const RefDense I(testref::identity(n));
        std::vector<std::size_t> all(n);
        for (std::size_t i = 0; i < n; ++i) all[i] = i;
        for (const auto& tc : kTies) {
            std::mt19937_64 rng(21);
            const Vector base = testref::random_vector(n, rng, 0.8);
            const CoxPH loss(data.time, data.event, tc.ties);
            const auto m0 = loss.exact_model(I, base);
            const Matrix H0 = m0->group_curvature(I, all);
            for (const double step : {0.0, 0.05, 0.3, 1.5}) {
                Vector eta = base;
                double lo = 0.0, hi = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    const double d = 0.7 + step * testref::random_vector(1, rng)[0];
                    eta[i] += d;
                    lo = i == 0 ? d : std::fmin(lo, d);
                    hi = i == 0 ? d : std::fmax(hi, d);
                }
                const auto m = loss.exact_model(I, eta);
                const std::optional<double> c = m->curvature_ratio(m0->linear_predictor());
                ASSERT_TRUE(c.has_value());
                const std::string where =
                    tc.name + (tied ? " tied " : " distinct ") + std::to_string(step);
                if (step == 0.0) {
                    EXPECT_NEAR(*c, 1.0, 1e-12) << where;
                } else if (tied && tc.ties == CoxTies::Efron) {
                    EXPECT_NEAR(*c, std::exp(hi - lo), 1e-12 * *c) << where;
                } else {
                    EXPECT_LT(*c, 0.95 * std::exp(hi - lo)) << where;
                }
                Matrix D = m->group_curvature(I, all);
                for (std::size_t a = 0; a < n; ++a)
                    for (std::size_t b = 0; b < n; ++b) D(a, b) = *c * H0(a, b) - D(a, b);
                const linalg::Eigh e = linalg::jacobi_eigh(MatrixView::of(D));
                for (double v : e.values) EXPECT_GE(v, -1e-12) << where;
            }
        }
    }
}

// A Newton step's model continuing the last one's (continue_from) reads the column copies that
// one made, after it has ended, and forms its own products: its group curvatures, gradients and
// moves equal a fresh model's at its point, on a dense design (read in place), a CSC one and a
// design adapter; a model continuing one on another design copies that design's columns.
TEST(CoxCurvature, ContinuedModelReadsAsAFreshOne) {
    const std::size_t n = kTime.size(), p = 40;
    std::mt19937_64 rng(5);
    const Matrix xa = testref::random_sparse_matrix(n, p, 7);
    const Matrix xb = testref::random_matrix(n, p, rng, 0.9);
    const design::DenseMatrix dense_a(xa), dense_b(xb);
    const design::SparseCSC csc_a = testref::csc_of(xa);
    const RefDense ref_a(xa);
    const Vector beta0 = testref::random_vector(p, rng, 0.05);
    const Vector beta1 = testref::random_vector(p, rng, 0.05);
    IndexVector first(24), second(32);
    std::iota(first.begin(), first.end(), std::size_t{0});
    std::iota(second.begin(), second.end(), std::size_t{8});
    const std::size_t group[] = {20, 21, 22, 23, 24, 25, 26, 27};
    const Vector d{0.3, 0.0, -0.2, 0.1, 0.0, 0.05, -0.1, 0.0};
    struct Pair {
        std::string name;
        const DesignMatrix& before;
        const DesignMatrix& after;
    };
    const Pair pairs[] = {{"dense", dense_a, dense_a},
                          {"csc", csc_a, csc_a},
                          {"adapter", ref_a, ref_a},
                          {"another design", dense_a, dense_b}};
    for (const auto& c : kTies) {
        const CoxPH loss(kTime, kEvent, c.ties);
        for (const Pair& pr : pairs) {
            const DesignMatrix& X = pr.after;
            auto m0 = loss.exact_model(pr.before, beta0);
            m0->prepare_columns(pr.before, first);
            (void)m0->group_curvature(pr.before, group);
            const auto m1 = loss.exact_model(X, beta1), fresh = loss.exact_model(X, beta1);
            m1->continue_from(*m0);
            m0.reset();
            m1->prepare_columns(X, second);
            fresh->prepare_columns(X, second);
            const std::string at = c.name + " " + pr.name;
            const Matrix G1 = m1->group_curvature(X, group), G = fresh->group_curvature(X, group);
            for (std::size_t a = 0; a < 8; ++a)
                for (std::size_t b = 0; b < 8; ++b) EXPECT_NEAR(G1(a, b), G(a, b), 1e-13) << at;
            Vector r1 = m1->init_residual(X, beta1), r = fresh->init_residual(X, beta1);
            m1->group_update(X, group, d.data(), r1);
            fresh->group_update(X, group, d.data(), r);
            m1->update(X, 3, 0.2, r1);
            fresh->update(X, 3, 0.2, r);
            Vector g1(8), g(8);
            m1->group_grad(X, group, r1, g1.data());
            fresh->group_grad(X, group, r, g.data());
            for (std::size_t a = 0; a < 8; ++a) EXPECT_NEAR(g1[a], g[a], 1e-13) << at;
            for (std::size_t j : {0, 3, 39})
                EXPECT_NEAR(m1->coord_grad(X, j, r1), fresh->coord_grad(X, j, r), 1e-13) << at;
        }
    }
}
