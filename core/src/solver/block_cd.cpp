// Block coordinate descent: group step constants, sequential and parallel sweeps.
// Legend: L_g group step constant, z the gathered group step beta_g - grad_g / L_g, r the
// residual kept current by the solver (r = X beta - y for least squares).
#include "dunmo/solver/block_cd.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "dunmo/blas.hpp"
#include "dunmo/error.hpp"
#include "dunmo/solver/thread_pool.hpp"

namespace dunmo::solver {

namespace {

// Upper bound of the top eigenvalue of the symmetric k x k matrix a (column-major, destroyed):
// cyclic Jacobi rotations until the off-diagonal mass is negligible against the Frobenius
// norm, then max_i a_ii + ||offdiag(a)||_F, which bounds every eigenvalue from above (Weyl).
// The tolerance is relative, so tiny-scaled columns are resolved as well as unit ones.
double jacobi_top_eigen_bound(std::vector<double>& a, std::size_t k) {
    auto at = [&](std::size_t i, std::size_t j) -> double& { return a[i + j * k]; };
    auto off_norm = [&] {
        double s = 0.0;
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t i = 0; i < j; ++i) s += 2.0 * at(i, j) * at(i, j);
        return std::sqrt(s);
    };
    double frob = 0.0;
    for (double v : a) frob += v * v;
    frob = std::sqrt(frob);
    if (!(frob > 0.0)) return frob == 0.0 ? 0.0 : frob;  // zero block, or NaN passed on
    for (int sweep = 0; sweep < 100; ++sweep) {
        if (!(off_norm() > 1e-15 * frob)) break;
        for (std::size_t p = 0; p + 1 < k; ++p) {
            for (std::size_t q = p + 1; q < k; ++q) {
                const double apq = at(p, q);
                if (std::fabs(apq) < 1e-300) continue;
                const double h = at(q, q) - at(p, p);
                double t;
                if (std::fabs(h) > std::fabs(apq) * 1e100) {
                    t = apq / h;
                } else {
                    const double theta = (0.5 * h) / apq;
                    t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                    if (theta < 0.0) t = -t;
                }
                at(p, p) -= t * apq;
                at(q, q) += t * apq;
                at(p, q) = at(q, p) = 0.0;
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                const double tau = s / (1.0 + c);
                for (std::size_t m = 0; m < k; ++m) {
                    if (m == p || m == q) continue;
                    const double g = at(m, p), h2 = at(m, q);
                    at(m, p) = at(p, m) = g - s * (h2 + tau * g);
                    at(m, q) = at(q, m) = h2 + s * (g - tau * h2);
                }
            }
        }
    }
    double top = at(0, 0);
    for (std::size_t i = 1; i < k; ++i) top = std::max(top, at(i, i));
    return top + off_norm();
}

// Upper bound of the top eigenvalue of a large PSD Gram block: min(trace, max Gershgorin row).
double gram_bound_large(const std::vector<double>& a, std::size_t k) {
    double trace = 0.0, row_max = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        trace += a[i + i * k];
        double row = 0.0;
        for (std::size_t j = 0; j < k; ++j) row += std::fabs(a[i + j * k]);
        row_max = std::max(row_max, row);
    }
    return std::min(trace, row_max);
}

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

// Applies the new coefficients z of group g's members to beta and r; returns sum of d^2.
double apply_group(std::span<const std::size_t> members, std::span<const double> z,
                   std::span<const double> beta_ref, Vector& beta, Vector& r,
                   const design::DesignMatrix& X) {
    double s = 0.0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::size_t j = members[i];
        const double d = z[i] - beta_ref[j];
        if (d != 0.0) {
            X.col_axpy(j, d, r);  // r += d * X[:, j]
            beta[j] = z[i];
            s += d * d;
        }
    }
    return s;
}

// z = prox_g(beta_g - grad_g / L_g, 1 / L_g), gradients at residual r.
void group_step(std::size_t g, double L, std::span<const std::size_t> members,
                std::span<const double> beta, VecView r, std::span<double> z,
                const design::DesignMatrix& X, const datafit::Datafit& datafit,
                const penalty::GroupPenalty& penalty) {
    for (std::size_t i = 0; i < members.size(); ++i)
        z[i] = beta[members[i]] - datafit.coord_grad(X, members[i], r) / L;
    penalty.prox_group(g, z, 1.0 / L);
}

// One Gauss-Seidel sweep over the working set, updating beta and r in place.
SweepChange sequential_sweep(std::span<const std::size_t> ws, VecView lipschitz, Vector& beta,
                             Vector& r, std::vector<double>& zbuf, const design::DesignMatrix& X,
                             const datafit::Datafit& datafit,
                             const penalty::GroupPenalty& penalty, const Groups& groups) {
    SweepChange change;
    for (std::size_t g : ws) {
        const double L = lipschitz[g];
        if (L == 0.0) continue;
        const auto members = groups.members(g);
        std::span<double> z(zbuf.data(), members.size());
        group_step(g, L, members, beta, r, z, X, datafit, penalty);
        change.add(apply_group(members, z, beta, beta, r, X));
    }
    return change;
}

