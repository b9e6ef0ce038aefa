// Group screening rules and KKT checks.
// Legend: grad_g the loss gradient over group g's members at the given residual.
#include "dunmo/solver/block/block_screening.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <cmath>
#include <optional>
#include <vector>

#include "dunmo/error.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "solver/path/stationarity.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "solver/block/task_columns.hpp"

namespace dunmo::solver {

namespace {

// The fused multitask reads of group_grad, where X, the loss and r allow them.
std::optional<detail::TaskColumns> task_columns(const design::DesignMatrix& X,
                                                const datafit::Datafit& df, VecView r) {
    return r.contiguous() && r.size() == X.n_samples() ? detail::TaskColumns::of(X, df)
                                                       : std::nullopt;
}

// grad_g into buf: member by member (Datafit::coord_grad at residual r), or, for a group of
// one column of every task under `tc`, X_j^T r_t / n for all tasks in one read of the column.
std::span<const double> group_grad(const design::DesignMatrix& X, const datafit::Datafit& df,
                                   VecView r, std::span<const std::size_t> members,
                                   std::vector<double>& buf,
                                   const std::optional<detail::TaskColumns>& tc) {
    buf.resize(members.size());
    if (const std::optional<std::size_t> j = tc ? tc->column(members) : std::nullopt) {
        tc->dots(*j, r.data(), buf.data());
        const auto n = static_cast<double>(X.n_samples());
        for (double& v : buf) v /= n;
    } else {
        for (std::size_t i = 0; i < members.size(); ++i) buf[i] = df.coord_grad(X, members[i], r);
    }
    return {buf.data(), members.size()};
}

// Multitask groups whose gradients are read together: runs of adjacent inner columns, at most
// kTaskRunCols each (one product over a run's rows for all of its columns and tasks, instead of
// one per column). Fixed by the groups read, so the same numbers on any pool.
constexpr std::size_t kTaskRunCols = 64;
struct TaskRun {
    std::size_t first, count;  // positions in the list of groups
    std::size_t col;           // inner column of the first
};

// The runs of the ascending groups `gs`, or nothing unless every one is a group of one column
// of every task and r is finite (a product over a run's rows meets the zeros below a column's
// own rows: 0 times an infinite residual would make a NaN gradient).
std::optional<std::vector<TaskRun>> task_runs(const std::optional<detail::TaskColumns>& tc,
                                              std::span<const std::size_t> gs, const Groups& groups,
                                              VecView r) {
    if (!tc || gs.empty()) return std::nullopt;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (!std::isfinite(r[i])) return std::nullopt;
    std::vector<TaskRun> runs;
    for (std::size_t i = 0; i < gs.size(); ++i) {
        const std::optional<std::size_t> j = tc->column(groups.members(gs[i]));
        if (!j) return std::nullopt;
        if (!runs.empty() && runs.back().count < kTaskRunCols &&
            runs.back().col + runs.back().count == *j)
            ++runs.back().count;
        else
            runs.push_back({i, 1, *j});
    }
    return runs;
}

// The gradients of the runs' groups [begin, end) of runs: put(i, t, value) for the i-th group
// of gs and task t (X_j^T r_t / n).
template <class Put>
void run_gradients(const detail::TaskColumns& tc, std::span<const TaskRun> runs, std::size_t begin,
                   std::size_t end, VecView r, double n, Put&& put) {
    std::vector<double> out;
    for (std::size_t k = begin; k < end; ++k) {
        const TaskRun& run = runs[k];
        out.resize(run.count * tc.tasks);
        tc.block_dots(run.col, run.count, r.data(), out.data());
        for (std::size_t c = 0; c < run.count; ++c)
            for (std::size_t t = 0; t < tc.tasks; ++t)
                put(run.first + c, t, out[t * run.count + c] / n);
    }
}

// The entries of X that reading these groups' columns touches.
std::size_t entries_of(const design::DesignMatrix& X, const Groups& groups,
                       std::span<const std::size_t> gs) {
    std::size_t w = 0;
    for (std::size_t g : gs)
        for (std::size_t j : groups.members(g)) w += X.col_entries(j);
    return w;
}

// body(begin, end) over [0, n) items (groups or runs of them) of `work` entries of X in all: on
// as many of the pool's threads as the work repays (ThreadPool::threads_for), else on the
// caller alone.
void map_groups(ThreadPool* pool, std::size_t n, std::size_t work,
                const std::function<void(std::size_t, std::size_t)>& body) {
    const std::size_t threads = pool ? pool->threads_for(work) : 1;
    if (threads < 2)
        body(0, n);
    else
        pool->for_each_piece(n, body, threads);
}

// The gradients of the groups gs at residual r: put(i, k, value) for member k of group gs[i]
// (X_j^T r / n, as the datafit reads it). By runs of adjacent multitask columns where they
// apply, else group by group; on as many of the pool's threads as the entries read repay.
template <class Put>
void gradients_of(const design::DesignMatrix& X, const datafit::Datafit& datafit, VecView r,
                  const Groups& groups, std::span<const std::size_t> gs, ThreadPool* pool,
                  const Put& put) {
    const std::optional<detail::TaskColumns> tc = task_columns(X, datafit, r);
    const std::size_t work = pool ? entries_of(X, groups, gs) : 0;
    if (const auto runs = task_runs(tc, gs, groups, r)) {
        const auto n = static_cast<double>(X.n_samples());
        map_groups(pool, runs->size(), work, [&](std::size_t begin, std::size_t end) {
            run_gradients(*tc, *runs, begin, end, r, n, put);
        });
        return;
    }
    map_groups(pool, gs.size(), work, [&](std::size_t begin, std::size_t end) {
        std::vector<double> buf;
        for (std::size_t i = begin; i < end; ++i) {
            const std::span<const double> g =
                group_grad(X, datafit, r, groups.members(gs[i]), buf, tc);
            for (std::size_t k = 0; k < g.size(); ++k) put(i, k, g[k]);
        }
    });
}

IndexVector all_group_indices(std::size_t G) {
    IndexVector gs(G);
    for (std::size_t g = 0; g < G; ++g) gs[g] = g;
    return gs;
}

bool any_nonzero(VecView beta, std::span<const std::size_t> members) {
    for (std::size_t j : members)
        if (beta.at(j) != 0.0) return true;  // NaN counts as non-zero
    return false;
}

}  // namespace

double block_kkt_tol(double lambda) { return 1e-6 * std::fmax(lambda, 1e-12); }

double block_lambda_max(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                        const penalty::GroupPenalty& penalty, const Groups& groups) {
    return block_lambda_max_at(X, datafit, datafit.init_residual(X, Vector(X.n_features(), 0.0)),
                               penalty, groups);
}

double block_lambda_max_at(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                           VecView r0, const penalty::GroupPenalty& penalty, const Groups& groups,
                           ThreadPool* pool) {
    const std::size_t G = groups.n_groups();
    // no samples: a mean over none (0 / 0) says nothing, and every group stays at zero
    if (X.n_samples() == 0) return 0.0;
    // every group's gradient (its own entries: a coefficient may sit in two groups), then the
    // largest zero_lambda in group order on this thread
    std::vector<std::size_t> offset(G + 1, 0);
    for (std::size_t g = 0; g < G; ++g) offset[g + 1] = offset[g] + groups.members(g).size();
    Vector grads(offset[G]);
    gradients_of(X, datafit, r0, groups, all_group_indices(G), pool,
                 [&](std::size_t g, std::size_t k, double v) { grads[offset[g] + k] = v; });
    double result = 0.0;
    std::vector<double> ones;
    for (std::size_t g = 0; g < G; ++g) {
        const std::span<const double> grad(grads.data() + offset[g], offset[g + 1] - offset[g]);
        if (!std::all_of(grad.begin(), grad.end(), [](double d) { return std::isfinite(d); })) {
            // the data's gradient overflows or is undefined: no grid (lambda_grid says so),
            // unless the group is free (weight 0 and no part of its penalty at any gradient)
            ones.assign(grad.size(), 1.0);
            if (penalty.weights().at(g) == 0.0 && penalty.zero_lambda(g, ones) == 0.0) continue;
            return std::numeric_limits<double>::quiet_NaN();
        }
        const double v = penalty.zero_lambda(g, grad);
        // a finite gradient over a tiny weight leaves no grid
        if (std::isinf(v)) throw_lambda_max_overflow(LambdaMaxCause::Weights);
        if (v > result) result = v;
    }
    return result;
}

IndexVector block_strong_rule_screen(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                     VecView residual, const penalty::GroupPenalty& penalty,
                                     VecView beta, const Groups& groups, double lambda,
                                     double lambda_prev, const GroupGradients* known) {
    const double level = 2.0 * lambda - lambda_prev;
    if (known)
        DUNMO_CHECK(known->known.size() == groups.n_groups() && known->grad.size() == beta.size(),
                    "recorded gradients: {} groups and {} entries for {} groups and {} entries",
                    known->known.size(), known->grad.size(), groups.n_groups(), beta.size());
    IndexVector keep;
    std::vector<double> buf;
    const std::optional<detail::TaskColumns> tc = task_columns(X, datafit, residual);
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        const auto members = groups.members(g);
        if (any_nonzero(beta, members)) {
            keep.push_back(g);
            continue;
        }
        const double w = penalty.kkt_weight(g);
        if (w <= 0.0) {  // unpenalized
            keep.push_back(g);
            continue;
        }
        std::span<const double> grad_g;
        if (known && known->known[g]) {
            buf.resize(members.size());
            for (std::size_t i = 0; i < members.size(); ++i) buf[i] = known->grad[members[i]];
            grad_g = {buf.data(), members.size()};
        } else {
            grad_g = group_grad(X, datafit, residual, members, buf, tc);
        }
        const double gnorm = penalty.kkt_grad_norm(g, grad_g, level);
        if (gnorm >= level * w) keep.push_back(g);
    }
    return keep;
}

