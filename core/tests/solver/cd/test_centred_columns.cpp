// The centred column kernels of the tied sweeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

#include "dunmo/design/dense.hpp"
#include "solver/cd/centred_columns.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver::detail;

TEST(CentredColumns, FusedUpdateAndNextSumsAreTheSeparateCallsBitForBit) {
    // an update of one column fused with the next column's sums gives the residual and the
    // sums of the two calls it replaces, exactly (the sweeps' iterates do not depend on which
    // path took them): lengths below, at and past the four-row blocks and their tails, the
    // next column's first visit (gradient, constant and mean) and a later one (gradient)
    for (std::size_t n : {1, 3, 4, 7, 8, 33}) {
        const Vector c = testref::random_vector(n, 10 + n);
        const Vector x = testref::random_vector(n, 20 + n);
        const Vector r = testref::random_vector(n, 30 + n);
        Vector w = testref::random_vector(n, 40 + n);
        double wsum = 0.0;
        for (double& v : w) wsum += v = 0.1 + std::fabs(v);
        const double inv_wsum = 1.0 / wsum, d = -0.37, mean = 0.21;

        Vector want = r;
        centred_axpy(c.data(), d, mean, want.data(), n);
        double want_L = 0.0, want_mean = 0.0;
        const double want_first =
            centred_sums<true>(x.data(), w.data(), want.data(), n, inv_wsum, want_L, want_mean);
        const double want_later =
            design::fused_wdot(x.data(), w.data(), want.data(), n) / static_cast<double>(n);

        Vector got = r;
        double L = -1.0, m = -1.0;
        const double first = centred_axpy_sums<true>(c.data(), d, mean, got.data(), x.data(),
                                                     w.data(), n, inv_wsum, L, m);
        EXPECT_EQ(got, want) << n;
        EXPECT_EQ(first, want_first) << n;
        EXPECT_EQ(L, want_L) << n;
        EXPECT_EQ(m, want_mean) << n;

        got = r;
        L = m = -1.0;
        const double later = centred_axpy_sums<false>(c.data(), d, mean, got.data(), x.data(),
                                                      w.data(), n, inv_wsum, L, m);
        EXPECT_EQ(got, want) << n;
        EXPECT_EQ(later, want_later) << n;
        EXPECT_EQ(L, -1.0) << n;  // (a later visit leaves the constant and mean as they are)
        EXPECT_EQ(m, -1.0) << n;
    }
}
