// Block coordinate descent: Gauss-Seidel sweeps over a working set of groups, on the calling
// thread or with each group step shared by a team of threads.
// Legend: L_g group step constant, z the gathered group step beta_g - grad_g / L_g, r the
// residual kept current by the solver (r = X beta - y for least squares).
#include "dunmo/solver/block/block_cd.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "dunmo/error.hpp"
#include "dunmo/interrupt.hpp"
#include "solver/accel/phased_descent.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "solver/block/group_kernel.hpp"
#include "solver/block/task_block_sweep.hpp"

namespace dunmo::solver {

using parallel::TeamBarrier;
using parallel::TeamSpeed;
using parallel::global_pool;

using detail::GroupKernel;

namespace {

// Checks a working set once per solve: cache entries, groups and members in range.
void check_working_set(std::span<const std::size_t> ws, VecView lipschitz, const Groups& groups,
                       std::size_t p) {
    for (std::size_t g : ws) {
        DUNMO_CHECK(g < lipschitz.size(), "group {} out of range for a cache of {} entries", g,
                    lipschitz.size());
        for (std::size_t j : groups.members(g))
            DUNMO_CHECK(j < p, "member {} of group {} out of range for {} coefficients", j, g, p);
    }
}

// An eigen cache is only for a loss whose Hessian it is, and must hold the working set's groups
// with their sizes.
void check_eigen(const GroupEigen* eigen, std::span<const std::size_t> ws, const Groups& groups,
                 const datafit::Datafit& datafit) {
    if (!eigen) return;
    DUNMO_CHECK(exact_group_steps_apply(datafit),
                "block_cd: exact group steps need least squares "
                "without sample weights");
    for (std::size_t g : ws) {
        if (!eigen->has(g)) continue;
        const std::size_t k = groups.members(g).size();
        DUNMO_CHECK(g < eigen->vector_offset.size() &&
                        eigen->offset[g] + k <= eigen->values.size() &&
                        eigen->vector_offset[g] + k * k <= eigen->vectors.size(),
                    "group {} of {} members out of range of the eigen cache", g, k);
    }
}

std::size_t max_group_size(std::span<const std::size_t> ws, const Groups& groups) {
    std::size_t m = 0;
    for (std::size_t g : ws) m = std::max(m, groups.members(g).size());
    return m;
}

// One sweep's measure: the largest group change norm, and whether one of them was NaN.
struct SweepChange {
    double max_change = 0.0;
    bool saw_nan = false;
    void add(double s) {
        const double c = std::sqrt(s);
        if (std::isnan(c))
            saw_nan = true;
        else if (c > max_change)
            max_change = c;
    }
};

// Buffers of one group step, sized once per solve for the largest group (d serves as the
// step's scratch first: step_scratch entries).
constexpr std::size_t step_scratch(std::size_t k) { return 3 * k; }
struct StepBuffers {
    std::vector<double> z, d, scratch, part;
    InterruptPoll poll;  // the solve's work counter
    StepBuffers(std::size_t max_group, std::size_t scratch_size, std::size_t pieces)
        : z(max_group),
          d(step_scratch(max_group)),
          scratch(scratch_size),
          part(pieces * max_group) {}
};

// Curvature spectra below this fraction of their top are treated as singular: those groups
// take the proximal step.
constexpr double kExactStepMinRatio = 1e-10;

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

// A group whose top curvature is more than this many times its smallest diagonal entry is ill
// conditioned for the proximal step, which moves its low-curvature members by about
// grad / L_g each sweep: a sweep then moves them little although they are far from their
// optimum. Such groups take the exact step where the penalty has an L1-and-norm form; better
// conditioned ones keep the proximal step (standardized columns give at most 1 + |corr|).
constexpr double kIllConditioned = 10.0;
// Coordinate sweeps of one exact sparse-group step at most, and its relative stop.
constexpr int kInnerSweeps = 200;
constexpr double kInnerTol = 1e-13;

// t > 0 with h t + c t / sqrt(t^2 + s^2) = A (h, c, s, A > 0): Newton on the increasing,
// concave left side from the bracket's low end A / (h + c / s), which never overshoots.
double norm_coordinate_root(double h, double c, double s, double A) {
    double t = A / (h + c / s);
    for (int it = 0; it < 60; ++it) {
        const double q = std::sqrt(t * t + s * s);
        const double f = h * t + c * t / q - A;
        const double df = h + c * s * s / (q * q * q);
        const double next = t - f / df;
        if (!(next > t)) break;  // at the root (to rounding), or a NaN
        const bool done = next - t <= 1e-15 * next;
        t = next;
        if (done) break;
    }
    return t;
}

// Exact minimiser over one group of
//   q(b) = grad.(b - beta_g) + (b - beta_g)^T H (b - beta_g) / 2
//          + sum_i l1_i |b_i| + c ||b|| + ridge ||b||^2 / 2,
// H the group's curvature (k x k). With a = grad - H beta_g, b = 0 when
// ||soft(-a, l1)|| <= c; otherwise coordinate descent on the small matrix, from beta_g or
// (from zero) from the minimiser along soft(-a, l1), which lies below q(0) so the descent never
// returns to the group's kink. Each coordinate's problem, the others held, is solved exactly:
// its norm term is smooth unless the others are all zero. The sweeps stop when no coordinate
// moves by more than kInnerTol of the group's size in units of its curvature. z holds grad on
// entry and b on return; scratch has 2k entries. False (z untouched) when the problem has no
// minimiser to find this way (a direction of zero curvature, NaN).
bool sparse_group_step(const double* H, std::span<const double> l1, double c, double ridge,
                       std::span<const std::size_t> members, std::span<const double> beta,
                       std::span<double> z, double* scratch) {
    const std::size_t k = members.size();
    double* gv = scratch;  // a + (H + ridge) b: the linear part's gradient at b
    double* b = scratch + k;
    double vnorm2 = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        double hb = 0.0;
        for (std::size_t j = 0; j < k; ++j) hb += H[j * k + i] * beta[members[j]];
        gv[i] = z[i] - hb;  // a
        const double v = penalty::soft(-gv[i], l1[i]);
        vnorm2 += v * v;
    }
    const double vnorm = std::sqrt(vnorm2);
    if (std::isnan(vnorm)) return false;
    if (vnorm <= c) {
        std::fill(z.begin(), z.end(), 0.0);
        return true;
    }
    bool zero = true;
    for (std::size_t i = 0; i < k; ++i) {
        b[i] = beta[members[i]];
        zero = zero && b[i] == 0.0;
    }
    if (zero) {
        // the minimiser along e = soft(-a, l1) / ||.||: slope c - ||v||, curvature e^T H e
        double curv = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            const double ei = penalty::soft(-gv[i], l1[i]) / vnorm;
            b[i] = ei;
            for (std::size_t j = 0; j < k; ++j)
                curv += ei * H[j * k + i] * penalty::soft(-gv[j], l1[j]) / vnorm;
        }
        curv += ridge;
        if (!(curv > 0.0) || !std::isfinite(curv)) return false;
        const double tau = (vnorm - c) / curv;
        for (std::size_t i = 0; i < k; ++i) b[i] *= tau;
    }
    // gv = a + (H + ridge) b
    for (std::size_t i = 0; i < k; ++i) {
        double hb = ridge * b[i];
        for (std::size_t j = 0; j < k; ++j) hb += H[j * k + i] * b[j];
        gv[i] += hb;
    }
    for (int sweep = 0; sweep < kInnerSweeps; ++sweep) {
        double sq = 0.0;
        for (std::size_t i = 0; i < k; ++i) sq += b[i] * b[i];
        double moved = 0.0, size = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            const double h = H[i * k + i] + ridge;
            if (!(h > 0.0)) continue;            // a zero column: its coefficient stays
            const double ai = gv[i] - h * b[i];  // the linear coefficient with the others held
            const double s2 = std::fmax(sq - b[i] * b[i], 0.0);
            double t;
            if (s2 == 0.0) {
                t = penalty::soft(-ai, l1[i] + c) / h;
            } else if (std::fabs(ai) <= l1[i]) {
                t = 0.0;
            } else {
                const double A = std::fabs(ai) - l1[i];
                t = std::copysign(norm_coordinate_root(h, c, std::sqrt(s2), A), -ai);
            }
            const double d = t - b[i];
            if (d != 0.0) {
                for (std::size_t j = 0; j < k; ++j) gv[j] += d * H[i * k + j];
                gv[i] += d * ridge;
                sq += t * t - b[i] * b[i];
                b[i] = t;
            }
            const double sh = std::sqrt(h);
            moved = std::fmax(moved, sh * std::fabs(d));
            size = std::fmax(size, sh * std::fabs(t));
        }
        if (std::isnan(moved)) return false;
        if (moved <= kInnerTol * size) break;
    }
    std::copy_n(b, k, z.begin());
    return true;
}

