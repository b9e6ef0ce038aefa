// DenseMatrix and GramDesign against a plain reference computed entry by entry from the same
// small array, over row-major, column-major and strided inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

#include "dunmo/blas.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/weighted_norm.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using design::DenseMatrix;
using design::DesignMatrix;
using design::GramDesign;

namespace {

// Every operation of the interface against the reference matrix ref (any layout).
void expect_matches(const DesignMatrix& X, const Matrix& ref) {
    const std::size_t n = ref.rows(), p = ref.cols();
    ASSERT_EQ(X.n_samples(), n);
    ASSERT_EQ(X.n_features(), p);
    const Vector v = testref::random_vector(p, 11);
    const Vector r = testref::random_vector(n, 12);
    const Vector w = testref::random_vector(n, 13);
    const Vector xv = X.matvec(v);
    const Vector xtr = X.rmatvec(r);
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < p; ++j) s += ref(i, j) * v[j];
        EXPECT_NEAR(xv[i], s, 1e-12);
    }
    for (std::size_t j = 0; j < p; ++j) {
        double s = 0.0, ss = 0.0, ws = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            s += ref(i, j) * r[i];
            ss += ref(i, j) * ref(i, j);
            ws += ref(i, j) * w[i] * r[i];
        }
        EXPECT_NEAR(xtr[j], s, 1e-12);
        EXPECT_NEAR(X.col_dot(j, r), s, 1e-12);
        EXPECT_NEAR(X.col_sq_norm(j), ss, 1e-12);
        EXPECT_NEAR(X.col_wdot(j, w, r), ws, 1e-12);
        Vector y = r;
        X.col_axpy(j, 0.5, y);
        for (std::size_t i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(y[i], r[i] + 0.5 * ref(i, j));
    }
    if (p >= 2) {
        const std::size_t idx[] = {p - 1, 0, p - 1};
        const Matrix c = X.columns(idx);
        EXPECT_EQ(c.layout(), Layout::RowMajor);
        ASSERT_EQ(c.rows(), n);
        ASSERT_EQ(c.cols(), 3u);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(c(i, 0), ref(i, p - 1));
            EXPECT_EQ(c(i, 1), ref(i, 0));
            EXPECT_EQ(c(i, 2), ref(i, p - 1));
        }
    }
}

}  // namespace

TEST(DenseMatrix, RowMajorAndColumnMajorInputsGiveTheSameDesign) {
    for (Layout layout : {Layout::RowMajor, Layout::ColMajor}) {
        const Matrix ref = testref::random_matrix(7, 4, 1, layout);
        const DenseMatrix X{Matrix(ref)};
        EXPECT_EQ(X.x().layout(), Layout::ColMajor);
        expect_matches(X, ref);
    }
    // 1 x p and n x 1 inputs
    for (auto [n, p] : {std::pair{1, 5}, std::pair{6, 1}}) {
        const Matrix ref = testref::random_matrix(n, p, 2, Layout::RowMajor);
        expect_matches(DenseMatrix{Matrix(ref)}, ref);
    }
}

TEST(DenseMatrix, ColumnMajorInputIsNotCopied) {
    Matrix x = testref::random_matrix(5, 3, 3);
    const double* data = x.data();
    const DenseMatrix X{std::move(x)};
    EXPECT_EQ(X.x().data(), data);
}

TEST(DenseMatrix, FromStridedViewCopiesByIndex) {
    const Matrix big = testref::random_matrix(10, 8, 4, Layout::RowMajor);
    // every other row and every third column of a row-major array
    const MatrixView v{big.data() + 1, 5, 3, 16, 3};
    const Matrix ref = v.copy(Layout::RowMajor);
    expect_matches(DenseMatrix::from_view(v), ref);
    // negative strides: the array read backwards
    const MatrixView back{big.data() + big.size() - 1, 10, 8, -8, -1};
    expect_matches(DenseMatrix::from_view(back), back.copy());
}

