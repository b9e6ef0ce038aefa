// The block solvers' group steps: proximal, or exact under the group's curvature
// (exact_group_step.hpp).
#include "solver/block/exact_group_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dunmo::solver::detail {

namespace {

// Exact minimiser over one group of q(b) = grad.(b - beta_g) + (b - beta_g)^T H (b - beta_g) / 2
// + c ||b|| + ridge ||b||^2 / 2, with H = Q diag(d) Q^T (k x k, column-major Q). With
// u = Q^T (H beta_g - grad) and e = d + ridge: b = 0 when ||u|| <= c, else
// b = Q (t u / (e t + c)) where t = ||b|| solves phi(t) = sum_i u_i^2 / (e_i t + c)^2 = 1
// (phi decreasing); Newton on phi^(-1/2) = 1 from ||beta_g|| (or the bracket's low end), kept
// in the bracket [(||u|| - c) / max e, (||u|| - c) / min e]. z holds grad on entry and b on
// return; u is k entries of scratch. False (z untouched) when H is too close to singular.
bool exact_group_step(const double* d, const double* Q, double c, double ridge,
                      std::span<const std::size_t> members, std::span<const double> beta,
                      std::span<double> z, std::span<double> u) {
    const std::size_t k = members.size();
    double emin = std::numeric_limits<double>::infinity(), emax = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        const double e = d[i] + ridge;
        emin = std::fmin(emin, e);
        emax = std::fmax(emax, e);
    }
    if (!(emin > kExactStepMinRatio * emax) || !std::isfinite(emax)) return false;
    // u = diag(d) Q^T beta_g - Q^T grad
    double unorm2 = 0.0, bnorm2 = 0.0;
    for (std::size_t j = 0; j < k; ++j) bnorm2 += beta[members[j]] * beta[members[j]];
    for (std::size_t i = 0; i < k; ++i) {
        const double* q = Q + i * k;
        double qb = 0.0, qg = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            qb += q[j] * beta[members[j]];
            qg += q[j] * z[j];
        }
        u[i] = d[i] * qb - qg;
        unorm2 += u[i] * u[i];
    }
    const double unorm = std::sqrt(unorm2);
    if (std::isnan(unorm)) return false;  // (the proximal step passes the NaN on)
    if (unorm <= c) {
        std::fill(z.begin(), z.end(), 0.0);
        return true;
    }
    double t = 1.0;  // with c = 0 the minimiser is H^-1 u: t u / (e t) for any t
    if (c > 0.0) {
        double lo = (unorm - c) / emax, hi = (unorm - c) / emin;
        // from the current norm when it is in the bracket: near convergence it is the answer
        const double b0 = std::sqrt(bnorm2);
        t = b0 > lo && b0 < hi ? b0 : lo;
        for (int it = 0; it < 100; ++it) {
            double phi = 0.0, dphi = 0.0;  // phi and -phi' / 2
            for (std::size_t i = 0; i < k; ++i) {
                const double e = d[i] + ridge;
                const double a = 1.0 / (e * t + c);
                const double w = u[i] * u[i] * a * a;
                phi += w;
                dphi += w * e * a;
            }
            const double s = 1.0 / std::sqrt(phi);  // increasing in t
            if (s < 1.0)
                lo = t;
            else
                hi = t;
            if (std::fabs(s - 1.0) <= 1e-14 || hi - lo <= 1e-15 * hi) break;
            // d s / d t = phi^(-3/2) * (-phi' / 2)
            double next = t + (1.0 - s) / (s * s * s * dphi);
            if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
            t = next;
        }
    }
    for (std::size_t i = 0; i < k; ++i) u[i] *= t / ((d[i] + ridge) * t + c);
    // z = Q u
    std::fill(z.begin(), z.end(), 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        const double* q = Q + i * k;
        for (std::size_t j = 0; j < k; ++j) z[j] += q[j] * u[i];
    }
    return true;
}

}  // namespace

bool intercept_is_free(const GroupEigen& eigen, const penalty::GroupPenalty& penalty,
                       const Groups& groups, std::span<const double> beta) {
    const auto members = groups.members(eigen.intercept_group);
    double l1[1] = {0.0};
    const auto q =
        penalty.l1_norm_form(eigen.intercept_group, beta, members, std::span<double>(l1, 1));
    return members.size() == 1 && q && q->c == 0.0 && q->ridge == 0.0 && l1[0] == 0.0;
}

GroupEigen without_centred_groups(const GroupEigen& eigen) {
    GroupEigen out = eigen;
    for (std::size_t g = 0; g < out.mean_offset.size(); ++g)
        if (out.centred(g)) {
            out.offset[g] = GroupEigen::kNone;
            out.mean_offset[g] = GroupEigen::kNone;
        }
    out.intercept = out.intercept_group = GroupEigen::kNone;
    return out;
}

bool exact_group_minimiser(std::size_t g, double L, std::span<const std::size_t> members,
                           std::span<const double> beta, std::span<double> z,
                           const penalty::GroupPenalty& penalty, const GroupEigen& eigen,
                           double* scratch) {
    if (!eigen.has(g)) return false;
    const std::size_t k = members.size();
    std::span<double> l1(scratch, k);
    const auto q = penalty.l1_norm_form(g, beta, members, l1);
    if (!q) return false;
    const bool any_l1 = std::any_of(l1.begin(), l1.end(), [](double v) { return v > 0.0; });
    const double* H = eigen.grams.data() + eigen.vector_offset[g];
    if (!any_l1 && eigen.has_spectrum(g) &&
        exact_group_step(eigen.values.data() + eigen.offset[g],
                         eigen.vectors.data() + eigen.vector_offset[g], q->c, q->ridge, members,
                         beta, z, std::span<double>(scratch, k)))
        return true;
    // (re-solved under a re-weighted term's form at its result on an exact model alone, whose
    // sweeps read n rows per member: on the working weights' models of small problems the extra
    // solves cost more than the sweeps they spare, a least-squares sparse-group MCP on diabetes
    // 0.013 -> 0.043 s)
    if (any_l1 && eigen.exact_l1)
        return settled_sparse_group_step(g, H, *q, members, beta, z, penalty, scratch);
    // (also a norm-form group too near singular for the eigen step: money beside a column of
    // spread 1e-2)
    return ill_conditioned(H, k, L) &&
           sparse_group_step(H, l1, q->c, q->ridge, members, beta, z, scratch + k);
}

void group_step(std::size_t g, double L, std::span<const std::size_t> members,
                std::span<const double> beta, std::span<double> z,
                const penalty::GroupPenalty& penalty, const GroupEigen* eigen, double* scratch) {
    if (eigen && eigen->has(g) &&
        exact_group_minimiser(g, L, members, beta, z, penalty, *eigen, scratch))
        return;
    for (std::size_t i = 0; i < members.size(); ++i) z[i] = beta[members[i]] - z[i] / L;
    penalty.prox_group_from(g, z, 1.0 / L, beta, members);
}

}  // namespace dunmo::solver::detail