// Whether group g's curvature (k x k) is ill conditioned for a proximal step with constant L.
bool ill_conditioned(const double* H, std::size_t k, double L) {
    for (std::size_t i = 0; i < k; ++i)
        if (kIllConditioned * H[i * k + i] < L) return true;
    return false;
}

// z = the new coefficients of group g from its gradient (in z on entry): where `eigen` holds
// the group, the exact group minimiser for a penalty of the norm form (the eigendecomposition
// and a one-dimensional root), and, where the group is ill conditioned, for one of the
// L1-and-norm form or of the norm form too near singular for the eigen step (coordinate
// descent on its curvature); else
// prox_g(beta_g - grad_g / L_g, 1 / L_g) (prox_group_from: the penalty may read beta_g).
// `scratch` has step_scratch(k) entries.
void group_step(std::size_t g, double L, std::span<const std::size_t> members,
                std::span<const double> beta, std::span<double> z,
                const penalty::GroupPenalty& penalty, const GroupEigen* eigen, double* scratch) {
    if (eigen && eigen->has(g)) {
        const std::size_t k = members.size();
        std::span<double> l1(scratch, k);
        if (const auto q = penalty.l1_norm_form(g, beta, members, l1)) {
            const bool any_l1 = std::any_of(l1.begin(), l1.end(), [](double v) { return v > 0.0; });
            const double* H = eigen->grams.data() + eigen->vector_offset[g];
            if (!any_l1 &&
                exact_group_step(eigen->values.data() + eigen->offset[g],
                                 eigen->vectors.data() + eigen->vector_offset[g], q->c, q->ridge,
                                 members, beta, z, std::span<double>(scratch, k)))
                return;
            // (also a norm-form group too near singular for the eigen step: money beside a
            // column of spread 1e-2)
            if (ill_conditioned(H, k, L) &&
                sparse_group_step(H, l1, q->c, q->ridge, members, beta, z, scratch + k))
                return;
        }
    }
    for (std::size_t i = 0; i < members.size(); ++i) z[i] = beta[members[i]] - z[i] / L;
    penalty.prox_group_from(g, z, 1.0 / L, beta, members);
}

