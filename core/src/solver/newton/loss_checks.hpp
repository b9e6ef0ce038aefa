// The true loss at a point of a screened Newton solve, for its optimality check: the working
// response and the gradient where beta is zero, read in full or only where a bound from the
// last full passes leaves a column a chance to leave zero.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/working_columns.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::solver {

using datafit::GlmDatafit;
using design::DesignMatrix;
using design::WorkingColumns;

namespace detail {

// The true loss at a point of a screened solve, for its optimality check.
struct LossAt {
    datafit::WorkingResponse s;  // working response and weights at beta
    Vector grad;                 // gradient of the mean loss where beta is zero (elsewhere
                                 // it may be left 0: a nonzero coefficient is always kept;
                                 // also 0 where a bound certified the zero, see below)
    double max_weight = 0.0;     // largest working weight (largest_weight)
    double shift_grad = 0.0;     // gradient along a common shift of every row (a column of ones)
};
// The largest of the working weights w, 0 for none; NaN when some weight is (no bound).
inline double largest_weight(VecView w) {
    double top = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (std::isnan(w[i])) return w[i];
        if (w[i] > top) top = w[i];
    }
    return top;
}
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
// On a sparse column of k stored entries, |x_j . e| <= ||x_j||_1 ||e||_inf, and
// ||x_j||_1 <= sqrt(k) ||x_j||: this bound is the smaller by about sqrt(k / n) ||e||_inf / rms(e),
// where Cauchy-Schwarz over all n rows reads far more columns than need it.
struct GradientBound {
    static constexpr std::size_t kRefs = 3;
    struct Ref {
        Vector u;                 // u of the pass
        Vector g;                 // the gradient there
        std::vector<char> known;  // g[j] was read (beta_j was zero there)
        // u . u_k of each older ref k, oldest first, then u . u: the fit's normal matrix, taken
        // once when the ref joins (at every check it cost two passes per pair of refs)
        Vector dots;
        double inf = 0.0;  // ||u||_inf
    };
    // Checks whose bounds leave a few columns to read (a share of the zeros) read those alone
    // and keep what they read as a patch: |grad_j| <= |g_i[j]| + ||x_j|| ||u - u_i|| / n from
    // any pass that read column j. Along a path the same columns fail the full refs' bounds
    // check after check (near the strong rule's edge), and a patch bounds them afresh where a
    // full pass would read every zero again. Once the partial reads since the newest ref add up
    // to a full pass, the next check that reads makes one: the refs' bounds loosen as the path
    // moves on, and partial reads that never renew them (tall Poisson lasso, 100 000 x 100: 35
    // of 90 zeros at each of 30 checks) cost more than a pass every few checks.
    static constexpr std::size_t kPatches = 2;
    Vector col_norms;               // ||X[:, j]||
    std::vector<Ref> refs;          // oldest first, at most kRefs; empty before the first full pass
    std::vector<Ref> patches;       // partial passes since the newest ref, oldest first (no dots)
    std::size_t partial_reads = 0;  // columns the partial passes since the newest ref read
    // sqrt(stored entries) ||X[:, j]||, above ||X[:, j]||_1; empty where every column is stored
    // in full (there ||x_j|| ||e|| is never the larger)
    Vector col_l1{};
    // Sets col_norms to `norms` and col_l1 from X's stored entries.
    void set_columns(const DesignMatrix& X, Vector norms);
    // The move of column j's gradient (times n, before the rounding margin) when u has moved by
    // a vector of norm `l2` and largest entry `inf`.
    // A NaN l2 stays NaN (the zero is not certified).
    double spread(std::size_t j, double l2, double inf) const {
        const double b = col_norms[j] * l2;
        if (col_l1.empty()) return b;
        const double c = col_l1[j] * inf;
        return c < b ? c : b;
    }
    // Adds the ref of a full pass, the oldest going past kRefs; the patches before it go.
    void add(Vector u, Vector g, std::vector<char> known);
    // Adds a partial pass (`known`: the columns it read), the oldest going past kPatches.
    void add_patch(Vector u, Vector g, std::vector<char> known);
};
// The caller's columns where the design fitted holds some of them centred beside an intercept
// column (the intake takes out the means of columns far from zero): the caller's column j is
// X_j + means[j] X_c, c the intercept's column of ones, so its gradient is g_j + means[j] g_c.
// The stopping tests read a coordinate's violation relative to its level in these units: at
// the optimum g_c is 0 and both read alike, but the g_c a solve leaves reads there times the
// mean (Huber on responses in millionths: 1.3e-5 lambda, times a serum value's mean of 189,
// 2.5e-3 lambda on the caller's column).
// A design of `tasks` coefficients per column (a multinomial's classes, column-major) has one
// intercept per task: coefficient i's is intercept + i % tasks.
struct CallerColumns {
    Vector means;  // by coefficient of the design (0 where a column is the caller's own)
    std::size_t intercept = 0;
    std::size_t tasks = 1;