double objective_at(const Vector& beta, const Vector& r, const datafit::Datafit& datafit,
                    const penalty::GroupPenalty& penalty, const Groups& groups) {
    return datafit.value(r) + penalty.value(beta, groups);
}

bool sweep_converged(const SweepChange& c, double objective, double tol) {
    // A NaN change or objective is never convergence.
    return !c.saw_nan && !std::isnan(objective) && c.max_change < tol;
}

}  // namespace

Vector group_lipschitz_cache(const design::DesignMatrix& X, const Groups& groups) {
    const std::size_t G = groups.n_groups();
    const std::size_t n = X.n_samples();
    Vector lip(G, 0.0);
    if (n == 0) return lip;  // no rows: nothing to fit
    const double nf = static_cast<double>(n);
    std::vector<double> gram;
    for (std::size_t g = 0; g < G; ++g) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        if (k == 0) continue;
        if (k == 1) {
            lip[g] = X.col_sq_norm(members[0]) / nf;
            continue;
        }
        // B: n x k row-major copy = column-major k x n; gram = B^T B / n  (k x k)
        const Matrix B = X.columns(members);
        gram.assign(checked_mul(k, k, "group Gram size"), 0.0);
        blas::dgemm_colmajor(false, true, k, k, n, 1.0 / nf, B.data(), k, B.data(), k, 0.0,
                             gram.data(), k);
        const double bound = k <= kExactEigenMaxGroup ? jacobi_top_eigen_bound(gram, k)
                                                      : gram_bound_large(gram, k);
        lip[g] = bound > 0.0 || std::isnan(bound) ? bound : 0.0;
    }
    return lip;
}

BlockCdResult block_cd_solve_subset_with_cache(Vector beta, std::span<const std::size_t> ws,
                                               VecView lipschitz, const design::DesignMatrix& X,
                                               const datafit::Datafit& datafit,
                                               const penalty::GroupPenalty& penalty,
                                               const Groups& groups, const CdConfig& config) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    check_working_set(ws, lipschitz, groups, beta.size());
    Vector r = datafit.init_residual(X, beta);
    BlockCdResult out;
    if (ws.empty()) {
        out.objective = objective_at(beta, r, datafit, penalty, groups);
        out.converged = true;
        out.beta = std::move(beta);
        return out;
    }
    std::vector<double> zbuf(max_group_size(ws, groups));
    for (std::size_t sweep = 1; sweep <= config.max_iter; ++sweep) {
        const SweepChange c =
            sequential_sweep(ws, lipschitz, beta, r, zbuf, X, datafit, penalty, groups);
        out.objective = objective_at(beta, r, datafit, penalty, groups);
        out.iters = sweep;
        if (sweep_converged(c, out.objective, config.tol)) {
            out.converged = true;
            break;
        }
    }
    out.beta = std::move(beta);
    return out;
}