TEST(DenseMatrix, StridedVectorArguments) {
    const Matrix ref = testref::random_matrix(6, 4, 5);
    const DenseMatrix X{Matrix(ref)};
    const Vector buf = testref::random_vector(24, 6);
    // v = buf[::3] (4 entries), r = buf[::-4] (6 entries), z = a zero-stride view
    const VecView v(buf.data(), 4, 3);
    const VecView r(buf.data() + 20, 6, -4);
    const VecView z(buf.data(), 6, 0);
    const Vector xv = X.matvec(v);
    const Vector xv_ref = X.matvec(v.to_vector());
    const Vector xtr = X.rmatvec(r);
    const Vector xtr_ref = X.rmatvec(r.to_vector());
    for (std::size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(xv[i], xv_ref[i]);
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_DOUBLE_EQ(xtr[j], xtr_ref[j]);
        EXPECT_NEAR(X.col_dot(j, r), X.col_dot(j, r.to_vector()), 1e-14);
        EXPECT_NEAR(X.col_dot(j, z), X.col_dot(j, z.to_vector()), 1e-14);
        EXPECT_NEAR(X.col_wdot(j, z, r), X.col_wdot(j, z.to_vector(), r.to_vector()), 1e-14);
    }
}

TEST(DenseMatrix, EmptyShapes) {
    const DenseMatrix rows0{Matrix(0, 3)};
    EXPECT_EQ(rows0.n_samples(), 0u);
    EXPECT_EQ(rows0.col_sq_norms(), Vector(3, 0.0));
    EXPECT_TRUE(rows0.matvec(Vector(3, 1.0)).empty());
    EXPECT_EQ(rows0.rmatvec(Vector{}), Vector(3, 0.0));
    const DenseMatrix cols0{Matrix(4, 0, Layout::RowMajor)};
    EXPECT_TRUE(cols0.col_sq_norms().empty());
    EXPECT_EQ(cols0.matvec(Vector{}), Vector(4, 0.0));
    EXPECT_EQ(cols0.columns({}).cols(), 0u);
    EXPECT_EQ(cols0.columns({}).rows(), 4u);
}

TEST(DenseMatrix, ColumnRowExtentsGiveTheFullNumbers) {
    // an upper-triangular matrix declared as such touches only the leading rows of a column
    Matrix u(4, 4);
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = 0; i <= j; ++i) u(i, j) = 1.0 + static_cast<double>(i + 2 * j);
    const DenseMatrix T(Matrix(u), {1, 2, 3, 4});
    EXPECT_EQ(T.col_rows(1), 2u);
    expect_matches(T, u);
    EXPECT_THROW(DenseMatrix(Matrix(u), {1, 1, 3, 4}), InternalError);  // u(1, 1) != 0
    EXPECT_THROW(DenseMatrix(Matrix(u), {1, 2, 3}), InternalError);
    EXPECT_THROW(DenseMatrix(Matrix(u), {1, 2, 3, 5}), InternalError);
}

TEST(DenseMatrix, ShapeAndIndexChecks) {
    const DenseMatrix X{testref::random_matrix(4, 3, 7)};
    Vector y(4, 0.0), short_y(3, 0.0);
    EXPECT_THROW(X.col_dot(3, y), InternalError);
    EXPECT_THROW(X.col_sq_norm(3), InternalError);
    EXPECT_THROW(X.col_axpy(0, 1.0, short_y), InternalError);
    EXPECT_THROW(X.matvec(Vector(4, 0.0)), InternalError);
    EXPECT_THROW(X.rmatvec(Vector(3, 0.0)), InternalError);
    const std::size_t bad[] = {0, 3};
    EXPECT_THROW(X.columns(bad), InternalError);
}

TEST(GramDesign, MatchesReferenceAndChecksSquareness) {
    const Matrix a = testref::random_matrix(8, 5, 8);
    Matrix g(5, 5, Layout::RowMajor);
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 0; j < 5; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < 8; ++k) s += a(k, i) * a(k, j);
            g(i, j) = s + (i == 0 && j == 1 ? 0.25 : 0.0);  // not symmetric on purpose
        }
    expect_matches(GramDesign{Matrix(g)}, g);
    EXPECT_THROW(GramDesign{Matrix(3, 2)}, InternalError);
}

