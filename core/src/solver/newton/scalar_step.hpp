// The Newton step of the separable path (internal to newton_path.cpp): for a fixed separable
// penalty, the penalized weighted least-squares model of each step solved by coordinate descent
// over the working columns, or on their Gram once the sweeps stall, with the inner tolerance
// tied to the step's stationarity. The strategy newton_loop runs the scalar path with; its
// bodies are in scalar_step.cpp.
#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/working_columns.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "dunmo/penalty/floored_steps.hpp"
#include "solver/newton/newton_step.hpp"
#include "solver/newton/settled_solve.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver::detail {

constexpr double kShort = kShortStep;
// Coordinate-descent sweeps of an inner solve before its working columns move to their Gram
// until a solve of the path has needed it (after: kGramProbeSweeps), the least share of n
// working columns and the most working columns per sweep left in the budget for which the Gram
// is formed (its m^2 n / 2 products then cost about half the sweeps they replace).
constexpr std::size_t kGramLongProbe = 30;
constexpr std::size_t kGramMinShare = 4;
constexpr std::size_t kGramSweepShare = 10;
// Working sets this small take the Gram below n / 4 columns too: it costs at most a few sweeps,
// and on correlated columns (breast_cancer's 30: a lasso whose solves ran every step to the
// sweep cap at a fifth of the path) its Newton steps settle what sweeps crawl through.
constexpr std::size_t kGramFewColumns = 64;
// Rows up to which a small working set (kGramFewColumns) takes the exact curvature model from a
// lambda's first step. On taller data its products H x_j, one per working column and Newton
// step, cost more than the extra steps of the working weights' model (Cox lasso, 100 columns:
// 30 000 rows 2.6 -> 1.8 s, 100 000 rows 15 -> 8.9 s; 2 000 rows 0.17 -> 0.16 s, but on
// 2 000 x 300 0.56 -> 0.64 s).
constexpr std::size_t kExactFewRows = 4096;
// Vectors of n samples a coordinate update of the exact curvature model reads (exact_descend).
constexpr std::size_t kExactSweepReads = 3;
// A narrow step (ScalarStep::narrow_step) solves at most a kNarrowShare-th of the working
// columns, those whose spread measure exceeds kNarrowSpread of outer_tol or whose relative
// measure exceeds kStepStationarySlack; at most kNarrowRun of them follow each other.
constexpr std::size_t kNarrowShare = 4;
constexpr double kNarrowSpread = 0.1;
constexpr std::size_t kNarrowRun = 2;

