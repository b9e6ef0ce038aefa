// The design adapters' checks and single inner calls (standardized, augmented, multitask), the
// column scales across intakes and the intercept helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>

#include "dunmo/design/augmented.hpp"
#include "dunmo/design/centred.hpp"
#include "dunmo/design/chunked.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/memory_budget.hpp"
#include "dunmo/design/mmap.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/format.hpp"
#include "dunmo/intake.hpp"
#include "dunmo/intercept.hpp"
#include "dunmo/scales.hpp"
#include "support/design_files.hpp"
#include "support/design_intake.hpp"
#include "support/scoped_env.hpp"

namespace dunmo::testref {
namespace {

using design::Augmented;
using design::Centred;
using design::DesignPtr;
using design::MmapMatrix;
using design::MmapMatrixF32;
using design::MultiTaskDesign;
using design::Rows32;
using design::SparseCSC;
using design::Standardized;

// ---------------------------------------------------------------- adapters

TEST(Centred, RefusesBadMeansAndKeepsTheSpreadOfAColumnFarFromZero) {
    auto make = [](Vector m) {
        return error_text<InternalError>(
            [&] { Centred(std::make_unique<RefDense>(small_matrix(3, 2)), std::move(m)); });
    };
    EXPECT_NE(make({1.0}).find("means length 1 does not match n_features 2"), std::string::npos);
    EXPECT_NE(make({0.0, kNaN}).find("means[1] = NaN must be finite"), std::string::npos);
    // a column 1e8 + {-1, 0, 1, 0} (variance 0.5) beside one of mean 0.5 and variance 0.25
    // (not dominated: kept as it is) and an empty one
    Matrix x(4, 3, Layout::ColMajor);
    const double far[4] = {-1.0, 0.0, 1.0, 0.0}, flag[4] = {0.0, 1.0, 0.0, 1.0};
    for (std::size_t i = 0; i < 4; ++i) {
        x(i, 0) = 1e8 + far[i];
        x(i, 1) = flag[i];
    }
    const Vector m = design::centring_column_means(RefDense(x));
    EXPECT_EQ(m, (Vector{1e8, 0.0, 0.0}));
    // the same rule on a column held in memory (a copy centred in place); none in a NaN column
    for (std::size_t j = 0; j < 3; ++j)
        EXPECT_EQ(design::centring_mean({x.data() + j * 4, 4}), m[j]) << j;
    const double with_nan[2] = {5.0, kNaN};
    EXPECT_EQ(design::centring_mean(with_nan), 0.0);
    const Centred c(std::make_unique<RefDense>(x), m);
    // from the values: the product form |x|^2 - n m^2 would lose every digit here
    EXPECT_EQ(c.col_sq_norm(0), 2.0);
    EXPECT_EQ(c.col_sq_norm(1), 2.0);
    EXPECT_EQ(c.col_entries(1), 4u);
}

TEST(Standardized, RefusesBadScales) {
    auto make = [](Vector s) {
        return error_text<InternalError>([&] {
            auto inner = std::make_unique<RefDense>(small_matrix(3, 2));
            Standardized(std::make_unique<Augmented>(std::move(inner)), std::move(s));
        });
    };
    EXPECT_NE(make({1.0, 1.0}).find("x_scale length 2 does not match n_features 3"),
              std::string::npos);
    const struct {
        double bad;
        const char* text;
    } cases[] = {
        {0.0, "x_scale[1] = 0 must be > 0 and finite"},
        {-1.0, "x_scale[1] = -1 must be > 0 and finite"},
        {kNaN, "x_scale[1] = NaN must be > 0 and finite"},
        {kInf, "x_scale[1] = inf must be > 0 and finite"},
    };
    for (const auto& c : cases) EXPECT_NE(make({1.0, c.bad, 1.0}).find(c.text), std::string::npos);
    // the first failing index is reported; the smallest subnormal passes
    EXPECT_NE(make({1.0, 1.0, -0.0}).find("x_scale[2] = -0 must"), std::string::npos);
    EXPECT_EQ(make({std::numeric_limits<double>::denorm_min(), 1.0, 1.0}), "no exception");
}

TEST(Augmented, InterceptColumnIsAnalyticAndColumnsAskOnce) {
    auto spy_owned = std::make_unique<Spy>(small_matrix(3, 2));
    const Spy& spy = *spy_owned;
    const Augmented aug(std::move(spy_owned));
    EXPECT_EQ(aug.col_sq_norm(2), 3.0);
    const Matrix c = aug.columns(IndexVector{2, 0, 2});
    ASSERT_EQ(spy.column_calls.size(), 1u);
    EXPECT_EQ(spy.column_calls[0], (IndexVector{0}));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c(i, 0), 1.0);
        EXPECT_EQ(c(i, 2), 1.0);
    }
    aug.columns(IndexVector{2});
    EXPECT_EQ(spy.column_calls.size(), 1u);  // only the ones column: no inner call
    // a NaN intercept coefficient reaches every row; +-0 adds nothing
    for (double v : aug.matvec(Vector{0.0, 0.0, kNaN})) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(aug.matvec(Vector{1.0, 0.0, -0.0}), spy.matvec(Vector{1.0, 0.0}));
    Vector y{1.0, 2.0, 3.0};
    aug.col_axpy(2, 0.0, y);
    aug.col_axpy(2, 2.0, y);
    EXPECT_EQ(y, (Vector{3.0, 4.0, 5.0}));
}

