// The curvature model's products over adjacent columns against plain loops: every column count
// the written-out loops take and one past them (BLAS), on row counts with and without rows
// past the pairs and quads. The written-out loops sum in a fixed order whatever the registers'
// width (the updates each row as the plain loop does), so they equal it to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dunmo/array.hpp"
#include "dunmo/datafit/few_columns.hpp"

using namespace dunmo;
using dunmo::datafit::detail::columns_dots;
using dunmo::datafit::detail::columns_update;
using dunmo::datafit::detail::columns_wdots;
using dunmo::datafit::detail::kFewColumns;

namespace {

Vector draws(std::size_t n, std::mt19937_64& rng) {
    std::normal_distribution<double> z(0.0, 1.0);
    Vector v(n);
    for (double& e : v) e = z(rng);
    return v;
}

}  // namespace

TEST(FewColumns, UpdatesAndDotsMatchPlainLoops) {
    std::mt19937_64 rng(5);
    for (const std::size_t n : {1, 2, 3, 7, 38, 41})
        for (std::size_t k = 1; k <= kFewColumns + 1; ++k) {
            // (the columns start one entry into the buffer: no alignment is assumed)
            const Vector xs = draws(k * n + 1, rng), ps = draws(k * n + 1, rng);
            const double* x = xs.data() + 1;
            const double* p = ps.data() + 1;
            const Vector d = draws(k, rng), r0 = draws(n, rng), q0 = draws(n, rng);
            Vector r = r0, q = q0, r_alone = r0;
            columns_update(x, p, d.data(), k, n, r.data(), q.data());
            columns_update(x, p, d.data(), k, n, r_alone.data(), nullptr);
            for (std::size_t i = 0; i < n; ++i) {
                double sx = d[0] * x[i], sp = d[0] * p[i];
                for (std::size_t c = 1; c < k; ++c) {
                    sx += d[c] * x[c * n + i];
                    sp += d[c] * p[c * n + i];
                }
                if (k <= kFewColumns) {
                    EXPECT_EQ(r[i], r0[i] + sx) << "k " << k << " n " << n << " row " << i;
                    EXPECT_EQ(q[i], q0[i] + sp) << "k " << k << " n " << n << " row " << i;
                }
                EXPECT_NEAR(r[i], r0[i] + sx, 1e-13) << "k " << k << " n " << n << " row " << i;
                EXPECT_NEAR(q[i], q0[i] + sp, 1e-13) << "k " << k << " n " << n << " row " << i;
                EXPECT_EQ(r_alone[i], r[i]) << "k " << k << " n " << n << " row " << i;
            }
            Vector out(k + 1, -7.0);
            columns_dots(x, k, n, q.data(), 0.25, out.data());
            for (std::size_t c = 0; c < k; ++c) {
                double s = 0.0;
                for (std::size_t i = 0; i < n; ++i) s += x[c * n + i] * q[i];
                EXPECT_NEAR(out[c], 0.25 * s, 1e-12) << "k " << k << " n " << n << " col " << c;
                if (k > kFewColumns) continue;
                // four running sums, rows by their place in each run of four, joined as
                // (0 + 2) + (1 + 3), then the rows past the runs
                double lane[4] = {};
                const std::size_t runs = n / 4 * 4;
                for (std::size_t i = 0; i < runs; ++i) lane[i % 4] += x[c * n + i] * q[i];
                double t = (lane[0] + lane[2]) + (lane[1] + lane[3]);
                for (std::size_t i = runs; i < n; ++i) t += x[c * n + i] * q[i];
                EXPECT_EQ(out[c], 0.25 * t) << "k " << k << " n " << n << " col " << c;
            }
            EXPECT_EQ(out[k], -7.0) << "k " << k << ": wrote past its columns";
        }
}

// The group sweeps' forms: the leading n rows of columns ld apart, the dots weighing each row
// as they read it. The weighted sums are the unweighted loop's on w * v, to the bit; the updates
// leave the rows past n alone.
TEST(FewColumns, StridedWeightedFormsMatchPlainLoops) {
    std::mt19937_64 rng(11);
    for (const std::size_t n : {1, 3, 7, 41})
        for (const std::size_t extra : {0, 5})
            for (std::size_t k = 1; k <= kFewColumns; ++k) {
                const std::size_t ld = n + extra;
                const Vector xs = draws(k * ld + 1, rng);
                const double* x = xs.data() + 1;
                const Vector d = draws(k, rng), r0 = draws(ld, rng), v = draws(n, rng);
                Vector w = draws(n, rng), wv(n);
                for (std::size_t i = 0; i < n; ++i) wv[i] = (w[i] = std::fabs(w[i])) * v[i];
                Vector r = r0;
                columns_update(x, nullptr, d.data(), k, n, ld, r.data(), nullptr);
                for (std::size_t i = 0; i < ld; ++i) {
                    double sx = d[0] * x[i];
                    for (std::size_t c = 1; c < k; ++c) sx += d[c] * x[c * ld + i];
                    EXPECT_EQ(r[i], i < n ? r0[i] + sx : r0[i]) << "k " << k << " n " << n;
                }
                Vector out(k, 0.0), plain(k, 0.0);
                columns_wdots(x, k, n, ld, w.data(), v.data(), 0.5, out.data());
                columns_wdots(x, k, n, ld, nullptr, wv.data(), 0.5, plain.data());
                for (std::size_t c = 0; c < k; ++c) {
                    double s = 0.0;
                    for (std::size_t i = 0; i < n; ++i) s += x[c * ld + i] * wv[i];
                    EXPECT_NEAR(out[c], 0.5 * s, 1e-12) << "k " << k << " n " << n;
                    EXPECT_EQ(out[c], plain[c]) << "k " << k << " n " << n;
                }
            }
}
