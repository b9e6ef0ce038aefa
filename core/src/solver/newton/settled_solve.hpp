// What the inner solve of a Newton step certifies about its solution, and the bound that gives
// on the loss's own stationarity there without reading a column (internal to the Newton steps).
#pragma once

#include <cstddef>
#include <span>

#include "dunmo/array.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/solver/results.hpp"
#include "solver/newton/loss_checks.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver::detail {

// An inner solution and, per working position, an upper bound on the solved model's
// stationarity there in units of each column's spread, u_j |G_j| / L_j (G_j the short
// proximal-gradient step over its length, L_j the model's curvature): read by a pass over the
// columns (the step's settle test), or from the sweeps' bound on each coordinate's residual
// (CdResult::coordinate_kkt; |G_j| is at most the residual for a convex penalty).
struct SettledSolve {
    bool valid = false;
    Vector beta;      // the solution's entries, by working position
    Vector residual;  // X beta - z on the solved model
    Vector measure;   // the bound on the model's stationarity, by working position
    Vector lips;      // L_j, by working position

    // Forgets the measures of an earlier pass: the next solve is read afresh or not at all.
    void forget_read() {
        measure.clear();
        lips.clear();
    }
    // Starts the measures of a pass over the m working columns at the solve's solution.
    void begin_read(std::size_t m) {
        measure.assign(m, 0.0);
        lips.assign(m, 0.0);
    }
    // Keeps the certificate of `cd` (a solve over ws, spreads u by column) where `eligible`:
    // the measures of a pass read at its solution (begin_read since forget_read), else the
    // sweeps' bounds where the solve gives them; invalid otherwise.
    void keep(CdResult& cd, std::span<const std::size_t> ws, const Vector& spreads, bool eligible);
    // An upper bound on the loss's distance from stationarity at beta (the step's
    // stationarity on the loss's own model at beta; path/stationarity.hpp), where beta is the
    // kept solution of `model`; unknown where there is none. `at`: the loss's working response
    // at beta; level(j): coordinate j's level (0: no relative measure); `caller`: the relative
    // measure in the caller's units (unknown where the intercept is not a working column).
    template <class Level>
    Distance bound(const datafit::LeastSquares& model, const datafit::WorkingResponse& at,
                   const Vector& b, std::span<const std::size_t> ws, const Vector& spreads,
                   const Level& level, const CallerColumns* caller = nullptr) const {
        Vector levels(ws.size()), means;
        for (std::size_t k = 0; k < ws.size(); ++k) levels[k] = level(ws[k]);
        std::size_t at_intercept = ws.size();
        if (caller) {
            means.resize(ws.size());
            for (std::size_t k = 0; k < ws.size(); ++k) {
                means[k] = caller->mean(ws[k]);
                if (ws[k] == caller->intercept) at_intercept = k;
            }
            if (at_intercept == ws.size()) return Distance::unknown();
        }
        return bound_at(model, at, b, ws, spreads, levels, means, at_intercept);
    }
    // (means by working position, empty or with the intercept at position c)
    Distance bound_at(const datafit::LeastSquares& model, const datafit::WorkingResponse& at,
                      const Vector& b, std::span<const std::size_t> ws, const Vector& spreads,
                      const Vector& levels, const Vector& means = {}, std::size_t c = 0) const;
};

}  // namespace dunmo::solver::detail
