// Multitask least-squares sweeps in blocks of groups, shared by a team in fixed row pieces
// (task_block_sweep.hpp).
// Legend: T tasks, n inner rows, column j of the inner design x_j, r_t task t's residual rows,
// d_bt the change of group b's coefficient of task t, G_ba = x_{j_b} . x_{j_a}.
#include "solver/block/task_block_sweep.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <utility>

#include "dunmo/blas.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "solver/block/task_columns.hpp"

namespace dunmo::solver::detail {

using parallel::TeamBarrier;

namespace {

// Row bounds of `pieces` pieces that share the multiply-adds of columns with leading rows `top`
// evenly (a triangular factor's first rows meet more columns), in whole cache lines.
std::vector<std::size_t> even_work_bounds(std::size_t rows, std::vector<std::size_t> top,
                                          std::size_t pieces) {
    std::sort(top.begin(), top.end());
    double total = 0.0;
    for (std::size_t h : top) total += static_cast<double>(h);
    std::vector<std::size_t> bounds(pieces + 1, rows);
    bounds[0] = 0;
    // walk the rows: row i meets the columns whose leading rows pass i
    std::size_t q = 1, short_cols = 0;
    double done = 0.0;
    for (std::size_t i = 0; i < rows && q < pieces; ++i) {
        while (short_cols < top.size() && top[short_cols] <= i) ++short_cols;
        done += static_cast<double>(top.size() - short_cols);
        while (q < pieces && done >= total * static_cast<double>(q) / static_cast<double>(pieces)) {
            bounds[q] = std::min(rows, std::max(bounds[q - 1], (i + 1 + 7) / 8 * 8));
            ++q;
        }
    }
    for (; q < pieces; ++q) bounds[q] = rows;
    return bounds;
}

}  // namespace

std::optional<TaskBlockSweep> TaskBlockSweep::make(const design::DesignMatrix& X,
                                                   const datafit::Datafit& datafit,
                                                   std::span<const std::size_t> ws,
                                                   const Groups& groups, const Vector* gram) {
    const std::optional<TaskColumns> tc = TaskColumns::of(X, datafit);
    if (!tc) return std::nullopt;
    const design::DenseMatrix* d = tc->inner;
    const std::size_t T = tc->tasks, n = tc->n;
    std::vector<std::size_t> col(ws.size()), top(ws.size());
    for (std::size_t i = 0; i < ws.size(); ++i) {
        const std::optional<std::size_t> j = tc->column(groups.members(ws[i]));
        if (!j) return std::nullopt;
        col[i] = *j;
        top[i] = d->col_rows(*j);
    }
    const std::size_t q = d->values().cols();
    const double* g = gram && gram->size() == q * q ? gram->data() : nullptr;
    // pieces by the design's shape alone (a power of two: teams of 2, 4, 8 share them evenly)
    const std::size_t P =
        std::bit_floor(std::clamp<std::size_t>(n / kTaskPieceRows, 1, kTaskMaxPieces));
    std::vector<std::size_t> tops(q);
    for (std::size_t j = 0; j < q; ++j) tops[j] = d->col_rows(j);
    return TaskBlockSweep(d->values().data(), n, T, std::move(col), std::move(top), g, q,
                          even_work_bounds(n, std::move(tops), P));
}

TaskBlockSweep::TaskBlockSweep(const double* x, std::size_t rows, std::size_t tasks,
                               std::vector<std::size_t> col, std::vector<std::size_t> top,
                               const double* gram, std::size_t cols,
                               std::vector<std::size_t> bounds)
    : x_(x),
      rows_(rows),
      tasks_(tasks),
      gram_(gram),
      cols_(cols),
      block_(gram ? kTaskKnownGramBlockGroups : kTaskBlockGroups),
      col_(std::move(col)),
      top_(std::move(top)),
      bounds_(std::move(bounds)) {}

std::size_t TaskBlockSweep::work(std::span<const std::size_t> items) const {
    // (the dot and the update of every member over the column's leading rows)
    std::size_t w = 0;
    for (std::size_t i : items) w += 2 * tasks_ * top_[i];
    return w;
}

std::size_t TaskBlockSweep::team_for(std::span<const std::size_t> items,
                                     std::size_t pool_size) const {
    const std::size_t units = bounds_.size() - 1;  // (a member takes whole pieces)
    const std::size_t w = work(items);
    if (units < 2 || items.empty() || w < kTaskMinSweepWork) return 1;
    const std::size_t blocks = (items.size() + block_ - 1) / block_;
    const std::size_t want =
        std::min({pool_size, units, std::max<std::size_t>(1, w / blocks / kTaskMemberWork)});
    // no more members than an even share of the pieces needs (4 pieces: 2 members, not 3)
    const std::size_t per = (units + want - 1) / want;
    return (units + per - 1) / per;
}

TaskBlockSweep::GramCache& TaskBlockSweep::cache_for(std::span<const std::size_t> items,
                                                     std::size_t n_blocks) {
    ++clock_;
    for (GramCache& c : caches_)
        if (std::equal(items.begin(), items.end(), c.items.begin(), c.items.end())) {
            c.used = clock_;
            return c;
        }
    GramCache& c = caches_[0].used <= caches_[1].used ? caches_[0] : caches_[1];
    c.items.assign(items.begin(), items.end());
    c.gram.assign(n_blocks * block_ * block_, 0.0);
    c.done.assign(n_blocks, 0);
    c.used = clock_;
    return c;
}

SweepOutcome TaskBlockSweep::sweep(std::span<const std::size_t> items,
                                   std::span<const std::size_t> ws, const Groups& groups,
                                   VecView lipschitz, Vector& beta, Vector& r, ThreadPool* pool,
                                   std::size_t team, const Step& step, const double* u) {
    const std::size_t B = block_;
    const std::size_t T = tasks_, n = rows_, P = bounds_.size() - 1, U = P * T;
    // the groups that can move, in order, their inner columns and leading rows
    std::vector<std::size_t> list, col, top;
    list.reserve(items.size());
    for (std::size_t i : items)
        if (lipschitz[ws[i]] != 0.0) {
            list.push_back(i);
            col.push_back(col_[i]);
            top.push_back(top_[i]);
        }
    SweepOutcome out;
    const std::size_t m = list.size();
    if (m == 0) return out;
    const std::size_t n_blocks = (m + B - 1) / B;
    // blocks whose Gram entries are known (copied from the given matrix once per list, or
    // formed by an earlier sweep); this sweep forms the others (and writes the cache for
    // those only)
    GramCache* cache = &cache_for(items, n_blocks);
    if (gram_ && cache->done[0] == 0) {
        // (gathered here once: the scattered reads of the q x q matrix miss the caches)
        for (std::size_t k = 0; k < n_blocks; ++k) {
            const std::size_t b0 = k * B, nb = std::min(B, m - b0);
            double* gk = cache->gram.data() + k * B * B;
            for (std::size_t c = 0; c < nb; ++c) {
                const double* gc = gram_ + col[b0 + c] * cols_;
                for (std::size_t b = c + 1; b < nb; ++b) gk[b * B + c] = gc[col[b0 + b]];
            }
        }
        std::fill(cache->done.begin(), cache->done.end(), 1);
    }
    const std::vector<char> known(cache->done.begin(), cache->done.end());
    // per block parity: gradient parts U x B (unit u = q T + t: piece q, task t) and Gram
    // parts P x B x B, by piece
    std::vector<double> part(2 * U * B), gpart(gram_ ? 0 : 2 * P * B * B);
    std::vector<double> zs(m * T);  // the new coefficients, written to beta after the sweep
    const auto nf = static_cast<double>(n * T);
    // rows of piece q within the leading `h` rows: [a, a + len)
    const auto span_of = [&](std::size_t q, std::size_t h) {
        const std::size_t a = bounds_[q], e = std::min(bounds_[q + 1], h);
        return std::pair<std::size_t, std::size_t>{a, e > a ? e - a : 0};
    };

    const std::function<void(std::size_t, std::size_t, TeamBarrier&)> body =
        [&](std::size_t member, std::size_t size, TeamBarrier& barrier) {
            // the member's pieces: [q0, q1), every task
            const std::size_t q0 = P * member / size, q1 = P * (member + 1) / size;
            // (one allocation per member and sweep: g and d B x T, formed Gram entries B x B,
            // the step's scratch 3 T and the dots T)
            std::vector<double> buf(2 * B * T + B * B + 4 * T, 0.0);
            double* const g = buf.data();
            double* const d = g + B * T;
            double* const formed = d + B * T;
            double* const scratch = formed + B * B;
            double* const dots = scratch + 3 * T;
            std::vector<char> moved(B, 0);
            for (std::size_t k = 0; k < n_blocks; ++k) {
                const std::size_t b0 = k * B, nb = std::min(B, m - b0);
                double* pk = part.data() + (k % 2) * U * B;
                double* gk = gpart.data() + (k % 2) * P * B * B;
                const bool form = known[k] == 0;
                // the parts of this member's pieces: x_b[rows] . r_t[rows] for every task, and
                // the Gram parts x_b[rows] . x_c[rows] (the column's rows are in cache)
                for (std::size_t b = 0; b < nb; ++b) {
                    const double* xb = x_ + col[b0 + b] * n;
                    for (std::size_t q = q0; q < q1; ++q) {
                        const auto [a, len] = span_of(q, top[b0 + b]);
                        // (the T tasks at once: one read of the column's rows)
                        if (len > 0)
                            blas::dgemv_colmajor(true, len, T, 1.0, r.data() + a, n, xb + a, 0.0,
                                                 dots);
                        for (std::size_t t = 0; t < T; ++t)
                            pk[(q * T + t) * B + b] = len > 0 ? dots[t] : 0.0;
                        if (!form) continue;
                        for (std::size_t c = 0; c < b; ++c) {
                            const auto [a2, len2] = span_of(q, std::min(top[b0 + b], top[b0 + c]));
                            gk[(q * B + b) * B + c] =
                                len2 == 0 ? 0.0
                                          : blas::ddot(len2, x_ + col[b0 + b] * n + a2, 1,
                                                       x_ + col[b0 + c] * n + a2, 1);
                        }
                    }
                }
                barrier.arrive_and_wait();
                // every member sums the parts in piece order and takes the same steps
                if (form) {
                    for (std::size_t b = 0; b < nb; ++b)
                        for (std::size_t c = 0; c < b; ++c) {
                            double s = gk[b * B + c];
                            for (std::size_t q = 1; q < P; ++q) s += gk[(q * B + b) * B + c];
                            formed[b * B + c] = s;
                        }
                    if (member == 0) std::copy_n(formed, B * B, cache->gram.begin() + k * B * B);
                }
                const double* gram = form ? formed : cache->gram.data() + k * B * B;
                for (std::size_t b = 0; b < nb; ++b) {
                    const std::size_t gi = ws[list[b0 + b]];
                    const auto members = groups.members(gi);
                    double* gb = g + b * T;
                    for (std::size_t t = 0; t < T; ++t) {
                        double s = pk[t * B + b];
                        for (std::size_t q = 1; q < P; ++q) s += pk[(q * T + t) * B + b];
                        gb[t] = s;
                    }
                    // + G_ba d_a for the block's earlier groups that moved
                    for (std::size_t c = 0; c < b; ++c) {
                        if (!moved[c]) continue;
                        const double G = gram[b * B + c];
                        for (std::size_t t = 0; t < T; ++t) gb[t] += G * d[c * T + t];
                    }
                    for (std::size_t t = 0; t < T; ++t) gb[t] /= nf;
                    step(gi, lipschitz[gi], members, std::span<double>(gb, T), scratch);
                    double s2 = 0.0;
                    bool mv = false;
                    for (std::size_t t = 0; t < T; ++t) {
                        const double dt = gb[t] - beta[members[t]];
                        d[b * T + t] = dt;
                        if (dt != 0.0) {
                            const double e = u ? u[members[t]] * dt : dt;
                            s2 += e * e;
                            mv = true;
                        }
                    }
                    moved[b] = mv ? 1 : 0;
                    if (member == 0) {
                        std::copy_n(gb, T, zs.begin() + (b0 + b) * T);
                        const double c2 = std::sqrt(s2);
                        if (std::isnan(c2))
                            out.saw_nan = true;
                        else
                            out.max_change = std::max(out.max_change, c2);
                    }
                }
                // r_t[rows] += d_bt x_b[rows] over this member's pieces
                for (std::size_t b = 0; b < nb; ++b) {
                    if (!moved[b]) continue;
                    const double* xb = x_ + col[b0 + b] * n;
                    for (std::size_t q = q0; q < q1; ++q) {
                        const auto [a, len] = span_of(q, top[b0 + b]);
                        // (the T tasks at once; a task that did not move adds 0 x_b)
                        blas::dger_colmajor(len, T, 1.0, xb + a, d + b * T, r.data() + a, n);
                    }
                }
            }
        };
    if (pool && team > 1) {
        pool->run_team(team, body);
    } else {
        TeamBarrier alone(1);
        body(0, 1, alone);
    }
    std::fill(cache->done.begin(), cache->done.end(), 1);
    for (std::size_t b = 0; b < m; ++b) {
        const auto members = groups.members(ws[list[b]]);
        for (std::size_t t = 0; t < T; ++t) {
            const double z = zs[b * T + t];
            if (z - beta[members[t]] != 0.0) beta[members[t]] = z;
        }
    }
    return out;
}

}  // namespace dunmo::solver::detail