// d = z - beta_g; returns sum (u_j d_j)^2, in units of the columns' spreads u (raw units
// without them), and sets `moved` when some d != 0 (a NaN counts).
double group_change(std::span<const std::size_t> members, std::span<const double> beta,
                    const double* z, double* d, bool& moved, const double* u) {
    double s = 0.0;
    moved = false;
    for (std::size_t c = 0; c < members.size(); ++c) {
        d[c] = z[c] - beta[members[c]];
        if (d[c] != 0.0) {
            const double e = u ? u[members[c]] * d[c] : d[c];
            s += e * e;
            moved = true;
        }
    }
    return s;
}

// One Gauss-Seidel sweep over the working-set positions `items`, updating beta and r in place.
// A centred group (GroupEigen::centred) steps on its gradient less rho m, rho the intercept's
// gradient and m the group's column means, and its step d moves the intercept by
// -(rho + m.d) (the intercept's optimum given the step), counted in the group's change.
SweepChange sequential_sweep(std::span<const std::size_t> ws, std::span<const std::size_t> items,
                             VecView lipschitz, Vector& beta, Vector& r, StepBuffers& buf,
                             const GroupKernel& kernel, const penalty::GroupPenalty& penalty,
                             const Groups& groups, const GroupEigen* eigen, const double* u,
                             const design::DesignMatrix& X, const datafit::Datafit& datafit) {
    SweepChange change;
    for (std::size_t i : items) {
        const std::size_t g = ws[i];
        const double L = lipschitz[g];
        if (L == 0.0) continue;
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        buf.poll.charge(r.size() * k);
        std::span<double> z(buf.z.data(), k);
        kernel.grad(i, members, kernel.grad_input(r.data(), buf.scratch), z.data(),
                    buf.part.data());
        const double* m =
            eigen && eigen->centred(g) ? &eigen->means[eigen->mean_offset[g]] : nullptr;
        double rho = 0.0;
        if (m) {
            rho = datafit.coord_grad(X, eigen->intercept, r);
            for (std::size_t c = 0; c < k; ++c) z[c] -= rho * m[c];
        }
        group_step(g, L, members, beta, z, penalty, eigen, buf.d.data());
        bool moved = false;
        double s = group_change(members, beta, z.data(), buf.d.data(), moved, u);
        if (moved) {
            for (std::size_t c = 0; c < k; ++c)
                if (buf.d[c] != 0.0) beta[members[c]] = z[c];
            kernel.apply(i, members, buf.d.data(), r.data());
        }
        if (m) {
            double md = 0.0;
            for (std::size_t c = 0; c < k; ++c) md += m[c] * buf.d[c];
            const double d0 = -(rho + md);
            if (d0 != 0.0) {
                const std::size_t c0 = eigen->intercept;
                beta[c0] += d0;
                X.col_axpy(c0, d0, r);
                datafit.settle(r);
                const double e = u ? u[c0] * d0 : d0;
                s += e * e;
            }
        }
        change.add(s);
    }
    return change;
}