IndexVector block_gap_safe_screen(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                  VecView residual, VecView beta, VecView weights,
                                  const Groups& groups, double lambda, VecView lipschitz) {
    const std::size_t G = groups.n_groups();
    const double n = static_cast<double>(X.n_samples());
    const Vector grad = datafit.full_grad(X, residual);
    DUNMO_CHECK(weights.size() >= G, "{} group weights for {} groups", weights.size(), G);
    Vector gnorm(G, 0.0);
    for (std::size_t g = 0; g < G; ++g) {
        double s = 0.0;
        for (std::size_t j : groups.members(g)) s += grad.at(j) * grad.at(j);
        gnorm[g] = std::sqrt(s);
    }
    // dual scale K = 1 / max(1, max_g ||grad_g|| / (lambda w_g))
    double S = 0.0;
    for (std::size_t g = 0; g < G; ++g) {
        if (!(weights[g] > 0.0)) continue;
        const double ratio = gnorm[g] / (lambda * weights[g]);
        if (ratio > S) S = ratio;
    }
    const double K = S > 1.0 ? 1.0 / S : 1.0;
    double rho = 0.0;
    for (std::size_t i = 0; i < residual.size(); ++i) rho += residual[i] * residual[i];
    double omega = 0.0;
    for (std::size_t g = 0; g < G; ++g) {
        const double w = weights[g];
        if (!(w > 0.0)) continue;
        double s = 0.0;
        for (std::size_t j : groups.members(g)) s += beta.at(j) * beta.at(j);
        if (s > 0.0) omega += w * std::sqrt(s);
    }
    double delta = 0.0;
    for (std::size_t j = 0; j < beta.size() && j < grad.size(); ++j) delta += beta[j] * grad[j];
    // least-squares group-lasso primal and dual values
    const double primal = rho / (2.0 * n) + lambda * omega;
    const double dual = K * (1.0 - K / 2.0) * rho / n - K * delta;
    const double diff = primal - dual;
    const double gap = diff > 0.0 ? diff : 0.0;  // NaN counts as 0
    const double radius = std::sqrt(2.0 * gap / n);
    IndexVector keep;
    for (std::size_t g = 0; g < G; ++g) {
        const auto members = groups.members(g);
        if (any_nonzero(beta, members) || weights[g] <= 0.0) {
            keep.push_back(g);
            continue;
        }
        DUNMO_CHECK(g < lipschitz.size(), "group {} out of range for a cache of {} entries", g,
                    lipschitz.size());
        if (K * gnorm[g] + radius * std::sqrt(lipschitz[g] * n) >= lambda * weights[g])
            keep.push_back(g);
    }
    return keep;
}

