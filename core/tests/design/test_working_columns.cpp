// The design restricted to a working set: its products X_W v, remembered across calls and set
// changes, always equal the product over the current set's columns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dunmo/design/dense.hpp"
#include "dunmo/design/working_columns.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using design::WorkingColumns;

namespace {

constexpr std::size_t kN = 12, kP = 6;

// sum over the columns j in `set` of X[:, j] v_j, by hand
Vector product_over(const Matrix& x, const IndexVector& set, const Vector& v) {
    Vector out(x.rows(), 0.0);
    for (std::size_t j : set)
        for (std::size_t i = 0; i < x.rows(); ++i) out[i] += x(i, j) * v[j];
    return out;
}

void expect_product(const WorkingColumns& Xw, const Matrix& x, const IndexVector& set,
                    const Vector& v, const char* what) {
    const Vector got = Xw.matvec(v);
    const Vector want = product_over(x, set, v);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-12 * (1.0 + std::fabs(want[i]))) << what << " row " << i;
}

}  // namespace

// Each case: a set, a product asked under it (which the design remembers), then a change of
// set (or of the point) and the product asked again, compared with the product computed by
// hand over the set in force.
TEST(WorkingColumns, RememberedProductsFollowTheSet) {
    const Matrix x = testref::random_matrix(kN, kP, 5);
    const design::DenseMatrix X{Matrix(x)};
    Vector v(kP, 0.0);
    v[0] = 0.7, v[1] = -1.3, v[2] = 0.4, v[4] = 2.0;
    Vector moved_outside = v;
    moved_outside[5] = 3.0;  // differs from v only outside {0, 1, 2, 4}
    struct Case {
        const char* what;
        IndexVector first, second;
        Vector asked_second;
    };
    const std::vector<Case> cases = {
        // an entry outside the first set (1) joins: the product must now include its column
        {"set grows over an entry the first product left out", {0, 2, 4}, {0, 1, 2, 4}, v},
        // an entry leaves the set: its column must drop out of the product
        {"set shrinks", {0, 1, 2, 4}, {0, 2}, v},
        // from part of the columns to all of them
        {"set becomes every column", {0, 4}, {0, 1, 2, 3, 4, 5}, v},
        // a point equal on the set: the same product, whatever lies outside
        {"point differs outside the set only", {0, 1, 2, 4}, {0, 1, 2, 4}, moved_outside},
        // the same point on an unchanged set (a remembered product returned)
        {"repeat", {1, 2}, {1, 2}, v},
    };
    for (const Case& c : cases) {
        WorkingColumns Xw(X);
        Xw.set(c.first);
        expect_product(Xw, x, c.first, v, c.what);
        if (c.second.size() == kP)
            Xw.set_all();
        else
            Xw.set(c.second);
        expect_product(Xw, x, c.second, c.asked_second, c.what);
    }
}

TEST(WorkingColumns, RememberedProductIsTakenOnlyWhereItHolds) {
    const Matrix x = testref::random_matrix(kN, kP, 9);
    const design::DenseMatrix X{Matrix(x)};
    WorkingColumns Xw(X);
    const IndexVector set = {0, 3};
    Xw.set(set);
    Vector b(kP, 0.0);
    b[0] = 1.5, b[3] = -0.5;
    const Vector marker(kN, 42.0);  // not a product of X: shows whether it is returned
    Xw.remember(b, marker);
    EXPECT_EQ(Xw.matvec(b), marker);  // a remembered product is returned as given

    // a point with an entry outside the set is not a product of this design: not kept
    Vector outside = b;
    outside[1] = 0.25;
    outside[0] = 2.5;
    Xw.remember(outside, marker);
    expect_product(Xw, x, set, outside, "remembered with an entry outside the set");

    // a NaN entry never matches a remembered point
    Vector nan_point = b;
    nan_point[3] = std::numeric_limits<double>::quiet_NaN();
    Xw.remember(nan_point, marker);
    const Vector got = Xw.matvec(nan_point);
    EXPECT_TRUE(std::isnan(got[0]));

    // forget drops them all
    Xw.forget();
    expect_product(Xw, x, set, b, "after forget");
}