TEST(Blas, SyrkLowerTriangleOfTheGram) {
    // A^T A from a 7 x 4 A, and A A^T from its 4 x 7 transpose: the same lower triangle
    const Matrix a = testref::random_matrix(7, 4, 9);
    Matrix at(4, 7);
    for (std::size_t k = 0; k < 7; ++k)
        for (std::size_t i = 0; i < 4; ++i) at(i, k) = a(k, i);
    for (const bool trans : {true, false}) {
        Matrix c(4, 4);
        for (std::size_t i = 0; i < 4; ++i) c(i, 3 - i) = -1.0;  // upper entries must survive
        if (trans)
            blas::dsyrk_lower_t(4, 7, 2.0, a.data(), 7, 0.0, c.data(), 4);
        else
            blas::dsyrk_lower_n(4, 7, 2.0, at.data(), 4, 0.0, c.data(), 4);
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t i = 0; i < 4; ++i) {
                if (i < j) {
                    EXPECT_EQ(c(i, j), i == 3 - j ? -1.0 : 0.0);
                    continue;
                }
                double s = 0.0;
                for (std::size_t k = 0; k < 7; ++k) s += a(k, i) * a(k, j);
                EXPECT_NEAR(c(i, j), 2.0 * s, 1e-12) << trans;
            }
    }
}

TEST(DenseKernels, PairReadAppliesBothUpdatesAndSumsAsTheSingleReads) {
    // A pair sweep's read: the two held updates applied in order, then the weighted dot at the
    // updated residual, the norm, and the weighted product with the last column, each the same
    // number bit for bit as the single-column kernels give (at every length around the blocks
    // of 4 and 8 entries, with or without the first update, a column streamed alongside, the
    // norm), the product within rounding of the plain sum.
    const std::size_t lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 12, 17, 1003, 16389};
    const std::size_t most = 16389;
    const Vector c = testref::random_vector(most, 31), v = testref::random_vector(most, 32);
    const Vector p1 = testref::random_vector(most, 33), p2 = testref::random_vector(most, 34);
    const Vector next = testref::random_vector(most, 35);
    Vector w = testref::random_vector(most, 36);
    for (double& x : w) x = 0.5 + x * x;
    for (const std::size_t n : lengths)
        for (const bool first : {false, true})
            for (const bool with_sq : {false, true})
                for (const double* ahead : {static_cast<const double*>(nullptr), next.data()}) {
                    Vector updated = v;
                    for (std::size_t i = 0; i < n; ++i) {
                        if (first) updated[i] = updated[i] + 0.6 * p1[i];
                        updated[i] = updated[i] + -1.25 * p2[i];
                    }
                    double sq_ref = 0.0;
                    const double dot_ref =
                        design::fused_wdot_sq(c.data(), w.data(), updated.data(), n, sq_ref);
                    const double cross_ref = design::fused_wdot(c.data(), w.data(), p2.data(), n);
                    double plain = 0.0, scale = 0.0;
                    for (std::size_t i = 0; i < n; ++i) {
                        plain += p2[i] * w[i] * c[i];
                        scale += std::fabs(p2[i] * w[i] * c[i]);
                    }
                    Vector r = v;
                    double cross = -1.0, sq = -1.0;
                    const double dot = design::fused_pair_wdot(
                        first ? p1.data() : nullptr, 0.6, p2.data(), -1.25, c.data(), w.data(),
                        r.data(), n, cross, with_sq ? &sq : nullptr, ahead);
                    EXPECT_EQ(r, updated) << n;
                    EXPECT_EQ(dot, dot_ref) << n;
                    EXPECT_EQ(cross, cross_ref) << n;
                    EXPECT_NEAR(cross, plain, 1e-13 * (1.0 + scale)) << n;
                    if (with_sq) {
                        EXPECT_EQ(sq, sq_ref) << n;
                    }
                }
}

// sum_i f(i) in the weighted passes' order: four partial sums, one per i mod 4 (the rows past
// the last block of four into the first), joined as (s0 + s1) + (s2 + s3)
template <class F>
double four_sums(std::size_t n, const F& f) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) s[i < n - n % 4 ? i % 4 : 0] += f(i);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