IndexVector block_find_kkt_violators(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                     VecView residual, const penalty::GroupPenalty& penalty,
                                     std::span<const std::size_t> working_set, double lambda,
                                     double kkt_tol, const Groups& groups, GroupGradients* record,
                                     ThreadPool* pool) {
    // the groups outside the working set
    IndexVector todo;
    std::size_t next = 0;
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        while (next < working_set.size() && working_set[next] < g) ++next;
        if (next < working_set.size() && working_set[next] == g) {
            ++next;
            continue;
        }
        todo.push_back(g);
    }
    // their gradients, group by group (on the workers when the check is large enough)
    Vector local;
    Vector& grad = record ? record->grad : local;
    grad.resize(X.n_features());
    gradients_of(
        X, datafit, residual, groups, todo, pool,
        [&](std::size_t i, std::size_t k, double v) { grad.at(groups.members(todo[i])[k]) = v; });
    if (record) record->known.assign(groups.n_groups(), 0);
    IndexVector out;
    std::vector<double> buf;
    for (std::size_t g : todo) {
        const double w = penalty.kkt_weight(g);
        const double thresh = w > 0.0 || std::isnan(w) ? kkt_tol + lambda * w : kkt_tol;
        const auto members = groups.members(g);
        buf.resize(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) buf[i] = grad[members[i]];
        if (record) record->known[g] = 1;
        const double gnorm = penalty.kkt_grad_norm(g, buf, lambda);
        if (gnorm > thresh) out.push_back(g);
    }
    return out;
}

