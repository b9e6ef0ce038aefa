// The sweeps of the scalar coordinate-descent solver over a working set (plain, and in pairs of
// coupled neighbouring columns), with the acceptance test phased_descent asks of them.
// Legend: ws working set, L_j coordinate Lipschitz constant, r residual.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/penalty/separable.hpp"
#include "solver/accel/phased_descent.hpp"
#include "solver/cd/column_routes.hpp"
#include "solver/cd/prox_steps.hpp"

namespace dunmo::solver::detail {

// A zero within this many tol of leaving zero (a step longer by that much moves it) is swept
// with the non-zero part (CoordinateOps::near): on the CSC logistic lasso 20000 x 50000, 3 tol
// read 9% fewer stored entries, 10 tol 14%, and from 15 tol the part so grown passed the
// 7/8 of the working set below which the sweeps take it apart.
constexpr double kNearKink = 10.0;

// The sweeps and acceptance test of the scalar solver for phased_descent: items are the
// positions of the working set.
template <detail::SweepColumns Columns>
struct CoordinateOps {
    const Columns& cols;
    std::span<const std::size_t> ws;
    Vector& lips;  // per working-set position
    // positions whose constant is still to be taken with their first gradient (empty when
    // every constant is known)
    std::vector<char>& pending;
    const Datafit& datafit;
    const Penalty& penalty;
    bool tied = false;  // the loss re-centres the residual after every update
    bool partial = false;
    // the elastic net's coordinate map inline (no virtual call per coordinate), where the
    // penalty is one with a weight for every coefficient
    const penalty::ElasticNet* en = nullptr;
    // likewise the closed coordinate terms of a penalty that has them for every coefficient
    const penalty::ShrinkTerms* shrink = nullptr;
    // ws ascending holds every nonzero coefficient (the sweeps move no other): the penalty's
    // full value is its sum over ws, the same terms in the same order
    bool covers = false;
    // per position, the least constant a step takes (penalty.curvature_floor), or null
    const Vector* floors = nullptr;
    // the columns' spreads u_j (all p; empty: changes in raw units): the sweep's change is
    // max u_j |d_j|
    std::span<const double> spreads{};
    InterruptPoll poll{};  // the solve's work counter
    // per position, the sweep's sum_k sqrt(L_k) |d_k| up to and including its own update, and
    // the last sweep's total: what moved after a coordinate's update bounds its residual
    Vector moved_to{};
    double sweep_moved = 0.0;
    // Per position, whether its last sweep left it at zero where a step longer by near_move
    // (in the units of the change) would have moved it: the sweeps over the non-zero part take
    // these positions too (phased_descent). Empty: no position is tracked.
    std::vector<char> near{};
    double near_move = 0.0;
    bool near_kink(std::size_t k) const { return !near.empty() && near[k]; }

    // the penalty's coordinate map (inline where it has a closed form)
    double prox(std::size_t j, double z, double t) const {
        return en       ? en->prox_unchecked(j, z, t)
               : shrink ? shrink->prox(j, z, t)
                        : penalty.prox_coord(j, z, t);
    }
    // a change of coefficient j in the units of the sweep's change
    double spread(std::size_t j) const { return spreads.empty() ? 1.0 : spreads[j]; }

    // The sweep's update r += d X[:, j] (sweep_axpy where the form defers a shared part).
    void apply(std::size_t j, double d, Vector& r) const {
        if constexpr (requires { cols.sweep_axpy(j, d, r); })
            cols.sweep_axpy(j, d, r);
        else
            cols.axpy(j, d, r);
    }
    // Forms that fuse a column's update into the read of the next one (update_then_grad) keep
    // the last update r += held_d X[:, held] unapplied until then (held: kNoColumn for none),
    // where the residual is not re-centred after each update.
    static constexpr bool kHolds = requires(const Columns& c, std::size_t j, Vector& r, double* L) {
        c.update_then_grad(j, 1.0, j, r, j, L);
    };
    std::size_t held = detail::kNoColumn;
    double held_d = 0.0;
    void release(Vector& r) {
        if (held == detail::kNoColumn) return;
        apply(held, held_d, r);
        held = detail::kNoColumn;
    }