TEST(MultiTaskDesign, InnerSeesStridedCoefficientsAndOneColumnFetch) {
    auto spy_owned = std::make_unique<Spy>(small_matrix(3, 2));
    const Spy& spy = *spy_owned;
    const MultiTaskDesign mt(std::move(spy_owned), 2);
    mt.matvec(Vector{1.0, 2.0, 3.0, 4.0});
    EXPECT_EQ(spy.matvec_strides, (std::vector<std::ptrdiff_t>{2, 2}));
    const struct {
        IndexVector idx;
        IndexVector inner;
    } cases[] = {{{1, 2}, {0, 1}}, {{3, 3}, {1}}, {{3, 0, 2, 1}, {0, 1}}, {{}, {}}};
    for (const auto& c : cases) {
        spy.column_calls.clear();
        mt.columns(c.idx);
        ASSERT_EQ(spy.column_calls.size(), 1u);
        EXPECT_EQ(spy.column_calls[0], c.inner);
    }
    EXPECT_THROW(MultiTaskDesign(std::make_unique<RefDense>(small_matrix(3, 2)), 0), InternalError);
}

// ---------------------------------------------------------------- column scales

TEST(ColumnScales, EqualToTheLastBitAcrossIntakes) {
    Matrix x = random_sparse_matrix(23, 6, 11);
    for (std::size_t i = 0; i < 23; ++i) x(i, 4) = 1e6 + 0.1 * static_cast<double>(i % 5);
    const Vector dense = compute_dense_glmnet_scales(MatrixView::of(x));
    const Matrix x_rm = MatrixView::of(x).copy(Layout::RowMajor);
    const Vector dense_rm = compute_dense_glmnet_scales(MatrixView::of(x_rm));
    const Vector csc = compute_csc_glmnet_scales(csc_of(x));
    const MmapMatrix mm = open_mmap_f64(write_matrix_file<double>("scales.f64", x), 23, 6);
    const Vector file = compute_design_glmnet_scales(mm);
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_EQ(dense[j], dense_rm[j]) << j;
        EXPECT_EQ(dense[j], csc[j]) << j;
        EXPECT_EQ(dense[j], file[j]) << j;
    }
    // binary32 files: the scales of the rounded data
    const Matrix x32 = round_to_float(x);
    const MmapMatrixF32 mm32 = open_mmap_f32(write_matrix_file<float>("scales.f32", x), 23, 6);
    EXPECT_EQ(compute_design_glmnet_scales(mm32), compute_dense_glmnet_scales(MatrixView::of(x32)));
    // chunks sum their squares chunk by chunk: equal up to rounding
    const auto chunked =
        open_chunked_f64({{write_matrix_file<double>("scales_c0.f64", x, 0, 10), 10},
                          {write_matrix_file<double>("scales_c1.f64", x, 10, 23), 13}},
                         6);
    const Vector by_chunks = compute_design_glmnet_scales(chunked);
    for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(by_chunks[j], dense[j], 1e-9 * dense[j]);
}

