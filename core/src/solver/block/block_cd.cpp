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
#include "solver/block/exact_group_step.hpp"
#include "solver/block/group_kernel.hpp"
#include "solver/block/task_block_sweep.hpp"

namespace dunmo::solver {

using parallel::TeamBarrier;
using parallel::TeamSpeed;
using parallel::global_pool;

using detail::GroupKernel;
using detail::group_step;
using detail::intercept_is_free;
using detail::step_scratch;
using detail::without_centred_groups;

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
    DUNMO_CHECK(exact_group_steps_apply(datafit, eigen),
                "block_cd: exact group steps need least squares "
                "without sample weights, or the model of their cache");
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

// One sweep's measure: the largest group change norm, and whether one of them was NaN. Kept
// squared (the root of the largest square is the largest root): no square root per step.
struct SweepChange {
    double max_sq = 0.0;
    bool saw_nan = false;
    void add(double s) {
        if (std::isnan(s))
            saw_nan = true;
        else if (s > max_sq)
            max_sq = s;
    }
    double max_change() const { return std::sqrt(max_sq); }
};

// Buffers of one group step, sized once per solve for the largest group (d serves as the
// step's scratch first: step_scratch entries).
struct StepBuffers {
    std::vector<double> z, d, scratch, part;
    InterruptPoll poll;  // the solve's work counter
    StepBuffers(std::size_t max_group, std::size_t scratch_size, std::size_t pieces)
        : z(max_group),
          d(step_scratch(max_group)),
          scratch(scratch_size),
          part(pieces * max_group) {}
};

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
// -(rho / s + m.d), s the intercept's curvature (its optimum given the step), counted in the
// group's change.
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
        kernel.grad(i, members, kernel.grad_input(i, r.data(), buf.scratch), z.data(),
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
            const double d0 = -(rho / eigen->intercept_curvature + md);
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
            return {c.max_change(), c.saw_nan};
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
        return {c.max_change(), c.saw_nan};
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
    return c.max_change();
}

BlockCdResult block_cd_solve_subset(Vector beta, std::span<const std::size_t> ws, VecView lipschitz,
                                    const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                    const penalty::GroupPenalty& penalty, const Groups& groups,
                                    const CdConfig& config, const GroupEigen* eigen,
                                    const SolveContext& context) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    Vector r = datafit.init_residual(X, beta);
    return block_cd_solve_subset(std::move(beta), std::move(r), ws, lipschitz, X, datafit, penalty,
                                 groups, config, eigen, context);
}

namespace {

// The solve behind both solvers: phased Gauss-Seidel sweeps with extrapolation, each sweep on
// the calling thread or, with a pool, shared by a team where the pieces repay it.
BlockCdResult solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                    VecView lipschitz, const design::DesignMatrix& X,
                    const datafit::Datafit& datafit, const penalty::GroupPenalty& penalty,
                    const Groups& groups, const CdConfig& config, const GroupEigen* eigen,
                    ThreadPool* pool, const SolveContext& context) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    DUNMO_CHECK_EQ(residual.size(), X.n_samples(),
                   "block_cd: residual length must equal n_samples");
    check_working_set(ws, lipschitz, groups, beta.size());
    check_eigen(eigen, ws, groups, datafit);
    const double* spreads = nullptr;
    if (context.spreads) {
        DUNMO_CHECK_EQ(context.spreads->size(), beta.size(),
                       "block_cd: one column spread per coefficient expected");
        spreads = context.spreads->data();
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
                 : detail::TaskBlockSweep::make(X, datafit, ws, groups, context.inner_gram);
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
    // (the exact steps' memory where a working group takes them: groups of one column never do)
    const bool exact =
        eigen && std::any_of(ws.begin(), ws.end(), [&](std::size_t g) { return eigen->has(g); });
    cfg.acceleration = exact ? kExactStepAndersonMemory : kBlockAndersonMemory;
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
                                    const CdConfig& config, const GroupEigen* eigen,
                                    const SolveContext& context) {
    return solve(std::move(beta), std::move(residual), ws, lipschitz, X, datafit, penalty, groups,
                 config, eigen, nullptr, context);
}

BlockCdResult block_cd_solve_subset_parallel(Vector beta, std::span<const std::size_t> ws,
                                             VecView lipschitz, const design::DesignMatrix& X,
                                             const datafit::Datafit& datafit,
                                             const penalty::GroupPenalty& penalty,
                                             const Groups& groups, const CdConfig& config,
                                             ThreadPool* pool, const GroupEigen* eigen,
                                             const SolveContext& context) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    Vector r = datafit.init_residual(X, beta);
    return block_cd_solve_subset_parallel(std::move(beta), std::move(r), ws, lipschitz, X, datafit,
                                          penalty, groups, config, pool, eigen, context);
}

BlockCdResult block_cd_solve_subset_parallel(
    Vector beta, Vector residual, std::span<const std::size_t> ws, VecView lipschitz,
    const design::DesignMatrix& X, const datafit::Datafit& datafit,
    const penalty::GroupPenalty& penalty, const Groups& groups, const CdConfig& config,
    ThreadPool* pool, const GroupEigen* eigen, const SolveContext& context) {
    return solve(std::move(beta), std::move(residual), ws, lipschitz, X, datafit, penalty, groups,
                 config, eigen, pool != nullptr ? pool : &global_pool(), context);
}

}  // namespace dunmo::solver
