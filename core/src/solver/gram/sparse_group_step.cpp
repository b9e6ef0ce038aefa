// The exact sparse-group step of one group on its curvature block (sparse_group_step.hpp).
#include "solver/gram/sparse_group_step.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dunmo/blas.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/linalg/cholesky.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::solver::detail {

namespace {

// Coordinate sweeps of one exact sparse-group step at most, and its relative stop.
constexpr int kInnerSweeps = 200;
constexpr double kInnerTol = 1e-13;

// t > 0 with h t + c t / sqrt(t^2 + s^2) = A (h, c, s, A > 0): Newton on the increasing,
// concave left side from the bracket's low end A / (h + c / s), which never overshoots.
double norm_coordinate_root(double h, double c, double s, double A) {
    double t = A / (h + c / s);
    for (int it = 0; it < 60; ++it) {
        const double q = std::sqrt(t * t + s * s);
        const double f = h * t + c * t / q - A;
        const double df = h + c * s * s / (q * q * q);
        const double next = t - f / df;
        if (!(next > t)) break;  // at the root (to rounding), or a NaN
        const bool done = next - t <= 1e-15 * next;
        t = next;
        if (done) break;
    }
    return t;
}

// Solves at most of a step re-weighted at its own result after its first, and the relative move
// (in units of the curvature) that ends them: the re-weightings close in linearly (by about
// the concavity's share of the curvature per solve), and the descent's next sweep goes on from
// where they stop. (A Cox sparse-group MCP on 2000 x 512: 2 -> 5 -> 8 -> 30 solves, 3780 ->
// 3457 -> 3610 -> 3391 sweeps over the path, the time least at 5.)
constexpr int kSettleRounds = 5;
constexpr double kSettleTol = 1e-10;

// Rounds of the support's Newton finish of an exact sparse-group step (a failed one hands back
// to the coordinate sweeps), its Newton steps and halvings of one step.
constexpr int kFinishTries = 3;
constexpr int kFinishSteps = 30;
constexpr int kFinishHalvings = 20;
// A Newton step this small (in units of the curvature, relative to the group's size) ends the
// finish: the step's own rounding on an ill-conditioned group is about its condition number
// times the machine epsilon, so a tighter test would chase it.
constexpr double kFinishTol = 1e-11;

// The minimiser of q (below) on the support of b with the signs of b: with a the linear part at
// zero (gv less (H + ridge) b, gv the linear part's gradient at b) and s the signs, the smooth
// problem (a + l1 s).x + x^T (H + ridge) x / 2 + c ||x|| over the support, solved by damped Newton
// steps from b (on an ill-conditioned group, where the coordinate sweeps crawl, it ends in a few
// steps). True, b the minimiser, where it keeps the signs and every member off the support meets
// its condition |a_j + (H x)_j| <= l1_j: then it is the minimiser of q itself. False, b untouched,
// otherwise.
bool support_newton(const double* H, std::span<const double> l1, double c, double ridge,
                    std::size_t k, const double* gv, double* b) {
    thread_local std::vector<double> buf;
    thread_local std::vector<std::size_t> at;  // the support's positions
    thread_local linalg::SemidefiniteCholesky chol;
    std::size_t m = 0;
    for (std::size_t i = 0; i < k; ++i) m += b[i] != 0.0 ? 1 : 0;
    if (m == 0) return false;
    buf.resize(2 * m * m + 7 * m + 2 * k);
    at.resize(m);
    double* a = buf.data();
    double* full_x = a + k;   // x on the whole group (0 off the support)
    double* Hs = full_x + k;  // H + ridge on the support, m x m column-major
    double* A = Hs + m * m;   // the Newton system
    double* x = A + m * m;
    double* lin = x + m;  // a + l1 s on the support
    double* grad = lin + m;
    double* d = grad + m;
    double* trial = d + m;
    double* hx = trial + m;  // Hs x
    double* hd = hx + m;     // scratch of value()
    // a = gv - (H + ridge) b
    for (std::size_t i = 0; i < k; ++i) a[i] = gv[i] - ridge * b[i];
    blas::dgemv_colmajor(false, k, k, -1.0, H, k, b, 1.0, a);
    for (std::size_t i = 0, q = 0; i < k; ++i)
        if (b[i] != 0.0) {
            at[q] = i;
            x[q] = b[i];
            lin[q] = a[i] + std::copysign(l1[i], b[i]);
            ++q;
        }
    for (std::size_t q = 0; q < m; ++q) {
        const double* col = H + at[q] * k;
        for (std::size_t p = 0; p < m; ++p) Hs[q * m + p] = col[at[p]];
        Hs[q * m + q] += ridge;
    }
    const auto dot = [m](const double* u, const double* v) { return blas::ddot(m, u, 1, v, 1); };
    // q at v (hd as scratch)
    const auto value = [&](const double* v) {
        blas::dgemv_colmajor(false, m, m, 1.0, Hs, m, v, 0.0, hd);
        double f = 0.0;
        for (std::size_t p = 0; p < m; ++p) f += v[p] * (lin[p] + 0.5 * hd[p]);
        return f + c * std::sqrt(dot(v, v));
    };
    bool done = false;
    double f = value(x);
    // (a step on a support of hundreds of members takes a factor of m^3 / 3: a Ctrl-C is
    // seen between them)
    InterruptPoll poll;
    for (int it = 0; it < kFinishSteps && !done; ++it) {
        poll.charge(m * m * m / 3 + m * m);
        const double sq = dot(x, x);
        const double nrm = std::sqrt(sq);
        if (!(nrm > 0.0)) return false;
        const double cn = c / nrm;
        blas::dgemv_colmajor(false, m, m, 1.0, Hs, m, x, 0.0, hx);
        std::copy_n(Hs, m * m, A);
        blas::dger_colmajor(m, m, -cn / sq, x, x, A, m);
        for (std::size_t p = 0; p < m; ++p) {
            A[p * m + p] += cn;
            grad[p] = lin[p] + hx[p] + cn * x[p];
        }
        // A d = -grad by a blocked Cholesky factor (a support of hundreds of members: one
        // factor per step is the finish's cost); every pivot positive, else no finish
        if (chol.factor(std::span<const double>(A, m * m), m, 0.0, true) !=
                linalg::SemidefiniteCholesky::Outcome::kFactored ||
            chol.n_dropped() != 0)
            return false;
        for (std::size_t i = 0; i < m; ++i) d[i] = -grad[i];
        chol.solve(std::span<double>(d, m));
        // the Newton step itself within the tolerance: the minimiser (where the signs hold)
        double full = 0.0, size = 0.0;
        bool signs = true;
        for (std::size_t p = 0; p < m; ++p) {
            const double sh = std::sqrt(Hs[p * m + p]);
            full = std::fmax(full, sh * std::fabs(d[p]));
            size = std::fmax(size, sh * std::fabs(x[p] + d[p]));
            signs = signs && (x[p] + d[p]) * x[p] > 0.0;
        }
        if (std::isnan(full)) return false;
        if (signs && full <= kFinishTol * size) {
            for (std::size_t p = 0; p < m; ++p) x[p] += d[p];
            done = true;
            break;
        }
        // else halved until q falls (and the signs hold)
        double step = 1.0;
        bool taken = false;
        for (int h = 0; h < kFinishHalvings; ++h, step *= 0.5) {
            signs = true;
            for (std::size_t p = 0; p < m; ++p) {
                trial[p] = x[p] + step * d[p];
                signs = signs && trial[p] * x[p] > 0.0;
            }
            if (!signs) continue;
            const double ft = value(trial);
            if (ft <= f) {
                taken = true;
                f = ft;
                break;
            }
        }
        if (!taken) return false;
        std::copy_n(trial, m, x);
    }
    if (!done) return false;
    // the members off the support: held at zero by their L1 terms
    std::fill(full_x, full_x + k, 0.0);
    for (std::size_t p = 0; p < m; ++p) full_x[at[p]] = x[p];
    blas::dgemv_colmajor(false, k, k, 1.0, H, k, full_x, 1.0, a);  // a + H x
    for (std::size_t j = 0, q = 0; j < k; ++j) {
        if (q < m && at[q] == j) {
            ++q;
            continue;
        }
        if (!(std::fabs(a[j]) <= l1[j])) return false;
    }
    std::copy_n(full_x, k, b);
    return true;
}

}  // namespace

