// The sweep schedule shared by the scalar and the block coordinate-descent solvers: sweeps in
// phases over the whole working set or its non-zero part, with Anderson extrapolation of the
// iterates (Bertrand & Massias 2021) inside each phase. Internal to the solvers.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "dunmo/blas.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"

namespace dunmo::solver::detail {

// An allocator whose vectors leave new entries unset on growth: for buffers whose every entry
// is written before it is read (a solve's history, allocated per solve, was cleared first).
template <class T, class A = std::allocator<T>>
class UnsetAllocator : public A {
    using traits = std::allocator_traits<A>;

public:
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U, typename traits::template rebind_alloc<U>>;
    };
    using A::A;
    template <class U>
    void construct(U* ptr) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(ptr)) U;
    }
    template <class U, class... Args>
    void construct(U* ptr, Args&&... args) {
        traits::construct(static_cast<A&>(*this), ptr, std::forward<Args>(args)...);
    }
};
using UnsetBuffer = std::vector<double, UnsetAllocator<double>>;

// Anderson extrapolation over a fixed set of coordinates (the others do not move meanwhile, so
// their differences are zero). Buffers are allocated once per solve (restart reuses them for
// the solve's next history). With `n_res` > 0 the
// residuals of the iterates are kept too: the residual is affine in beta and the weights sum
// to 1, so the same combination of them is the extrapolated point's residual up to rounding,
// at O(m n) instead of one column update per moved coordinate.
class Anderson {
public:
    Anderson(std::size_t m, std::vector<std::size_t> coords, std::size_t n_res)
        : m_(m), coords_(std::move(coords)),
          u_(checked_mul(coords_.size(), m, "Anderson buffer")), ex_(coords_.size()) {
        // m + 1 iterates of the coordinates
        checked_mul(checked_add(m, 1, "Anderson memory"), coords_.size(), "Anderson buffer");
        hist_.resize(m + 1);
        for (UnsetBuffer& h : hist_) h.resize(coords_.size());
        if (n_res > 0) {
            checked_mul(m + 1, n_res, "Anderson buffer");
            rhist_.resize(m + 1);
            for (UnsetBuffer& h : rhist_) h.resize(n_res);
        }
    }

    // A new, empty history over `coords` in the same buffers (grown where they are short):
    // every entry is written before it is read, so none is cleared.
    void restart(const std::vector<std::size_t>& coords, std::size_t n_res) {
        coords_.assign(coords.begin(), coords.end());
        const std::size_t q = coords_.size();
        checked_mul(checked_add(m_, 1, "Anderson memory"), q, "Anderson buffer");
        for (UnsetBuffer& h : hist_) h.resize(q);
        u_.resize(checked_mul(q, m_, "Anderson buffer"));
        ex_.resize(q);
        if (n_res > 0) {
            checked_mul(m_ + 1, n_res, "Anderson buffer");
            rhist_.resize(m_ + 1);
            for (UnsetBuffer& h : rhist_) h.resize(n_res);
        } else {
            rhist_.clear();
        }
        start_ = 0;
        count_ = 0;
        alpha_.reset();
    }

    const std::vector<std::size_t>& coords() const { return coords_; }
    bool full() const { return count_ == m_ + 1; }
    bool keeps_residuals() const { return !rhist_.empty(); }

    // Appends the coordinates of beta (and its residual r when residuals are kept), dropping
    // the oldest entry when full.
    void push(const Vector& beta, const Vector& r) {
        if (full()) {
            start_ = (start_ + 1) % (m_ + 1);
            --count_;
        }
        const std::size_t slot = (start_ + count_) % (m_ + 1);
        UnsetBuffer& h = hist_[slot];
        for (std::size_t c = 0; c < coords_.size(); ++c) h[c] = beta[coords_[c]];
        if (keeps_residuals()) std::copy(r.begin(), r.end(), rhist_[slot].begin());
        ++count_;
    }
    void reset(const Vector& beta, const Vector& r) {
        count_ = 0;
        start_ = 0;
        push(beta, r);
    }

