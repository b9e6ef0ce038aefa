// Local-linear-approximation weight rules (bridge, group MCP / SCAD, sparse-group MCP / SCAD),
// and the MCP / SCAD values and proximal maps that the group steps share with the separable
// penalties.
#include "dunmo/penalty/lla.hpp"

#include <algorithm>
#include <cmath>

#include "dunmo/error.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::penalty {

namespace {

// Both SCAD weight rules check this before reading any group.
void check_scad_a(double a) {
    DUNMO_CHECK(a > 2.0, "SCAD shape parameter `a` must be > 2 (got {})", a);
}

void check_alpha(double alpha) {
    DUNMO_CHECK(alpha >= 0.0 && alpha <= 1.0, "alpha must be in [0, 1] (got {})", alpha);
}

}  // namespace

// MCP at level lj: u lj - u^2 / (2 gamma) up to u = gamma lj, then the constant gamma lj^2 / 2;
// with lj = 1, gamma = 3 it is 2 - 4/6 ≈ 1.667 at u = 2 and 1.5 from u = 3 on, where the pieces
// meet.
double mcp_value(double u, double lj, double gamma) {
    if (u == 0.0) return 0.0;
    if (u <= gamma * lj) return u * lj - u * u / (2.0 * gamma);
    return lj * (gamma * lj) * 0.5;
}

// SCAD at level lj: linear up to lj, quadratic to a lj, then constant; with lj = 1 and a = 3.7 the
// pieces meet at 1 (u = 1) and 2.35 (u = 3.7).
double scad_value(double u, double lj, double a) {
    if (u == 0.0) return 0.0;
    if (u <= lj) return u * lj;
    if (u <= a * lj) return (2.0 * a * lj * u - u * u - lj * lj) / (2.0 * (a - 1.0));
    return lj * ((a + 1.0) * lj) * 0.5;
}

namespace {

// +1 for +0 and positive z, -1 for -0 and negative z
double sign_of(double z) { return std::signbit(z) ? -1.0 : 1.0; }

}  // namespace

double mcp_prox(double z, double t, double lambda, double w, double gamma) {
    const double lj = lambda * w;
    if (gamma <= t) {
        // non-convex coordinate problem: global minimizer is 0 or z (hard threshold
        // lj * sqrt(t gamma), Breheny & Huang 2011)
        return std::fabs(z) > std::sqrt(0.5 * lj * (2.0 * t * gamma * lj)) ? z : 0.0;
    }
    // Convex case: the firm threshold runs from 0 at |z| = t lj to exactly gamma lj at |z| = gamma
    // lj for any t < gamma, so the map is continuous; lj = 1, gamma = 3, t = 1, z = 2 gives (2 -
    // 1) / (2/3) = 1.5.
    if (std::fabs(z) >= gamma * lj) return z;
    return sign_of(z) * std::max(std::fabs(z) - t * lj, 0.0) / (1.0 - t / gamma);
}

double scad_prox(double z, double t, double lambda, double w, double a) {
    const double lj = lambda * w;
    const double u = std::fabs(z);
    // The SCAD middle piece has curvature -1/(a - 1), so t >= a - 1 makes the coordinate problem
    // non-convex.
    if (t >= a - 1.0) {
        // Non-convex: the middle piece is concave, so the minimum lies in [0, lj] (clipped soft
        // threshold) or in [a lj, inf) (identity, clipped below at a lj).
        const double b_a = std::min(std::max(u - t * lj, 0.0), lj);
        const double b_c = std::max(u, a * lj);
        const double f_a = (b_a - u) * (b_a - u) / (2.0 * t) + scad_value(b_a, lj, a);
        const double f_c = (b_c - u) * (b_c - u) / (2.0 * t) + scad_value(b_c, lj, a);
        return sign_of(z) * (f_a <= f_c ? b_a : b_c);
    }
    // Convex case: a linear piece between (1 + t) lj and a lj meets lj and a lj at its ends; lj =
    // 1, a = 3.7, t = 1, z = 2.5 gives (2.5 - 3.7/2.7) / (1 - 1/2.7) ≈ 1.794.
    if (u <= (1.0 + t) * lj) return soft(z, (t * lambda) * w);
    if (u > a * lj) return z;
    return sign_of(z) * (u - ((t * a) * lj) / (a - 1.0)) / (1.0 - t / (a - 1.0));
}

// SCAD's slope over its level t: 1 up to t, falling linearly to 0 at a t; a = 3.7, t = 1, u = 2
// gives 1.7 / 2.7 ≈ 0.63.
double scad_ratio(double u, double t, double a) {
    if (u <= t) return 1.0;
    if (u <= a * t) return (a - u / t) / (a - 1.0);
    return 0.0;
}

