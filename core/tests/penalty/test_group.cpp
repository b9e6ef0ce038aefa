// Group penalties: every prox_group against a brute-force minimisation of
// ||b - z||^2 / (2t) + pen(b) over a refined grid, the threshold edges, the zero-group tests
// and the constructor checks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "dunmo/error.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/group_as_separable.hpp"
#include "dunmo/penalty/lla_steps.hpp"
#include "support/errors.hpp"

using namespace dunmo;
using dunmo::testref::error_text;
using namespace dunmo::penalty;

namespace {

const Groups& one_pair() {
    static const Groups g = Groups::from_csr({0, 2}, {0, 1});
    return g;
}

double objective(const GroupPenalty& pen, const Vector& b, const Vector& z, double t) {
    double s = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) s += (b[i] - z[i]) * (b[i] - z[i]);
    return s / (2.0 * t) + pen.value(b, one_pair());
}

// Grid minimum over [-R, R]^2, refined three times around the best point.
Vector brute_force(const GroupPenalty& pen, const Vector& z, double t) {
    const double R = std::max(std::fabs(z[0]), std::fabs(z[1])) + 1.0;
    Vector best{0.0, 0.0};
    double best_val = objective(pen, best, z, t);
    double c0 = 0.0, c1 = 0.0, half = R;
    for (int level = 0; level < 4; ++level) {
        const int m = 80;
        const double h = half / m;
        for (int i = -m; i <= m; ++i) {
            for (int j = -m; j <= m; ++j) {
                const Vector b{c0 + i * h, c1 + j * h};
                const double v = objective(pen, b, z, t);
                if (v < best_val) best_val = v, best = b;
            }
        }
        c0 = best[0], c1 = best[1], half = 4.0 * h;
    }
    return best;
}

struct ProxCase {
    std::string name;
    std::function<std::unique_ptr<GroupPenalty>()> make;
    bool convex;
};

}  // namespace

TEST(GroupPenaltyProx, MatchesBruteForceMinimisation) {
    const std::vector<ProxCase> penalties = {
        {"group lasso", [] { return std::make_unique<GroupLasso>(Vector{1.5}, 0.7); }, true},
        {"group lasso w=0", [] { return std::make_unique<GroupLasso>(Vector{0.0}, 0.7); }, true},
        {"group enet a=.3", [] { return std::make_unique<GroupElasticNet>(Vector{1.2}, 0.8, 0.3); },
         true},
        {"group enet a=0", [] { return std::make_unique<GroupElasticNet>(Vector{1.0}, 0.8, 0.0); },
         true},
        {"group enet ridge weight apart",
         [] { return std::make_unique<GroupElasticNet>(Vector{1.2}, 0.8, 0.4, Vector{3.5}); },
         true},
        {"group mcp", [] { return std::make_unique<GroupMcp>(Vector{1.0}, 0.6, 3.0); }, false},
        {"group mcp g=1.2", [] { return std::make_unique<GroupMcp>(Vector{1.3}, 0.5, 1.2); },
         false},
        {"sgl cw<gw",
         [] {
             return std::make_unique<SparseGroupLasso>(std::vector<Vector>{{0.5, 1.0}}, Vector{1.4},
                                                       0.9, 0.5);
         },
         true},
        {"sgl no cw a=.8",
         [] { return std::make_unique<SparseGroupLasso>(std::nullopt, Vector{2.0}, 0.5, 0.8); },
         true},
        {"sgl a=1",
         [] { return std::make_unique<SparseGroupLasso>(std::nullopt, Vector{1.0}, 0.7, 1.0); },
         true},
    };
    const std::vector<Vector> zs = {{2.0, -1.0}, {0.3, 0.2}, {-0.9, 0.05},
                                    {3.5, 2.5},  {0.0, 0.0}, {-1.1, -0.4}};
    const std::vector<double> ts = {0.5, 1.0, 2.5};
    for (const auto& pc : penalties) {
        const auto pen = pc.make();
        for (const auto& z0 : zs) {
            for (double t : ts) {
                Vector z = z0;
                pen->prox_group(0, z, t);
                const Vector b = brute_force(*pen, z0, t);
                const std::string where = pc.name + " z=(" + std::to_string(z0[0]) + "," +
                                          std::to_string(z0[1]) + ") t=" + std::to_string(t);
                // the map is at least as good as the finest grid point
                EXPECT_LE(objective(*pen, z, z0, t), objective(*pen, b, z0, t) + 1e-12) << where;
                if (pc.convex) {
                    EXPECT_NEAR(z[0], b[0], 1e-4) << where;
                    EXPECT_NEAR(z[1], b[1], 1e-4) << where;
                }
            }
        }
    }
}