double block_largest_group_step(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                VecView residual, const penalty::GroupPenalty& penalty,
                                std::span<const double> beta, const Groups& groups,
                                VecView curvature, const Vector* spreads,
                                const GroupGradients* known, ThreadPool* pool, double lambda,
                                double* relative) {
    const std::size_t G = groups.n_groups();
    const bool use_known = known && known->known.size() == G && known->grad.size() == beta.size();
    // the gradients not known yet, in one pass
    IndexVector todo;
    for (std::size_t g = 0; g < G; ++g)
        if (!use_known || !known->known[g]) todo.push_back(g);
    Vector grad = use_known ? known->grad : Vector(beta.size(), 0.0);
    gradients_of(
        X, datafit, residual, groups, todo, pool,
        [&](std::size_t i, std::size_t k, double v) { grad.at(groups.members(todo[i])[k]) = v; });
    double largest = 0.0;
    if (relative) *relative = 0.0;
    std::vector<double> l1, v;
    for (std::size_t g = 0; g < G; ++g) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        l1.assign(k, 0.0);
        v.assign(k, 0.0);
        const auto form = penalty.l1_norm_form(g, beta, members, l1);
        if (!form) continue;
        double bn2 = 0.0;
        for (std::size_t j : members) bn2 += beta[j] * beta[j];
        const double bn = std::sqrt(bn2);
        if (std::isnan(bn)) return bn;
        if (bn > 0.0) {
            // v = grad + c b / |b| + ridge b + l1 sign(b), the l1 part's subgradient chosen
            // nearest where b_i = 0
            for (std::size_t i = 0; i < k; ++i) {
                const double b = beta[members[i]];
                const double s = grad[members[i]] + form->c * b / bn + form->ridge * b;
                v[i] = b != 0.0 ? s + std::copysign(l1[i], b) : penalty::soft(s, l1[i]);
            }
        } else {
            // a zero group: soft(grad, l1) beyond the ball of radius c
            double an2 = 0.0;
            for (std::size_t i = 0; i < k; ++i) {
                v[i] = penalty::soft(grad[members[i]], l1[i]);
                an2 += v[i] * v[i];
            }
            const double an = std::sqrt(an2);
            const double keep = an > form->c ? 1.0 - form->c / an : 0.0;
            for (double& e : v) e = std::isnan(an) ? an : e * keep;
        }
        detail::GroupSteps steps;
        double v2 = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t j = members[i];
            steps.add(v[i], spreads ? spreads->at(j) : 1.0, curvature[j]);
            v2 += v[i] * v[i];
        }
        const double step = steps.norm();
        if (relative) {
            const double level = detail::term_level(lambda, penalty.level_weight(g));
            const double rel = level > 0.0 ? std::sqrt(v2) / level : 0.0;
            if (!(rel <= *relative)) *relative = rel;
        }
        if (std::isnan(step)) return step;
        largest = std::fmax(largest, step);
    }
    return largest;
}

MemberStepUnits member_step_units(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                  const GroupEigen* eigen) {
    const std::size_t intercept = eigen ? eigen->intercept : GroupEigen::kNone;
    const std::size_t n = X.n_samples(), p = X.n_features();
    MemberStepUnits out{Vector(p, 0.0), Vector()};
    for (std::size_t j = 0; j < p; ++j) out.curvature[j] = datafit.coord_lipschitz(X, j);
    if (intercept == GroupEigen::kNone || n == 0) return out;
    const Vector ones(n, 1.0);
    const auto nf = static_cast<double>(n);
    out.spreads.assign(p, 1.0);
    for (std::size_t j = 0; j < p; ++j) {
        if (j == intercept) continue;
        const double m = X.col_dot(j, ones) / nf;
        // (cancellation may leave a constant column slightly negative: it never moves)
        const double h = std::fmax(X.col_sq_norm(j) / nf - m * m, 0.0);
        out.curvature[j] = h;
        out.spreads[j] = std::sqrt(h);
    }
    return out;
}

}  // namespace dunmo::solver
