// Proximal-Newton solvers of the generalized linear losses with a separable penalty: each
// Newton step solves the penalized weighted least-squares model of the loss by coordinate
// descent, then moves along the step with halving until loss + penalty does not increase
// (Lee, Sun and Saunders 2014). Where no halving helps (a nonconvex penalty whose model jumps
// across a bump) the model's curvature is raised until a step descends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "dunmo/datafit/glm.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/results.hpp"
#include "dunmo/solver/path/null_model.hpp"
#include "dunmo/design/working_columns.hpp"

namespace dunmo::solver {

using datafit::GlmDatafit;
using design::DesignMatrix;

// Minimizes loss + penalty from `beta`. A step converges when the largest coefficient change
// of the Newton step is finite and below outer_tol, its inner solve converged and the
// objective is finite; after a safeguarded step, also when the first-order optimality
// residual at the iterate is below outer_tol.
ProxNewtonResult prox_newton_solve(const DesignMatrix& X, const GlmDatafit& datafit,
                                   const penalty::Penalty& penalty, Vector beta,
                                   const CdConfig& cfg, double outer_tol, std::size_t max_outer);

// The path over the caller's lambdas (used as given) or a grid of n_lambdas values from the
// lambda_max of the model at zero; warm starts from lambda to lambda.
// With screening (any rule but Off, the default) each lambda's Newton steps run on a working
// set: the nonzero coefficients at the previous lambda's solution and the sequential strong
// rule's features (those whose zero fails the optimality test of the penalty at 2 lambda_k -
// lambda_{k-1}, on the true loss's gradient at that solution). A lambda is accepted only after
// a full check on the true loss: every feature outside the set whose coordinate step exceeds
// outer_tol joins (with the features close to joining), and the lambda is solved again from
// where it stood. The rounds take one Newton step each until a check (counting a feature as
// violating at a step of sqrt(outer_tol) while that step did not converge, at outer_tol once
// it did) finds no violator, then go to a step of sqrt(outer_tol) until a check (at outer_tol)
// finds none there, then to outer_tol. The rounds share one
// budget of max_outer Newton steps (outer_iters counts them all); a round past the first phase
// that does not converge, or a budget spent before the check passes, ends the lambda
// unconverged. A NaN in the check's gradient or weights (NaN data in columns the working
// products skip) ends it unconverged too; and withdraw_unmet has the last word on every flag
// (non-finite values, no step or sweep).
// `null_start_of`, when given, provides the null model of a generated grid and its lambda_max
// (otherwise those of the weights of builder(1.0)): the group paths whose groups are single
// coefficients run here with their own.
ProxNewtonPathResult prox_newton_solve_path(
    const DesignMatrix& X, const GlmDatafit& datafit, const penalty::PenaltyBuilder& builder,
    std::size_t n_lambdas, std::optional<std::vector<double>> lambdas, const CdConfig& cfg,
    double lambda_min_ratio, double outer_tol, std::size_t max_outer,
    ScreeningRule screening = ScreeningRule::Strong,
    const std::function<NullStart()>* null_start_of = nullptr);

namespace detail {
// Largest |a_j - b_j|; `nan` is set when some difference is NaN.
double max_abs_change(std::span<const double> a, std::span<const double> b, bool& nan);
// A path result for these lambdas with nothing solved yet: coefs L x p, the lists reserved.
ProxNewtonPathResult start_path(std::vector<double> lambdas, std::size_t p);
// The first lambda of a generated grid keeps the null model beta0 (and its loss) whatever
// the solve did; its counts and flag stay.
void take_null_model(ProxNewtonResult& r, const DesignMatrix& X, const GlmDatafit& datafit,
                     const Vector& beta0);
// Records the solve of lambda k: its coefficients as row k of coefs, then its counts and loss.
void record_lambda(ProxNewtonPathResult& res, std::size_t k, const ProxNewtonResult& r);
// Lets Xw return X beta = r + z for the solution of an inner solve (r its residual against the
// working response z = model.y()) without a product.
void remember_solution(const WorkingColumns& Xw, const datafit::LeastSquares& model,
                       const Vector& beta, Vector residual);
// The strength of the strong rule's test at lambda k: 2 lambda_k - lambda_{k-1} (not below 0,
// not above lambda_k), lambda_0 itself at the start.
double strong_lambda(const std::vector<double>& lambdas, std::size_t k);
// Whether coordinate j leaves zero under a step of length t along gradient g (a NaN gradient
// counts as leaving).
bool leaves_zero(const penalty::Penalty& pen, std::size_t j, double g, double t);
// Reservation for a count the caller chose: small, the vector grows past it.
inline std::size_t small_reserve(std::size_t n) { return n < 16 ? n : 16; }

// What one inner solve of a Newton step returns.
struct InnerSolve {
    Vector beta;
    std::size_t iters = 0;
    bool converged = false;
};

// Damped step from `from` towards `to`: the first of the steps 1, 1/2, ..., 2^-max_halvings
// (further, up to 2^-80, while the step moves a coefficient by more than 1) with
// objective(candidate) <= f_from (up to rounding) replaces `from` and its objective is
// returned; nothing (and `from` unchanged) when none decreases the objective. `coords`, when
// given, lists every coordinate where `from` and `to` may differ.
template <class Objective>
std::optional<double> damped_step(Vector& from, const Vector& to, double f_from,
                                  const Objective& objective, int max_halvings,
                                  const std::vector<std::size_t>* coords = nullptr);

// The proximal-Newton loop shared by the separable and the group solvers. `step` provides
//   void prepare(const Vector& beta)      penalty of this step (re-weighting happens here)
//   double penalty_value(const Vector& b) this step's penalty at b (the loop adds the loss)
//   InnerSolve solve(const LeastSquares& model, const Vector& beta)
//                                         minimizes the penalized model from beta
//   double change(const Vector& a, const Vector& b, bool& nan)   the step's size
//   double stationarity(const LeastSquares& model, const Vector& beta)
//                                         first-order optimality residual at beta, on the
//                                         scale of a step (short proximal-gradient steps)
// `stall`, where given, watches the lambda's steps at a clamp of eta and ends the loop,
// unconverged, once they stall (ClampStall).
// Newton steps of one lambda that make no headway at a loss's clamp of eta (clamp_sides): beyond
// the clamp the loss is flat in eta_i and at it kinked, so the quadratic model of one side
// does not describe the other. A step stalls there when some sample sits beyond the clamp
// and the step either moves a sample across it or lowers loss + penalty by no more than a
// rounding-scale share; kStallSteps stalled steps in a row end the lambda unconverged.
// Measured on 200 x 1000 survival data: such lambdas cycle across the clamp with period two
// (or walk along a flat direction) for every remaining step, and 30 Newton steps of 2 000
// sweeps converge none of them. Losses without a clamp never stall.
class ClampStall {
public:
    static constexpr int kStallSteps = 3;
    // the decrease of loss + penalty, relative to max(1, |objective|), a step must beat
    static constexpr double kFlat = 1e-9;

