// Centering and scaling before a fit and the mapping of fitted paths back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "dunmo/parallel/thread_pool.hpp"
#include "dunmo/standardize.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;

TEST(Standardize, CentresScalesAndMapsBack) {
    Matrix x = testref::random_matrix(6, 3, 1, Layout::RowMajor);
    for (std::size_t i = 0; i < 6; ++i) x(i, 2) = 4.0;  // constant column: sd 0
    const Vector y = testref::random_vector(6, 2);
    const StandardizedData d = standardize(MatrixView::of(x), y, {true, true, true});
    ASSERT_TRUE(d.stats.y_mean && d.stats.x_mean && d.stats.x_scale);
    EXPECT_EQ((*d.stats.x_scale)[2], 0.0);
    for (std::size_t j = 0; j < 3; ++j) {
        double s = 0.0, ss = 0.0;
        for (std::size_t i = 0; i < 6; ++i) {
            s += d.x(i, j);
            ss += d.x(i, j) * d.x(i, j);
        }
        EXPECT_NEAR(s, 0.0, 1e-12);
        EXPECT_NEAR(ss / 6.0, j == 2 ? 0.0 : 1.0, 1e-12);  // population deviation 1
    }
    // a fit on the transformed data predicts the same as the mapped-back fit on the original
    const Vector beta = {0.5, -1.0, 3.0};
    const Destandardized back = destandardize(beta, d.stats);
    EXPECT_EQ(back.beta[2], 3.0);  // sd 0: not divided
    for (std::size_t i = 0; i < 6; ++i) {
        double fit_t = *d.stats.y_mean, fit_o = back.intercept;
        for (std::size_t j = 0; j < 3; ++j) {
            fit_t += d.x(i, j) * beta[j];
            fit_o += x(i, j) * back.beta[j];
        }
        EXPECT_NEAR(fit_t, fit_o, 1e-12);
    }
    // the path form maps every row the same way
    Matrix path(2, 3, Layout::RowMajor);
    for (std::size_t j = 0; j < 3; ++j) path(1, j) = beta[j];
    const DestandardizedPath dp = destandardize_path(path, d.stats);
    EXPECT_DOUBLE_EQ(dp.intercepts[0], *d.stats.y_mean);
    EXPECT_DOUBLE_EQ(dp.intercepts[1], back.intercept);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(dp.coefs(1, j), back.beta[j]);
}

TEST(Standardize, FlagCombinationsAndDegenerateInputs) {
    const Matrix x = testref::random_matrix(5, 2, 3);
    const Vector y = testref::random_vector(5, 4);
    // all flags off: plain copies, empty stats, identity back-mapping
    const StandardizedData off = standardize(MatrixView::of(x), y, {});
    EXPECT_EQ(off.x.storage(), x.storage());
    EXPECT_EQ(off.y, y);
    EXPECT_FALSE(off.stats.y_mean || off.stats.x_mean || off.stats.x_scale);
    const Destandardized id = destandardize(Vector{1.0, 2.0}, off.stats);
    EXPECT_EQ(id.beta, (Vector{1.0, 2.0}));
    EXPECT_EQ(id.intercept, 0.0);
    // scaling without centering: divided by the deviation about the mean, intercept 0
    const StandardizedData sc = standardize(MatrixView::of(x), y, {false, true, false});
    EXPECT_DOUBLE_EQ(sc.x(0, 0), x(0, 0) / (*sc.stats.x_scale)[0]);
    EXPECT_EQ(destandardize(Vector{1.0, 1.0}, sc.stats).intercept, 0.0);
    // no rows: NaN means and intercepts
    const StandardizedData empty =
        standardize(MatrixView{nullptr, 0, 2, 2, 1}, Vector{}, {true, true, true});
    EXPECT_TRUE(std::isnan((*empty.stats.x_mean)[0]));
    EXPECT_TRUE(std::isnan(destandardize(Vector{0.0, 0.0}, empty.stats).intercept));
    // empty path
    const DestandardizedPath none = destandardize_path(Matrix(0, 2, Layout::RowMajor), sc.stats);
    EXPECT_EQ(none.coefs.rows(), 0u);
    EXPECT_TRUE(none.intercepts.empty());
    // stats shorter than beta
    EXPECT_THROW(destandardize(Vector(3, 1.0), sc.stats), InternalError);
}

// Columns transformed on a pool: the numbers of one thread for any pool size, and a column
// with no representable scale reported as the first such column.
TEST(Standardize, PoolGivesTheSameColumnsAndTheFirstError) {
    Matrix x = testref::random_matrix(50, 40, 5);
    x(3, 7) = std::numeric_limits<double>::quiet_NaN();  // NaN statistics, no error
    const Vector y = testref::random_vector(50, 6);
    for (const StandardizeOptions opts :
         {StandardizeOptions{true, true, true}, StandardizeOptions{false, false, false}}) {
        const StandardizedData ref = standardize(MatrixView::of(x), y, opts);
        for (std::size_t threads : {1u, 3u, 8u}) {
            parallel::ThreadPool pool(threads);
            const StandardizedData got = standardize(MatrixView::of(x), y, opts, &pool);
            // (column 7 is NaN throughout once centred: equal bits)
            EXPECT_EQ(std::memcmp(got.x.data(), ref.x.data(), ref.x.size() * sizeof(double)), 0)
                << threads;
            EXPECT_EQ(got.y, ref.y);
            EXPECT_EQ(got.stats.x_mean.has_value(), ref.stats.x_mean.has_value());
            if (ref.stats.x_scale) {
                EXPECT_TRUE(std::isnan((*got.stats.x_scale)[7]));
                for (std::size_t j = 0; j < 40; ++j)
                    if (j != 7) {
                        EXPECT_EQ((*got.stats.x_scale)[j], (*ref.stats.x_scale)[j]);
                    }
            }
        }
    }
    // finite values whose squares overflow, in columns 12 and 30
    x(0, 12) = 1e300, x(1, 12) = -1e300, x(0, 30) = 1e300, x(1, 30) = -1e300;
    parallel::ThreadPool pool(8);
    for (parallel::ThreadPool* p : {static_cast<parallel::ThreadPool*>(nullptr), &pool}) {
        try {
            standardize(MatrixView::of(x), y, {true, true, true}, p);
            ADD_FAILURE() << "no error";
        } catch (const InternalError& e) {
            EXPECT_STREQ(e.what(), "x_scale[12] = inf must be > 0 and finite");
        }
    }
}
