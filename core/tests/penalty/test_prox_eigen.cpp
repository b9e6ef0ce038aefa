// Jacobi eigendecomposition and the log-determinant proximal map against their defining
// equations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "dunmo/penalty/prox.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::penalty;
namespace testref = dunmo::testref;

namespace {
// Adding a to its transpose gives a symmetric matrix that the seed makes repeatable.
Matrix sym_random(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Matrix a = testref::random_matrix(n, n, rng);
    Matrix s(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) s(i, j) = a(i, j) + a(j, i);
    return s;
}
}  // namespace

TEST(JacobiEigh, ReconstructsItsInputWithOrthonormalVectors) {
    for (std::size_t n : {2u, 3u, 7u, 12u}) {
        const Matrix a = sym_random(n, 100 + n);
        const Eigh e = jacobi_eigh(MatrixView::of(a));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double rec = 0.0, gram = 0.0;
                for (std::size_t k = 0; k < n; ++k) {
                    // rec is entry (i, j) of V diag(values) V^T, with the eigenvectors as the
                    // columns of e.vectors; gram is entry (i, j) of V^T V.
                    rec += e.vectors(i, k) * e.values[k] * e.vectors(j, k);
                    gram += e.vectors(k, i) * e.vectors(k, j);
                }
                EXPECT_NEAR(rec, a(i, j), 1e-12) << n;
                EXPECT_NEAR(gram, i == j ? 1.0 : 0.0, 1e-12) << n;
            }
    }
}

TEST(JacobiEigh, SmallCases) {
    Matrix a(2, 2);
    a(0, 0) = a(1, 1) = 2.0;
    a(0, 1) = a(1, 0) = 1.0;
    // [[2, 1], [1, 2]] has eigenvalues 1 and 3 with eigenvectors (1, -1) / sqrt(2) and (1, 1) /
    // sqrt(2), and the checks below expect them in ascending order.
    const Eigh e = jacobi_eigh(MatrixView::of(a));
    EXPECT_NEAR(e.values[0], 1.0, 1e-15);
    EXPECT_NEAR(e.values[1], 3.0, 1e-15);
    // An eigenvector's sign is free, so only its magnitude and the sign pattern between its
    // entries are checked.
    EXPECT_NEAR(std::fabs(e.vectors(0, 0)), std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(e.vectors(0, 0), -e.vectors(1, 0), 1e-15);
    EXPECT_NEAR(e.vectors(0, 1), e.vectors(1, 1), 1e-15);
    EXPECT_DOUBLE_EQ(max_eigenvalue(MatrixView::of(a)), 3.0);
    // diagonal input: no rotation
    Matrix d(3, 3);
    d(0, 0) = 3.0, d(1, 1) = -1.0, d(2, 2) = 2.0;
    const Eigh ed = jacobi_eigh(MatrixView::of(d));
    // With no off-diagonal entry, no rotation runs: the values keep their diagonal order,
    // unsorted, and the vectors equal the identity bit for bit.
    EXPECT_EQ(ed.values, (Vector{3.0, -1.0, 2.0}));
    EXPECT_EQ(ed.vectors.storage(), testref::identity(3).storage());
    // An empty matrix yields no eigenvalues, and a non-square one throws InternalError.
    EXPECT_TRUE(jacobi_eigh(MatrixView::of(Matrix(0, 0))).values.empty());
    EXPECT_THROW(jacobi_eigh(MatrixView::of(Matrix(2, 3))), InternalError);
}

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
    const Matrix tz = logdet_eigen_prox(MatrixView::of(z), 2.0, 0.5);
    // A zero input leaves rho d^2 = c for each eigenvalue, so d = sqrt(0.5 / 2) = 0.5.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(tz(i, i), 0.5);
    Matrix one(1, 1);
    one(0, 0) = -3.0;
    // For l = -3, rho = 2 and c = 0.5, the positive root of 2d^2 + 3d - 0.5 = 0 is (-3 + sqrt(13))
    // / 4.
    EXPECT_DOUBLE_EQ(logdet_eigen_prox(MatrixView::of(one), 2.0, 0.5)(0, 0),
                     (-3.0 + std::sqrt(9.0 + 4.0)) / 4.0);
    EXPECT_EQ(logdet_eigen_prox(MatrixView::of(Matrix(0, 0)), 1.0, 1.0).size(), 0u);
}

TEST(LogdetProx, ChecksInOrder) {
    // msg returns the text of an InternalError, or "no error" when the call returns; other
    // exception types pass through uncaught.
    const auto msg = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const InternalError& e) {
            return e.what();
        }
        return "no error";
    };
    // The 2 by 3 input is never square, so each message before the last shows that its check runs
    // ahead of the shape check.
    const Matrix rect(2, 3);
    EXPECT_EQ(msg([&] { logdet_eigen_prox(MatrixView::of(rect), 0.0, 1.0); }),
              "logdet_eigen_prox: rho must be positive");
    EXPECT_EQ(msg([&] { logdet_eigen_prox(MatrixView::of(rect), std::nan(""), 1.0); }),
              "logdet_eigen_prox: rho must be positive");
    EXPECT_EQ(msg([&] { logdet_eigen_prox(MatrixView::of(rect), 1.0, 0.0); }),
              "logdet_eigen_prox: c must be positive");
    EXPECT_EQ(msg([&] { logdet_eigen_prox(MatrixView::of(rect), 1.0, 1.0); }),
              "logdet_eigen_prox: input must be square (left: 2, right: 3)");
}