// The same sweep with every group step shared by a team of threads on the pool: each member
// computes the gradient parts of its own pieces, the team meets, and every member sums the
// parts in piece order, takes the same group step and updates the residual over its own
// pieces. The arithmetic is that of sequential_sweep whatever the team's size. beta is only
// read during the sweep (a group step reads its own group alone, visited once per sweep): the
// new coefficients are kept per item and written after.
class TeamSweep {
public:
    TeamSweep(ThreadPool& pool, std::span<const std::size_t> ws, const Groups& groups,
              const GroupKernel& kernel)
        : pool_(pool), offset_(ws.size() + 1, 0), kernel_(kernel) {
        for (std::size_t i = 0; i < ws.size(); ++i) {
            const std::size_t k = groups.members(ws[i]).size();
            offset_[i + 1] = offset_[i] + k;
            kmax_ = std::max(kmax_, k);
        }
        zs_.resize(offset_.back());
        part_.resize(2 * kernel.pieces() * kmax_);
    }

    ThreadPool& pool() { return pool_; }

    // Threads worth waking for a sweep of `work` multiply-adds over `steps` group steps.
    std::size_t team_for(std::size_t work, std::size_t steps) const {
        if (kernel_.pieces() < 2 || steps == 0 || work < kTeamMinSweepWork) return 1;
        const std::size_t per_step = work / steps;
        return std::min({pool_.size(), kernel_.pieces(),
                         std::max<std::size_t>(1, per_step / kTeamMinStepWork)});
    }

    SweepChange sweep(std::span<const std::size_t> ws, std::span<const std::size_t> items,
                      VecView lipschitz, Vector& beta, Vector& r, std::size_t team,
                      const penalty::GroupPenalty& penalty, const Groups& groups,
                      const GroupEigen* eigen, const double* u) {
        const std::size_t P = kernel_.pieces();
        SweepChange change;
        const std::function<void(std::size_t, std::size_t, TeamBarrier&)> body =
            [&](std::size_t member, std::size_t size, TeamBarrier& barrier) {
                const auto mine = kernel_.member_pieces(member, size);
                std::vector<double> z(kmax_), d(step_scratch(kmax_));
                std::size_t step = 0;
                for (std::size_t i : items) {
                    const std::size_t g = ws[i];
                    const double L = lipschitz[g];
                    if (L == 0.0) continue;
                    const auto members = groups.members(g);
                    const std::size_t k = members.size();
                    // two part buffers in turn: a member that runs ahead writes the next
                    // step's parts while the others still read this one's
                    double* part = part_.data() + (step++ % 2) * P * kmax_;
                    for (const auto& [q0, q1] : mine)
                        kernel_.grad_pieces(i, members, r.data(), q0, q1, part, kmax_);
                    barrier.arrive_and_wait();
                    kernel_.reduce(members, part, kmax_, z.data());
                    group_step(g, L, members, beta, std::span<double>(z.data(), k), penalty, eigen,
                               d.data());
                    bool moved = false;
                    const double s = group_change(members, beta, z.data(), d.data(), moved, u);
                    if (member == 0) {
                        std::copy_n(z.data(), k, zs_.data() + offset_[i]);
                        change.add(s);
                    }
                    if (moved)
                        for (const auto& [q0, q1] : mine)
                            kernel_.apply_pieces(i, members, d.data(), r.data(), q0, q1);
                }
            };
        pool_.run_team(team, body);
        for (std::size_t i : items) {
            if (lipschitz[ws[i]] == 0.0) continue;
            const auto members = groups.members(ws[i]);
            for (std::size_t c = 0; c < members.size(); ++c) {
                const double z = zs_[offset_[i] + c];
                if (z - beta[members[c]] != 0.0) beta[members[c]] = z;
            }
        }
        return change;
    }

private:
    ThreadPool& pool_;
    std::vector<std::size_t> offset_;  // per item: first entry of its zs_
    std::vector<double> zs_;           // per item: the new coefficients of its last step
    std::vector<double> part_;         // 2 x pieces x kmax_ gradient parts
    std::size_t kmax_ = 0;
    const GroupKernel& kernel_;
};