TEST(GroupPenaltyProx, ThresholdEdgesAndSpecialWeights) {
    // ||z|| exactly at the group lasso threshold zeroes the group
    GroupLasso gl(Vector{1.0}, 5.0);
    Vector z{3.0, 4.0};
    gl.prox_group(0, z, 1.0);
    EXPECT_EQ(z, (Vector{0.0, 0.0}));
    // weight 0: unchanged for group lasso, group elastic net (no ridge shrink) and group MCP
    const Vector z0{0.3, -2.0};
    GroupLasso gl0(Vector{0.0}, 5.0);
    GroupElasticNet ge0(Vector{0.0}, 5.0, 0.4);
    GroupMcp gm0(Vector{0.0}, 5.0, 3.0);
    for (const GroupPenalty* p :
         {static_cast<const GroupPenalty*>(&gl0), static_cast<const GroupPenalty*>(&ge0),
          static_cast<const GroupPenalty*>(&gm0)}) {
        Vector zz = z0;
        p->prox_group(0, zz, 0.7);
        EXPECT_EQ(zz, z0);
    }
    // a one-member group is the scalar soft threshold
    Vector s{-2.5};
    gl.prox_group(0, s, 0.1);
    EXPECT_DOUBLE_EQ(s[0], -2.0);
    // group MCP: t >= gamma is a hard threshold at lambda_g sqrt(t gamma)
    GroupMcp gm(Vector{1.0}, 1.0, 2.0);
    Vector at_threshold{std::sqrt(8.0), 0.0};  // t = 4: threshold sqrt(8)
    gm.prox_group(0, at_threshold, 4.0);
    EXPECT_EQ(at_threshold, (Vector{0.0, 0.0}));
    Vector above{3.0, 0.0};
    gm.prox_group(0, above, 4.0);
    EXPECT_EQ(above, (Vector{3.0, 0.0}));
    // t < gamma and u = gamma lambda_g: unchanged
    Vector firm{2.0, 0.0};
    gm.prox_group(0, firm, 1.0);
    EXPECT_EQ(firm, (Vector{2.0, 0.0}));
    // SGL with alpha 0 is the group lasso with the group weights
    SparseGroupLasso sgl0(std::nullopt, Vector{1.5}, 0.7, 0.0);
    GroupLasso gl15(Vector{1.5}, 0.7);
    Vector a{1.0, -0.8}, b{1.0, -0.8};
    sgl0.prox_group(0, a, 0.9);
    gl15.prox_group(0, b, 0.9);
    EXPECT_EQ(a, b);
    // empty groups: no value
    const Groups none = Groups::from_csr({0}, {});
    EXPECT_EQ(gl.value(Vector{}, none), 0.0);
    EXPECT_EQ(sgl0.value(Vector{}, none), 0.0);
}

TEST(GroupPenaltyValue, ZeroGroupsCountZeroWhateverTheWeight) {
    const double inf = std::numeric_limits<double>::infinity();
    const Groups groups = Groups::from_csr({0, 2, 3}, {0, 1, 2});
    const Vector beta{0.0, 0.0, 2.0};
    EXPECT_DOUBLE_EQ(GroupLasso(Vector{inf, 1.0}, 0.5).value(beta, groups), 1.0);
    EXPECT_DOUBLE_EQ(GroupElasticNet(Vector{inf, 1.0}, 0.5, 0.5).value(beta, groups),
                     0.5 * (0.5 * 2.0 + 2.0 * 0.25 * 2.0));
    EXPECT_DOUBLE_EQ(
        SparseGroupLasso(std::vector<Vector>{{inf, inf}, {2.0}}, Vector{inf, 1.0}, 0.5, 0.5)
            .value(beta, groups),
        0.5 * (0.5 * 2.0 * 2.0 + 2.0 * 0.5));
}

