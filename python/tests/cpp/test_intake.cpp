// The binding's intake helpers (screening option, group labels, lambda arrays, length checks,
// penalty weights and the intercept group) on small fixed inputs.
#include <gtest/gtest.h>

#include <cmath>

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
            EXPECT_EQ(
                std::string(e.what()),
                format("screening must be one of 'off', 'strong', 'gap_safe' (got '{}')", bad));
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

TEST(ArrayToVector, ReversedViewInLogicalOrder) {
    const double data[4] = {1, 2, 3, 4};
    EXPECT_EQ(array_to_vector(VecView(data + 3, 4, -1)), (std::vector<double>{4, 3, 2, 1}));
}

TEST(CheckLength, ExactText) {
    check_length("y", 3, "n_rows", 3);
    try {
        check_length("weights", 2, "n_groups", 4);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "weights length 2 does not match n_groups 4");
    }
}

TEST(PenaltyWeights, InterceptZeroAndScaledDataEntries) {
    const std::optional<Vector> caller = Vector{1.0, 2.0, 3.0};
    const std::optional<Vector> scales = Vector{2.0, 0.5, 1.0};
    EXPECT_EQ(penalty_weights(caller, 3, true, scales), (Vector{0.5, 4.0, 3.0, 0.0}));
    EXPECT_EQ(penalty_weights(std::nullopt, 2, false), (Vector{1.0, 1.0}));
    // a zero scale (a constant column) keeps its weight
    Vector w = {1.0, 1.0};
    divide_by_scales(w, Vector{0.0, 4.0});
    EXPECT_EQ(w, (Vector{1.0, 0.25}));
}

TEST(InterceptGroups, OwnGroupLast) {
    const std::vector<std::int64_t> labels = {1, 0, 1};
    const Groups g = intercept_groups(labels, groups_from_labels(labels), true);
    EXPECT_EQ(g.n_groups(), 3u);
    EXPECT_EQ(g.ptr(), (std::vector<std::size_t>{0, 1, 3, 4}));
    EXPECT_EQ(g.idx(), (std::vector<std::size_t>{1, 0, 2, 3}));
    EXPECT_EQ(intercept_groups(labels, groups_from_labels(labels), false).n_groups(), 2u);
}

TEST(InterceptDesign, DenseColumnOfOnesLastScalesWithoutIt) {
    // a row-major caller array (the transposing copy): a column far from zero, a constant one
    // and one whose mean is below its spread
    const double data[9] = {1.0, 5.0, -1.0, 3.0, 5.0, 0.0, 5.0, 5.0, 2.0};  // 3 x 3, row-major
    const MatrixView x{data, 3, 3, 3, 1};
    const InterceptDesign plain = intercept_design(x, true, false);
    ASSERT_EQ(plain.design->n_features(), 4u);
    EXPECT_FALSE(plain.scales);
    // beside the ones the first two columns are taken centred (means 3 and 5), the third raw
    EXPECT_EQ(plain.means, (Vector{3.0, 5.0, 0.0}));
    EXPECT_EQ(plain.design->matvec(Vector{1.0, 1.0, 0.0, 2.0}), (Vector{0.0, 2.0, 4.0}));
    EXPECT_EQ(plain.design->matvec(Vector{0.0, 0.0, 1.0, 0.0}), (Vector{-1.0, 0.0, 2.0}));

    const InterceptDesign scaled = intercept_design(x, true, true);
    ASSERT_TRUE(scaled.scales);
    // population sd of {1, 3, 5}, read from x itself; the constant column keeps scale 1
    EXPECT_DOUBLE_EQ((*scaled.scales)[0], std::sqrt(8.0 / 3.0));
    EXPECT_EQ((*scaled.scales)[1], 1.0);
    EXPECT_EQ(scaled.scales->size(), 3u);
    // the intercept column is not scaled
    EXPECT_EQ(scaled.design->matvec(Vector{0.0, 0.0, 0.0, 1.0}), (Vector{1.0, 1.0, 1.0}));
    EXPECT_DOUBLE_EQ(scaled.design->matvec(Vector{1.0, 0.0, 0.0, 0.0})[2],
                     2.0 / std::sqrt(8.0 / 3.0));

    // without an intercept nothing is centred
    const InterceptDesign none = intercept_design(x, false, true);
    EXPECT_EQ(none.design->n_features(), 3u);
    EXPECT_TRUE(none.means.empty());
    EXPECT_EQ(none.design->matvec(Vector{0.0, 1.0, 0.0}), (Vector{5.0, 5.0, 5.0}));
}

}  // namespace
}  // namespace dunmo::py