double objective_at(const Vector& beta, const Vector& r, const datafit::Datafit& datafit,
                    const penalty::GroupPenalty& penalty, const Groups& groups) {
    return datafit.value(r) + penalty.value(beta, groups);
}

// The solution of an empty working set: beta as given, converged at once.
BlockCdResult unchanged(Vector beta, Vector r, const datafit::Datafit& datafit,
                        const penalty::GroupPenalty& penalty, const Groups& groups) {
    BlockCdResult out;
    out.objective = objective_at(beta, r, datafit, penalty, groups);
    out.converged = true;
    out.beta = std::move(beta);
    out.residual = std::move(r);
    return out;
}

// The group sweeps and their acceptance test for phased_descent: items are the positions of
// the working set, an extrapolated point is judged on the whole objective.
struct GroupOps {
    std::span<const std::size_t> ws;
    VecView lipschitz;
    const design::DesignMatrix& X;
    const datafit::Datafit& datafit;
    const penalty::GroupPenalty& penalty;
    const Groups& groups;
    const GroupKernel& kernel;
    StepBuffers& buf;
    const GroupEigen* eigen;
    const double* spreads;  // the columns' spreads u, or null: changes in raw units
    TeamSweep* team;        // null: every sweep on the calling thread
    // multitask sweeps: in blocks of groups, shared on `pool` when there is one
    detail::TaskBlockSweep* blocked;
    ThreadPool* pool;

