// Multitask least-squares sweeps in blocks of groups, shared by a team in fixed row pieces
// (task_block_sweep.hpp).
// Legend: T tasks, n inner rows, column j of the inner design x_j, r_t task t's residual rows,
// d_bt the change of group b's coefficient of task t, G_ba = x_{j_b} . x_{j_a}.
#include "task_block_sweep.hpp"

#include <algorithm>
#include <cmath>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/solver/thread_pool.hpp"

namespace dunmo::solver::detail {

// Accepts only an unweighted least-squares fit on a multitask design whose inner matrix is dense
// and column-major, and only when every working-set group is exactly the T coefficients of one
// inner column; anything else returns nullopt.
std::optional<TaskBlockSweep> TaskBlockSweep::make(const design::DesignMatrix& X,
                                                   const datafit::Datafit& datafit,
                                                   std::span<const std::size_t> ws,
                                                   const Groups& groups) {
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    const auto* mt = dynamic_cast<const design::MultiTaskDesign*>(&X);
    if (!ls || !mt || ls->sample_weights() || ls->tied_samples() != 0) return std::nullopt;
    const auto* d = dynamic_cast<const design::DenseMatrix*>(&mt->inner());
    if (!d || d->x().layout() != Layout::ColMajor) return std::nullopt;
    const std::size_t T = mt->n_tasks(), n = d->x().rows();
    // y must hold all tasks back to back, n rows each, which is how sweep addresses task t's
    // residual at r.data() + t * n.
    if (n * T != X.n_samples() || ls->y().size() != n * T) return std::nullopt;
    for (std::size_t g : ws) {
        const auto members = groups.members(g);
        if (members.size() != T) return std::nullopt;
        // Member c must be j * T + c, so members[0] / T recovers the inner column j. With T = 3,
        // group {6, 7, 8} maps to column 2, while {6, 8, 7} is refused.
        const std::size_t j = members[0] / T;
        for (std::size_t c = 0; c < T; ++c)
            if (members[c] != j * T + c) return std::nullopt;
    }
    return TaskBlockSweep(d->x().data(), n, T);
}

TaskBlockSweep::TaskBlockSweep(const double* x, std::size_t rows, std::size_t tasks)
    : x_(x), rows_(rows), tasks_(tasks) {
    // The number of pieces depends only on the row count, never on the team, so the piece-ordered
    // sums in sweep come out the same for any team size.
    const std::size_t P = std::clamp<std::size_t>(rows / kTaskPieceRows, 1, kTaskMaxPieces);
    // whole cache lines per piece
    const std::size_t chunk = ((rows + P - 1) / P + 7) / 8 * 8;
    bounds_.assign(P + 1, 0);
    // min keeps the last bound at rows. Example: with rows = 1000 and P = 3, chunk is 334 rounded
    // up to 336, giving bounds 0, 336, 672, 1000.
    for (std::size_t q = 1; q <= P; ++q) bounds_[q] = std::min(rows, q * chunk);
}

std::size_t TaskBlockSweep::work(std::size_t groups) const {
    // (the dot and the update of every member: 2 T n per group)
    return groups * 2 * tasks_ * rows_;
}

std::size_t TaskBlockSweep::team_for(std::size_t groups, std::size_t pool_size) const {
    const std::size_t P = bounds_.size() - 1;
    // With fewer than two pieces or too little work, the sweep runs on the caller alone.
    if (P < 2 || work(groups) < kTaskMinSweepWork) return 1;
    // The team is also capped by the work of one full block divided by kTaskMemberWork, and it is
    // never below one.
    const std::size_t block = kTaskBlockGroups * 2 * tasks_ * rows_;
    return std::min({pool_size, P, std::max<std::size_t>(1, block / kTaskMemberWork)});
}

TaskBlockSweep::GramCache& TaskBlockSweep::cache_for(std::span<const std::size_t> items,
                                                     std::size_t n_blocks) {
    // clock_ orders the two cache entries by last use. On a hit the entry keeps its Gram blocks
    // and done flags.
    ++clock_;
    for (GramCache& c : caches_)
        if (std::equal(items.begin(), items.end(), c.items.begin(), c.items.end())) {
            c.used = clock_;
            return c;
        }
    // On a miss the entry used least recently is replaced; on equal use the first entry is taken.
    // Its Gram values and done flags are reset, so every block is formed again.
    GramCache& c = caches_[0].used <= caches_[1].used ? caches_[0] : caches_[1];
    c.items.assign(items.begin(), items.end());
    c.gram.assign(n_blocks * kTaskBlockGroups * kTaskBlockGroups, 0.0);
    c.done.assign(n_blocks, 0);
    c.used = clock_;
    return c;
}

SweepOutcome TaskBlockSweep::sweep(std::span<const std::size_t> items,
                                   std::span<const std::size_t> ws, const Groups& groups,
                                   VecView lipschitz, Vector& beta, Vector& r, ThreadPool* pool,
                                   std::size_t team, const Step& step) {
    constexpr std::size_t B = kTaskBlockGroups;
    const std::size_t T = tasks_, n = rows_, P = bounds_.size() - 1;
    // the groups that can move, in order, and their inner columns
    std::vector<std::size_t> list, col;
    list.reserve(items.size());
    // Groups with a zero Lipschitz constant are left out. They take no step, and they are not
    // placed in any block.
    for (std::size_t i : items)
        if (lipschitz[ws[i]] != 0.0) {
            list.push_back(i);
            col.push_back(groups.members(ws[i])[0] / T);
        }
    SweepOutcome out;
    const std::size_t m = list.size();
    if (m == 0) return out;
    const std::size_t n_blocks = (m + B - 1) / B;
    // known is copied from the cache's done flags before the sweep starts. The flags are set only
    // after the sweep, so every member sees the same choice for each block.
    GramCache& cache = cache_for(items, n_blocks);
    // blocks whose Gram entries are known from an earlier sweep; this sweep forms the others
    // (and writes the cache for those only)
    const std::vector<char> known(cache.done.begin(), cache.done.end());
    // per block parity: gradient parts P x B x T and Gram parts P x B x B, by piece
    std::vector<double> part(2 * P * B * T), gpart(2 * P * B * B);
    // beta stays at its old values for the whole sweep because every member reads it to compute d.
    // Only member 0 writes zs, and zs is copied to beta at the end.
    std::vector<double> zs(m * T);  // the new coefficients, written to beta after the sweep
    // Gradients are divided by n * T, the total number of samples across all tasks.
    const auto nf = static_cast<double>(n * T);

    const std::function<void(std::size_t, std::size_t, TeamBarrier&)> body =
        [&](std::size_t member, std::size_t size, TeamBarrier& barrier) {
            // Members take contiguous runs of pieces. Example: with P = 4 and three members, the
            // runs are [0,1), [1,2) and [2,4).
            const std::size_t q0 = P * member / size, q1 = P * (member + 1) / size;
            std::vector<double> g(B * T), d(B * T), gram(B * B, 0.0), scratch(T);
            std::vector<char> moved(B, 0);
            for (std::size_t k = 0; k < n_blocks; ++k) {
                const std::size_t b0 = k * B, nb = std::min(B, m - b0);
                // Block parts alternate between two buffers. Block k+2 reuses block k's buffer
                // only after every member has passed block k+1's barrier, which means all reads of
                // block k are finished.
                double* pk = part.data() + (k % 2) * P * B * T;
                double* gk = gpart.data() + (k % 2) * P * B * B;
                const bool form = known[k] == 0;
                // the parts of this member's pieces: x_b[a:e] . r_t[a:e], and x_b . x_a
                for (std::size_t q = q0; q < q1; ++q) {
                    const std::size_t a = bounds_[q], len = bounds_[q + 1] - a;
                    for (std::size_t b = 0; b < nb; ++b) {
                        const double* xb = x_ + col[b0 + b] * n + a;
                        for (std::size_t t = 0; t < T; ++t)
                            pk[(q * B + b) * T + t] =
                                blas::ddot(len, xb, 1, r.data() + t * n + a, 1);
                        if (form)
                            for (std::size_t c = 0; c < b; ++c)
                                gk[(q * B + b) * B + c] =
                                    blas::ddot(len, xb, 1, x_ + col[b0 + c] * n + a, 1);
                    }
                }
                // One barrier per block is needed before the parts are summed. No barrier is
                // needed after the residual update, because each member later reads only the
                // residual rows of its own pieces, which it updated itself.
                barrier.arrive_and_wait();
                // every member sums the parts in piece order and takes the same steps
                if (form) {
                    // Only the strict lower triangle, c < b, is summed and cached. The diagonal is
                    // never used.
                    for (std::size_t b = 0; b < nb; ++b)
                        for (std::size_t c = 0; c < b; ++c) {
                            double s = gk[b * B + c];
                            for (std::size_t q = 1; q < P; ++q) s += gk[(q * B + b) * B + c];
                            gram[b * B + c] = s;
                        }
                    // Every member computes the same Gram block, so member 0 alone stores it.
                    if (member == 0)
                        std::copy(gram.begin(), gram.end(), cache.gram.begin() + k * B * B);
                } else {
                    std::copy_n(cache.gram.begin() + k * B * B, B * B, gram.begin());
                }
                // The dots were taken against the residual as it stood at the start of the block.
                // Adding G_ba d_a brings in the moves of the block's earlier groups without
                // another pass over the rows.
                for (std::size_t b = 0; b < nb; ++b) {
                    const std::size_t gi = ws[list[b0 + b]];
                    const auto members = groups.members(gi);
                    double* gb = g.data() + b * T;
                    for (std::size_t t = 0; t < T; ++t) {
                        double s = pk[b * T + t];
                        for (std::size_t q = 1; q < P; ++q) s += pk[(q * B + b) * T + t];
                        gb[t] = s;
                    }
                    // + G_ba d_a for the block's earlier groups that moved
                    for (std::size_t c = 0; c < b; ++c) {
                        if (!moved[c]) continue;
                        const double G = gram[b * B + c];
                        for (std::size_t t = 0; t < T; ++t) gb[t] += G * d[c * T + t];
                    }
                    for (std::size_t t = 0; t < T; ++t) gb[t] /= nf;
                    // step replaces gb's gradient with the group's new coefficients in place, as
                    // the difference taken from beta below shows.
                    step(gi, lipschitz[gi], members, std::span<double>(gb, T), scratch.data());
                    double s2 = 0.0;
                    bool mv = false;
                    for (std::size_t t = 0; t < T; ++t) {
                        // d and moved are computed identically by every member, so each member can
                        // apply its own residual update without any communication.
                        const double dt = gb[t] - beta[members[t]];
                        d[b * T + t] = dt;
                        if (dt != 0.0) {
                            s2 += dt * dt;
                            mv = true;
                        }
                    }
                    moved[b] = mv ? 1 : 0;
                    // zs and out are shared across members, so only member 0 writes them.
                    if (member == 0) {
                        std::copy_n(gb, T, zs.begin() + (b0 + b) * T);
                        const double c2 = std::sqrt(s2);
                        // The group's change is the Euclidean norm over its T tasks. A NaN norm
                        // sets saw_nan and does not enter max_change.
                        if (std::isnan(c2))
                            out.saw_nan = true;
                        else
                            out.max_change = std::max(out.max_change, c2);
                    }
                }
                // r_t[a:e] += d_bt x_b[a:e] over this member's pieces
                for (std::size_t q = q0; q < q1; ++q) {
                    // Each member updates only the rows of its own pieces, so no two members write
                    // the same residual entries.
                    const std::size_t a = bounds_[q], len = bounds_[q + 1] - a;
                    for (std::size_t b = 0; b < nb; ++b) {
                        if (!moved[b]) continue;
                        const double* xb = x_ + col[b0 + b] * n + a;
                        for (std::size_t t = 0; t < T; ++t)
                            if (d[b * T + t] != 0.0)
                                blas::daxpy(len, d[b * T + t], xb, r.data() + t * n + a);
                    }
                }
            }
        };
    // Without a pool, or with a team of one, the body runs on the caller with a one-member
    // barrier.
    if (pool && team > 1) {
        pool->run_team(team, body);
    } else {
        TeamBarrier alone(1);
        body(0, 1, alone);
    }
    // Every block now has its Gram entries cached for the next sweep over the same items.
    std::fill(cache.done.begin(), cache.done.end(), 1);
    for (std::size_t b = 0; b < m; ++b) {
        const auto members = groups.members(ws[list[b]]);
        for (std::size_t t = 0; t < T; ++t) {
            const double z = zs[b * T + t];
            // Only coefficients whose value changed are written back.
            if (z - beta[members[t]] != 0.0) beta[members[t]] = z;
        }
    }
    return out;
}

}  // namespace dunmo::solver::detail