// One Newton step's pieces for a fixed separable penalty. The losses see Xw (the working
// columns); coordinate descent runs over those columns of X itself.
struct ScalarStep {
    const DesignMatrix& X;
    const WorkingColumns& Xw;
    const GlmDatafit& datafit;
    const penalty::Penalty& penalty;
    const CdConfig& cfg;
    // u_j, the spread of column j (path/spreads.hpp): every step and stationarity measure is in
    // these units, the same at every column scale
    const Vector& spreads;
    // The path's state (path/stationarity.hpp: NewtonPathState). A path's Newton step about to
    // settle (a change below outer_tol) must leave a stationary point: a sweep moving less than
    // tol lets a coordinate's gradient stay about L_j tol off, too much at a small lambda or a
    // large curvature (Poisson counts in the hundreds). The solve then goes on at the path's
    // inner tolerance tightened (tighten_settle_tol). The probe before the Gram is the shorter
    // one in a run of solves that took it. A single solve (none carried): no such test, always
    // the long probe.
    NewtonPathState& state;
    // whether a short step settles only where the loss's own optimality conditions hold
    // (newton_loop)
    bool check_loss = true;
    // the inner solution's X beta from its residual instead of a product. Off in the paths: the
    // residual's rounding builds up over a lambda's Newton steps, enough to refuse sound steps
    // of a nonconvex penalty near its optimum and to move an ill-conditioned solution by more
    // than outer_tol.
    bool reuse_products = false;
    // Extrapolation of the Newton iterates (Anderson, one difference): where the model's
    // curvature is off by a factor (the diagonal curvature of the Cox loss: steps shrink by
    // about half each), the secant of the last two steps finds the rest of the way. The
    // extrapolated point is taken only where loss + penalty is below that of the Newton
    // target; the step's size, which decides convergence, stays that of the Newton step.
    bool fresh = false;      // the next solve is a step's first (not a safeguard's)
    bool have_prev = false;  // a step was solved
    // The last step's start and its Newton target: every entry, or where the step named its
    // moving columns (prev_cols, ascending) those entries only, the others being zero.
    Vector prev_beta{};
    Vector prev_target{};
    IndexVector prev_cols{};
    bool prev_all = true;
    double newton_change = -1.0;  // that step's size, until change() reads it
    double last_change = std::numeric_limits<double>::infinity();  // the step's before it
    bool newton_nan = false;
    // whether the last step's solve returned its model's minimum (not an extrapolated point)
    bool newton_target = true;
    // A full step on the working weights' model goes on along its direction (rescaled_step)
    // under a convex penalty: only from the model's minimum, where the penalty's slope along the
    // step balances the model's (a nonconvex penalty keeps its basins' steps as they are).
    bool rescales_along_step() const { return !exact && newton_target && penalty.convex_kinked(); }
    // The loss's exact quadratic model, solved in place of the working weights' model once
    // the steps of a lambda shrink linearly (by less than a factor 4): on tall data the working
    // weights' model converges about as fast at a third of the cost per sweep, on wide data
    // (Cox, p near n) its steps contract by 0.5-0.7 each and run out of Newton steps.
    std::shared_ptr<const datafit::CurvatureModel> exact{};
    bool coupled = false;
    bool refused = false;
    std::size_t slow_steps = 0;  // consecutive steps shorter than the last by less than half

    void prepare(const Vector&) { fresh = true; }
    // The next solve keeps to the current basin of a nonconvex penalty (floored constants:
    // each coordinate problem convex), where the loss refused the model's jump; false where it
    // already does or the penalty is convex. leave_basin() ends it.
    bool keep_basin();
    void leave_basin() { floored.reset(); }
    // the rounds of a screened lambda probe for violators after single steps only under a
    // nonconvex penalty, where features otherwise join one converged round at a time
    bool probes() const { return !penalty.convex_kinked(); }
    // (Not for a nonconvex penalty on a working set of n columns or more: there the exact model
    // has flat directions, rank <= n, that MCP or SCAD, flat far from zero, leaves unbounded, and
    // on separable data its steps ran into the safeguard's re-solves at nearly every lambda. On
    // fewer columns than samples it has none short of separation (where the loss falls without
    // end the lambda ends unconverged anyway), whatever the number of features: a wide design's
    // nonconvex path is solved on supports below n, where the diagonal model's steps left
    // lambdas stationary to 1e-5 lambda unconverged after ten steps, Cox MCP on 80 x 150 raw
    // columns converging 0.47 of its lambdas.)
    // A lambda's first step takes it where the working set is wide (at least n / 4 columns: the
    // diagonal model's steps contract slowly there) or, under a convex penalty, small (at most
    // kGramFewColumns on at most kExactFewRows rows: building it costs little); elsewhere, on tall
    // data, the first step on the working weights' model usually settles the lambda at a fraction
    // of the cost (Cox, 5 000 x 500: H x_j for every working column was half the path's time), and
    // the switch above still comes where the steps contract slowly.
    bool wants_exact_model() const;
    // The loop drops the model when its step did not descend (a nonconvex penalty, whose
    // model may jump across a bump): the lambda goes on with the working weights' model.
    void set_exact_model(std::shared_ptr<const datafit::CurvatureModel> m);
    // A screened path's loop keeps every coefficient outside the working columns at zero
    // (zero_outside): its passes over the coefficients visit the working columns only.
    bool zero_outside = false;
    const std::vector<std::size_t>* moving() const {
        return zero_outside && !Xw.all() ? &Xw.columns() : nullptr;
    }
    // (summed in index order over the nonzero terms either way: the same value to the bit)
    double penalty_value(const Vector& b) const;
    // Whether the penalty's term of coefficient j stays as it is when beta_j doubles, from
    // that term alone; none where the penalty cannot sum a part of its terms. `scratch` holds
    // a copy of beta between calls (set on the first; beta unchanged meanwhile).
    std::optional<bool> flat_past(std::size_t j, const Vector& beta, Vector& scratch) const;
    // largest u_j |a_j - b_j| where a step moves
    double step_size(const Vector& a, const Vector& b, bool& nan) const;
    double outer_tol = 0.0;
    double lambda = 0.0;
    // the penalty the sweeps see: with floored constants where the loss asks for it
    std::optional<penalty::FlooredSteps> floored{};
    // An intercept column the steps fit as a free shift of all rows (free_shift_column), or
    // kNoShift: the working weights' model is solved with the intercept profiled out (one tie
    // group, whose sweeps centre the columns at their weighted means), and the intercept is
    // then the weighted mean of the working response less the fit. Beside an intercept column
    // a column far from zero (a calendar year) steps along their shared direction by about
    // (spread / mean)^2 of the way per sweep: the steps ran into max_outer there.
    std::size_t shift = kNoShift;
    // An intercept column (ones_column) or kNoShift: read_loss levels the loss's gradient
    // along it before it reads the loss's stationarity (level_intercept).
    std::size_t intercept = kNoShift;
    // The caller's columns (loss_checks.hpp), or null: the relative measures read there.
    const CallerColumns* caller = nullptr;