// The terms of a list of groups: the whole value when the list holds every non-zero group,
// the listed terms alone otherwise (each penalty, groups of one and of several members).
TEST(GroupPenaltyValue, PartialValueSumsTheListedGroupsOnly) {
    const Groups groups = Groups::from_csr({0, 2, 3, 5, 6}, {0, 1, 2, 3, 4, 5});
    const Vector beta{0.0, 0.0, -1.5, 0.4, 0.3, 2.0};
    const Vector w{1.0, 2.0, 0.5, 1.5};
    const std::vector<std::unique_ptr<GroupPenalty>> pens = [&] {
        std::vector<std::unique_ptr<GroupPenalty>> v;
        v.push_back(std::make_unique<GroupLasso>(w, 0.3));
        v.push_back(std::make_unique<GroupElasticNet>(w, 0.3, 0.6));
        v.push_back(std::make_unique<GroupMcp>(w, 0.3, 3.0));
        v.push_back(std::make_unique<SparseGroupLasso>(std::nullopt, w, 0.3, 0.4));
        return v;
    }();
    for (std::size_t k = 0; k < pens.size(); ++k) {
        const GroupPenalty& pen = *pens[k];
        const double all = pen.value(beta, groups);
        ASSERT_GT(all, 0.0) << k;
        const IndexVector every{0, 1, 2, 3}, nonzero{1, 2, 3}, none{};
        EXPECT_EQ(pen.partial_value(beta, groups, every), all) << k;
        EXPECT_EQ(pen.partial_value(beta, groups, nonzero), all) << k;
        EXPECT_EQ(pen.partial_value(beta, groups, none), 0.0) << k;
        // group 1 alone: its term, as the whole value of a penalty with that group only
        Vector beta1(beta.size(), 0.0);
        beta1[2] = beta[2];
        const IndexVector one{1};
        EXPECT_DOUBLE_EQ(pen.partial_value(beta, groups, one), pen.value(beta1, groups)) << k;
        EXPECT_LT(pen.partial_value(beta, groups, one), all) << k;
    }
}

TEST(GroupPenaltyKkt, SparseGroupZeroTestUsesCoordinateWeights) {
    // cw = 1 below gw = sqrt(3): ||grad|| <= lam gw would wrongly call this group zero-optimal
    const SparseGroupLasso sgl(std::nullopt, Vector{std::sqrt(3.0)}, 1.0, 0.5);
    const Vector grad{1.2, 1.1, -1.3};
    const double lam = 1.0;
    const double sn = sgl.kkt_grad_norm(0, grad, lam);
    double expect = 0.0;
    for (double gk : grad) {
        const double v = std::fabs(gk) > 0.5 ? std::fabs(gk) - 0.5 : 0.0;
        expect += v * v;
    }
    EXPECT_DOUBLE_EQ(sn, std::sqrt(expect));
    EXPECT_DOUBLE_EQ(sgl.kkt_weight(0), 0.5 * std::sqrt(3.0));
    EXPECT_GT(sn, lam * sgl.kkt_weight(0));  // a violator
    // zero_lambda is the root of ||soft(grad, lam a cw)|| = lam (1 - a) gw
    const double root = sgl.zero_lambda(0, grad);
    EXPECT_NEAR(sgl.kkt_grad_norm(0, grad, root), root * sgl.kkt_weight(0), 1e-12);
    EXPECT_LE(sgl.kkt_grad_norm(0, grad, root), root * sgl.kkt_weight(0));
    // alpha 1: the largest |grad_k| / cw_k
    const SparseGroupLasso l1(std::vector<Vector>{{2.0, 1.0, 4.0}}, Vector{1.0}, 1.0, 1.0);
    EXPECT_NEAR(l1.zero_lambda(0, grad), 1.1, 1e-13);
    // an unpenalized coordinate with a gradient keeps the group out of lambda_max
    const SparseGroupLasso free_coord(std::vector<Vector>{{0.0, 1.0, 1.0}}, Vector{0.0}, 1.0, 0.5);
    EXPECT_EQ(free_coord.zero_lambda(0, grad), 0.0);
    // default rule: ||grad|| / w, and w <= 0 takes no part
    const GroupLasso gl(Vector{2.0, 0.0}, 1.0);
    EXPECT_DOUBLE_EQ(gl.zero_lambda(0, Vector{3.0, 4.0}), 2.5);
    EXPECT_EQ(gl.zero_lambda(1, Vector{3.0, 4.0}), 0.0);
}