    // A sweep on a team where the pieces and the pool's measured speeds say it pays, else on
    // this thread: the same arithmetic either way.
    detail::SweepOutcome sweep(std::span<const std::size_t> items, Vector& beta, Vector& r) {
        datafit.settle(r);  // after an extrapolated step
        if (blocked) return blocked_sweep(items, beta, r);
        std::size_t size = 1, work = 0;
        if (team) {
            std::size_t steps = 0;
            for (std::size_t i : items) {
                if (lipschitz[ws[i]] == 0.0) continue;
                work += groups.members(ws[i]).size();
                ++steps;
            }
            work *= r.size();
            size = team->team_for(work, steps);
        }
        if (size < 2) {
            const SweepChange c = sequential_sweep(ws, items, lipschitz, beta, r, buf, kernel,
                                                   penalty, groups, eigen, spreads, X, datafit);
            return {c.max_change, c.saw_nan};
        }
        TeamSpeed& speed = team->pool().team_speed();
        if (!speed.prefer_team(size)) size = 1;
        const auto start = std::chrono::steady_clock::now();
        SweepChange c;
        if (size > 1) {
            buf.poll.charge(work);  // (on this thread, before the team starts)
            c = team->sweep(ws, items, lipschitz, beta, r, size, penalty, groups, eigen, spreads);
        } else {
            c = sequential_sweep(ws, items, lipschitz, beta, r, buf, kernel, penalty, groups, eigen,
                                 spreads, X, datafit);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        speed.record(size, took.count() / static_cast<double>(work));
        return {c.max_change, c.saw_nan};
    }
    detail::SweepOutcome blocked_sweep(std::span<const std::size_t> items, Vector& beta,
                                       Vector& r) {
        const std::size_t work = blocked->work(items);
        buf.poll.charge(work);  // (on this thread, before a team starts)
        const std::size_t want = pool ? blocked->team_for(items, pool->size()) : 1;
        TeamSpeed* speed = pool ? &pool->team_speed() : nullptr;
        const std::size_t size = want > 1 && speed->prefer_team(want) ? want : 1;
        const detail::TaskBlockSweep::Step step =
            [&](std::size_t g, double L, std::span<const std::size_t> members, std::span<double> z,
                double* scratch) { group_step(g, L, members, beta, z, penalty, eigen, scratch); };
        const auto start = std::chrono::steady_clock::now();
        const detail::SweepOutcome c =
            blocked->sweep(items, ws, groups, lipschitz, beta, r, pool, size, step, spreads);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (want > 1) speed->record(size, took.count() / static_cast<double>(work));
        return c;
    }
    bool nonzero(std::size_t i, const Vector& beta) const {
        if (lipschitz[ws[i]] == 0.0) return false;
        for (std::size_t j : groups.members(ws[i]))
            if (beta[j] != 0.0) return true;
        return false;
    }
    // (a centred group's steps move the intercept too)
    void add_coords(std::size_t i, std::vector<std::size_t>& out) const {
        for (std::size_t j : groups.members(ws[i])) out.push_back(j);
        if (eigen && eigen->centred(ws[i])) out.push_back(eigen->intercept);
    }
    // (a group's kink is at the group's zero: its coordinates cross zero freely)
    bool keeps_orthant() const { return false; }
    void prefetch(std::size_t /*j*/) const {}
    void axpy(std::size_t j, double d, Vector& r) const { X.col_axpy(j, d, r); }
    double objective(const Vector& beta, const Vector& r) const {
        return objective_at(beta, r, datafit, penalty, groups);
    }
    void begin_history(std::span<const std::size_t> /*coords*/, const Vector& /*beta*/) {}
    // the history's coordinates lie in the working groups: the other groups' terms cancel
    double test_objective(std::span<const std::size_t> /*coords*/, const Vector& beta,
                          const Vector& r) const {
        return datafit.value(r) + penalty.partial_value(beta, groups, ws);
    }
};

}  // namespace

double max_group_change(const Vector& a, const Vector& b, const Groups& groups, bool& saw_nan,
                        const Vector* spreads) {
    SweepChange c;
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        double s = 0.0;
        for (std::size_t j : groups.members(g)) {
            const double d = (a.at(j) - b.at(j)) * (spreads ? spreads->at(j) : 1.0);
            s += d * d;
        }
        c.add(s);
    }
    if (c.saw_nan) saw_nan = true;
    return c.max_change;
}

BlockCdResult block_cd_solve_subset(Vector beta, std::span<const std::size_t> ws, VecView lipschitz,
                                    const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                    const penalty::GroupPenalty& penalty, const Groups& groups,
                                    const CdConfig& config, const GroupEigen* eigen) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    Vector r = datafit.init_residual(X, beta);
    return block_cd_solve_subset(std::move(beta), std::move(r), ws, lipschitz, X, datafit, penalty,
                                 groups, config, eigen);
}

