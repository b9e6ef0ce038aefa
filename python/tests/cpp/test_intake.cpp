// The binding's intake helpers (screening option, group labels, intercept column, weights and
// the intercept split) on small fixed inputs.
#include <gtest/gtest.h>

#include "dunmo/error.hpp"
#include "lib/intake.hpp"

namespace dunmo::py {
namespace {

using solver::ScreeningRule;

TEST(ParseScreening, ExactTextsOnly) {
    EXPECT_EQ(parse_screening("off"), ScreeningRule::Off);
    EXPECT_EQ(parse_screening("strong"), ScreeningRule::Strong);
    EXPECT_EQ(parse_screening("gap_safe"), ScreeningRule::GapSafe);
    for (const char* bad : {"Strong", " strong", "", "gap-safe"}) {
        try {
            parse_screening(bad);
            FAIL() << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      format("screening must be one of 'off', 'strong', 'gap_safe' (got '{}')",
                             bad));
        }
    }
}

std::string groups_error(std::vector<std::int64_t> labels) {
    try {
        groups_from_labels(labels);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "no error";
}

TEST(GroupsFromLabels, CountingSortInLabelOrder) {
    const Groups g = groups_from_labels(std::vector<std::int64_t>{1, 0, 1, 2});
    EXPECT_EQ(g.ptr(), (std::vector<std::size_t>{0, 1, 3, 4}));
    EXPECT_EQ(g.idx(), (std::vector<std::size_t>{1, 0, 2, 3}));
    const Groups none = groups_from_labels({});
    EXPECT_EQ(none.n_groups(), 0u);
}

TEST(GroupsFromLabels, Refusals) {
    EXPECT_EQ(groups_error({0, 2}), "groups labels must form 0..n_groups (no empty groups)");
    EXPECT_EQ(groups_error({0, -1}), "groups labels must be non-negative");
    EXPECT_EQ(groups_error({-1, 5}), "groups labels must be non-negative");
    // a huge label is refused before any table is sized by it
    EXPECT_EQ(groups_error({0, std::int64_t{1} << 62}),
              "groups labels must form 0..n_groups (no empty groups)");
}

TEST(InterceptColumn, AppendedLastInLogicalOrder) {
    const double data[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3 row-major
    const MatrixView row_major{data, 2, 3, 3, 1};
    const MatrixView transposed{data, 3, 2, 1, 3};  // 3 x 2 view of the same memory
    const Matrix a = append_intercept_column(row_major);
    ASSERT_EQ(a.rows(), 2u);
    ASSERT_EQ(a.cols(), 4u);
    EXPECT_EQ(a(1, 0), 4.0);
    EXPECT_EQ(a(0, 2), 3.0);
    EXPECT_EQ(a(0, 3), 1.0);
    EXPECT_EQ(a(1, 3), 1.0);
    const Matrix b = append_intercept_column(transposed, Layout::RowMajor);
    EXPECT_EQ(b(2, 0), 3.0);
    EXPECT_EQ(b(2, 1), 6.0);
    EXPECT_EQ(b(2, 2), 1.0);
    const Matrix empty = append_intercept_column(MatrixView{nullptr, 3, 0, 0, 0});
    EXPECT_EQ(empty.cols(), 1u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(empty(i, 0), 1.0);
}

TEST(InterceptGroup, AppendsTheNewLabel) {
    EXPECT_EQ(append_intercept_group(std::vector<std::int64_t>{0, 1, 1}, 2),
              (std::vector<std::int64_t>{0, 1, 1, 2}));
}

TEST(CoordWeights, OnesOrGivenThenZeroForTheIntercept) {
    EXPECT_EQ(build_sparse_coord_weights(std::nullopt, 3, true),
              (std::vector<double>{1, 1, 1, 0}));
    const std::vector<double> w{2, 3};
    EXPECT_EQ(build_sparse_coord_weights(VecView(w), 2, false), (std::vector<double>{2, 3}));
    EXPECT_THROW(build_sparse_coord_weights(VecView(w), 3, false), InternalError);
}

TEST(SplitIntercept, LastColumnBecomesTheIntercepts) {
    Matrix path(2, 3, Layout::RowMajor);
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t j = 0; j < 3; ++j) path(k, j) = static_cast<double>(10 * k + j);
    auto [coefs, intercepts] = split_intercept(path, true);
    EXPECT_EQ(coefs.rows(), 2u);
    EXPECT_EQ(coefs.cols(), 2u);
    EXPECT_EQ(coefs(1, 1), 11.0);
    EXPECT_EQ(intercepts, (std::vector<double>{2, 12}));
    auto [same, zeros] = split_intercept(path, false);
    EXPECT_EQ(same.cols(), 3u);
    EXPECT_EQ(same(1, 2), 12.0);
    EXPECT_EQ(zeros, (std::vector<double>{0, 0}));
    EXPECT_THROW(split_intercept(Matrix(2, 0, Layout::RowMajor), true), InternalError);
}

TEST(ArrayToVector, ReversedViewInLogicalOrder) {
    const double data[4] = {1, 2, 3, 4};
    EXPECT_EQ(array_to_vector(VecView(data + 3, 4, -1)), (std::vector<double>{4, 3, 2, 1}));
}

}  // namespace
}  // namespace dunmo::py
