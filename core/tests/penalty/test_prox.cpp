// The log-determinant proximal map against its stationarity equation, and its checks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "dunmo/linalg/eigen.hpp"
#include "dunmo/penalty/prox.hpp"
#include "support/errors.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using dunmo::testref::error_text;
using namespace dunmo::linalg;
using namespace dunmo::penalty;
namespace testref = dunmo::testref;

// Each eigenvalue l of sym(a) becomes the positive root d of rho d^2 - l d - c = 0, and the checks
// below test that map.
TEST(LogdetProx, SolvesItsStationarityEquation) {
    const std::size_t n = 6;
    std::mt19937_64 rng(9);
    const Matrix a = testref::random_matrix(n, n, rng);  // not symmetric
    const double rho = 1.7, c = 0.6;
    const Matrix theta = logdet_eigen_prox(MatrixView::of(a), rho, c);
    // theta * (rho * theta - sym(a)) = c * I, and theta is symmetric positive definite
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k)
                s += theta(i, k) * (rho * theta(k, j) - 0.5 * (a(k, j) + a(j, k)));
            EXPECT_NEAR(s, i == j ? c : 0.0, 1e-11);
            EXPECT_NEAR(theta(i, j), theta(j, i), 1e-13);
        }
    for (double v : jacobi_eigh(MatrixView::of(theta)).values) EXPECT_GT(v, 0.0);

    Matrix z(3, 3);
    // A zero input leaves rho d^2 = c for each eigenvalue, so d = sqrt(0.5 / 2) = 0.5 on the
    // diagonal.
    const Matrix tz = logdet_eigen_prox(MatrixView::of(z), 2.0, 0.5);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(tz(i, i), 0.5);
    Matrix one(1, 1);
    one(0, 0) = -3.0;
    // The positive root of rho d^2 - l d - c = 0 for l = -3 is (l + sqrt(l^2 + 4 rho c)) / (2
    // rho), with 4 rho c = 4.
    EXPECT_DOUBLE_EQ(logdet_eigen_prox(MatrixView::of(one), 2.0, 0.5)(0, 0),
                     (-3.0 + std::sqrt(9.0 + 4.0)) / 4.0);
    EXPECT_EQ(logdet_eigen_prox(MatrixView::of(Matrix(0, 0)), 1.0, 1.0).size(), 0u);
    // a very negative eigenvalue (a large-scale covariance) still gives d (rho d - l) = c, not 0
    for (double l : {-1e10, -1e30}) {
        // At l = -1e10, adding 4c = 4000 to l^2 = 1e20 (spacing 16384) changes nothing, so l +
        // sqrt(l^2 + 4c) would cancel to 0; d must still match c / |l| = 1e-7 to full relative
        // accuracy.
        one(0, 0) = l;
        const double d = logdet_eigen_prox(MatrixView::of(one), 1.0, 1e3)(0, 0);
        EXPECT_NEAR(d * (d - l) / 1e3, 1.0, 1e-14) << l;
    }
}

TEST(LogdetProx, ChecksInOrder) {
    const Matrix rect(2, 3);
    // The 2 by 3 input fails the shape check, so each earlier message shows rho and c are checked
    // before the shape.
    EXPECT_EQ(error_text([&] { logdet_eigen_prox(MatrixView::of(rect), 0.0, 1.0); }),
              "logdet_eigen_prox: rho must be positive");
    // NaN fails the positivity test too.
    EXPECT_EQ(error_text([&] { logdet_eigen_prox(MatrixView::of(rect), std::nan(""), 1.0); }),
              "logdet_eigen_prox: rho must be positive");
    EXPECT_EQ(error_text([&] { logdet_eigen_prox(MatrixView::of(rect), 1.0, 0.0); }),
              "logdet_eigen_prox: c must be positive");
    EXPECT_EQ(error_text([&] { logdet_eigen_prox(MatrixView::of(rect), 1.0, 1.0); }),
              "logdet_eigen_prox: input must be square (left: 2, right: 3)");
}