    // The sides of the point a lambda starts from (once per lambda; nothing for a loss
    // without a clamp).
    void start(const DesignMatrix& X, const GlmDatafit& datafit, const Vector& beta);
    // Records a step that ended at beta, with loss + penalty f_before at its start and f_after
    // at beta; returns whether the lambda has stalled.
    bool step(const DesignMatrix& X, const GlmDatafit& datafit, const Vector& beta,
              double f_before, double f_after);
    bool stalled() const { return run_ >= kStallSteps; }
    // Whether some sample sat beyond the clamp at the last point recorded.
    bool at_clamp() const { return beyond_; }
    // Ends the lambda: no step from its point lowers the objective.
    void halt() { run_ = kStallSteps; }

private:
    bool started_ = false;
    bool clamped_ = false;
    bool beyond_ = false;
    int run_ = 0;
    std::vector<std::int8_t> sides_, next_;
};

// `warm_loss`, where given, is the mean loss at the start point as the loop would evaluate it
// (a path's warm start has been evaluated on its way there).
template <class Step>
ProxNewtonResult newton_loop(const DesignMatrix& X, const GlmDatafit& datafit, Vector beta,
                             double outer_tol, std::size_t max_outer, Step& step,
                             ClampStall* stall = nullptr,
                             const double* warm_loss = nullptr);

// The true loss at a point of a screened solve, for its optimality check.
struct LossAt {
    datafit::WorkingResponse s;  // working response and weights at beta
    Vector grad;                 // gradient of the mean loss where beta is zero (elsewhere
                                 // it may be left 0: a nonzero coefficient is always kept;
                                 // also 0 where a bound certified the zero, see below)
    double max_weight = 0.0;     // largest working weight (NaN when some weight is)
};
// LossAt at beta, whose nonzero entries lie in the working columns of Xw: the working products
// go through Xw, the gradient reads the columns of X where beta is zero (one pass).
LossAt loss_at(const DesignMatrix& X, const WorkingColumns& Xw, const GlmDatafit& datafit,
               const Vector& beta);

// The gradients of the last few full passes, which bound the gradient at later points without
// reading X. With u = w (eta - z) (so that grad = X^T u / n) and any coefficients a,
// grad_j = sum_i a_i g_i[j] + x_j . e / n with e = u - sum_i a_i u_i, so
// |grad_j| <= |sum_i a_i g_i[j]| + ||x_j|| ||e|| / n. The a are the least-squares fit of u by
// the passes' u_i: along a path u moves smoothly, and the residual e of a few recent u_i is far
// smaller than the move from the last one alone.
struct GradientBound {
    static constexpr std::size_t kRefs = 3;
    struct Ref {
        Vector u;                 // u of the pass
        Vector g;                 // the gradient there
        std::vector<char> known;  // g[j] was read (beta_j was zero there)
    };
    Vector col_norms;        // ||X[:, j]||
    std::vector<Ref> refs;   // oldest first, at most kRefs; empty before the first full pass
};
// loss_at that reads only the columns whose bound leaves them a chance to leave zero under
// `certify` (a separable penalty); the others keep gradient 0, their zero certified. When more
// than p / 8 columns need reading it makes a full pass instead, which becomes the reference.
LossAt loss_at(const DesignMatrix& X, const WorkingColumns& Xw, const GlmDatafit& datafit,
               const Vector& beta, GradientBound& bound, const penalty::Penalty& certify);

// loss_at at the start of a path (beta the null model or zero), with Xw set to beta's support.
LossAt start_loss(const DesignMatrix& X, WorkingColumns& Xw, const GlmDatafit& datafit,
                  const Vector& beta);

// One lambda of a screened path: the Newton loop on the working set, then the full check on
// the true loss; while it finds violators they join and the loop runs again from where it
// stood. `screen` provides
//   std::span<const std::size_t> columns()     the working columns
//   LossAt check(const DesignMatrix& X, const WorkingColumns& Xw, const GlmDatafit& datafit,
//                const Vector& beta)           the true loss at beta (loss_at or a bounded form)
//   std::size_t add_violators(const LossAt& at, const Vector& beta, double tol)
//                                              adds the units outside the set whose step
//                                              exceeds tol, returns how many
// `at` ends as the true loss at the returned coefficients; `checks` counts the full checks;
// `warm_loss` as for newton_loop.
template <class Step, class Screen>
ProxNewtonResult screened_solve(const DesignMatrix& X, WorkingColumns& Xw,
                                const GlmDatafit& datafit, Vector beta, double outer_tol,
                                std::size_t max_outer, Step& step, Screen& screen, LossAt& at,
                                std::size_t& checks,
                                const double* warm_loss = nullptr);
}  // namespace detail

}  // namespace dunmo::solver

#include "dunmo/solver/newton/newton_loop.hpp"