TEST(DenseKernels, PassesSumInTheirOrderAtEveryLaneWidth) {
    // The weighted passes run in lane pairs on the baseline instruction set and in vectors of
    // four where the processor has AVX2: either way each sum is the one of the documented order
    // (four_sums; the squared norm kernel::wsq's), bit for bit, and so is every updated entry,
    // at every length around the blocks of 4 and 8 entries and past the head they stream: a
    // wider form that regrouped a sum or contracted a product into a fused multiply-add fails
    // here on an AVX2 machine. The pair read with the updates' shift (columns less their
    // weighted means) and its weighted sum too.
    const std::size_t lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 12, 17, 1003, 16389};
    const std::size_t most = 16389;
    const Vector c = testref::random_vector(most, 41), v = testref::random_vector(most, 42);
    const Vector p1 = testref::random_vector(most, 43), p2 = testref::random_vector(most, 44);
    const Vector next = testref::random_vector(most, 45);
    Vector w = testref::random_vector(most, 46);
    for (double& x : w) x = 0.5 + x * x;
    const double d = -0.75, shift = 0.3125, d1 = 0.6, d2 = -1.25;
    for (const std::size_t n : lengths)
        for (const double* ahead : {static_cast<const double*>(nullptr), next.data()}) {
            const double dot = four_sums(n, [&](std::size_t i) { return c[i] * w[i] * v[i]; });
            const double sq = four_sums(n, [&](std::size_t i) { return c[i] * (c[i] * w[i]); });
            const double sum = four_sums(n, [&](std::size_t i) { return c[i] * w[i]; });
            EXPECT_EQ(sq, design::kernel::wsq(c.data(), n, w.data())) << n;
            double got_sq = -1.0, got_sum = -1.0;
            EXPECT_EQ(design::weighted_pass(c.data(), w.data(), v.data(), nullptr, n, nullptr,
                                            &got_sq, &got_sum, ahead),
                      dot)
                << n;
            EXPECT_EQ(got_sq, sq) << n;
            EXPECT_EQ(got_sum, sum) << n;
            // unweighted, and after an update by a column less its mean
            EXPECT_EQ(design::weighted_pass(c.data(), nullptr, v.data(), nullptr, n, nullptr,
                                            nullptr, nullptr, ahead),
                      four_sums(n, [&](std::size_t i) { return c[i] * v[i]; }))
                << n;
            Vector moved = v;
            for (std::size_t i = 0; i < n; ++i) moved[i] = moved[i] + (d * p1[i] - shift);
            Vector r = v;
            const design::ColumnUpdate up{p1.data(), d, true, shift};
            EXPECT_EQ(design::weighted_pass(c.data(), w.data(), r.data(), r.data(), n, &up, nullptr,
                                            nullptr, ahead),
                      four_sums(n, [&](std::size_t i) { return c[i] * w[i] * moved[i]; }))
                << n;
            EXPECT_EQ(r, moved) << n;
            // the pair read: both updates less the shift, then the dot, the product with p2,
            // the norm and the weighted sum
            for (const bool first : {false, true}) {
                Vector paired = v;
                for (std::size_t i = 0; i < n; ++i) {
                    double x = paired[i];
                    if (first) x = x + d1 * p1[i];
                    paired[i] = (x + d2 * p2[i]) - shift;
                }
                Vector rp = v;
                double cross = 0.0, psq = -1.0, psum = -1.0;
                const double pdot = design::fused_pair_wdot(
                    first ? p1.data() : nullptr, d1, p2.data(), d2, c.data(), w.data(), rp.data(),
                    n, cross, &psq, ahead, shift, &psum);
                EXPECT_EQ(rp, paired) << n;
                EXPECT_EQ(pdot,
                          four_sums(n, [&](std::size_t i) { return c[i] * w[i] * paired[i]; }))
                    << n;
                EXPECT_EQ(cross, four_sums(n, [&](std::size_t i) { return c[i] * w[i] * p2[i]; }))
                    << n;
                EXPECT_EQ(psq, sq) << n;
                EXPECT_EQ(psum, sum) << n;
            }
        }
}

