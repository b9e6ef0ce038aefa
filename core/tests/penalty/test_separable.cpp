// Separable penalties: every proximal map against a brute-force minimisation over a fine grid,
// the values at their knots, and the elastic-net dual hooks against a numerical conjugate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dunmo/penalty/separable.hpp"

using namespace dunmo;
using namespace dunmo::penalty;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double pen1(const Penalty& pen, double b) {
    const Vector v = {b};
    return pen.value(v);
}

// (b - z)^2 / (2t) + pen(b) for the one-coefficient penalty
double prox_objective(const Penalty& pen, double z, double t, double b) {
    return (b - z) * (b - z) / (2.0 * t) + pen1(pen, b);
}

// The prox value must be no worse than any point of a fine grid around z (and than 0 and z).
void expect_prox_minimises(const Penalty& pen, double z, double t, const std::string& what) {
    const double b = pen.prox_coord(0, z, t);
    const double fb = prox_objective(pen, z, t, b);
    const double R = std::fabs(z) + 2.0;
    double best = std::min(prox_objective(pen, z, t, 0.0), prox_objective(pen, z, t, z));
    const int steps = 40000;
    for (int k = 0; k <= steps; ++k) {
        const double x = -R + 2.0 * R * k / steps;
        best = std::min(best, prox_objective(pen, z, t, x));
    }
    EXPECT_LE(fb, best + 1e-9) << what << " z=" << z << " t=" << t << " prox=" << b;
}

const double kZs[] = {-7.0, -4.5, -2.0, -0.3, 0.0, 0.3, 1.0, 2.0, 3.7, 4.5, 6.0, 9.0};
const double kTs[] = {0.2, 0.5, 1.0, 2.0, 2.7, 4.0, 12.0};
const double kWs[] = {0.0, 1.0, 2.5};

}  // namespace

TEST(ProxMaps, ElasticNetMinimisesOnAGrid) {
    // ridge weights equal to the weights (the default) and apart from them
    for (double alpha : {1.0, 0.5, 0.0})
        for (double w : kWs)
            for (double rw : {-1.0, 0.4, 3.0})
                for (double t : kTs)
                    for (double z : kZs)
                        expect_prox_minimises(
                            rw < 0.0 ? ElasticNet({w}, 0.8, alpha)
                                     : ElasticNet({w}, 0.8, alpha, {rw}),
                            z, t,
                            "enet alpha=" + std::to_string(alpha) + " rw=" + std::to_string(rw));
}

TEST(ProxMaps, McpMinimisesOnAGridInBothRegimes) {
    for (double gamma : {3.0, 1.5})
        for (double w : kWs)
            for (double t : kTs)  // t < gamma (firm threshold) and t >= gamma (hard threshold)
                for (double z : kZs)
                    expect_prox_minimises(Mcp({w}, 1.0, gamma), z, t,
                                          "mcp gamma=" + std::to_string(gamma));
}

TEST(ProxMaps, ScadMinimisesOnAGridAlsoWhenNonConvex) {
    for (double a : {3.7, 2.5})
        for (double w : kWs)
            for (double t : kTs)  // t >= a - 1 makes the coordinate problem non-convex
                for (double z : kZs)
                    expect_prox_minimises(Scad({w}, 1.0, a), z, t, "scad a=" + std::to_string(a));
}

