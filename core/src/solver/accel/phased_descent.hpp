// The sweep schedule shared by the scalar and the block coordinate-descent solvers: sweeps in
// phases over the whole working set or its non-zero part, with Anderson extrapolation of the
// iterates (Bertrand & Massias 2021) inside each phase. Internal to the solvers.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "dunmo/blas.hpp"
#include "solver/accel/anderson.hpp"
#include "dunmo/solver/config.hpp"

namespace dunmo::solver::detail {

// Working sets whose non-zero part is at most this fraction of them (7/8) are swept on that
// part alone between full sweeps: a full sweep that moves nothing beyond tol still decides
// convergence, so the stop test is unchanged, and the items that stay at zero (typically half
// of a screened working set) are read once per phase instead of once per sweep.
inline constexpr std::size_t kActiveNum = 7, kActiveDen = 8;
// A phase on the non-zero part ends after this many sweeps even when it has not settled, so
// that the zeros are revisited also when tol can never be met (tol <= 0).
inline constexpr std::size_t kMaxActiveSweeps = 1000;

struct SweepOutcome {
    double max_change = 0.0;
    bool saw_nan = false;  // a NaN change or gradient: never convergence
    // Where the sweep can tell: a bound on every swept coordinate's optimality residual at the
    // sweep's end (see CdResult::kkt_bound); infinite where it cannot.
    double kkt_bound = std::numeric_limits<double>::infinity();
};

struct PhasedResult {
    std::size_t iters = 0;
    double objective = 0.0;  // at the end (converged), or after the last sweep
    bool converged = false;
    double kkt_bound = std::numeric_limits<double>::infinity();  // of the converging sweep
};

// The sweeps of one solver as phased_descent drives them (the scalar solver's items are the
// positions of its working set, the block solver's its groups):
//   sweep: one Gauss-Seidel sweep over `items`, updating beta and its residual r
//   nonzero: a non-zero item that can move; add_coords: the item's coefficients
//   keeps_orthant: extrapolated coordinates stay in the current iterate's orthant
//   prefetch, axpy: r += d * X[:, coord], the column read ahead of its update
//   objective: loss + penalty at (beta, r)
//   begin_history, test_objective: the objective an extrapolated point is judged on, which may
//     leave out terms that do not depend on `coords` (begin_history is called first with the
//     same coordinates)
template <class Ops>
concept SweepOps = requires(Ops& ops, std::span<const std::size_t> items, Vector& beta, Vector& r,
                            const Vector& b, std::size_t item, double d,
                            std::vector<std::size_t>& coords) {
    { ops.sweep(items, beta, r) } -> std::same_as<SweepOutcome>;
    { ops.nonzero(item, b) } -> std::convertible_to<bool>;
    ops.add_coords(item, coords);
    { ops.keeps_orthant() } -> std::convertible_to<bool>;
    ops.prefetch(item);
    ops.axpy(item, d, r);
    { ops.objective(b, b) } -> std::convertible_to<double>;
    ops.begin_history(items, b);
    { ops.test_objective(items, b, b) } -> std::convertible_to<double>;
};

// Whether the last sweep left a zero item within a small move of leaving zero, where the items
// track it (else none is).
template <class Ops>
bool near_kink(const Ops& ops, std::size_t item) {
    if constexpr (requires { ops.near_kink(item); })
        return ops.near_kink(item);
    else
        return false;
}

// Runs the sweeps of one solve over `n_items` working-set items (coordinates or groups); they
// stop, unconverged, once the objective falls below `objective_floor` (SolveContext).
// Extrapolated points are accepted on a strict decrease of ops.test_objective. An accepted point
// carries on with the residual it was judged at: the combination of the kept residuals (moved
// to the clipped coordinates), or column updates from the iterate.
template <SweepOps Ops>
PhasedResult phased_descent(Ops& ops, std::size_t n_items, Vector& beta, Vector& r,
                            const CdConfig& config,
                            double objective_floor = -std::numeric_limits<double>::infinity()) {
    PhasedResult res;
    std::vector<std::size_t> all(n_items), active;
    std::iota(all.begin(), all.end(), std::size_t{0});
    active.reserve(n_items);
    std::span<const std::size_t> list = all;  // items swept by the current phase
    std::size_t phase_sweeps = 0;             // sweeps of the current phase on the non-zero part
    const bool bounded = objective_floor > -std::numeric_limits<double>::infinity();

    // The history is first full after m sweeps: a memory beyond max_iter never extrapolates,
    // so it needs no buffers (and a huge caller value allocates nothing).
    const std::size_t m = config.acceleration.value_or(0);
    const bool accelerate = m >= 2 && m <= config.max_iter;
    const bool orthant = accelerate && ops.keeps_orthant();
    std::optional<Anderson> anderson;
    std::optional<Anderson> spare;  // a dropped history's buffers, for the next one
    Vector r_ex, beta_ex;
    if (accelerate) r_ex.resize(r.size());
    std::vector<std::size_t> coords;
    std::vector<std::size_t> moved;  // the coefficients of every item: the only ones that move
    // Anderson over the coefficients of `list`, starting at the current point.
    const auto start_history = [&] {
        if (!accelerate) return;
        coords.clear();
        for (std::size_t item : list) ops.add_coords(item, coords);
        if (!std::is_sorted(coords.begin(), coords.end())) std::sort(coords.begin(), coords.end());
        coords.erase(std::unique(coords.begin(), coords.end()), coords.end());
        // Most extrapolations are rejected: with many coordinates against the memory, the
        // acceptance test reads the residual combined from the history (a copy of r per sweep
        // and m products per attempt) and only an accepted point pays the column updates.
        // Counted in stored entries (n per column of dense data), so that sparse columns
        // keep no history of n-vectors their updates would not repay.
        std::size_t entries = 0;
        for (std::size_t c : coords) {
            if constexpr (requires { ops.column_entries(c); })
                entries += ops.column_entries(c);
            else
                entries += r.size();
        }
        const std::size_t n_res = entries >= 4 * (m + 1) * r.size() ? r.size() : 0;
        if (!anderson && spare) anderson.swap(spare);
        if (anderson)
            anderson->restart(coords, n_res);
        else
            anderson.emplace(m, coords, n_res);
        anderson->reset(beta, r);
        // beta_ex = beta (the first history is over every item: after it, only their
        // coefficients can differ)
        if (moved.empty()) {
            beta_ex = beta;
            moved = coords;
        } else {
            for (std::size_t c : moved) beta_ex[c] = beta[c];
        }
        ops.begin_history(anderson->coords(), beta);
    };
    // A solve begins with a full sweep, also from a warm start: the items that have just
    // joined the working set (a path's screened candidates, the violators of a check) move
    // in it, and the phase on the non-zero part that follows converges with them. Begun on the
    // non-zero part, that phase converged without them and most of it was undone once they
    // moved (a path's sweeps: a quarter fewer columns read on wide dense data, a third fewer
    // sweeps on sparse data).
    start_history();

    for (std::size_t s = 1; s <= config.max_iter; ++s) {
        const SweepOutcome c = ops.sweep(list, beta, r);
        const bool full = list.size() == n_items;
        const bool still = !c.saw_nan && c.max_change < config.tol;
        res.iters = s;
        if (still && full) {
            res.objective = ops.objective(beta, r);
            res.converged =
                !std::isnan(res.objective) &&
                std::none_of(beta.begin(), beta.end(), [](double v) { return std::isnan(v); });
            res.kkt_bound = c.kkt_bound;
            return res;
        }
        // below the caller's floor the sweeps descend a model that has left its problem:
        // no tolerance is met there, and every further sweep goes further from it
        if (bounded) {
            res.objective = ops.objective(beta, r);
            if (res.objective < objective_floor) return res;
        }
        // the reported objective of the last sweep is that of its iterate before any
        // extrapolation, an upper bound at an accepted point
        if (s == config.max_iter && !bounded) res.objective = ops.objective(beta, r);
        if (!full && (still || ++phase_sweeps >= kMaxActiveSweeps)) {
            // the non-zero part is settled (or its phase is over): a full sweep decides
            list = all;
            anderson.swap(spare);  // (spare was empty: the history ends)
            continue;
        }
        if (full) {
            // a full sweep that moved: sweep its non-zero part alone when that is much smaller
            // (with the zeros near leaving zero)
            active.clear();
            for (std::size_t item = 0; item < n_items; ++item)
                if (ops.nonzero(item, beta) || near_kink(ops, item)) active.push_back(item);
            // (an empty part would be no sweep at all: all-zero sets stay on full sweeps)
            if (!active.empty() && kActiveDen * active.size() <= kActiveNum * n_items) {
                list = active;
                phase_sweeps = 0;
                start_history();
                continue;
            }
            if (accelerate && !anderson) {  // back from a phase on the non-zero part
                start_history();
                continue;
            }
        }
        if (!anderson) continue;
        anderson->push(beta, r);
        const UnsetBuffer* ex = anderson->full() ? anderson->extrapolate() : nullptr;
        if (!ex) continue;
        const auto& hc = anderson->coords();
        const double obj = ops.test_objective(hc, beta, r);
        // Where the items ask for it, a coordinate that the combination carries out of the
        // current iterate's orthant (across zero, or off a zero the sweeps keep it at) stays
        // at zero: near the kink at zero the iterates are not linear in the history, and those
        // few coordinates alone can raise the penalty above what the step gains (sparse
        // designs: nearly every extrapolation was rejected for them). The point is still only
        // a candidate that the test below accepts or rejects.
        for (std::size_t k = 0; k < hc.size(); ++k) {
            const std::size_t j = hc[k];
            const double v = (*ex)[k];
            beta_ex[j] = !orthant || beta[j] * v > 0.0 ? v : 0.0;
        }
        if (anderson->keeps_residuals()) {
            anderson->combined_residual(r_ex);
            // the combination is the residual of the unclipped point: move it to the clipped
            // one (else every point with a clipped coordinate is judged at the wrong residual,
            // and on sparse designs nearly all of them were rejected)
            for (std::size_t k = 0; k < hc.size(); ++k) {
                const std::size_t j = hc[k];
                const double d = beta_ex[j] - (*ex)[k];
                if (d != 0.0) ops.axpy(j, d, r_ex);
            }
        } else {
            // r_ex = r + X[:, hc] . (beta_ex - beta)[hc]
            std::copy(r.begin(), r.end(), r_ex.begin());
            for (std::size_t k = 0; k < hc.size(); ++k) {
                const std::size_t j = hc[k];
                if (k + 1 < hc.size()) ops.prefetch(hc[k + 1]);
                const double d = beta_ex[j] - beta[j];
                if (d != 0.0) ops.axpy(j, d, r_ex);
            }
        }
        // accept only a strict decrease (NaN rejects)
        if (ops.test_objective(hc, beta_ex, r_ex) < obj) {
            // The residual carried on is the one the point was judged at: the combination
            // (formed as the coordinates are, rounding of the size of the step's) needs no
            // rebuilding, which read every column of the history (on wide data a tenth of all
            // reads of X along a path).
            for (std::size_t j : hc) beta[j] = beta_ex[j];
            r.swap(r_ex);
            anderson->reset(beta, r);
        } else {
            for (std::size_t j : hc) beta_ex[j] = beta[j];
        }
    }
    res.converged = false;
    return res;
}

}  // namespace dunmo::solver::detail
