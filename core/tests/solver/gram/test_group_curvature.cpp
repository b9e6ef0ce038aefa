// The weighted group step constants of the Newton models: upper bounds of each group's weighted
// curvature, tight where the weights differ, for every scale of an opposite column pair.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/linalg/eigen.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::datafit;
using namespace dunmo::solver;
namespace testref = dunmo::testref;

TEST(WeightedGroupConstants, BoundTheWeightedCurvatureOfEachGroup) {
    std::mt19937_64 rng(4);
    const Matrix x = testref::random_matrix(40, 5, rng);
    const design::DenseMatrix X(x);
    const Groups groups = Groups::from_csr({0, 3, 3, 5}, {0, 2, 4, 1, 3});
    const Vector unweighted = group_lipschitz_cache(X, groups);
    const auto top_eigenvalue = [&](const Vector& w, std::size_t g) {
        const auto m = groups.members(g);
        Matrix gram(m.size(), m.size());
        for (std::size_t a = 0; a < m.size(); ++a)
            for (std::size_t b = 0; b < m.size(); ++b)
                for (std::size_t i = 0; i < 40; ++i)
                    gram(a, b) += w[i] * x(i, m[a]) * x(i, m[b]) / 40.0;
        return linalg::max_eigenvalue(MatrixView::of(gram));
    };
    // imbalanced weights (a few large ones): max_i w_i * L_g is far too loose, the constant is
    // the exact top eigenvalue
    Vector w(40);
    for (std::size_t i = 0; i < 40; ++i) w[i] = i < 4 ? 50.0 : 0.01;
    Vector lip = weighted_group_constants(X, LeastSquares(Vector(40, 0.0), w), groups, unweighted);
    EXPECT_EQ(lip[1], 0.0);
    for (std::size_t g : {0u, 2u}) {
        const double top = top_eigenvalue(w, g);
        EXPECT_GE(lip[g], top);
        EXPECT_NEAR(lip[g], top, 1e-10 * top);
    }
    // balanced weights: an upper bound within a factor 2
    for (std::size_t i = 0; i < 40; ++i) w[i] = 0.2 + 0.05 * static_cast<double>(i % 3);
    lip = weighted_group_constants(X, LeastSquares(Vector(40, 0.0), w), groups, unweighted);
    for (std::size_t g : {0u, 2u}) {
        const double top = top_eigenvalue(w, g);
        EXPECT_GE(lip[g], top * (1.0 - 1e-12));
        EXPECT_LE(lip[g], 2.0 * top);
    }
    // equal weights rescale the unweighted constants
    const LeastSquares flat(Vector(40, 0.0), Vector(40, 1.5));
    lip = weighted_group_constants(X, flat, groups, unweighted);
    for (std::size_t g = 0; g < 3; ++g) EXPECT_EQ(lip[g], 1.5 * unweighted[g]);
}

// Columns x and -x: the weighted curvature 2 sum_i w_i x_i^2 / n is found at every scale (a
// tiny-scaled group once got half of it, an absolute eigen tolerance stopping before any
// rotation).
TEST(WeightedGroupConstants, ResolveAnOppositeColumnPairAtEveryScale) {
    const std::size_t n = 40;
    Vector w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = i < 4 ? 50.0 : 0.01;  // exact path, not cheap
    const Groups groups = Groups::from_csr({0, 2}, {0, 1});
    for (double scale : {1.0, 1e-12, 1e9}) {
        Matrix m(n, 2);
        double c = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            m(i, 0) = scale * (1.0 + static_cast<double>(i));
            m(i, 1) = -m(i, 0);
            c += w[i] * m(i, 0) * m(i, 0) / static_cast<double>(n);
        }
        const design::DenseMatrix X(m);
        const Vector lip = weighted_group_constants(X, LeastSquares(Vector(n, 0.0), w), groups,
                                                    group_lipschitz_cache(X, groups));
        EXPECT_GE(lip[0], 2.0 * c) << scale;
        EXPECT_NEAR(lip[0] / (2.0 * c), 1.0, 1e-11) << scale;
    }
}

// Weights that move a little between Newton steps keep rescaled constants, which still bound
// each group's weighted curvature; a larger move rebuilds them as tight as before.
TEST(WeightedConstantsCache, RescaledConstantsStillBoundTheCurvature) {
    constexpr std::size_t n = 50;
    std::mt19937_64 rng(9);
    const Matrix x = testref::random_matrix(n, 7, rng);
    const design::DenseMatrix X(x);
    const Groups groups = Groups::from_csr({0, 3, 5, 7}, {0, 2, 4, 1, 3, 5, 6});
    const Vector unweighted = group_lipschitz_cache(X, groups);
    const auto top = [&](const Vector& w, std::size_t g) {
        return linalg::max_eigenvalue(MatrixView::of(group_gram(X, groups.members(g), VecView(w))));
    };
    WeightedConstantsCache cache;
    const std::vector<std::size_t> first{0, 1}, all{0, 1, 2};
    Vector w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = i < 5 ? 20.0 : 0.05 + 0.01 * (i % 4);
    // the step's weights: some 1.2x up, others 1.1x down (reused), then 3x up (rebuilt)
    for (const double up : {1.0, 1.2, 3.0}) {
        Vector v = w;
        for (std::size_t i = 0; i < n; ++i) v[i] *= i % 2 ? up : (up == 1.0 ? 1.0 : 1.0 / 1.1);
        const LeastSquares model(Vector(n, 0.0), v);
        const Vector lip = cache(X, model, groups, unweighted, up == 1.0 ? first : all);
        const Vector fresh = weighted_group_constants(X, model, groups, unweighted);
        for (std::size_t g : up == 1.0 ? first : all) {
            EXPECT_GE(lip[g], top(v, g)) << up << " " << g;
            if (up != 1.2) {
                EXPECT_EQ(lip[g], fresh[g]) << up << " " << g;
            } else {
                EXPECT_LE(lip[g], 1.2 * 1.1 * top(v, g) * (1.0 + 1e-9)) << g;
            }
        }
        if (up == 1.0) {
            EXPECT_EQ(lip[2], 0.0);
        }
    }
}