TEST(ProxMaps, ClosedFormPoints) {
    // SCAD, a = 3.7, t = 4, lambda_j = 1, z = 4.5: b = z (objective 2.35) beats 0.5 (2.50)
    const Scad scad({1.0}, 1.0, 3.7);
    EXPECT_DOUBLE_EQ(scad.prox_coord(0, 4.5, 4.0), 4.5);
    EXPECT_DOUBLE_EQ(scad.prox_coord(0, -4.5, 4.0), -4.5);
    // convex regime: knots of the three branches
    EXPECT_DOUBLE_EQ(scad.prox_coord(0, 3.7, 0.5), 3.7);
    EXPECT_DOUBLE_EQ(scad.prox_coord(0, -1.5, 0.5), -1.0);
    // MCP hard threshold lambda_j sqrt(t gamma) = 6 at gamma = 3, t = 12
    const Mcp mcp({1.0}, 1.0, 3.0);
    EXPECT_EQ(mcp.prox_coord(0, 5.9, 12.0), 0.0);
    EXPECT_EQ(mcp.prox_coord(0, 6.1, 12.0), 6.1);
    EXPECT_EQ(mcp.prox_coord(0, 6.0, 12.0), 0.0);   // a tie gives 0
    EXPECT_EQ(mcp.prox_coord(0, -3.0, 1.0), -3.0);  // firm meets identity at gamma lambda_j
    EXPECT_TRUE(std::signbit(mcp.prox_coord(0, -0.0, 1.0)));
    EXPECT_TRUE(std::isnan(mcp.prox_coord(0, std::nan(""), 1.0)));
    // elastic net: soft threshold then ridge shrinkage
    EXPECT_DOUBLE_EQ(ElasticNet({2.0}, 0.5, 0.5).prox_coord(0, 3.0, 1.0), (3.0 - 0.5) / 1.5);
    // weight 0 leaves every coordinate free
    for (double z : kZs) {
        EXPECT_EQ(ElasticNet({0.0}, 1.0, 0.5).prox_coord(0, z, 1.0), z);
        EXPECT_EQ(Mcp({0.0}, 1.0, 3.0).prox_coord(0, z, 5.0), z);
        EXPECT_EQ(Scad({0.0}, 1.0, 3.7).prox_coord(0, z, 5.0), z);
        EXPECT_EQ(Scad({0.0}, 1.0, 3.7).prox_coord(0, z, 0.5), z);
    }
}

TEST(PenaltyValues, KnotsInfiniteWeightsAndEmpty) {
    const double lj = 2.0;
    const Scad scad({1.0}, lj, 3.7);
    EXPECT_DOUBLE_EQ(pen1(scad, lj), lj * lj);
    EXPECT_NEAR(pen1(scad, 3.7 * lj), 4.7 * lj * lj / 2.0, 1e-12);
    EXPECT_NEAR(pen1(scad, std::nextafter(3.7 * lj, 10.0)), 4.7 * lj * lj / 2.0, 1e-12);
    const Mcp mcp({1.0}, lj, 3.0);
    EXPECT_NEAR(pen1(mcp, 3.0 * lj), 3.0 * lj * lj / 2.0, 1e-12);
    EXPECT_NEAR(pen1(mcp, std::nextafter(3.0 * lj, 10.0)), 3.0 * lj * lj / 2.0, 1e-12);
    EXPECT_DOUBLE_EQ(pen1(ElasticNet({2.0}, 0.5, 0.5), -2.0), 0.5 * 2.0 * (0.5 * 2.0 + 0.25 * 4.0));
    // a zero coefficient costs nothing, also under an infinite weight
    const Vector beta = {0.0, 1.0};
    EXPECT_DOUBLE_EQ(ElasticNet({kInf, 1.0}, 1.0, 1.0).value(beta), 1.0);
    EXPECT_DOUBLE_EQ(Mcp({kInf, 1.0}, 1.0, 3.0).value(beta), 1.0 - 1.0 / 6.0);
    EXPECT_DOUBLE_EQ(Scad({kInf, 1.0}, 1.0, 3.7).value(beta), 1.0);
    // the working-set sum agrees with the full value on the same zero coefficient
    const std::vector<std::size_t> both = {0, 1};
    for (double alpha : {1.0, 0.5})
        EXPECT_EQ(ElasticNet({kInf, 1.0}, 1.0, alpha).partial_value(both, beta),
                  ElasticNet({kInf, 1.0}, 1.0, alpha).value(beta));
    for (double alpha : {1.0, 0.5})
        EXPECT_EQ(ElasticNet({kInf}, 1.0, alpha).prox_coord(0, 3.0, 1.0), 0.0);
    EXPECT_EQ(ElasticNet({}, 1.0, 1.0).value(Vector{}), 0.0);
    EXPECT_THROW(Mcp({1.0}, 1.0, 3.0).value(Vector(2, 0.0)), InternalError);
    EXPECT_THROW(Scad({1.0}, 1.0, 3.7).prox_coord(1, 0.0, 1.0), InternalError);
}