namespace {

// Whether the penalty leaves the intercept's group of `eigen` unpenalized (the steps of its
// centred groups then move the intercept to its optimum).
bool intercept_is_free(const GroupEigen& eigen, const penalty::GroupPenalty& penalty,
                       const Groups& groups, const Vector& beta) {
    const auto members = groups.members(eigen.intercept_group);
    double l1[1] = {0.0};
    const auto q =
        penalty.l1_norm_form(eigen.intercept_group, beta, members, std::span<double>(l1, 1));
    return members.size() == 1 && q && q->c == 0.0 && q->ridge == 0.0 && l1[0] == 0.0;
}

// `eigen` without its centred groups and intercept: those groups take proximal steps.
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

// The solve behind both solvers: phased Gauss-Seidel sweeps with extrapolation, each sweep on
// the calling thread or, with a pool, shared by a team where the pieces repay it.
BlockCdResult solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                    VecView lipschitz, const design::DesignMatrix& X,
                    const datafit::Datafit& datafit, const penalty::GroupPenalty& penalty,
                    const Groups& groups, const CdConfig& config, const GroupEigen* eigen,
                    ThreadPool* pool) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    DUNMO_CHECK_EQ(residual.size(), X.n_samples(),
                   "block_cd: residual length must equal n_samples");
    check_working_set(ws, lipschitz, groups, beta.size());
    check_eigen(eigen, ws, groups, datafit);
    const double* spreads = nullptr;
    if (config.spreads) {
        DUNMO_CHECK_EQ(config.spreads->size(), beta.size(),
                       "block_cd: one column spread per coefficient expected");
        spreads = config.spreads->data();
    }
    Vector& r = residual;
    if (ws.empty()) return unchanged(std::move(beta), std::move(r), datafit, penalty, groups);
    BlockCdResult out;
    const GroupKernel kernel(X, datafit, ws, groups);
    StepBuffers buf(max_group_size(ws, groups), kernel.scratch_size(), kernel.pieces());
    // (multitask least squares sweeps in blocks on either solver, with a pool of any size or
    // none, so that its numbers never depend on the pool)
    // (steps that move an intercept with their group run on the calling thread)
    std::optional<GroupEigen> uncentred;
    if (eigen && eigen->intercept != GroupEigen::kNone &&
        !intercept_is_free(*eigen, penalty, groups, beta)) {
        uncentred = without_centred_groups(*eigen);
        eigen = &*uncentred;
    }
    const bool centring = eigen && eigen->intercept != GroupEigen::kNone;
    DUNMO_CHECK(!centring || eigen->intercept < beta.size(),
                "block_cd: intercept column {} out of range", eigen->intercept);
    std::optional<detail::TaskBlockSweep> blocked =
        centring ? std::nullopt
                 : detail::TaskBlockSweep::make(X, datafit, ws, groups, config.inner_gram);
    std::optional<TeamSweep> team;
    if (!centring && !blocked && pool && pool->size() > 1 && kernel.pieces() > 1)
        team.emplace(*pool, ws, groups, kernel);
    GroupOps ops{ws,
                 lipschitz,
                 X,
                 datafit,
                 penalty,
                 groups,
                 kernel,
                 buf,
                 eigen,
                 spreads,
                 team ? &*team : nullptr,
                 blocked ? &*blocked : nullptr,
                 pool};
    CdConfig cfg = config;  // the caller's Anderson memory is not read (see the header)
    cfg.acceleration = eigen ? kExactStepAndersonMemory : kBlockAndersonMemory;
    const detail::PhasedResult pr = detail::phased_descent(ops, ws.size(), beta, r, cfg);
    datafit.settle(r);
    out.iters = pr.iters;
    out.objective = pr.objective;
    out.converged = pr.converged;
    out.beta = std::move(beta);
    out.residual = std::move(r);
    return out;
}

}  // namespace

BlockCdResult block_cd_solve_subset(Vector beta, Vector residual, std::span<const std::size_t> ws,
                                    VecView lipschitz, const design::DesignMatrix& X,
                                    const datafit::Datafit& datafit,
                                    const penalty::GroupPenalty& penalty, const Groups& groups,
                                    const CdConfig& config, const GroupEigen* eigen) {
    return solve(std::move(beta), std::move(residual), ws, lipschitz, X, datafit, penalty, groups,
                 config, eigen, nullptr);
}

BlockCdResult block_cd_solve_subset_parallel(Vector beta, std::span<const std::size_t> ws,
                                             VecView lipschitz, const design::DesignMatrix& X,
                                             const datafit::Datafit& datafit,
                                             const penalty::GroupPenalty& penalty,
                                             const Groups& groups, const CdConfig& config,
                                             ThreadPool* pool, const GroupEigen* eigen) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    Vector r = datafit.init_residual(X, beta);
    return block_cd_solve_subset_parallel(std::move(beta), std::move(r), ws, lipschitz, X, datafit,
                                          penalty, groups, config, pool, eigen);
}

BlockCdResult block_cd_solve_subset_parallel(Vector beta, Vector residual,
                                             std::span<const std::size_t> ws, VecView lipschitz,
                                             const design::DesignMatrix& X,
                                             const datafit::Datafit& datafit,
                                             const penalty::GroupPenalty& penalty,
                                             const Groups& groups, const CdConfig& config,
                                             ThreadPool* pool, const GroupEigen* eigen) {
    return solve(std::move(beta), std::move(residual), ws, lipschitz, X, datafit, penalty, groups,
                 config, eigen, pool != nullptr ? pool : &global_pool());
}

}  // namespace dunmo::solver