TEST(ColumnScales, RuleAndDegenerateColumns) {
    Matrix x(4, 5);
    for (std::size_t i = 0; i < 4; ++i) {
        x(i, 0) = static_cast<double>(i + 1);
        x(i, 1) = 5.0;
        x(i, 2) = i % 2 == 0 ? 1e-13 : -1e-13;
        x(i, 3) = i == 2 ? kNaN : 1.0 * static_cast<double>(i);
        x(i, 4) = i == 1 ? kInf : 0.0;
    }
    const Vector s = compute_dense_glmnet_scales(MatrixView::of(x));
    EXPECT_EQ(s[0], std::sqrt(1.25));
    EXPECT_EQ(s[1], 1.0);  // constant
    EXPECT_EQ(s[2], 1.0);  // below the 1e-12 floor
    EXPECT_EQ(s[3], 1.0);  // NaN
    EXPECT_EQ(s[4], 1.0);  // inf - inf
    // one stored 2.0 in 4 rows: mean 0.5, var 0.75
    const SparseCSC one(4, {2.0}, {1}, {0, 1});
    EXPECT_EQ(compute_csc_glmnet_scales(one)[0], std::sqrt(0.75));
    // no rows: every scale is 1
    EXPECT_EQ(compute_csc_glmnet_scales(SparseCSC(0, {}, {}, {0, 0, 0})), Vector(2, 1.0));
    EXPECT_EQ(compute_dense_glmnet_scales(MatrixView{nullptr, 0, 2, 1, 1}), Vector(2, 1.0));
    // finite values whose squares overflow give an infinite scale
    const SparseCSC big(2, {1e200, -1e200}, {0, 1}, {0, 2});
    EXPECT_TRUE(std::isinf(compute_csc_glmnet_scales(big)[0]));
}

// ---------------------------------------------------------------- intercept helpers