TEST(GroupPenaltyKkt, LevelsAreEachGroupsOwn) {
    // the group elastic net's weights carry alpha once; a sparse group adds its largest
    // coordinate weight's L1 share; an unpenalized group has no level (0)
    EXPECT_DOUBLE_EQ(GroupLasso(Vector{0.2, 5.0}, 1.0).level_weight(1), 5.0);
    EXPECT_DOUBLE_EQ(GroupElasticNet(Vector{0.2, 5.0}, 1.0, 0.5).level_weight(0), 0.1);
    const SparseGroupLasso sgl(std::vector<Vector>{{0.0, 2.0}, {0.0, 0.0}}, Vector{0.2, 0.0}, 1.0,
                               0.25);
    EXPECT_DOUBLE_EQ(sgl.level_weight(0), 0.75 * 0.2 + 0.25 * 2.0);
    EXPECT_EQ(sgl.level_weight(1), 0.0);
    EXPECT_DOUBLE_EQ(SparseGroupLasso(std::nullopt, Vector{0.2}, 1.0, 1.0).level_weight(0), 1.0);
    // a re-weighted group keeps its base level where its surrogate's weight has gone to 0 (a
    // norm past gamma lambda w)
    const Groups pairs = Groups::from_csr({0, 2, 4}, {0, 1, 2, 3});
    ReweightParams rp;
    rp.kind = ReweightParams::Kind::SparseGroupMcp;
    rp.group_weights = Vector{0.2, 5.0};
    rp.coord_weights = Vector{1.0, 3.0, 0.5, 0.5};
    rp.alpha = 0.5;
    const Vector beta{100.0, -100.0, 0.0, 0.0};
    const ReweightedSteps mcp(rp, beta, pairs, 0.1);
    EXPECT_EQ(mcp.kkt_weight(0), 0.0);
    EXPECT_DOUBLE_EQ(mcp.level_weight(0), 0.5 * 0.2 + 0.5 * 3.0);
    EXPECT_DOUBLE_EQ(mcp.level_weight(1), 0.5 * 5.0 + 0.5 * 0.5);
    rp.kind = ReweightParams::Kind::GroupScad;
    EXPECT_DOUBLE_EQ(ReweightedSteps(rp, beta, pairs, 0.1).level_weight(0), 0.2);
}

TEST(GroupPenaltyKkt, HugeGradientsKeepAFiniteRootAndTinyWeightsAnInfiniteOne) {
    // squares of 3e200 overflow, the norm 5e200 does not
    const Vector big{3e200, -4e200};
    EXPECT_DOUBLE_EQ(GroupLasso(Vector{2.0}, 1.0).zero_lambda(0, big), 2.5e200);
    const SparseGroupLasso sgl(std::nullopt, Vector{1.0}, 1.0, 0.5);
    const double root = sgl.zero_lambda(0, big);
    EXPECT_TRUE(std::isfinite(root));
    EXPECT_NEAR(sgl.kkt_grad_norm(0, big, root) / (root * sgl.kkt_weight(0)), 1.0, 1e-12);
    // a finite gradient over a weight whose ratio overflows: no finite root
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(GroupLasso(Vector{1e-300}, 1.0).zero_lambda(0, Vector{1e10, 0.0}), inf);
    EXPECT_EQ(SparseGroupLasso(std::nullopt, Vector{1e-300}, 1.0, 1e-300)
                  .zero_lambda(0, Vector{1e10, 0.0}),
              inf);
    // an infinite gradient (the data's) keeps the group out, as before
    EXPECT_EQ(sgl.zero_lambda(0, Vector{inf, 1.0}), 0.0);
}

TEST(GroupPenaltyKkt, TinyGradientsKeepTheirRoot) {
    // squares of 3e-170 underflow to 0 (and those of 3e-160 lose their digits), the norm
    // does not: lambda_max of tiny data is no 0
    for (double s : {1e-170, 1e-160, 1e-300}) {
        const Vector tiny{3.0 * s, -4.0 * s};
        EXPECT_DOUBLE_EQ(GroupLasso(Vector{2.0}, 1.0).zero_lambda(0, tiny), 2.5 * s);
        const SparseGroupLasso sgl(std::nullopt, Vector{1.0}, 1.0, 0.5);
        const double root = sgl.zero_lambda(0, tiny);
        EXPECT_GT(root, 0.0);
        EXPECT_NEAR(sgl.kkt_grad_norm(0, tiny, root) / (root * sgl.kkt_weight(0)), 1.0, 1e-12);
        EXPECT_NEAR(root / sgl.zero_lambda(0, Vector{3.0, -4.0}), s, 1e-12 * s);
    }
}