    detail::InnerSolve solve(const datafit::LeastSquares& model, const Vector& beta);
    // The working weights' model with the intercept profiled out, where the step fits it as a
    // free shift (a working set holding it), else none. Matrix files and chunk lists too: their
    // sweeps beside a column far from zero crawled as the dense ones did (weighted means are
    // one more read of a column the sweeps read anyway, and the file is never copied).
    std::optional<datafit::LeastSquares> shifted_model(const datafit::LeastSquares& model) const;
    // The working columns but the shift (ascending, as the working columns are).
    IndexVector swept{};
    std::span<const std::size_t> without_shift();
    // The intercept's optimum given the other coefficients of b: the weighted mean of the
    // working response less their fit.
    void fit_shift(Vector& b, const datafit::LeastSquares& model) const;
    // The floored model (curvature 1e-6 sw beyond delta) is nearly flat along directions that
    // the rows inside +-delta leave free (more working columns than such rows, MCP or SCAD
    // flat far from zero): its minimizer lies about 1e6 away, the sweeps walk towards it at a
    // steady pace up to the sweep cap, and the line search cuts that step back anyway. The
    // objective is non-negative (the loss is, and so are MCP and SCAD under non-negative
    // weights): a model objective that has fallen by more than the objective at beta predicts
    // a negative one, so the model no longer describes the objective there and the sweeps stop
    // (unconverged). The floor: the model's objective at beta less the objective there (the
    // penalty cancels), r the model's residual at beta (the full model's where the shift is
    // profiled out: the profiled objective at b is the model's at b and its best shift).
    double model_floor(const datafit::LeastSquares& model, const Vector& beta,
                       const Vector& r) const {
        return model.value(r) - datafit.loss(Xw, beta);
    }
    // Keeps the step from beta to target for the next extrapolation.
    void keep_step(const Vector& beta, const Vector& target);
    // Coordinate descent over the columns ws (the working columns, less a profiled shift) on the
    // solved model from beta (residual r).
    // On the working weights' model, where a probe of sweeps did not converge and the penalty
    // has a smooth form off its kinks, the rest of the sweep budget goes to the solve on the
    // Gram of the working columns, whose Newton steps on the non-zero coefficients do not slow
    // down with the conditioning (Poisson fits near interpolation weigh their samples from 1e-7
    // to 100: there every step of a lambda used all 100 sweeps). Forming the Gram (one
    // symmetric BLAS-3 product) costs about m / 20 sweeps of the m working columns at n = 2 000,
    // a sweep on it m^2 against n m on the design. The hard solves of a path come in runs of
    // lambdas: the probe is kGramLongProbe sweeps until a solve needs the Gram, then
    // kGramProbeSweeps until a probe converges again (at n = 2 000 and p = 400 most probes that
    // did not converge at 10 sweeps would have a few sweeps later). Only for working sets of
    // n / 4 to 2n columns, where the model nears singularity on its support (from n / 8, the
    // Poisson path at n = 2 000 and p = 400 took the Gram for a few solves and 10-25 % more
    // CPU, at p = 800 no less), or of at most kGramFewColumns; not for the tied models of the Cox
    // loss, whose wide fits run to the sweep cap with or without it (a model with its intercept
    // profiled out, tied too, keeps it); and not on files, whose sweeps read the file (and
    // notice one that changes under the call).
    CdResult descend(Vector beta, Vector r, const datafit::LeastSquares& model, const CdConfig& c,
                     std::span<const std::size_t> ws, const SolveContext& context) const;
    // The same on the loss's exact model: a probe of sweeps, then (for at most n working
    // columns, where the model is not singular on them, and a penalty with a smooth form) the
    // solve on their Gram under the exact curvature, and sweeps on the model's own gradients
    // for the last word (the Gram's rounding of the gradient, which a tight tolerance sees).
    // On survival data of 200 x 1000 a lasso's steps ran every sweep of their budget from a
    // third of the path on, converging the lambda in 7-10 Newton steps or not at all.
    CdResult exact_descend(Vector beta, Vector r, const CdConfig& c,
                           const SolveContext& context) const;
    // beta_T - theta (beta_T - prev_target), theta minimizing the norm of the combined step
    // r - theta (r - r_prev) (r = beta_T - beta), when it lowers loss + penalty; else empty.
    Vector extrapolated(const Vector& beta, const Vector& target) const;
    // Whether the solution of the step's model leaves a working coordinate's optimality
    // condition off by more than the slack; the solve's own bound settles it without a read of
    // the columns where it is within `bound_slack` of each level.
    // With `with_loss` (the solved model, where the loop tests the loss at this point), that
    // pass on a dense design also reads the loss's own stationarity at the solution
    // (loss_read), which the loop's test then takes without another read of the columns.
    bool unsettled(const datafit::Datafit& m, const CdResult& cd,
                   double bound_slack = kStepStationarySlack,
                   const datafit::LeastSquares* with_loss = nullptr);
    // At the floor of the inner tolerance on sparse working columns: the loss's own
    // stationarity at the solve's solution (loss_read) in place of the settle test's read of
    // the model, with the product X_w beta; false (nothing read) where the columns are at
    // least half full, the loss is tied or its weights are floored.
    // `leveled` is set where the intercept moved (level_intercept): the solve's own certificate
    // no longer describes cd.
    bool read_loss(const datafit::LeastSquares& model, CdResult& cd, bool& leveled);
    template <class Each>
    bool read_with_loss(const datafit::LeastSquares& model, const CdResult& cd, const Each& each);
    // The loss's stationarity at the last settle test's solution (working entries of beta),
    // valid until the next solve.
    struct LossRead {
        bool valid = false;
        Vector beta;
        Distance d;
        IndexVector off;  // its columns off by more than a settled step leaves
    };
    LossRead loss_read{};
    // Calls each(k, j, d_j, t_j, v_j) over the working columns (k: j's position), d_j =
    // |prox(beta_j - t_j g_j, t_j) - beta_j| the coordinate step of the model from beta_j of
    // length t_j = kShort / L_j, short enough for every penalty's convex regime (for MCP t <
    // gamma), and v_j the violation on the gradient scale that step reads in the caller's
    // units (d_j / t_j without `caller`; 0 within rounding); columns without curvature are
    // skipped. r: the model's residual at beta, or null to form it.
    template <class Each>
    void each_short_step(const datafit::Datafit& model, const Vector& beta, const Vector* r,
                         const Each& each) const;
    // The same from the gradients g and constants lips of the working columns.
    template <class Each>
    void steps_from(const Vector& beta, const Vector& g, const Vector& lips,
                    const Each& each) const;
    // the worst coordinate_distance over the steps that steps(each) calls each with; `out`,
    // where given, takes the columns off by more than a settled step leaves (narrow_step)
    template <class Steps>
    Distance each_distance(const Vector& beta, const Steps& steps,
                           IndexVector* out = nullptr) const;
    Distance distance_from(const Vector& beta, const Vector& g, const Vector& lips,
                           IndexVector* out = nullptr) const;
    // The last inner solve's certificate of its solution (settled_solve.hpp): kept where the
    // solve gives one, coordinate descent (no Gram, exact or profiled model) on the working
    // weights' model, untied or tied in one sample, under a convex penalty (whose short
    // proximal step is at most its optimality residual).
    SettledSolve settled{};
    // whether the last solve's certificate is kept (`other_route`: the Gram or a profiled model)
    bool certifies(const datafit::LeastSquares& model, bool other_route) const;
    void keep_settled(CdResult& cd, const datafit::LeastSquares& model, bool other_route);
    // An upper bound on stationarity(the loss's model at beta, beta) without reading a column
    // where beta is the last solve's solution (infinite otherwise): a Newton step that settles
    // usually ends where the solve of its model did.
    Distance stationarity_bound(const datafit::LeastSquares& model,
                                const datafit::WorkingResponse& at, const Vector& beta) const;
    // the distance of beta from the model's optimality conditions over the working columns
    // (path/stationarity.hpp: coordinate_distance)
    Distance stationarity(const datafit::LeastSquares& model, const Vector& beta) const;
    // The loop's last test of the loss (stationarity): the point it read (working entries) and
    // the working columns it found off by more than kStepStationarySlack of their level or
    // kNarrowSpread of outer_tol.
    struct OffColumns {
        bool valid = false;
        Vector beta;
        IndexVector cols;
    };
    mutable OffColumns off{};
    void note_off(const Vector& beta, IndexVector cols) const;
    // A settled step of the Cox loss whose end missed the loss's conditions (its working
    // weights' diagonal model leaves 1-4e-3 lambda on a few coordinates) is followed by a
    // narrow one: the model at that end solved over its off columns only (at most 1 /
    // kNarrowShare of the working set), the product at the new point from those columns, and
    // no settle read: the loop's test of the loss reads every working column there. In place
    // of a full step's sweeps and settle read over the working set (Cox lasso 5 000 x 500: 26
    // of 100 lambdas took one; 2 000 x 512: 46). Since the model's curvature overstates the
    // loss's along such steps, a narrow step may leave its columns a little off (11 of 47 on
    // 2 000 x 512, at 1.03-1.7e-3 lambda): up to kNarrowRun run in a row, then a full step.
    std::optional<InnerSolve> narrow_step(const datafit::LeastSquares& model, const Vector& beta,
                                          const CdConfig& c);
    std::size_t narrow_run = 0;  // narrow steps since the last full one
    // Steps of the lambda shorter than the path's floor of the inner tolerance: whether the
    // last one was, and how many ran before this step (solve) since the lambda began
    bool last_short = false;
    std::size_t short_run = 0;
    // The inner tolerance (change in spread units) at which each working column is left within
    // kRelativeSlack of its level from the model's conditions (a change c of column j leaves
    // about L_j c / u_j there), from the constants of the last settle read; infinite where
    // there is none or no column has a level.
    double relative_level_tol() const;
    // the level a coordinate's KKT violation on the gradient scale is measured against (never 0
    // in the settle test: at lambda 0 every solve tightens to the least tolerance)
    double level(std::size_t j, VecView w) const {
        return term_level(lambda, j < w.size() ? w[j] : 0.0);
    }
    double settle_level(std::size_t j, VecView w) const { return std::fmax(level(j, w), 1e-300); }
    // the size of the Newton step just solved (not of the move to an extrapolated point)
    double change(const Vector& a, const Vector& b, bool& nan);
};

}  // namespace dunmo::solver::detail
