// Products X_j . u over a set of columns: BLAS runs over adjacent dense columns and the
// per-column route of the other forms agree with the sums taken directly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "solver/newton/column_gradient.hpp"

using namespace dunmo;

namespace {

constexpr std::size_t kN = 37, kP = 11;
constexpr double kUnset = -12345.0;

// Column 0 a year (mean 2000), the others normal draws with every third entry zero; column 5
// all zero. Lower rows of column 9 and 10 zero (for the triangular form).
Matrix raw_columns() {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    Matrix x(kN, kP, Layout::ColMajor);
    for (std::size_t i = 0; i < kN; ++i) {
        x(i, 0) = std::round(2000.0 + 12.0 * normal(rng));
        for (std::size_t j = 1; j < kP; ++j)
            x(i, j) = (j == 5 || (i + j) % 3 == 0 || (j >= 9 && i >= 20)) ? 0.0 : normal(rng);
    }
    return x;
}

Vector scales() {
    Vector s(kP);
    for (std::size_t j = 0; j < kP; ++j) s[j] = 0.5 + 0.25 * static_cast<double>(j);
    return s;
}

design::SparseCSC csc_of(const Matrix& x) {
    Vector data;
    IndexVector idx, ptr{0};
    for (std::size_t j = 0; j < kP; ++j) {
        for (std::size_t i = 0; i < kN; ++i)
            if (x(i, j) != 0.0) {
                data.push_back(x(i, j));
                idx.push_back(i);
            }
        ptr.push_back(data.size());
    }
    return design::SparseCSC(kN, std::move(data), std::move(idx), std::move(ptr));
}

}  // namespace

TEST(ColumnsDot, EveryFormMatchesTheDirectSumsOnTheListedColumnsOnly) {
    const Matrix x = raw_columns();
    const Vector s = scales();
    std::vector<std::size_t> rows(kP, kN);
    rows[9] = rows[10] = 20;
    const std::vector<std::pair<std::string, std::function<design::DesignPtr()>>> forms = {
        {"dense", [&] { return std::make_unique<design::DenseMatrix>(Matrix(x)); }},
        {"scaled dense",
         [&] {
             return std::make_unique<design::Standardized>(
                 std::make_unique<design::DenseMatrix>(Matrix(x)), s);
         }},
        {"triangular dense",
         [&] { return std::make_unique<design::DenseMatrix>(Matrix(x), rows); }},
        {"csc", [&] { return std::make_unique<design::SparseCSC>(csc_of(x)); }},
        {"scaled csc",
         [&] {
             return std::make_unique<design::Standardized>(
                 std::make_unique<design::SparseCSC>(csc_of(x)), s);
         }},
    };
    const std::vector<IndexVector> sets = {
        {},                                  // nothing to read
        {4},                                 // one column
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},  // one run over the whole matrix
        {0, 2, 3, 4, 7, 9, 10},              // short runs of 1, 3 and 2 and a singleton
        {0, 2, 3, 4, 5, 6, 7, 8, 9, 10},     // a singleton, then a run of 9 up to the last column
        {1, 5, 8},                           // singletons only, one of them a zero column
    };
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    Vector u(kN);
    for (double& v : u) v = normal(rng);
    const double divisor = static_cast<double>(kN);
    for (const auto& [name, make] : forms) {
        const design::DesignPtr X = make();
        const bool scaled = name.starts_with("scaled");
        for (const IndexVector& cols : sets) {
            Vector out(kP, kUnset);
            solver::detail::columns_dot(*X, cols, u, divisor, out);
            std::vector<char> listed(kP, 0);
            for (std::size_t j : cols) listed[j] = 1;
            for (std::size_t j = 0; j < kP; ++j) {
                if (!listed[j]) {
                    EXPECT_EQ(out[j], kUnset) << name << " wrote column " << j;
                    continue;
                }
                double want = 0.0, mag = 0.0;
                for (std::size_t i = 0; i < kN; ++i) {
                    want += x(i, j) * u[i];
                    mag += std::fabs(x(i, j) * u[i]);
                }
                if (scaled) {
                    want /= s[j];
                    mag /= s[j];
                }
                want /= divisor;
                mag /= divisor;
                EXPECT_NEAR(out[j], want, 1e-14 * mag + 1e-300) << name << " column " << j;
            }
        }
    }
}

TEST(ColumnsDot, ScatteredDenseColumnsKeepTheSumsOfOneColumnAtATime) {
    // Columns of short runs are read several at a time where the processor has AVX2: each
    // entry must be the per-column dot's (fused_wdot) bit for bit, over the scaled form too,
    // with 37 rows (a row past the blocks of four) and 1003.
    const std::vector<IndexVector> sets = {
        {0, 2, 4, 6, 8, 10},          // singletons: a group of four and two left
        {1, 2, 3, 5, 6, 8, 9, 10},    // short runs, two groups of four
        {0, 1, 2, 4, 5, 7, 8, 9, 10}  // a zero column inside, one left past two groups
    };
    const Vector s = scales();
    for (const std::size_t n : {kN, std::size_t{1003}}) {
        std::mt19937_64 rng(13);
        std::normal_distribution<double> normal(0.0, 1.0);
        Matrix x(n, kP, Layout::ColMajor);
        for (std::size_t j = 0; j < kP; ++j)
            for (std::size_t i = 0; i < n; ++i) x(i, j) = j == 5 ? 0.0 : normal(rng);
        Vector u(n);
        for (double& v : u) v = normal(rng);
        const double divisor = static_cast<double>(n);
        for (const bool scaled : {false, true}) {
            design::DesignPtr X = std::make_unique<design::DenseMatrix>(Matrix(x));
            if (scaled) X = std::make_unique<design::Standardized>(std::move(X), s);
            for (const IndexVector& cols : sets) {
                Vector out(kP, kUnset);
                solver::detail::columns_dot(*X, cols, u, divisor, out);
                for (std::size_t j : cols) {
                    double want = design::fused_wdot(&x(0, j), nullptr, u.data(), n);
                    if (scaled) want /= s[j];
                    want /= divisor;
                    EXPECT_EQ(out[j], want) << n << (scaled ? " scaled" : "") << " column " << j;
                }
            }
        }
    }
}