TEST(GroupPenaltyNormDerivatives, MatchFiniteDifferencesOfTheValue) {
    // p(u) = value at a group of norm u; central differences of p and of p' on both sides of
    // the MCP knee gamma * lambda_g = 1.8, and the right derivatives at 0
    const Groups single = Groups::from_csr({0, 1}, {0});
    const GroupLasso gl(Vector{1.5}, 0.4);
    const GroupMcp mcp(Vector{2.4}, 0.25, 3.0);
    for (const GroupPenalty* pen :
         {static_cast<const GroupPenalty*>(&gl), static_cast<const GroupPenalty*>(&mcp)}) {
        const auto val = [&](double u) { return pen->value(Vector{u}, single); };
        for (double u : {0.3, 1.0, 1.7, 1.9, 4.0}) {
            const double h = 1e-5;
            const auto d = pen->norm_derivatives(0, u);
            ASSERT_TRUE(d.has_value());
            EXPECT_NEAR(d->first, (val(u + h) - val(u - h)) / (2 * h), 1e-8) << u;
            EXPECT_NEAR(
                d->second,
                (pen->norm_derivatives(0, u + h)->first - pen->norm_derivatives(0, u - h)->first) /
                    (2 * h),
                1e-8)
                << u;
        }
        EXPECT_DOUBLE_EQ(pen->norm_derivatives(0, 0.0)->first, 0.6);  // lambda * w
    }
    EXPECT_DOUBLE_EQ(mcp.norm_derivatives(0, 0.0)->second, -1.0 / 3.0);
    // other penalties do not offer them
    EXPECT_FALSE(GroupElasticNet(Vector{1.0}, 1.0, 0.5).norm_derivatives(0, 1.0).has_value());
}

TEST(GroupPenaltyChecks, ConstructorsAndBuildersReportBadParameters) {
    EXPECT_EQ(error_text([] { GroupElasticNet(Vector{1.0}, 1.0, 1.5); }),
              "GroupElasticNet: alpha must be in [0, 1]; got 1.5");
    EXPECT_EQ(error_text([] { SparseGroupLasso(std::nullopt, Vector{1.0}, 1.0, std::nan("")); }),
              "alpha must be in [0, 1] (got NaN)");
    EXPECT_EQ(error_text([] {
                  SparseGroupLasso(std::vector<Vector>{{1.0}}, Vector{1.0, 1.0}, 1.0, 0.5);
              }),
              "coord_weights must have one entry per group (left: 1, right: 2)");
    // builders check at build time, on every call
    const auto bad = make_sparse_group_lasso(Vector{1.0}, -0.1);
    EXPECT_EQ(error_text([&] { bad(1.0); }), "alpha must be in [0, 1] (got -0.1)");
    EXPECT_EQ(error_text([] { make_group_elastic_net(Vector{1.0}, 2.0)(0.5); }),
              "GroupElasticNet: alpha must be in [0, 1]; got 2");
    // weights reported by each builder's penalty
    const auto en = make_group_elastic_net(Vector{2.0, 4.0}, 0.25)(3.0);
    EXPECT_EQ(en->weights().to_vector(), (Vector{0.5, 1.0}));
    const auto sg = make_sparse_group_lasso(Vector{2.0, 4.0}, 0.25)(3.0);
    EXPECT_EQ(sg->weights().to_vector(), (Vector{2.0, 4.0}));
    EXPECT_EQ(make_group_lasso(Vector{7.0})(1.0)->weights().to_vector(), (Vector{7.0}));
    // a group beyond the weights, a coordinate-weight array too short
    Vector z{1.0, 2.0};
    EXPECT_THROW(GroupLasso(Vector{1.0}, 1.0).prox_group(1, z, 1.0), InternalError);
    EXPECT_THROW(
        SparseGroupLasso(std::vector<Vector>{{1.0}}, Vector{1.0}, 1.0, 0.5).prox_group(0, z, 1.0),
        InternalError);
}