TEST(InterceptHelpers, AppendColumnAndCscColumn) {
    const Matrix none = append_intercept_column(MatrixView{nullptr, 3, 0, 0, 0});
    ASSERT_EQ(none.cols(), 1u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(none(i, 0), 1.0);
    const Matrix x = small_matrix(3, 2);
    const Matrix from_col = append_intercept_column(MatrixView::of(x));
    const Matrix from_row =
        append_intercept_column(MatrixView::of(MatrixView::of(x).copy(Layout::RowMajor)));
    EXPECT_EQ(from_col.layout(), Layout::ColMajor);
    EXPECT_EQ(from_col.storage(), from_row.storage());
    EXPECT_EQ(from_col(1, 1), x(1, 1));
    EXPECT_EQ(from_col(2, 2), 1.0);

    const SparseCSC no_values = append_intercept_to_csc(SparseCSC(3, {}, {}, {0, 0, 0}));
    EXPECT_EQ(no_values.indptr(), (IndexVector{0, 0, 0, 3}));
    EXPECT_EQ(no_values.row_indices(), (IndexVector{0, 1, 2}));
    EXPECT_EQ(no_values.col_sq_norm(2), 3.0);
    const SparseCSC with = append_intercept_to_csc(csc_of(x));
    EXPECT_EQ(with.n_features(), 3u);
    EXPECT_EQ(with.matvec(Vector{1.0, 0.0, 2.0}),
              (Vector{x(0, 0) + 2.0, x(1, 0) + 2.0, x(2, 0) + 2.0}));
}

// The dense intakes copy a caller's array column by column where its columns are contiguous
// (centring each while it is in cache) and whole otherwise: every layout must give the same
// design to the bit, every entry written, each column taken from its own place in the array.
TEST(InterceptHelpers, DenseIntakesReadEveryLayoutAlike) {
    constexpr std::size_t n = 7, p = 3;
    // calendar years, a column with a zero (left uncentred beside an intercept), a small one
    Matrix wide(n, 2 * p, Layout::ColMajor);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        wide(i, 0) = 1990.0 + 3.0 * t;
        wide(i, 2) = i == 2 ? 0.0 : 0.25 * t - 1.0;
        wide(i, 4) = std::sin(t) * 1e-3;
        for (std::size_t j = 1; j < 2 * p; j += 2) wide(i, j) = std::nan("");  // never read
    }
    Matrix x(n, p, Layout::ColMajor);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) x(i, j) = wide(i, 2 * j);
    const Matrix rows = MatrixView::of(x).copy(Layout::RowMajor);
    const std::vector<MatrixView> views{
        MatrixView::of(x), MatrixView::of(rows),
        MatrixView{wide.data(), n, p, 1, static_cast<std::ptrdiff_t>(2 * n)}};
    const auto columns = [](const InterceptDesign& d) {
        std::vector<Vector> out;
        for (std::size_t j = 0; j < d.design->n_features(); ++j) {
            Vector e(d.design->n_features(), 0.0);
            e[j] = 1.0;
            out.push_back(d.design->matvec(e));
        }
        return out;
    };
    const InterceptDesign with = intercept_design(views[0], true, false);
    const InterceptDesign free = shift_free_design(views[0], false);
    const std::vector<Vector> with_cols = columns(with), free_cols = columns(free);
    ASSERT_EQ(with_cols.size(), p + 1);
    ASSERT_EQ(with.means.size(), p);
    for (std::size_t j = 0; j < p; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(with_cols[j][i], x(i, j) - with.means[j]) << j;
            sum += free_cols[j][i];
        }
        EXPECT_LE(std::fabs(sum), 1e-12 * (1.0 + std::fabs(x(0, j)))) << j;  // centred in full
    }
    EXPECT_NE(with.means[0], 0.0);
    EXPECT_EQ(with.means[1], 0.0);
    EXPECT_EQ(with_cols[p], Vector(n, 1.0));
    for (std::size_t v = 1; v < views.size(); ++v) {
        const InterceptDesign w = intercept_design(views[v], true, false);
        EXPECT_EQ(columns(w), with_cols) << v;
        EXPECT_EQ(w.means, with.means) << v;
        EXPECT_EQ(columns(shift_free_design(views[v], false)), free_cols) << v;
        EXPECT_EQ(columns(intercept_design(views[v], false, false)),
                  columns(intercept_design(views[0], false, false)))
            << v;
    }
}