TEST(DenseKernels, WeightedDotReadingAheadKeepsItsSums) {
    // The weighted dot and squared norm, with and without a column streamed alongside: the same
    // numbers bit for bit at every length around the kernels' blocks of 4 and 8 entries (and
    // columns longer than the head they bring into cache), each within rounding of the plain
    // sums.
    const std::size_t lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 15, 16, 17, 23, 1003, 16389};
    const std::size_t most = 16389;
    const Vector c = testref::random_vector(most, 21), v = testref::random_vector(most, 22);
    const Vector next = testref::random_vector(most, 23);
    Vector w = testref::random_vector(most, 24);
    for (double& x : w) x = 0.5 + x * x;  // (working weights are positive)
    for (const std::size_t n : lengths) {
        double sq = -1.0, sq_ahead = -2.0;
        const double dot = design::fused_wdot(c.data(), w.data(), v.data(), n);
        const double dot_sq = design::fused_wdot_sq(c.data(), w.data(), v.data(), n, sq);
        EXPECT_EQ(design::fused_wdot(c.data(), w.data(), v.data(), n, next.data()), dot) << n;
        EXPECT_EQ(design::fused_wdot_sq(c.data(), w.data(), v.data(), n, sq_ahead, next.data()),
                  dot_sq)
            << n;
        EXPECT_EQ(sq_ahead, sq) << n;
        EXPECT_EQ(dot_sq, dot) << n;
        double ref = 0.0, ref_sq = 0.0, scale = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            ref += c[i] * w[i] * v[i];
            ref_sq += c[i] * c[i] * w[i];
            scale += std::fabs(c[i] * w[i] * v[i]);
        }
        EXPECT_NEAR(dot, ref, 1e-13 * (1.0 + scale)) << n;
        EXPECT_NEAR(sq, ref_sq, 1e-13 * (1.0 + ref_sq)) << n;
        // the update of another column fused into the read: the residual of the update alone,
        // then the same dot and norm there
        const Vector prev = testref::random_vector(most, 25);
        Vector updated = v;
        for (std::size_t i = 0; i < n; ++i) updated[i] = updated[i] + -0.75 * prev[i];
        double sq_after = 0.0;
        const double dot_after =
            design::fused_wdot_sq(c.data(), w.data(), updated.data(), n, sq_after);
        for (const double* ahead : {static_cast<const double*>(nullptr), next.data()})
            for (const bool with_sq : {false, true}) {
                Vector r = v;
                double got_sq = -1.0;
                const double got =
                    design::fused_axpy_wdot(prev.data(), -0.75, c.data(), w.data(), r.data(), n,
                                            with_sq ? &got_sq : nullptr, ahead);
                EXPECT_EQ(got, dot_after) << n;
                EXPECT_EQ(r, updated) << n;
                if (with_sq) {
                    EXPECT_EQ(got_sq, sq_after) << n;
                }
            }
    }
}

TEST(DenseKernels, DotsBesideWithAProductKeepsItsSums) {
    // The four sums of one column read, with the product X beta summed in the same read: the
    // same sums bit for bit with or without it (and with a column streamed alongside), each
    // within rounding of the plain sums, and the product moved by b x entry by entry.
    const std::size_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 1003};
    const std::size_t most = 1003;
    const Vector x = testref::random_vector(most, 31), u1 = testref::random_vector(most, 32);
    const Vector u2 = testref::random_vector(most, 33), next = testref::random_vector(most, 34);
    const Vector start = testref::random_vector(most, 35);
    Vector w = testref::random_vector(most, 36);
    for (double& v : w) v = 0.5 + v * v;
    const double b = -1.25;
    for (const std::size_t n : lengths) {
        double plain[4], ref[4] = {0.0, 0.0, 0.0, 0.0}, scale[4] = {0.0, 0.0, 0.0, 0.0};
        design::dots_beside(x.data(), u1.data(), u2.data(), w.data(), n, plain, nullptr);
        for (std::size_t i = 0; i < n; ++i) {
            const double terms[4] = {x[i] * u1[i], x[i] * u2[i], x[i] * w[i], x[i] * x[i] * w[i]};
            for (int k = 0; k < 4; ++k) {
                ref[k] += terms[k];
                scale[k] += std::fabs(terms[k]);
            }
        }
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(plain[k], ref[k], 1e-13 * (1.0 + scale[k])) << n;
        for (const double* ahead : {static_cast<const double*>(nullptr), next.data()}) {
            Vector acc = start;
            double got[4];
            design::dots_beside(x.data(), u1.data(), u2.data(), w.data(), n, got, ahead, acc.data(),
                                b);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], plain[k]) << n << " sum " << k;
            for (std::size_t i = 0; i < most; ++i) {
                const double want = i < n ? start[i] + b * x[i] : start[i];
                EXPECT_DOUBLE_EQ(acc[i], want) << n << " row " << i;
            }
        }
    }
}