TEST(ElasticNet, AlphaRangeAndWeights) {
    try {
        ElasticNet({1.0}, 1.0, 1.5);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "ElasticNet: alpha must be in [0, 1]; got 1.5");
    }
    EXPECT_THROW(ElasticNet({1.0}, 1.0, std::nan("")), InternalError);
    EXPECT_THROW(make_elastic_net({1.0}, -0.5)(1.0), InternalError);
    const ElasticNet lasso({1.0, 2.0}, 1.0, 1.0);
    EXPECT_EQ(lasso.weights().to_vector(), (Vector{1.0, 2.0}));
    const ElasticNet ridge({1.0, 2.0}, 1.0, 0.0);
    EXPECT_EQ(ridge.weights().to_vector(), (Vector{0.0, 0.0}));
    EXPECT_TRUE(ElasticNet({1.0, 0.0, kInf}, 1.0, 0.5).has_lasso_form_dual_gap());
    EXPECT_FALSE(ElasticNet({1.0, -1.0}, 1.0, 0.5).has_lasso_form_dual_gap());
    EXPECT_FALSE(ElasticNet({std::nan("")}, 1.0, 1.0).has_lasso_form_dual_gap());
    EXPECT_FALSE(ElasticNet({1.0}, std::nan(""), 1.0).has_lasso_form_dual_gap());
    EXPECT_FALSE(ElasticNet({1.0}, 1.0, 0.5, {-1.0}).has_lasso_form_dual_gap());
    EXPECT_THROW(ElasticNet({1.0, 2.0}, 1.0, 0.5, {1.0}), InternalError);
    // value: lambda (alpha w |b| + (1 - alpha) / 2 rw b^2)
    EXPECT_DOUBLE_EQ(pen1(ElasticNet({2.0}, 0.5, 0.5, {8.0}), -2.0),
                     0.5 * (0.5 * 2.0 * 2.0 + 0.25 * 8.0 * 4.0));
    EXPECT_FALSE(Mcp({1.0}, 1.0, 3.0).has_lasso_form_dual_gap());
}

TEST(ElasticNet, DualHooksAreTheConjugate) {
    // For alpha < 1, dual_correction(g, 1) = sum_j sup_b (g_j b - pen_j(b)).
    // The ridge weights differ from the weights, as under scaled columns.
    const double lam = 0.7;
    for (double alpha : {0.0, 0.3, 0.9}) {
        const ElasticNet pen({1.5, 0.0, kInf, 0.5}, lam, alpha, {2.5, 0.0, kInf, 0.2});
        const Vector g = {2.0, 0.0, 5.0, -0.1};
        double conj = 0.0;
        for (std::size_t j : {0u, 3u}) {
            const double w = j == 0 ? 1.5 : 0.5;
            const ElasticNet one({w}, lam, alpha, {j == 0 ? 2.5 : 0.2});
            double best = 0.0;
            for (int k = -200000; k <= 200000; ++k) {
                const double b = k * 1e-4;
                best = std::max(best, g[j] * b - pen1(one, b));
            }
            conj += best;
        }
        EXPECT_NEAR(pen.dual_correction(g, 1.0), conj, 1e-6) << alpha;
        EXPECT_EQ(pen.dual_scale(g), 1.0);
        EXPECT_TRUE(pen.dual_unpenalized(1));
        EXPECT_FALSE(pen.dual_unpenalized(2));
    }
    // alpha = 1: scale into |g_j| <= lambda w_j, no correction
    const ElasticNet lasso({1.0, 2.0, 0.0}, 0.5, 1.0);
    EXPECT_DOUBLE_EQ(lasso.dual_scale(Vector{0.2, -4.0, 9.0}), 0.5 / 2.0);
    EXPECT_EQ(lasso.dual_scale(Vector{0.2, -0.4, 9.0}), 1.0);
    EXPECT_EQ(lasso.dual_correction(Vector{0.2, -4.0, 9.0}, 0.25), 0.0);
}

TEST(PenaltyBuilders, BuildIndependentPenaltiesPerLambda) {
    const PenaltyBuilder mcp = make_mcp({1.0, 2.0}, 3.0);
    const PenaltyBuilder scad = make_scad({1.0, 2.0}, 3.7);
    const PenaltyBuilder enet = make_elastic_net({1.0, 2.0}, 0.5);
    EXPECT_EQ(mcp(1.0)->weights().to_vector(), (Vector{1.0, 2.0}));
    EXPECT_EQ(scad(2.0)->weights().to_vector(), (Vector{1.0, 2.0}));
    EXPECT_EQ(enet(3.0)->weights().to_vector(), (Vector{0.5, 1.0}));
    EXPECT_DOUBLE_EQ(mcp(2.0)->prox_coord(0, 1.0, 0.5), 0.0);
    EXPECT_DOUBLE_EQ(mcp(0.5)->prox_coord(0, 1.0, 0.5), (1.0 - 0.25) / (1.0 - 0.5 / 3.0));
}