    // Extrapolated coordinates, or nothing when the step is abandoned.
    // U[:, i] = H_{i+1} - H_i; z = (U^T U + 1e-10 dmax I)^{-1} 1; alpha = z / sum(z);
    // beta_ex = sum_i alpha_i H_{i+1}, the Anderson combination of the iterates, formed as
    // H_m + sum_i alpha_i (H_{i+1} - H_m) (the weights sum to 1): near convergence the weights
    // grow large (sums of |alpha_i| in the thousands) while the differences shrink, and this
    // form keeps the rounding at that of the step instead of the weights times the iterate.
    const UnsetBuffer* extrapolate() {
        const std::size_t q = coords_.size();
        for (std::size_t i = 0; i < m_; ++i) {
            const UnsetBuffer& a = at(i);
            const UnsetBuffer& b = at(i + 1);
            double* u = u_.data() + i * q;
            for (std::size_t c = 0; c < q; ++c) u[c] = b[c] - a[c];
        }
        alpha_ = anderson_weights_of_differences(u_.data(), q, m_);
        if (!alpha_) return nullptr;
        const UnsetBuffer& last = at(m_);
        std::copy(last.begin(), last.end(), ex_.begin());
        for (std::size_t i = 0; i + 1 < m_; ++i) {
            const double a = (*alpha_)[i];
            const UnsetBuffer& h = at(i + 1);
            for (std::size_t c = 0; c < q; ++c) ex_[c] += a * (h[c] - last[c]);
        }
        return &ex_;
    }

    // sum_i alpha_i R_{i+1} for the last extrapolated point (residuals kept), in the form of
    // extrapolate.
    void combined_residual(Vector& out) const {
        const UnsetBuffer& last = rhist_[slot(m_)];
        std::copy(last.begin(), last.end(), out.begin());
        for (std::size_t i = 0; i + 1 < m_; ++i) {
            const double a = (*alpha_)[i];
            const UnsetBuffer& h = rhist_[slot(i + 1)];
            for (std::size_t t = 0; t < out.size(); ++t) out[t] += a * (h[t] - last[t]);
        }
    }

private:
    std::size_t slot(std::size_t i) const { return (start_ + i) % (m_ + 1); }
    const UnsetBuffer& at(std::size_t i) const { return hist_[slot(i)]; }

    std::size_t m_;
    std::vector<std::size_t> coords_;
    std::vector<UnsetBuffer> hist_;   // ring of m + 1 iterates, oldest at start_
    std::vector<UnsetBuffer> rhist_;  // their residuals, same slots (empty when not kept)
    std::size_t start_ = 0;
    std::size_t count_ = 0;
    UnsetBuffer u_;   // q x m differences, column-major
    UnsetBuffer ex_;  // extrapolated coordinates
    std::optional<Vector> alpha_;
};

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

// Runs the sweeps of one solve over `n_items` working-set items (coordinates or groups). Ops:
//   SweepOutcome sweep(std::span<const std::size_t> items, Vector& beta, Vector& r)
//   bool nonzero(std::size_t item, const Vector& beta)  (a non-zero item that can move)
//   void add_coords(std::size_t item, std::vector<std::size_t>& out)  (its coefficients)
//   bool keeps_orthant()  (extrapolated coordinates stay in the current iterate's orthant)
//   void prefetch(std::size_t coord), void axpy(std::size_t coord, double d, Vector& r)
//   double objective(const Vector& beta, const Vector& r)
//   void begin_history(std::span<const std::size_t> coords, const Vector& beta)
//   double test_objective(std::span<const std::size_t> coords, const Vector& b, const Vector& r)
// test_objective may leave out terms that do not depend on `coords` (begin_history is called
// first with the same coordinates). Extrapolated points are accepted on a strict decrease of
// it. An accepted point carries on with the residual it was judged at: the combination of the
// kept residuals (moved to the clipped coordinates), or column updates from the iterate.
template <class Ops>
PhasedResult phased_descent(Ops& ops, std::size_t n_items, Vector& beta, Vector& r,
                            const CdConfig& config) {
    PhasedResult res;
    std::vector<std::size_t> all(n_items), active;
    std::iota(all.begin(), all.end(), std::size_t{0});
    active.reserve(n_items);
    std::span<const std::size_t> list = all;  // items swept by the current phase
    std::size_t phase_sweeps = 0;             // sweeps of the current phase on the non-zero part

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
            res.converged = !std::isnan(res.objective) &&
                            std::none_of(beta.begin(), beta.end(),
                                         [](double v) { return std::isnan(v); });
            res.kkt_bound = c.kkt_bound;
            return res;
        }
        // the reported objective of the last sweep is that of its iterate before any
        // extrapolation, an upper bound at an accepted point
        if (s == config.max_iter) res.objective = ops.objective(beta, r);
        if (!full && (still || ++phase_sweeps >= kMaxActiveSweeps)) {
            // the non-zero part is settled (or its phase is over): a full sweep decides
            list = all;
            anderson.swap(spare);  // (spare was empty: the history ends)
            continue;
        }
        if (full) {
            // a full sweep that moved: sweep its non-zero part alone when that is much smaller
            active.clear();
            for (std::size_t item = 0; item < n_items; ++item)
                if (ops.nonzero(item, beta)) active.push_back(item);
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