// MCP's slope at u divided by the level: base 1, level 2, gamma 3, u = 3 gives 1 - 3/6 = 0.5,
// reaching 0 at u = gamma level base.
double mcp_weight(double base, double u, double level, double gamma) {
    const double d = base - u / (gamma * level);
    return d > 0.0 ? d : 0.0;  // (NaN gives 0)
}

double scad_weight(double base, double u, double level, double a) {
    const double t = level * base;
    // A zero, negative or NaN product gives weight 0 before scad_ratio divides by t.
    if (!(t > 0.0)) return 0.0;
    return base * scad_ratio(u, t, a);
}

Vector surrogate_weights_bridge(VecView beta, VecView base_weights, double q, double eps) {
    DUNMO_CHECK(q > 0.0 && q <= 1.0, "bridge q must be in (0, 1] (got {})", q);
    DUNMO_CHECK(eps > 0.0, "bridge eps must be > 0 (got {})", eps);
    Vector w(beta.size());
    // (most coefficients of a path are zero: their slope once, not a pow each)
    const double at_zero = q * std::pow(eps, q - 1.0);
    for (std::size_t j = 0; j < beta.size(); ++j)
        w[j] = base_weights.at(j) *
               (beta[j] == 0.0 ? at_zero : q * std::pow(eps + std::fabs(beta[j]), q - 1.0));
    return w;
}

Vector surrogate_weights_group_mcp(VecView beta, const Groups& groups, VecView group_weights,
                                   double lambda, double gamma) {
    const std::size_t G = groups.n_groups();
    Vector w(G);
    for (std::size_t g = 0; g < G; ++g) {
        const double u = group_norm(beta, groups.members(g));
        w[g] = mcp_weight(group_weights.at(g), u, lambda, gamma);
    }
    return w;
}

Vector surrogate_weights_group_scad(VecView beta, const Groups& groups, VecView group_weights,
                                    double lambda, double a) {
    check_scad_a(a);
    const std::size_t G = groups.n_groups();
    Vector w(G);
    for (std::size_t g = 0; g < G; ++g) {
        w[g] = scad_weight(group_weights.at(g), group_norm(beta, groups.members(g)), lambda, a);
    }
    return w;
}

namespace {

// Shared walk of the two sparse-group rules: group_rule(gw, u) and coord_rule(cw, |b|).
template <class GroupRule, class CoordRule>
SparseGroupWeights sparse_group_walk(VecView beta, const Groups& groups, VecView group_weights,
                                     VecView coord_weights, GroupRule group_rule,
                                     CoordRule coord_rule) {
    const std::size_t G = groups.n_groups();
    SparseGroupWeights out{Vector(G), std::vector<Vector>(G)};
    for (std::size_t g = 0; g < G; ++g) {
        const auto members = groups.members(g);
        out.group_weights[g] = group_rule(group_weights.at(g), group_norm(beta, members));
        Vector& cw = out.coord_weights[g];
        cw.resize(members.size());
        for (std::size_t k = 0; k < members.size(); ++k) {
            const std::size_t j = members[k];
            // Coordinate weights come in by feature index j and go out by member position k.
            cw[k] = coord_rule(coord_weights.at(j), std::fabs(beta.at(j)));
        }
    }
    return out;
}

}  // namespace

SparseGroupWeights surrogate_sparse_group_mcp(VecView beta, const Groups& groups,
                                              VecView group_weights, VecView coord_weights,
                                              double lambda, double gamma, double alpha) {
    check_alpha(alpha);
    return sparse_group_walk(
        beta, groups, group_weights, coord_weights,
        [&](double gw, double u) {
            // alpha = 1 puts all of lambda on the coordinates, so group weights are 0; alpha = 0
            // does the same for coordinate weights below.
            if (alpha == 1.0) return 0.0;
            return mcp_weight(gw, u, lambda * (1.0 - alpha), gamma);
        },
        [&](double cw, double b) {
            if (alpha == 0.0) return 0.0;
            return mcp_weight(cw, b, lambda * alpha, gamma);
        });
}

SparseGroupWeights surrogate_sparse_group_scad(VecView beta, const Groups& groups,
                                               VecView group_weights, VecView coord_weights,
                                               double lambda, double a, double alpha) {
    check_scad_a(a);
    check_alpha(alpha);
    return sparse_group_walk(
        beta, groups, group_weights, coord_weights,
        [&](double gw, double u) {
            if (alpha == 1.0) return 0.0;
            return scad_weight(gw, u, lambda * (1.0 - alpha), a);
        },
        [&](double cw, double b) {
            if (alpha == 0.0) return 0.0;
            return scad_weight(cw, b, lambda * alpha, a);
        });
}

}  // namespace dunmo::penalty