    // The gradient at position k, and its constant at the first visit where it is pending;
    // column `next` is brought into cache meanwhile (read_gradient), and a held update is
    // applied first.
    double grad_at(std::size_t k, std::size_t j, Vector& r, std::size_t next) {
        const bool first = !pending.empty() && pending[k];
        if (first) pending[k] = 0;
        double* L = first ? &lips[k] : nullptr;
        if constexpr (kHolds) {
            if (held != detail::kNoColumn) {
                const std::size_t prev = std::exchange(held, detail::kNoColumn);
                return cols.update_then_grad(prev, held_d, j, r, next, L);
            }
        }
        return detail::read_gradient(cols, j, r, next, L);
    }

    detail::SweepOutcome sweep(std::span<const std::size_t> items, Vector& beta, Vector& r) {
        if constexpr (kPairs) {
            if (pairs) return sweep_pairs(items, beta, r);
        }
        detail::SweepOutcome out;
        double lmax = 0.0, moved = 0.0;  // max L_j, sum_k sqrt(L_k) |d_k|
        if (tied) datafit.settle(r);     // after an extrapolated step
        for (std::size_t i = 0; i < items.size(); ++i) {
            poll.charge(r.size());
            const std::size_t k = items[i];
            const std::size_t j = ws[k];
            moved_to[k] = moved;
            const bool first = !pending.empty() && pending[k];
            if (!first && lips[k] == 0.0) continue;  // a zero column never moves
            const double g =
                grad_at(k, j, r, i + 1 < items.size() ? ws[items[i + 1]] : detail::kNoColumn);
            double L = lips[k];
            if (L == 0.0) continue;
            if (floors) L = std::fmax(L, (*floors)[k]);
            lmax = std::fmax(lmax, L);
            // the thresholds map a NaN step to 0: remember it, it is no convergence
            if (std::isnan(g)) out.saw_nan = true;
            const double z = beta[j] - g / L;
            const double nw = prox(j, z, 1.0 / L);
            const double d = nw - beta[j];
            // (the same step a change of near_move further out: does it leave zero?)
            if (!near.empty())
                near[k] = nw == 0.0 && z != 0.0 &&
                          prox(j, z + std::copysign(near_move / spread(j), z), 1.0 / L) != 0.0;
            if (d == 0.0) continue;
            // r += d * X[:, j]: held for the next gradient read where the form fuses the two,
            // else now (centred sparse columns: the shift when the sweep ends)
            if (kHolds && !tied) {
                held = j;
                held_d = d;
            } else {
                apply(j, d, r);
            }
            if (tied) datafit.settle(r);
            beta[j] = nw;
            const double ad = std::fabs(d);
            const double change = spread(j) * ad;
            if (change > out.max_change) out.max_change = change;
            if (std::isnan(change)) out.saw_nan = true;
            moved += std::sqrt(L) * ad;
            moved_to[k] = moved;
        }
        release(r);
        if constexpr (requires { cols.flush(r); }) cols.flush(r);
        out.kkt_bound = std::sqrt(lmax) * moved;
        sweep_moved = moved;
        return out;
    }
    // The coordinate map of coefficient j at gradient g and constant L.
    double coordinate_map(std::size_t j, double b, double g, double L) const {
        return prox(j, b - g / L, 1.0 / L);
    }
    // Pair sweeps (pairs: a convex penalty, weighted dense columns, untied or centred for one
    // tie group: the Cox lasso's working model on AR(1) columns, whose 5 000 x 500 path at tol
    // 0.1 took 334 sweeps instead of 475). Each coordinate's update is followed by kPairRounds
    // alternating updates of the two-coordinate problem it forms with the coordinate updated
    // before it, on the gradients of both kept current from
    // their weighted product (taken in the same read as the coordinate's gradient); both moves
    // join the held update of the next read. On correlated neighbouring columns (lagged series,
    // AR(1) designs) a plain sweep contracts the error by about 0.58 per read of the columns on
    // the weighted curvature of a Poisson lasso's late lambdas (10 000 x 1 000, AR(1) 0.5), the
    // pair sweep by about 0.26: 391 sweeps along that path became 247. Every move is the exact
    // coordinate map at the coordinate's current gradient, so the bounds the sweep leaves
    // (moved_to: what moved after a coordinate's last move) hold as for the plain sweep; a
    // coordinate's change is its net move over the sweep.
    static constexpr bool kPairs = requires(const Columns& c, std::size_t j, Vector& r, double x) {
        c.pair_update_then_grad(j, 1.0, j, 1.0, j, r, j, &x, x);
    };
    static constexpr int kPairRounds = 2;
    // The least correlation (in the weighted curvature) of a pair that takes its corrections,
    // and the least share of such pairs in a sweep for the next sweeps of the solve to go in
    // pairs too: where few neighbours in the sweep are coupled, the pair read's extra
    // arithmetic costs more than the corrections gain (a wide logistic lasso, 1 000 x 10 000,
    // whose working columns next to each other are seldom neighbours in the design: a sixth
    // slower in pairs, for 3% fewer sweeps).
    static constexpr double kPairCoupling = 0.1;
    static constexpr std::size_t kCoupledShareDen = 4;
    bool pairs = false;
    detail::SweepOutcome sweep_pairs(std::span<const std::size_t> items, Vector& beta,
                                     Vector& r) requires kPairs {
        detail::SweepOutcome out;
        double lmax = 0.0, moved = 0.0;
        // the held updates: the correction of the coordinate before last (column a) and the
        // moves of the last one (column b, position kb), with b's gradient at the current point
        // and its net change over this sweep
        std::size_t a = detail::kNoColumn, b = detail::kNoColumn, kb = 0;
        double da = 0.0, db = 0.0, gb = 0.0, lb = 0.0, net_b = 0.0;
        std::size_t pairs_read = 0, coupled = 0;
        const auto note_change = [&](std::size_t j, double net) {
            const double change = spread(j) * std::fabs(net);
            if (change > out.max_change) out.max_change = change;
            if (std::isnan(change)) out.saw_nan = true;
        };
        for (std::size_t i = 0; i < items.size(); ++i) {
            poll.charge(r.size());
            const std::size_t k = items[i];
            const std::size_t j = ws[k];
            const bool first = !pending.empty() && pending[k];
            if (!first && lips[k] == 0.0) continue;  // a zero column never moves
            if (first) pending[k] = 0;
            const std::size_t next = i + 1 < items.size() ? ws[items[i + 1]] : detail::kNoColumn;
            double* Lp = first ? &lips[k] : nullptr;
            double cross = 0.0, g = 0.0;
            if (b != detail::kNoColumn) {
                g = cols.pair_update_then_grad(da != 0.0 ? a : detail::kNoColumn, da, b, db, j, r,
                                               next, Lp, cross);
                a = detail::kNoColumn;
                da = db = 0.0;
            } else {
                g = detail::read_gradient(cols, j, r, next, Lp);
            }
            const double L = lips[k];
            if (L == 0.0) continue;
            lmax = std::fmax(lmax, L);
            if (std::isnan(g)) out.saw_nan = true;
            double dj = 0.0;
            double gj = g;
            // coordinate c's map at its gradient gc: moves it, keeps gc and the other
            // coordinate's gradient current, returns the move
            const auto move = [&](std::size_t c, std::size_t kc, double& gc, double Lc,
                                  double& gother) {
                const double nw = coordinate_map(c, beta[c], gc, Lc);
                const double d = nw - beta[c];
                moved_to[kc] = moved;
                if (d == 0.0) return 0.0;
                beta[c] = nw;
                gc += Lc * d;
                gother += cross * d;
                moved += std::sqrt(Lc) * std::fabs(d);
                moved_to[kc] = moved;
                return d;
            };
            double none = 0.0;
            dj += move(j, k, gj, L, b != detail::kNoColumn ? gb : none);
            double correction = 0.0;
            // (a weakly coupled pair gains little from its corrections, and the next read then
            // has one column less to update)
            const bool couples =
                b != detail::kNoColumn && std::fabs(cross) >= kPairCoupling * std::sqrt(L * lb);
            pairs_read += b != detail::kNoColumn ? 1 : 0;
            coupled += couples ? 1 : 0;
            if (couples && std::isfinite(g) && std::isfinite(gb)) {
                for (int round = 0; round < kPairRounds; ++round) {
                    const double e = move(b, kb, gb, lb, gj);
                    const double f = move(j, k, gj, L, gb);
                    correction += e;
                    dj += f;
                    if (e == 0.0 && f == 0.0) break;
                }
            }
            if (b != detail::kNoColumn) note_change(b, net_b + correction);
            a = b;
            da = correction;
            b = j;
            kb = k;
            db = dj;
            gb = gj;
            lb = L;
            net_b = dj;
        }
        if (b != detail::kNoColumn) {
            note_change(b, net_b);
            if (a != detail::kNoColumn && da != 0.0) cols.axpy(a, da, r);
            if (db != 0.0) cols.axpy(b, db, r);
        }
        out.kkt_bound = std::sqrt(lmax) * moved;
        sweep_moved = moved;
        pairs = kCoupledShareDen * coupled >= pairs_read && coupled > 0;
        return out;
    }
    bool nonzero(std::size_t k, const Vector& beta) const {
        // a pending constant is not yet known to be zero: its nonzero coefficient may move
        return beta[ws[k]] != 0.0 && (lips[k] != 0.0 || (!pending.empty() && pending[k]));
    }
    void add_coords(std::size_t k, std::vector<std::size_t>& out) const { out.push_back(ws[k]); }
    // Convex penalties with their kinks at zero: there the extrapolated point keeps the
    // orthant of the iterate. (A nonconvex penalty's solve may end at another stationary point
    // when its extrapolations change; they are left as they are.)
    bool keeps_orthant() const { return penalty.convex_kinked(); }
    void prefetch(std::size_t j) const { cols.prefetch(j); }
    void axpy(std::size_t j, double d, Vector& r) const { cols.axpy(j, d, r); }
    // stored entries of column j (the rows an update touches), where the columns are sparse
    std::size_t column_entries(std::size_t j) const requires requires(const Columns& c) {
        c.entries(j);
    }
    { return cols.entries(j); }
    double penalty_value(const Vector& b) const {
        if (covers)
            if (const std::optional<double> v = penalty.partial_value(ws, b)) return *v;
        return penalty.value(b);
    }
    double objective(const Vector& b, const Vector& r) const {
        return datafit.value(r) + penalty_value(b);
    }
    // The acceptance test compares two points that differ only on the history's coordinates,
    // so the penalty of the other coefficients (fixed meanwhile) cancels: the test sums those
    // coordinates only. Taken when that constant is finite (a NaN or infinite one makes both
    // sides NaN, and every step is rejected).
    void begin_history(std::span<const std::size_t> coords, const Vector& beta) {
        partial =
            std::isfinite(penalty_value(beta)) && penalty.partial_value(coords, beta).has_value();
    }
    double test_objective(std::span<const std::size_t> coords, const Vector& b,
                          const Vector& r) const {
        if (!partial) return objective(b, r);
        return datafit.value(r) + *penalty.partial_value(coords, b);
    }
};

}  // namespace dunmo::solver::detail
