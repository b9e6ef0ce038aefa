// The CSC column kernels on columns that store their rows 0 .. len - 1 (read in place) and on
// columns that do not (gathered): the in-place reads bit for bit the dense column's (BLAS and
// the dense kernels), the gathered ones the sums in their stored order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dunmo/blas.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/weighted_norm.hpp"

using namespace dunmo;
using namespace dunmo::design;

namespace {

struct RowCase {
    std::string name;
    std::vector<std::uint32_t> rows;  // sorted, distinct
};

// n = 9 rows in all; the in-place read applies to the first two only
const RowCase kRows[] = {
    {"every row", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
    {"leading rows", {0, 1, 2, 3, 4}},
    {"one row short of leading", {0, 1, 2, 4}},
    {"shifted by one", {1, 2, 3, 4, 5}},
    {"scattered", {0, 3, 7, 8}},
    {"one row", {6}},
};

// the kernels' arithmetic over the entries, gathered, in their order of summation
double gathered_dot(const std::vector<double>& val, const std::vector<std::uint32_t>& rows,
                    const double* v, const double* w) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    const std::size_t len = val.size();
    std::size_t k = 0;
    for (; k + 4 <= len; k += 4)
        for (std::size_t l = 0; l < 4; ++l)
            s[l] += val[k + l] * (w ? w[rows[k + l]] * v[rows[k + l]] : v[rows[k + l]]);
    for (; k < len; ++k) s[0] += val[k] * (w ? w[rows[k]] * v[rows[k]] : v[rows[k]]);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace

TEST(CscKernels, InPlaceAndGatheredReadsAgree) {
    const std::size_t n = 9;
    std::vector<double> v(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = 0.3 + 1.7 * static_cast<double>(i) - 0.11 * static_cast<double>(i * i);
        w[i] = 0.5 + 0.25 * static_cast<double>(i % 3);
    }
    for (const auto& c : kRows) {
        const std::size_t len = c.rows.size();
        std::vector<double> val(len);
        for (std::size_t k = 0; k < len; ++k) val[k] = 1.0 / (1.0 + static_cast<double>(k)) - 0.4;
        const std::vector<std::size_t> rows64(c.rows.begin(), c.rows.end());
        const bool leading = c.rows.back() == len - 1;
        EXPECT_EQ(csc_leading_rows(c.rows.data(), len), leading) << c.name;
        EXPECT_EQ(csc_leading_rows(rows64.data(), len), leading) << c.name;
        // in place: the dense column's numbers; gathered: the sums in stored order
        double dot = gathered_dot(val, c.rows, v.data(), nullptr);
        double wdot = gathered_dot(val, c.rows, v.data(), w.data());
        double wsq = 0.0;
        for (std::size_t k = 0; k < len; ++k) wsq += val[k] * (val[k] * w[c.rows[k]]);
        std::vector<double> expect = v;
        for (std::size_t k = 0; k < len; ++k) expect[c.rows[k]] = -1.5 * val[k] + v[c.rows[k]];
        if (leading) {
            dot = blas::ddot(len, val.data(), 1, v.data(), 1);
            wdot = fused_wdot(val.data(), w.data(), v.data(), len);
            wsq = kernel::wsq(val.data(), len, w.data());
            expect = v;
            blas::daxpy(len, -1.5, val.data(), expect.data());
        }
        EXPECT_EQ(csc_dot(val.data(), c.rows.data(), len, v.data()), dot) << c.name;
        EXPECT_EQ(csc_dot(val.data(), rows64.data(), len, v.data()), dot) << c.name;
        EXPECT_EQ(csc_wdot(val.data(), c.rows.data(), len, w.data(), v.data()), wdot) << c.name;
        EXPECT_EQ(csc_wdot(val.data(), rows64.data(), len, w.data(), v.data()), wdot) << c.name;
        EXPECT_EQ(csc_wsq_norm(val.data(), c.rows.data(), len, w.data()), wsq) << c.name;
        EXPECT_EQ(csc_wsq_norm(val.data(), rows64.data(), len, w.data()), wsq) << c.name;
        // y += a x touches the stored rows only
        for (const bool narrow : {true, false}) {
            std::vector<double> y = v;
            if (narrow)
                csc_axpy(-1.5, val.data(), c.rows.data(), len, y.data());
            else
                csc_axpy(-1.5, val.data(), rows64.data(), len, y.data());
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_EQ(y[i], expect[i]) << c.name << " row " << i;
        }
    }
    // an empty column reads nothing
    const std::uint32_t* none = nullptr;
    EXPECT_FALSE(csc_leading_rows(none, 0));
    EXPECT_EQ(csc_dot(nullptr, none, 0, v.data()), 0.0);
}
