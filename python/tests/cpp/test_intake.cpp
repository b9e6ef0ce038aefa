// The binding's intake helpers (screening option, group labels, lambda arrays, length checks,
// penalty weights and the intercept group) on small fixed inputs.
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

}  // namespace
}  // namespace dunmo::py