BlockCdResult block_cd_solve_subset_parallel_with_cache(
    Vector beta, std::span<const std::size_t> ws, VecView lipschitz,
    const design::DesignMatrix& X, const datafit::Datafit& datafit,
    const penalty::GroupPenalty& penalty, const Groups& groups, const CdConfig& config,
    ThreadPool* pool) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    check_working_set(ws, lipschitz, groups, beta.size());
    Vector r = datafit.init_residual(X, beta);
    BlockCdResult out;
    if (ws.empty()) {
        out.objective = objective_at(beta, r, datafit, penalty, groups);
        out.converged = true;
        out.beta = std::move(beta);
        return out;
    }
    if (config.max_iter == 0) {
        out.beta = std::move(beta);
        return out;
    }
    ThreadPool& workers = pool != nullptr ? *pool : global_pool();
    const std::size_t n = r.size();
    const std::size_t m = ws.size();

    // Every item owns a slice of zs (its group's new coefficients) and its change norm, so
    // workers never share output memory; offsets are fixed once per solve.
    std::vector<std::size_t> offset(m + 1, 0);
    for (std::size_t i = 0; i < m; ++i) offset[i + 1] = offset[i] + groups.members(ws[i]).size();
    std::vector<double> zs(offset.back());
    std::vector<double> change_sq(m);
    // The residual change X D is summed in fixed pieces of the item list, each into its own
    // buffer, then added row by row in piece order: the arithmetic never depends on how the
    // pool splits the work. The piece count depends only on n and m (memory bounded).
    const std::size_t n_parts = std::max<std::size_t>(
        1, std::min({m, kMaxResidualParts, kResidualPartsBudget / std::max<std::size_t>(n, 1)}));
    const std::size_t part_size = (m + n_parts - 1) / n_parts;
    std::vector<double> parts(checked_mul(n_parts, n, "parallel residual buffers"));
    std::vector<double> zbuf(max_group_size(ws, groups));
    Vector beta_snap(beta.size()), r_snap(n), dr(n);
    double obj_prev = objective_at(beta, r, datafit, penalty, groups);
    // A sweep too small to repay waking the workers runs its pieces on this thread: the same
    // pieces, so the same arithmetic.
    const bool inline_sweep = offset.back() == 0 || n < kParallelMinWork / offset.back();
    auto run = [&](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
        if (inline_sweep)
            body(0, count);
        else
            workers.for_each_piece(count, body);
    };

    for (std::size_t sweep = 1; sweep <= config.max_iter; ++sweep) {
        std::copy(beta.begin(), beta.end(), beta_snap.begin());
        std::copy(r.begin(), r.end(), r_snap.begin());
        // 1. Jacobi steps: every group step from the snapshot.
        run(m, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t g = ws[i];
                const double L = lipschitz[g];
                const auto members = groups.members(g);
                std::span<double> z(zs.data() + offset[i], members.size());
                change_sq[i] = 0.0;
                if (L == 0.0) {  // never updated: its step is no move
                    for (std::size_t k = 0; k < members.size(); ++k) z[k] = beta_snap[members[k]];
                    continue;
                }
                group_step(g, L, members, beta_snap, r_snap, z, X, datafit, penalty);
                double s = 0.0;
                for (std::size_t k = 0; k < members.size(); ++k) {
                    const double d = z[k] - beta_snap[members[k]];
                    s += d * d;
                }
                change_sq[i] = s;
            }
        });
        // 2. The residual change of each piece: parts[q] = sum over its items of X_g d_g.
        run(n_parts, [&](std::size_t begin, std::size_t end) {
            for (std::size_t q = begin; q < end; ++q) {
                std::span<double> part(parts.data() + q * n, n);
                std::fill(part.begin(), part.end(), 0.0);
                for (std::size_t i = q * part_size; i < std::min(m, (q + 1) * part_size); ++i) {
                    if (change_sq[i] == 0.0) continue;
                    const auto members = groups.members(ws[i]);
                    for (std::size_t k = 0; k < members.size(); ++k) {
                        const double d = zs[offset[i] + k] - beta_snap[members[k]];
                        if (d != 0.0) X.col_axpy(members[k], d, part);  // part += d X[:, j]
                    }
                }
            }
        });
        // 3. dr = sum of the pieces, row by row in piece order.
        run(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                double v = 0.0;
                for (std::size_t q = 0; q < n_parts; ++q) v += parts[q * n + row];
                dr[row] = v;
            }
        });
        SweepChange c;
        for (std::size_t i = 0; i < m; ++i) c.add(change_sq[i]);
        // 4. Take the Jacobi step, halved until the objective decreases. Each group step alone
        // descends (L_g bounds the group's curvature), so by convexity the step scaled by
        // 1/m, the average of the single-group steps, cannot increase the objective: the
        // search ends by then. Only a NaN or a step lost in rounding gets there; that sweep
        // is run sequentially instead.
        const bool moved = c.saw_nan || c.max_change > 0.0;
        double obj = obj_prev;
        bool accepted = !moved;
        for (double t = 1.0; moved && t * static_cast<double>(m) >= 0.5; t *= 0.5) {
            for (std::size_t i = 0; i < m; ++i) {
                const auto members = groups.members(ws[i]);
                for (std::size_t k = 0; k < members.size(); ++k) {
                    const std::size_t j = members[k];
                    const double z = zs[offset[i] + k];
                    beta[j] = t == 1.0 ? z : beta_snap[j] + t * (z - beta_snap[j]);
                }
            }
            for (std::size_t row = 0; row < n; ++row) r[row] = r_snap[row] + t * dr[row];
            obj = objective_at(beta, r, datafit, penalty, groups);
            if (obj < obj_prev) {
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            std::copy(beta_snap.begin(), beta_snap.end(), beta.begin());
            std::copy(r_snap.begin(), r_snap.end(), r.begin());
            c = sequential_sweep(ws, lipschitz, beta, r, zbuf, X, datafit, penalty, groups);
            obj = objective_at(beta, r, datafit, penalty, groups);
        }
        obj_prev = obj;
        out.objective = obj;
        out.iters = sweep;
        if (sweep_converged(c, obj, config.tol)) {
            out.converged = true;
            break;
        }
    }
    out.beta = std::move(beta);
    return out;
}

}  // namespace dunmo::solver
