// The screened form of the proximal-Newton loop: the loop on a working set, then the full check
// on the true loss, for one lambda of a screened path.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>

#include "solver/newton/newton_loop.hpp"

namespace dunmo::solver::detail {

// The working set of a screened Newton path (ScalarScreen, newton_path.cpp; GroupScreen,
// block_newton_path.cpp):
//   columns()                  the working columns
//   check(X, Xw, datafit, beta)   the true loss at beta (loss_at or a bounded form)
//   add_violators(at, beta, tol)  adds the units outside the set whose step exceeds tol,
//                              returns how many
template <class Screen>
concept NewtonScreen = requires(Screen& screen, const DesignMatrix& X, const WorkingColumns& Xw,
                                const GlmDatafit& datafit, const Vector& beta, const LossAt& at,
                                double tol) {
    { screen.columns() } -> std::convertible_to<std::span<const std::size_t>>;
    { screen.check(X, Xw, datafit, beta) } -> std::same_as<LossAt>;
    { screen.add_violators(at, beta, tol) } -> std::convertible_to<std::size_t>;
};

// One lambda of a screened path: the Newton loop on the working set, then the full check on
// the true loss; while it finds violators they join and the loop runs again from where it
// stood. `at` ends as the true loss at the returned coefficients; `checks` counts the full checks;
// `warm_loss` as for newton_loop. `kept`, where given, holds the working response the last check
// took (or none) and ends as this solve's last check's: a path's next lambda starts from it.
template <NewtonStep Step, NewtonScreen Screen>
ProxNewtonResult screened_solve(const DesignMatrix& X, WorkingColumns& Xw,
                                const GlmDatafit& datafit, Vector beta, double outer_tol,
                                std::size_t max_outer, Step& step, Screen& screen, LossAt& at,
                                std::size_t& checks, const double* warm_loss = nullptr,
                                KeptResponse* kept = nullptr);

template <NewtonStep Step, NewtonScreen Screen>
ProxNewtonResult screened_solve(const DesignMatrix& X, WorkingColumns& Xw,
                                const GlmDatafit& datafit, Vector beta, double outer_tol,
                                std::size_t max_outer, Step& step, Screen& screen, LossAt& at,
                                std::size_t& checks, const double* warm_loss,
                                KeptResponse* carried) {
    ProxNewtonResult total;
    // the working response a check took at the point the next round (or lambda) starts from:
    // the round's first step would take it again there
    KeptResponse own;
    KeptResponse& kept = carried ? *carried : own;
    // The rounds go in three phases, each ended by a check that finds no violator: rounds of
    // one Newton step (a feature that joins moves the others, and steps that refine a
    // solution on too small a set are lost), then rounds to the looser step sqrt(outer_tol),
    // then rounds to outer_tol. The checks of unconverged probing rounds count a feature as
    // violating at a step of sqrt(outer_tol).
    // A step may skip the first two phases (Step::probes() false): a convex path whose
    // working set rarely misses a feature solves each lambda to outer_tol before one check.
    enum class Phase { Probe, Loose, Tight };
    bool probing = true;
    if constexpr (Probes<Step>) probing = step.probes();
    Phase phase = probing ? Phase::Probe : Phase::Tight;
    const double loose = std::fmax(outer_tol, std::sqrt(outer_tol));
    while (true) {
        Xw.set(screen.columns());
        // the rounds share the lambda's budget of max_outer Newton steps
        const std::size_t budget = max_outer - total.outer_iters;
        const double tol = phase == Phase::Loose ? loose : outer_tol;
        ProxNewtonResult r =
            newton_loop(Xw, datafit, std::move(beta), tol,
                        phase == Phase::Probe ? std::min<std::size_t>(budget, 1) : budget, step,
                        warm_loss, &kept);
        warm_loss = nullptr;  // (the later rounds start where the last one ended)
        total.outer_iters += r.outer_iters;
        total.inner_iters.insert(total.inner_iters.end(), r.inner_iters.begin(),
                                 r.inner_iters.end());
        beta = std::move(r.beta);
        // the products of the loop are exact (no step reuses its inner residual), and the
        // check asks for the last one again
        at = screen.check(X, Xw, datafit, beta);
        ++checks;
        kept.s = at.s;
        kept.beta = beta;
        // a NaN in the true loss's gradient or weights (NaN data outside the set, which the
        // working products skip) leaves optimality unchecked: the lambda ends unconverged
        const bool checkable =
            !std::isnan(at.max_weight) &&
            std::none_of(at.grad.begin(), at.grad.end(), [](double g) { return std::isnan(g); });
        // a converged step below outer_tol (a looser round whose last step and stationarity were
        // also below outer_tol converged at outer_tol: no round needs to repeat it)
        const bool at_tol =
            r.converged &&
            (tol == outer_tol || (r.last_change < outer_tol && r.last_stationarity < outer_tol &&
                                  r.last_relative <= kStationarySlack));
        // A probing round's point is still moving: its check counts a unit as violating at a
        // step of sqrt(outer_tol). A converged round's check counts it at outer_tol, also after
        // the looser rounds: a violator that only the check after the tight rounds saw cost a
        // probing, a loose and a tight round more, and sparse-group paths ran out of max_outer
        // after two or three such cascades (Poisson on 200 x 1000 counts).
        const std::size_t added =
            checkable && (r.converged || phase == Phase::Probe)
                ? screen.add_violators(at, beta, r.converged ? outer_tol : loose)
                : 0;
        const bool optimal = at_tol && checkable && added == 0;
        // a round past the probing ones that did not converge ends the lambda (unconverged),
        // so does a spent budget; the set only grows, so this ends after at most one round per
        // unit and phase
        if (optimal || !checkable || (phase != Phase::Probe && !r.converged) ||
            total.outer_iters >= max_outer || r.outer_iters == 0) {
            total.converged = optimal;
            total.final_loss = r.final_loss;  // at beta, on the same columns
            break;
        }
        // Features that join move the others, and more join after them: a set grown after a
        // converged round probes again, one step per check, until a check finds no violator
        // (a cascade found at converged rounds costs a converged round per link, measured 3-4
        // Newton steps each, and ran the lambda out of its budget).
        if (added == 0)
            phase = phase == Phase::Probe ? Phase::Loose : Phase::Tight;
        else if (probing)
            phase = Phase::Probe;
    }
    total.beta = std::move(beta);
    return total;
}

// One lambda of a screened path (row k): the screened solve from beta, the first row of a
// generated grid snapped to the null model `null_beta` (and the loss taken there again), the
// row recorded with its working-set size and check count; beta becomes the solution.
// `warm_loss` and `kept` as for screened_solve.
template <NewtonStep Step, NewtonScreen Screen>
void screened_lambda(const DesignMatrix& X, WorkingColumns& Xw, const GlmDatafit& datafit,
                     Vector& beta, double outer_tol, std::size_t max_outer, Step& step,
                     Screen& screen, LossAt& at, const Vector* null_beta, std::size_t k,
                     NewtonPathResult& res, const double* warm_loss = nullptr,
                     KeptResponse* kept = nullptr) {
    std::size_t checks = 0;
    ProxNewtonResult r = screened_solve(X, Xw, datafit, std::move(beta), outer_tol, max_outer, step,
                                        screen, at, checks, warm_loss, kept);
    if (k == 0 && null_beta) {  // the null model, as without screening
        take_null_model(r, X, datafit, *null_beta);
        at = start_loss(X, Xw, datafit, r.beta);
        if (kept) *kept = KeptResponse{at.s, r.beta};
    }
    record_lambda(res, k, r);
    res.working_set_sizes.push_back(screen.ws.size());
    res.kkt_passes.push_back(checks);
    beta = std::move(r.beta);
}

}  // namespace dunmo::solver::detail