TEST(DenseKernels, WeightedSumsTwoGivesTheSumsOfTwoSinglePasses) {
    // The weighted dot, squared norm and sum of two columns from one pass over w and v (four
    // rows at a time where the processor has AVX2): bit for bit those of weighted_pass on each
    // column, for row counts about the blocks of 4 and 8 and past the head a column streamed
    // alongside is brought in over (kAheadEntries), with and without that column.
    const std::size_t lengths[] = {0, 1, 2,  3,  4,  5,    7,
                                   8, 9, 13, 16, 17, 1003, design::kAheadEntries + 5};
    const std::size_t most = design::kAheadEntries + 5;
    const Vector c0 = testref::random_vector(most, 51), c1 = testref::random_vector(most, 52);
    const Vector v = testref::random_vector(most, 53), next = testref::random_vector(most, 54);
    Vector w = testref::random_vector(most, 55);
    for (double& x : w) x = 0.5 + x * x;
    for (const std::size_t n : lengths)
        for (const double* ahead : {static_cast<const double*>(nullptr), next.data()}) {
            double want[2][3], got[2][3];
            const double* cols[2] = {c0.data(), c1.data()};
            for (int k = 0; k < 2; ++k)
                want[k][0] = design::weighted_pass(cols[k], w.data(), v.data(), nullptr, n, nullptr,
                                                   &want[k][1], &want[k][2], nullptr);
            design::weighted_sums_two(c0.data(), c1.data(), w.data(), v.data(), n, got[0], got[1],
                                      ahead);
            for (int k = 0; k < 2; ++k)
                for (int t = 0; t < 3; ++t)
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k][t]),
                              std::bit_cast<std::uint64_t>(want[k][t]))
                        << n << " column " << k << " sum " << t;
        }
}

TEST(DenseKernels, DotsBesideTwoGivesTheSumsOfTwoSingleReads) {
    // Two columns in one pass (four rows at a time where the processor has AVX2): each column's
    // four sums and the product b0 x0 + b1 x1 bit for bit those of two single-column calls, for
    // every row count about the blocks of 8, 4 and 2 and for each coefficient zero or not (a
    // zero coefficient adds nothing to the product, not even 0 * inf).
    const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 15, 16, 17, 1003, 1004};
    const std::size_t most = 1004;
    const Vector x0 = testref::random_vector(most, 41), u1 = testref::random_vector(most, 42);
    Vector x1 = testref::random_vector(most, 43);
    x1[most - 1] = std::numeric_limits<double>::infinity();  // (the last row: n = 1004 only)
    const Vector u2 = testref::random_vector(most, 44), next = testref::random_vector(most, 45);
    const Vector start = testref::random_vector(most, 46);
    Vector w = testref::random_vector(most, 47);
    for (double& v : w) v = 0.5 + v * v;
    const std::pair<double, double> coefs[] = {
        {0.75, -1.25}, {0.0, -1.25}, {0.75, 0.0}, {0.0, 0.0}};
    for (const std::size_t n : lengths)
        for (const auto& [b0, b1] : coefs)
            for (const bool with_acc : {false, true}) {
                Vector want_acc = start, got_acc = start;
                double want0[4], want1[4], got0[4], got1[4];
                double* wa = with_acc ? want_acc.data() : nullptr;
                design::dots_beside(x0.data(), u1.data(), u2.data(), w.data(), n, want0, nullptr,
                                    b0 != 0.0 ? wa : nullptr, b0);
                design::dots_beside(x1.data(), u1.data(), u2.data(), w.data(), n, want1, nullptr,
                                    b1 != 0.0 ? wa : nullptr, b1);
                design::dots_beside_two(x0.data(), x1.data(), u1.data(), u2.data(), w.data(), n,
                                        got0, got1, next.data(),
                                        with_acc ? got_acc.data() : nullptr, b0, b1);
                for (int k = 0; k < 4; ++k) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got0[k]),
                              std::bit_cast<std::uint64_t>(want0[k]))
                        << n << " first column, sum " << k;
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got1[k]),
                              std::bit_cast<std::uint64_t>(want1[k]))
                        << n << " second column, sum " << k;
                }
                for (std::size_t i = 0; i < most; ++i)
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got_acc[i]),
                              std::bit_cast<std::uint64_t>(want_acc[i]))
                        << n << " b " << b0 << " " << b1 << " row " << i;
            }
}