// Without an intercept a column's mean changes no fit: a column-major array whose means are
// within a quarter of their columns' root-mean-square is read in place as it is; any other (a
// mean of half the root-mean-square, rows strided or row-major, a NaN) is copied and centred.
TEST(InterceptHelpers, ShiftFreeIntakeReadsACentredArrayInPlace) {
    constexpr std::size_t n = 9, p = 2;
    Matrix x(n, p, Layout::ColMajor);
    for (std::size_t i = 0; i < n; ++i) {
        x(i, 0) = static_cast<double>(i) - 4.0;  // mean 0 exactly
        x(i, 1) = i % 3 == 0 ? 2.0 : -1.0;       // mean 0 exactly
    }
    const auto reads = [](const InterceptDesign& d) {
        const design::DesignMatrix* m = d.design.get();
        if (const auto* s = dynamic_cast<const design::Standardized*>(m)) m = &s->inner();
        return dynamic_cast<const design::DenseMatrix&>(*m).values().data();
    };
    const InterceptDesign in_place = shift_free_design(MatrixView::of(x), false);
    EXPECT_EQ(reads(in_place), x.data());
    EXPECT_EQ(in_place.design->matvec(Vector{1.0, 10.0}),
              design::DenseMatrix(Matrix(x)).matvec(Vector{1.0, 10.0}));
    EXPECT_EQ(in_place.design->col_sq_norm(0), 60.0);
    // scales under standardize_x, read from the array as the copy's are
    const InterceptDesign scaled = shift_free_design(MatrixView::of(x), true);
    EXPECT_EQ(reads(scaled), x.data());
    ASSERT_TRUE(scaled.scales.has_value());
    EXPECT_EQ(*scaled.scales, compute_dense_glmnet_scales(MatrixView::of(x)));

    // a mean of a fifth of the root-mean-square: in place, not centred
    Matrix near = x;
    for (std::size_t i = 0; i < n; ++i) near(i, 1) += 0.2 * std::sqrt(2.0);
    const InterceptDesign near_in_place = shift_free_design(MatrixView::of(near), false);
    EXPECT_EQ(reads(near_in_place), near.data());
    EXPECT_EQ(near_in_place.design->matvec(Vector{0.0, 1.0})[0], near(0, 1));

    Matrix shifted = x;
    for (std::size_t i = 0; i < n; ++i) shifted(i, 1) += 0.5 * std::sqrt(2.0);
    Matrix with_nan = x;
    with_nan(3, 0) = std::nan("");
    Matrix huge = x;  // squares past the largest double: no test of the mean is possible
    for (std::size_t i = 0; i < n; ++i) huge(i, 0) = 1e300 + 1e285 * x(i, 0);
    Matrix wide(n, 2 * p, Layout::ColMajor);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) wide(i, 2 * j) = x(i, j);
    const Matrix rows = MatrixView::of(x).copy(Layout::RowMajor);
    const std::vector<std::pair<MatrixView, const char*>> copied{
        {MatrixView::of(shifted), "shifted"},
        {MatrixView::of(with_nan), "nan"},
        {MatrixView::of(huge), "huge"},
        {MatrixView{wide.data(), n, p, 1, static_cast<std::ptrdiff_t>(2 * n)}, "strided"},
        {MatrixView::of(rows), "row-major"}};
    for (const auto& [view, name] : copied) {
        const InterceptDesign d = shift_free_design(view, false);
        const double* got = reads(d);
        EXPECT_NE(got, view.data) << name;
        EXPECT_NE(got, x.data()) << name;
    }
    // the shifted column is centred in the copy
    const Vector c1 = shift_free_design(MatrixView::of(shifted), false).design->matvec(
        Vector{0.0, 1.0});
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(c1[i], x(i, 1), 1e-15) << i;
}

TEST(InterceptHelpers, WeightsGroupsAndSplitting) {
    EXPECT_EQ(build_sparse_coord_weights(std::nullopt, 3, true), (Vector{1.0, 1.0, 1.0, 0.0}));
    const Vector w{2.0, 3.0};
    EXPECT_EQ(build_sparse_coord_weights(VecView(w), 2, false), (Vector{2.0, 3.0}));
    EXPECT_EQ(build_sparse_coord_weights(VecView(w), 2, true), (Vector{2.0, 3.0, 0.0}));
    EXPECT_THROW(build_sparse_coord_weights(VecView(w), 3, true), InternalError);
    const std::vector<std::int64_t> labels{0, 1, 1};
    EXPECT_EQ(append_intercept_group(labels, 2), (std::vector<std::int64_t>{0, 1, 1, 2}));

    Matrix path(2, 3, Layout::RowMajor);
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 3; ++j) path(i, j) = static_cast<double>(10 * i + j);
    const SplitPath split = split_intercept(path, true);
    EXPECT_EQ(split.coefs.rows(), 2u);
    EXPECT_EQ(split.coefs.cols(), 2u);
    EXPECT_EQ(split.coefs(1, 1), 11.0);
    EXPECT_EQ(split.intercepts, (Vector{2.0, 12.0}));
    const SplitPath kept = split_intercept(path, false);
    EXPECT_EQ(kept.coefs.storage(), path.storage());
    EXPECT_EQ(kept.intercepts, (Vector{0.0, 0.0}));
    EXPECT_THROW(split_intercept(Matrix(2, 0, Layout::RowMajor), true), InternalError);
}

}  // namespace
}  // namespace dunmo::testref