TEST(GroupAsSeparable, ClosedTermsAreTheGroupProxOfEachSingleCoefficient) {
    // groups of one over coefficients 0, 1, 3; coefficient 2 is in no group (free)
    const Groups groups = Groups::from_csr({0, 1, 2, 3}, {0, 1, 3});
    const std::optional<IndexVector> group_of = single_member_groups(groups, 4);
    ASSERT_TRUE(group_of.has_value());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        GroupPenaltyBuilder build;
        bool closed;
    } cases[] = {
        {"group lasso", make_group_lasso(Vector{1.0, 0.0, 3.5}), true},
        {"group elastic net", make_group_elastic_net(Vector{1.0, 2.0, 0.5}, 0.3), true},
        {"group MCP",
         [](double lambda) -> GroupPenaltyPtr {
             return std::make_unique<GroupMcp>(Vector{1.0, 1.0, 1.0}, lambda, 3.0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPenaltyPtr group = c.build(0.7);
        const GroupPenalty& g = *group;
        const PenaltyPtr sep = as_separable(std::move(group), groups, *group_of);
        const ShrinkTerms* terms = sep->shrink_terms();
        ASSERT_EQ(terms != nullptr, c.closed);
        if (!terms) continue;
        ASSERT_GE(terms->c.size(), 4u);
        for (std::size_t j = 0; j < 4; ++j)
            for (double t : {0.25, 2.0})
                for (double z : {-3.0, -0.4, -0.0, 0.0, 1e-300, 0.69, 2.5, nan}) {
                    double want = z;
                    if ((*group_of)[j] != static_cast<std::size_t>(-1))
                        g.prox_group((*group_of)[j], std::span<double>(&want, 1), t);
                    const double got = terms->prox(j, z, t);
                    const double coord = sep->prox_coord(j, z, t);
                    EXPECT_TRUE(got == coord || (std::isnan(got) && std::isnan(coord)));
                    if (std::isnan(want))
                        EXPECT_TRUE(std::isnan(got)) << j << " " << z << " " << t;
                    else
                        EXPECT_NEAR(got, want, 1e-15 * std::fabs(z)) << j << " " << z << " " << t;
                }
    }
}

TEST(GroupAsSeparable, PathBuilderGivesEachLambdasPenaltyAsBuiltAlone) {
    // one member per group over coefficients 0, 1, 3 (2 free); the builder maps the weights
    // once and reuses them at every later lambda, in any order
    const Groups groups = Groups::from_csr({0, 1, 2, 3}, {0, 1, 3});
    const IndexVector group_of = *single_member_groups(groups, 4);
    const GroupPenaltyBuilder builders[] = {
        make_group_lasso(Vector{1.0, 0.0, 3.5}),
        make_group_elastic_net(Vector{1.0, 2.0, 0.5}, 0.3),
        [](double lambda) -> GroupPenaltyPtr {
            return std::make_unique<GroupMcp>(Vector{1.0, 1.0, 1.0}, lambda, 3.0);
        },
    };
    const Vector beta{0.3, -1.2, 4.0, 0.0};
    for (const GroupPenaltyBuilder& build : builders) {
        const PenaltyBuilder path = separable_builder(build, groups, group_of);
        for (double lambda : {1.0, 0.7, 0.7, 0.05, 2.0, 0.0}) {
            SCOPED_TRACE(lambda);
            const PenaltyPtr got = path(lambda);
            const PenaltyPtr want = as_separable(build(lambda), groups, group_of);
            EXPECT_EQ(got->weights().to_vector(), want->weights().to_vector());
            EXPECT_EQ(got->value(beta), want->value(beta));
            EXPECT_EQ(got->convex_kinked(), want->convex_kinked());
            ASSERT_EQ(got->shrink_terms() != nullptr, want->shrink_terms() != nullptr);
            if (want->shrink_terms()) {
                EXPECT_EQ(got->shrink_terms()->c, want->shrink_terms()->c);
                EXPECT_EQ(got->shrink_terms()->ridge, want->shrink_terms()->ridge);
            }
            for (std::size_t j = 0; j < 4; ++j)
                for (double z : {-3.0, -0.4, 0.69, 2.5})
                    EXPECT_EQ(got->prox_coord(j, z, 0.5), want->prox_coord(j, z, 0.5)) << j << z;
        }
    }
}