    double mean(std::size_t j) const { return j < means.size() ? means[j] : 0.0; }
    std::size_t intercept_of(std::size_t j) const { return intercept + j % tasks; }
    // the caller's gradient of column j from the design's g_j and the intercept's g_c
    double gradient(std::size_t j, double g, double g_c) const { return g + mean(j) * g_c; }
};
// The caller's columns of a design of p = (column_means.size() + 1) * tasks coefficients whose
// last column is the intercept's, or none where no mean was taken out.
std::optional<CallerColumns> caller_columns(const DesignMatrix& X,
                                            std::span<const double> column_means,
                                            std::size_t tasks = 1);

// The curvature a bounded check certifies a zero column under: L_j = weight ||x_j||^2 / n, or
// the caller's constants where given; with `caller`, the bound in the caller's units as well
// (its gradient moves by mean_j `shift`, the gradient along a common shift of every row).
struct ColumnCurvature {
    double weight = 1.0;
    std::span<const double> lipschitz{};
    const CallerColumns* caller = nullptr;
    double shift = 0.0;

    double at(std::size_t j, double col_norm, double nf) const {
        return lipschitz.empty() ? weight * col_norm * col_norm / nf : lipschitz[j];
    }
};

// X^T u / n at the zeros of beta whose bound leaves them a chance to leave zero under
// `certify` (a separable penalty) at their curvature; the other entries are 0, their zero
// certified. `read` ends marking the columns read. What it reads becomes a patch. When more
// than p / 8 columns and half the zeros need reading, or more than the zeros less the partial
// reads since the newest reference, it makes a full pass instead (every zero read, and
// possibly the other columns), which becomes the newest one.
Vector bounded_gradient(const DesignMatrix& X, const Vector& beta, Vector u, GradientBound& bound,
                        const penalty::Penalty& certify, const ColumnCurvature& curvature,
                        std::vector<char>& read);

// loss_at whose gradient is bounded_gradient's (at the curvature of the largest working weight,
// with `caller` certifying in the caller's units as well).
LossAt loss_at(const DesignMatrix& X, const WorkingColumns& Xw, const GlmDatafit& datafit,
               const Vector& beta, GradientBound& bound, const penalty::Penalty& certify,
               const CallerColumns* caller = nullptr);

// The column spreads every stopping test of a Newton solve measures in (path/spreads.hpp):
// centred where the loss ignores a shift of all rows (its working response `s` ties them in one
// sample: Cox), raw otherwise; over `unit`, the loss's unit of the linear predictor
// (GlmDatafit::predictor_unit), so that they measure the same at every scale of a response.
Vector newton_spreads(const DesignMatrix& X, const datafit::WorkingResponse& s, double unit);

// No column fitted as a free shift.
inline constexpr std::size_t kNoShift = static_cast<std::size_t>(-1);
// The last unpenalized column of ones (a zero weight under `pen`: an intercept), or kNoShift.
std::size_t ones_column(const DesignMatrix& X, const penalty::Penalty& pen);
// The column a separable Newton step fits as a free shift of all rows (ScalarStep::shift): an
// unpenalized column of ones (a zero weight under `pen`) beside some column far from zero
// (design::far_from_zero), where coordinate steps crawl along the pair's shared direction;
// kNoShift elsewhere, and for a loss that ignores a shift (its working response ties every row
// in one sample: Cox). The intake centres such columns by the same rule (intercept_design), so
// this serves a caller's own uncentred design.
std::size_t free_shift_column(const DesignMatrix& X, const penalty::Penalty& pen,
                              const datafit::WorkingResponse& s);

// loss_at at the start of a path (beta the null model or zero), with Xw set to beta's support.
LossAt start_loss(const DesignMatrix& X, WorkingColumns& Xw, const GlmDatafit& datafit,
                  const Vector& beta);

// Lets Xw return X beta = r + z for the solution of an inner solve (r its residual against the
// working response z = model.y()) without a product.
void remember_solution(const WorkingColumns& Xw, const datafit::LeastSquares& model,
                       const Vector& beta, Vector residual);

}  // namespace detail

}  // namespace dunmo::solver
