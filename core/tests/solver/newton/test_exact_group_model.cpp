// The exact model's group constants kept across Newton steps: a working set that gains a group
// keeps the other groups' blocks scaled by the curvature ratio, which still majorize each
// group's curvature at the new point, and forms the new group's block alone; where a kept block's
// scalings would carry it past the reuse ratio, every block is formed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "dunmo/datafit/cox.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/linalg/eigen.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"
#include "solver/newton/block_step.hpp"
#include "solver/newton/exact_group_model.hpp"

using namespace dunmo;
using namespace dunmo::solver;
using dunmo::solver::detail::ExactModelReuse;

namespace {

// the smallest eigenvalue of a - b (k x k, column-major)
double least_eigen_of_difference(const double* a, const Matrix& b) {
    const std::size_t k = b.rows();
    Matrix d(k, k);
    for (std::size_t e = 0; e < k * k; ++e) d.data()[e] = a[e] - b.data()[e];
    const linalg::Eigh e = linalg::symmetric_eigh(MatrixView::of(d));
    return *std::min_element(e.values.begin(), e.values.end());
}

}  // namespace

TEST(ExactModelReuse, AGainedGroupFormsItsBlockAloneAndTheKeptOnesStillMajorize) {
    const std::size_t n = 80, p = 9;
    std::mt19937_64 rng(31);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    Matrix x(n, p);
    Vector time(n), event(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j)
            x(i, j) = normal(rng) + (j % 3 == 1 ? x(i, j - 1) : 0.0);
        time[i] = -std::log(unif(rng)) * std::exp(-0.5 * x(i, 0));
        event[i] = unif(rng) < 0.7 ? 1.0 : 0.0;
    }
    const design::DenseMatrix X(x);
    const datafit::CoxPH loss(time, event, datafit::CoxTies::Breslow);
    IndexVector idx(p);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    const Groups groups = Groups::from_csr({0, 3, 6, 9}, idx);
    const ExactStepCandidates cand = solver::detail::exact_model_candidates(
        exact_step_candidates(X, groups, group_lipschitz_cache(X, groups)), groups, n, true);
    // points along column 0 each of whose curvature ratio to the last is 1.12: two of them
    // 1.2544, past the reuse ratio 1.25
    Vector beta(p, 0.0);
    beta[0] = 0.3;
    beta[4] = -0.2;
    const auto at = [&](double shift) {
        Vector b = beta;
        b[0] += shift;
        return loss.exact_model(X, b);
    };
    const auto fresh = [&](const datafit::CurvatureModel& m, const IndexVector& which) {
        ExactModelReuse own;
        std::optional<GroupEigen> e;
        return own(X, m, groups, which, cand, true, e);
    };
    // the shift past `from` whose model's ratio to the model at `from` is 1.12 (bisection:
    // the ratio grows with the shift)
    const auto shift_for_ratio = [&](double from) {
        const auto base = at(from);
        const auto ratio = [&](double s) {
            return at(s)->curvature_ratio(base->linear_predictor()).value_or(NAN);
        };
        double a = from, b = from + 0.01;
        for (int it = 0; it < 60 && !(ratio(b) >= 1.12); ++it) b = from + 2.0 * (b - from);
        for (int it = 0; it < 200 && b - a > 1e-15 * std::fabs(b); ++it) {
            const double mid = 0.5 * (a + b);
            (ratio(mid) < 1.12 ? a : b) = mid;
        }
        return 0.5 * (a + b);
    };
    const double t1 = shift_for_ratio(0.0), t2 = shift_for_ratio(t1);
    const auto m0 = at(0.0), m1 = at(t1), m2 = at(t2);
    ExactModelReuse reuse;
    std::optional<GroupEigen> e0, e1, e2;
    const Vector lip0 = reuse(X, *m0, groups, IndexVector{0}, cand, true, e0);
    // group 1 joins: group 0 kept at c times its constant, group 1's formed at m1
    const double c = *m1->curvature_ratio(m0->linear_predictor());
    ASSERT_NEAR(c, 1.12, 1e-9);
    const Vector lip1 = reuse(X, *m1, groups, IndexVector{0, 1}, cand, true, e1);
    const Vector own1 = fresh(*m1, IndexVector{0, 1});
    EXPECT_NEAR(lip1[0], c * lip0[0], 1e-12 * lip1[0]);
    EXPECT_NEAR(lip1[1], own1[1], 1e-12 * own1[1]);
    ASSERT_TRUE(e1 && e1->has(0) && e1->has(1));
    for (std::size_t g : {0, 1}) {
        // the block a step reads majorizes the group's curvature at m1
        const Matrix block = m1->group_curvature(X, groups.members(g));
        EXPECT_GE(least_eigen_of_difference(&e1->grams[e1->vector_offset[g]], block),
                  -1e-12 * lip1[g])
            << g;
        EXPECT_GE(lip1[g], own1[g] * (1.0 - 1e-12)) << g;
    }
    // group 2 joins one step on: group 0's block would carry 1.12^2 > 1.25, and every block is
    // formed again at m2
    const Vector lip2 = reuse(X, *m2, groups, IndexVector{0, 1, 2}, cand, true, e2);
    const Vector own2 = fresh(*m2, IndexVector{0, 1, 2});
    for (std::size_t g : {0, 1, 2}) EXPECT_NEAR(lip2[g], own2[g], 1e-12 * own2[g]) << g;
}
