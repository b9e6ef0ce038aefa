// The binding's penalty builders: the sparse-group lasso over a design with an intercept
// column leaves the intercept's group unpenalized, and the shape parameters by kind.
#include <gtest/gtest.h>

#include "lib/intake.hpp"
#include "lib/penalties.hpp"

namespace dunmo::py {
namespace {

TEST(ConvexGroupPenalty, SparseGroupLassoSparesTheInterceptGroup) {
    // groups {0, 1}, {2} and the intercept column's group {3}
    const Groups groups = groups_from_labels(std::vector<std::int64_t>{0, 0, 1, 2});
    const double intercept_only[4] = {0.0, 0.0, 0.0, 5.0};
    const double with_data[4] = {1.0, 0.0, 0.0, 5.0};
    const Vector gw = {1.0, 2.0, 0.0};
    const auto with = convex_group_penalty(ConvexGroupPenalty::SparseGroupLasso, gw, 0.5, groups,
                                           /*intercept_group=*/true)(0.3);
    EXPECT_EQ(with->value(VecView(intercept_only, 4), groups), 0.0);
    // lambda * (alpha * |1| + (1 - alpha) * 1 * ||(1, 0)||)
    EXPECT_DOUBLE_EQ(with->value(VecView(with_data, 4), groups), 0.3);
    const auto without = convex_group_penalty(ConvexGroupPenalty::SparseGroupLasso, gw, 0.5, groups,
                                              /*intercept_group=*/false)(0.3);
    // the coordinate term of the last group counts without the intercept group
    EXPECT_DOUBLE_EQ(without->value(VecView(intercept_only, 4), groups), 0.3 * 0.5 * 5.0);
}

TEST(ShapeName, ByKind) {
    EXPECT_EQ(shape_name(ScalarPenalty::Mcp), "gamma");
    EXPECT_EQ(shape_name(ScalarPenalty::Scad), "a");
    EXPECT_EQ(shape_name(ScalarPenalty::ElasticNet), "alpha");
    EXPECT_EQ(shape_name(ReweightKind::GroupMcp), "gamma");
    EXPECT_EQ(shape_name(ReweightKind::SparseGroupScad), "a");
    EXPECT_TRUE(is_sparse_group(ReweightKind::SparseGroupMcp));
    EXPECT_FALSE(is_scad(ReweightKind::SparseGroupMcp));
}

}  // namespace
}  // namespace dunmo::py