bool sparse_group_step(const double* H, std::span<const double> l1, double c, double ridge,
                       std::span<const std::size_t> members, std::span<const double> beta,
                       std::span<double> z, double* scratch) {
    const std::size_t k = members.size();
    double* gv = scratch;  // a + (H + ridge) b: the linear part's gradient at b
    double* b = scratch + k;
    double vnorm2 = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        double hb = 0.0;
        for (std::size_t j = 0; j < k; ++j) hb += H[j * k + i] * beta[members[j]];
        gv[i] = z[i] - hb;  // a
        const double v = penalty::soft(-gv[i], l1[i]);
        vnorm2 += v * v;
    }
    const double vnorm = std::sqrt(vnorm2);
    if (std::isnan(vnorm)) return false;
    if (vnorm <= c) {
        std::fill(z.begin(), z.end(), 0.0);
        return true;
    }
    bool zero = true;
    for (std::size_t i = 0; i < k; ++i) {
        b[i] = beta[members[i]];
        zero = zero && b[i] == 0.0;
    }
    if (zero) {
        // the minimiser along e = soft(-a, l1) / ||.||: slope c - ||v||, curvature e^T H e
        double curv = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            const double ei = penalty::soft(-gv[i], l1[i]) / vnorm;
            b[i] = ei;
            for (std::size_t j = 0; j < k; ++j)
                curv += ei * H[j * k + i] * penalty::soft(-gv[j], l1[j]) / vnorm;
        }
        curv += ridge;
        if (!(curv > 0.0) || !std::isfinite(curv)) return false;
        const double tau = (vnorm - c) / curv;
        for (std::size_t i = 0; i < k; ++i) b[i] *= tau;
    }
    // gv = a + (H + ridge) b
    for (std::size_t i = 0; i < k; ++i) {
        double hb = ridge * b[i];
        for (std::size_t j = 0; j < k; ++j) hb += H[j * k + i] * b[j];
        gv[i] += hb;
    }
    int tries = 0;
    InterruptPoll poll;  // (a sweep of a group of 900 reads 2 k^2 entries)
    for (int sweep = 0; sweep < kInnerSweeps; ++sweep) {
        poll.charge(2 * k * k);
        double sq = 0.0;
        for (std::size_t i = 0; i < k; ++i) sq += b[i] * b[i];
        double moved = 0.0, size = 0.0;
        bool same_signs = true;
        for (std::size_t i = 0; i < k; ++i) {
            const double h = H[i * k + i] + ridge;
            if (!(h > 0.0)) continue;            // a zero column: its coefficient stays
            const double ai = gv[i] - h * b[i];  // the linear coefficient with the others held
            const double s2 = std::fmax(sq - b[i] * b[i], 0.0);
            double t;
            if (s2 == 0.0) {
                t = penalty::soft(-ai, l1[i] + c) / h;
            } else if (std::fabs(ai) <= l1[i]) {
                t = 0.0;
            } else {
                const double A = std::fabs(ai) - l1[i];
                t = std::copysign(norm_coordinate_root(h, c, std::sqrt(s2), A), -ai);
            }
            const double d = t - b[i];
            same_signs = same_signs && (t > 0.0) == (b[i] > 0.0) && (t < 0.0) == (b[i] < 0.0);
            if (d != 0.0) {
                for (std::size_t j = 0; j < k; ++j) gv[j] += d * H[i * k + j];
                gv[i] += d * ridge;
                sq += t * t - b[i] * b[i];
                b[i] = t;
            }
            const double sh = std::sqrt(h);
            moved = std::fmax(moved, sh * std::fabs(d));
            size = std::fmax(size, sh * std::fabs(t));
        }
        if (std::isnan(moved)) return false;
        if (moved <= kInnerTol * size) break;
        // a sweep that kept the support and its signs: the minimiser on it by Newton steps
        if (same_signs && tries < kFinishTries) {
            if (support_newton(H, l1, c, ridge, k, gv, b)) break;
            ++tries;
        }
    }
    std::copy_n(b, k, z.begin());
    return true;
}

bool settled_sparse_group_step(std::size_t g, const double* H,
                               penalty::GroupPenalty::NormQuadratic form,
                               std::span<const std::size_t> members, std::span<const double> beta,
                               std::span<double> z, const penalty::GroupPenalty& penalty,
                               double* scratch) {
    const std::size_t k = members.size();
    std::span<double> l1(scratch, k);
    double* work = scratch + k;  // sparse_group_step's 2k entries
    double* grad = work + 2 * k;
    double* next_l1 = grad + k;
    double* last = next_l1 + k;
    std::copy_n(z.begin(), k, grad);
    if (!sparse_group_step(H, l1, form.c, form.ridge, members, beta, z, work)) return false;
    // the result in the coefficients' own indexing, as the penalty's form reads it (only the
    // members' entries are read)
    thread_local std::vector<double> at;
    bool linear = false;  // grad holds the model's linear part a = grad - H beta_g
    for (int round = 0; round < kSettleRounds; ++round) {
        if (std::all_of(z.begin(), z.end(), [](double v) { return v == 0.0; })) break;
        if (at.size() < beta.size()) at.resize(beta.size());
        for (std::size_t i = 0; i < k; ++i) at[members[i]] = z[i];
        const auto next = penalty.l1_norm_form(g, at, members, std::span<double>(next_l1, k));
        if (!next || (next->c == form.c && next->ridge == form.ridge &&
                      std::equal(next_l1, next_l1 + k, l1.begin())))
            break;  // (the form at the result is the one it was solved with: a fixed point)
        if (!linear) {
            for (std::size_t j = 0; j < k; ++j)
                blas::daxpy(k, -beta[members[j]], H + j * k, grad);
            linear = true;
        }
        // the model's gradient at the result, a + H z, the next solve's start
        std::copy_n(z.begin(), k, last);
        for (std::size_t i = 0; i < k; ++i) z[i] = grad[i];
        blas::dgemv_colmajor(false, k, k, 1.0, H, k, last, 1.0, z.data());
        std::copy_n(next_l1, k, l1.begin());
        form = *next;
        if (!sparse_group_step(H, l1, form.c, form.ridge, members, at, z, work)) {
            std::copy_n(last, k, z.begin());
            break;
        }
        double moved = 0.0, size = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            const double sh = std::sqrt(H[i * k + i] + form.ridge);
            moved = std::fmax(moved, sh * std::fabs(z[i] - last[i]));
            size = std::fmax(size, sh * std::fabs(z[i]));
        }
        if (!(moved > kSettleTol * size)) break;
    }
    return true;
}

bool exact_l1_group_step(std::size_t g, const double* H, std::span<const std::size_t> members,
                         std::span<const double> beta, std::span<double> z,
                         const penalty::GroupPenalty& penalty, double* scratch) {
    const std::size_t k = members.size();
    std::span<double> l1(scratch, k);
    const auto q = penalty.l1_norm_form(g, beta, members, l1);
    if (!q || std::none_of(l1.begin(), l1.end(), [](double v) { return v > 0.0; })) return false;
    return settled_sparse_group_step(g, H, *q, members, beta, z, penalty, scratch);
}

}  // namespace dunmo::solver::detail
