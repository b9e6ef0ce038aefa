// The state of one Gram solve (gram_block.cpp): proximal group sweeps on the Gram of the
// working columns and Newton steps on the smooth part over the free positions, with their
// factor, line search and projection. Legend: positions 0 .. m-1 are the working columns in
// working-set order, H the m x m Gram (column-major), grad the model's gradient at beta over
// the positions, F the free positions of a Newton step.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/datafit.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/error.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/linalg/cholesky.hpp"
#include "solver/gram/sparse_group_step.hpp"

namespace dunmo::solver::detail {

// Pivots below this share of their reference mark a direction the model does not determine
// (the shift shared by a multinomial model's classes, collinear columns). The steps move
// nothing along such a direction (block descent never does either, so a multinomial fit keeps
// the class sums of its unpenalized groups). The reference is the system's largest diagonal
// entry scaled by the column's unweighted squared norm over the largest column's: a column's
// units do not make it null. Against the largest entry alone, an intercept beside raw money
// columns (curvature 1e-2 against 4e8) was dropped as null: the Newton steps left it to the
// sweeps, which moved it 0.97 of the way per sweep along the money columns (a wide logistic
// sparse-group MCP ran Gram solves of 500-700 sweeps at its last lambdas). Against each
// variable's own entry, directions that the weights leave flat (a separated multinomial fit's)
// were kept, and their Newton steps ran each lambda to max_outer.
constexpr double kNullPivot = 1e-11;
// Doublings at most of a majorization step that keeps lowering the objective (a factor 1024).
constexpr int kGramMaxDoublings = 10;
// Under a penalty with concave pieces (re-weighted steps) a Newton step keeps the factor of the
// last system while F and the positions and kinds of the penalty's curvature entries are the
// same and each entry is within this share of the factored one (so of its sign): that system
// is positive definite, so the step still descends, and the line search reads the objective
// itself. Factored afresh at every step, the systems of Cox group MCP at groups of 2 (2000 x
// 512) took an eighth of the path's time; kept so, 746 -> 457 factorizations for as many Gram
// sweeps. (Convex penalties keep their exact systems: their steps converge quadratically.)
constexpr double kStaleCurvature = 1.0;
// Sweeps per Anderson extrapolation of the sweeps (the iterates it combines, minus one).
constexpr std::size_t kGramAndersonMemory = 5;

// The model's Gram over the given design columns (m x m, column-major).
using GramOf = std::function<Matrix(std::span<const std::size_t> cols)>;

class GramSolve {
public:
    GramSolve(Vector& beta, const Vector& residual, std::span<const std::size_t> ws,
              VecView lipschitz, const design::DesignMatrix& X, const datafit::Datafit& model,
              const GramOf& gram_of, const penalty::GroupPenalty& penalty, const Groups& groups,
              const Vector* spreads, bool exact_l1)
        : beta_(beta), ws_(ws), lip_(lipschitz), pen_(penalty), groups_(groups), u_(spreads) {
        start_.push_back(0);
        std::size_t kmax = 0;
        for (std::size_t g : ws) {
            const auto members = groups.members(g);
            cols_.insert(cols_.end(), members.begin(), members.end());
            start_.push_back(cols_.size());
            kmax = std::max(kmax, members.size());
        }
        m_ = cols_.size();
        H_ = gram_of(cols_);
        grad_.resize(m_);
        for (std::size_t q = 0; q < m_; ++q) grad_[q] = model.coord_grad(X, cols_[q], residual);
        col_scale_.resize(m_);
        for (std::size_t q = 0; q < m_; ++q) col_scale_[q] = X.col_sq_norm(cols_[q]);
        z_.resize(kmax);
        d_.resize(kmax);
        free_.resize(kmax);
        pgrad_.resize(kmax);
        phess_.resize(kmax * kmax);
        scale_ = std::fabs(model.value(residual)) + std::fabs(penalty_value());
        if (exact_l1) keep_blocks(kmax);
    }

    // One Gauss-Seidel sweep of proximal group steps; the largest group change (in the
    // columns' spreads where given).
    double sweep(bool& saw_nan) {
        double worst = 0.0;
        for (std::size_t i = 0; i < ws_.size(); ++i) {
            const double L = lip_[ws_[i]];
            if (L == 0.0) continue;
            const std::size_t off = start_[i], k = start_[i + 1] - off;
            const std::span<double> z(z_.data(), k);
            const auto members = groups_.members(ws_[i]);
            // a NaN gradient never converges, whatever the proximal map makes of it (a soft
            // threshold takes it to zero)
            for (std::size_t c = 0; c < k; ++c)
                if (std::isnan(grad_[off + c])) saw_nan = true;
            if (!exact_step(i, z)) {
                // z = beta_g - grad_g / L
                for (std::size_t c = 0; c < k; ++c)
                    z[c] = beta_[cols_[off + c]] - grad_[off + c] / L;
                pen_.prox_group_from(ws_[i], z, 1.0 / L, beta_, members);
            }
            double s = 0.0;
            for (std::size_t c = 0; c < k; ++c) {
                d_[c] = z[c] - beta_[cols_[off + c]];
                if (d_[c] == 0.0) continue;
                const double e = u_ ? (*u_)[cols_[off + c]] * d_[c] : d_[c];
                s += e * e;
                beta_[cols_[off + c]] = z[c];
                // grad += d_c * H[:, off + c]
                blas::daxpy(m_, d_[c], H_.data() + (off + c) * m_, grad_.data());
            }
            poll_.charge(k * m_);
            const double change = std::sqrt(s);
            if (std::isnan(change))
                saw_nan = true;
            else
                worst = std::fmax(worst, change);
        }
        return worst;
    }

    // the design columns of the positions
    const IndexVector& columns() const { return cols_; }

    // Moves beta to `to` (one entry per position) where that lowers the objective beyond
    // rounding; the gradient follows. (true when it moved)
    bool try_point(std::span<const double> to) {
        disp_.resize(m_);
        for (std::size_t q = 0; q < m_; ++q) disp_[q] = to[q] - beta_[cols_[q]];
        hd_.resize(m_);
        blas::dgemv_colmajor(false, m_, m_, 1.0, H_.data(), m_, disp_.data(), 0.0, hd_.data());
        poll_.charge(m_ * m_);
        // the model's change g.d + d^T H d / 2 and the penalty's
        const double model_change = blas::ddot(m_, grad_.data(), 1, disp_.data(), 1) +
                                    0.5 * blas::ddot(m_, disp_.data(), 1, hd_.data(), 1);
        const double p0 = penalty_value();
        origin_.resize(m_);
        for (std::size_t q = 0; q < m_; ++q) {
            origin_[q] = beta_[cols_[q]];
            beta_[cols_[q]] = to[q];
        }
        const double change = model_change + penalty_value() - p0;
        if (!(change < -1e-14 * std::fmax(scale_, 1e-300))) {
            for (std::size_t q = 0; q < m_; ++q) beta_[cols_[q]] = origin_[q];
            return false;
        }
        for (std::size_t q = 0; q < m_; ++q) grad_[q] += hd_[q];
        return true;
    }

    // whether the penalty has a smooth form (as far as the Newton steps have seen)
    bool smooth() const { return smooth_; }

    // A Newton step on the free coefficients (penalty smooth there), kept where it lowers the
    // objective; false when nothing is free or no step lowered it.
    bool newton_step() {
        if (!free_positions()) return false;
        const std::size_t f = F_.size();
        // H[F, F], contiguous: the system's start and the line search's quadratic form
        if (F_ != HF_of_) {
            HF_.resize(f * f);
            for (std::size_t b = 0; b < f; ++b) {
                const double* hb = H_.data() + F_[b] * m_;
                for (std::size_t a = 0; a < f; ++a) HF_[b * f + a] = hb[F_[a]];
            }
            HF_of_ = F_;
        }
        // rhs = -(grad + penalty gradient) over F
        rhs_.resize(f);
        for (std::size_t a = 0; a < f; ++a) rhs_[a] = -(grad_[F_[a]] + pgrad_F_[a]);
        // The system is H[F, F] + the penalty's Hessian (block diagonal over the groups), with
        // the concave curvature a re-weighted penalty's tangent leaves out (concave_part): inside
        // the concave pieces the steps are then Newton's on the penalty itself, where tangent
        // steps only close in by the share of the model's curvature the concavity leaves (a
        // Cox sparse-group MCP ran its Gram solves to the sweep cap). Where that system is
        // indefinite, the penalty's negative curvature is left out: the step then minimizes the
        // model with the concave terms replaced by their tangents, which lie above them, so the
        // objective falls at least as much as that model says (a majorization step), and the
        // coefficients move on towards the end of the concave piece. A system found indefinite
        // before (the same F, its curvature entries at the same places and of the same kinds)
        // goes straight to its tangent form: one that moved in value only was found so again,
        // a failed factorization per step.
        bool tangent = F_ == negative_F_ && same_pattern(phess_entries_, negative_entries_);
        // a singular system (more free columns than rows, collinear columns) gets the least
        // ridge that factors: the step stays a descent direction
        double mu = 0.0;
        while (true) {
            const Factored st = factor_system(tangent, mu);
            if (st == Factored::kFailed) return false;
            if (st == Factored::kIndefinite) {
                tangent = true;
                mu = 0.0;
                continue;
            }
            step_ = rhs_;
            factor_.solve(step_);
            // a direction that does not descend (rounding in a near-singular system) takes a
            // ridge
            double slope = 0.0;
            for (std::size_t a = 0; a < f; ++a) slope -= rhs_[a] * step_[a];
            if (slope < 0.0) break;
            mu = mu == 0.0 ? 1e-10 * top_ : 100.0 * mu;
            if (mu > top_) return false;
        }
        return line_search(tangent);
    }

private:
    double penalty_value() const { return pen_.partial_value(beta_, groups_, ws_); }

    // The diagonal blocks of the groups of more than one member, contiguous, for their exact
    // steps.
    void keep_blocks(std::size_t kmax) {
        block_start_.assign(ws_.size(), kNone);
        std::size_t size = 0;
        for (std::size_t i = 0; i < ws_.size(); ++i) {
            const std::size_t k = start_[i + 1] - start_[i];
            if (k < 2) continue;
            block_start_[i] = size;
            size += k * k;
        }
        blocks_.resize(size);
        for (std::size_t i = 0; i < ws_.size(); ++i) {
            if (block_start_[i] == kNone) continue;
            const std::size_t off = start_[i], k = start_[i + 1] - off;
            double* block = blocks_.data() + block_start_[i];
            for (std::size_t b = 0; b < k; ++b)
                std::copy_n(H_.data() + (off + b) * m_ + off, k, block + b * k);
        }
        scratch_.resize(detail::step_scratch(kmax));
    }

    // z = the exact minimiser of working group i's model with the others held, where its block
    // is kept and its term has an L1 part (false, z untouched, elsewhere): correlated members
    // under an L1 term crawl through proximal steps under the group's top curvature.
    bool exact_step(std::size_t i, std::span<double> z) {
        if (block_start_.empty() || block_start_[i] == kNone) return false;
        const std::size_t off = start_[i], k = z.size();
        std::copy_n(grad_.data() + off, k, z.data());
        poll_.charge(k * k);
        return detail::exact_l1_group_step(ws_[i], blocks_.data() + block_start_[i],
                                           groups_.members(ws_[i]), beta_, z, pen_,
                                           scratch_.data());
    }

    enum class Factored { kReady, kIndefinite, kFailed };

    // factor_ for the system over F with the penalty's curvature (its negative diagonal terms
    // left out under `tangent`) plus mu I. A factor of the same system is kept: the Gram does
    // not change within the solve, and F with the penalty's curvature often stays the same over
    // many steps, each then a solve on the factor (m^2) instead of a factorization (m^3 / 3).
    // kIndefinite: the full system has negative curvature (remembered for the steps to come).
    Factored factor_system(bool tangent, double mu) {
        const std::size_t f = F_.size();
        applied_.clear();
        for (const Entry& e : phess_entries_)
            if (!(tangent && (e.concave || (e.a == e.b && e.v < 0.0)))) applied_.push_back(e);
        if (factor_ready_ && mu == factor_mu_ && F_ == factor_F_ && near_kept_entries())
            return Factored::kReady;
        factor_ready_ = false;
        A_ = HF_;
        for (const Entry& e : applied_) A_[e.b * f + e.a] += e.v;
        top_ = 0.0;  // the largest diagonal entry
        for (std::size_t a = 0; a < f; ++a) top_ = std::fmax(top_, A_[a * f + a]);
        for (std::size_t a = 0; a < f; ++a) A_[a * f + a] += mu;
        // (no positive diagonal entry: indefinite too, or NaN)
        bool negative = !(top_ > 0.0);
        if (!negative) {
            poll_.charge(f * f * f / 3 + f * f);
            // each pivot against the largest diagonal entry times its column's unweighted
            // squared norm over the largest one's (see kNullPivot)
            double widest = 0.0, diag = 0.0;
            for (std::size_t a = 0; a < f; ++a) {
                widest = std::fmax(widest, col_scale_[F_[a]]);
                diag = std::fmax(diag, A_[a * f + a]);
            }
            reference_.assign(f, 0.0);
            if (widest > 0.0 && std::isfinite(widest))
                for (std::size_t a = 0; a < f; ++a)
                    reference_[a] = diag * (col_scale_[F_[a]] / widest);
            const auto outcome = factor_.factor(A_, f, kNullPivot, !tangent, reference_);
            if (outcome == linalg::SemidefiniteCholesky::Outcome::kNonFinite)
                return Factored::kFailed;
            negative = outcome == linalg::SemidefiniteCholesky::Outcome::kNegative;
        }
        if (negative && !tangent) {
            negative_F_ = F_;
            negative_entries_ = phess_entries_;
            return Factored::kIndefinite;
        }
        if (!(top_ > 0.0) || !std::isfinite(top_)) return Factored::kFailed;
        factor_ready_ = true;
        factor_mu_ = mu;
        factor_F_ = F_;
        factor_entries_ = applied_;
        return Factored::kReady;
    }

    // Whether applied_ has the kept factor's entries: the same ones, or under concave pieces
    // the same positions and kinds, each value within kStaleCurvature of its kept one.
    bool near_kept_entries() const {
        if (!concave_) return applied_ == factor_entries_;
        if (!same_pattern(applied_, factor_entries_)) return false;
        for (std::size_t q = 0; q < applied_.size(); ++q) {
            const double v = applied_[q].v, kept = factor_entries_[q].v;
            if (!(std::fabs(v - kept) <= kStaleCurvature * std::fabs(kept))) return false;
        }
        return true;
    }

    // F, the penalty's gradient over F and its Hessian entries, from smooth_part per group
    bool free_positions() {
        F_.clear();
        pgrad_F_.clear();
        kind_F_.clear();
        group_F_.assign(1, 0);
        phess_entries_.clear();
        std::vector<std::size_t> local;  // position within F of each free member of a group
        for (std::size_t i = 0; i < ws_.size(); ++i) {
            if (lip_[ws_[i]] == 0.0) continue;  // a group that never moves
            const std::size_t off = start_[i], k = start_[i + 1] - off;
            for (std::size_t c = 0; c < k; ++c) z_[c] = beta_[cols_[off + c]];
            if (!pen_.smooth_part(
                    ws_[i], std::span<const double>(z_.data(), k), std::span<char>(free_.data(), k),
                    std::span<double>(pgrad_.data(), k), std::span<double>(phess_.data(), k * k))) {
                smooth_ = false;
                return false;
            }
            local.clear();
            for (std::size_t c = 0; c < k; ++c) {
                if (!free_[c]) {
                    local.push_back(kNone);
                    continue;
                }
                local.push_back(F_.size());
                F_.push_back(off + c);
                pgrad_F_.push_back(pgrad_[c]);
                kind_F_.push_back(free_[c]);
            }
            if (F_.size() > group_F_.back()) group_F_.push_back(F_.size());
            add_entries(local, k, false);
            std::fill_n(phess_.begin(), k * k, 0.0);
            if (pen_.concave_part(ws_[i], std::span<const double>(z_.data(), k),
                                  std::span<const char>(free_.data(), k),
                                  std::span<double>(phess_.data(), k * k))) {
                add_entries(local, k, true);
                concave_ = true;
            }
        }
        return !F_.empty();
    }

    // the non-zero entries of phess_ (k x k) over the free members (local: their positions in
    // F, kNone for the others)
    void add_entries(const std::vector<std::size_t>& local, std::size_t k, bool concave) {
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t e = 0; e < k; ++e)
                if (local[c] != kNone && local[e] != kNone && phess_[e * k + c] != 0.0)
                    phess_entries_.push_back({local[c], local[e], phess_[e * k + c], concave});
    }

    // beta_F += t step for the first t = 1, 1/2, ... that does not raise the objective; the
    // gradient follows. A full step of a majorization (`extend`) goes on doubling while the
    // objective falls strictly: on a concave piece the objective's curvature along the step is
    // below the majorizer's, whose steps then shrink slowly while the coefficients keep their
    // direction (seen: 40 steps in a row moving every coefficient by about 1e-5 each).
    bool line_search(bool extend) {
        const std::size_t f = F_.size();
        // the model's change along the step: t g.s + t^2 s^T H s / 2
        double gs = 0.0;
        for (std::size_t a = 0; a < f; ++a) gs += grad_[F_[a]] * step_[a];
        const double sHs = quadratic_form(step_);
        if (!std::isfinite(gs) || !std::isfinite(sHs)) return false;
        const double p0 = penalty_value();
        // rounding allowance: near the solution the decrease is below the noise of the values
        const double slack = 1e-14 * std::fmax(scale_, 1e-300);
        origin_.resize(f);
        for (std::size_t a = 0; a < f; ++a) origin_[a] = beta_[cols_[F_[a]]];
        // the objective's change at beta_F = origin + t step (projected), beta left there
        const auto change_at = [&](double t) {
            for (std::size_t a = 0; a < f; ++a) beta_[cols_[F_[a]]] = origin_[a] + t * step_[a];
            const bool projected = project();
            const double model_change = projected ? quadratic_change() : t * gs + 0.5 * t * t * sHs;
            return model_change + penalty_value() - p0;
        };
        double t = 1.0;
        for (int halving = 0; halving < 30; ++halving, t *= 0.5) {
            const double change = change_at(t);
            if (!(change <= slack)) continue;
            if (extend && t == 1.0) {
                double best = change;
                int doubling = 0;
                for (; doubling < kGramMaxDoublings; ++doubling) {
                    const double next = change_at(2.0 * t);
                    if (!(next < best - slack)) break;
                    best = next;
                    t *= 2.0;
                }
                if (doubling < kGramMaxDoublings) change_at(t);  // back to the best candidate
            }
            // grad += H[:, F] (beta_F - origin)
            for (std::size_t a = 0; a < f; ++a)
                blas::daxpy(m_, beta_[cols_[F_[a]]] - origin_[a], H_.data() + F_[a] * m_,
                            grad_.data());
            poll_.charge(f * m_);
            return true;
        }
        for (std::size_t a = 0; a < f; ++a) beta_[cols_[F_[a]]] = origin_[a];
        return false;
    }

    // A candidate that crosses a kink of the penalty stops at it (the orthant projection of
    // Andrew & Gao 2007, per member and per group): a member that changes sign under an L1
    // term, a group that turns back through its zero under a norm term, is set to zero.
    // (true when it moved a coefficient)
    bool project() {
        using penalty::GroupPenalty;
        bool moved = false;
        for (std::size_t h = 0; h + 1 < group_F_.size(); ++h) {
            double turn = 0.0;  // origin_g . candidate_g
            bool group_kink = false;
            for (std::size_t a = group_F_[h]; a < group_F_[h + 1]; ++a) {
                double& b = beta_[cols_[F_[a]]];
                if ((kind_F_[a] & GroupPenalty::kMemberKink) && b * origin_[a] < 0.0) {
                    b = 0.0;
                    moved = true;
                }
                turn += b * origin_[a];
                group_kink = group_kink || (kind_F_[a] & GroupPenalty::kGroupKink);
            }
            if (group_kink && turn <= 0.0) {
                for (std::size_t a = group_F_[h]; a < group_F_[h + 1]; ++a)
                    beta_[cols_[F_[a]]] = 0.0;
                moved = true;
            }
        }
        return moved;
    }

    // the model's change from origin to beta over F: g.d + d^T H d / 2, d = beta_F - origin
    double quadratic_change() {
        const std::size_t f = F_.size();
        disp_.resize(f);
        for (std::size_t a = 0; a < f; ++a) disp_[a] = beta_[cols_[F_[a]]] - origin_[a];
        double gd = 0.0;
        for (std::size_t a = 0; a < f; ++a) gd += grad_[F_[a]] * disp_[a];
        return gd + 0.5 * quadratic_form(disp_);
    }

    // d^T H[F, F] d
    double quadratic_form(const std::vector<double>& d) {
        const std::size_t f = F_.size();
        hd_.resize(f);
        blas::dgemv_colmajor(false, f, f, 1.0, HF_.data(), f, d.data(), 0.0, hd_.data());
        poll_.charge(f * f);
        return blas::ddot(f, d.data(), 1, hd_.data(), 1);
    }

    struct Entry {
        std::size_t a, b;
        double v;
        bool concave;  // from concave_part: left out of a tangent system
        bool operator==(const Entry&) const = default;
    };

    // whether a and b have entries at the same positions and of the same kinds
    static bool same_pattern(const std::vector<Entry>& a, const std::vector<Entry>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t q = 0; q < a.size(); ++q)
            if (a[q].a != b[q].a || a[q].b != b[q].b || a[q].concave != b[q].concave) return false;
        return true;
    }
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    Vector& beta_;
    std::span<const std::size_t> ws_;
    VecView lip_;
    const penalty::GroupPenalty& pen_;
    const Groups& groups_;
    const Vector* u_;             // the columns' spreads, or null: changes in raw units
    IndexVector cols_;            // design column of each position
    IndexVector start_;           // per working-set item: its first position (one more at the end)
    std::vector<double> blocks_;  // kept diagonal blocks (k x k each), for exact steps
    IndexVector block_start_;     // per working-set item: its block's first entry, or kNone
    std::vector<double> scratch_;
    std::size_t m_ = 0;
    Matrix H_;
    Vector grad_;
    bool smooth_ = true;
    double scale_ = 0.0;  // |model value| + |penalty| at the start: the objective's magnitude
    std::vector<double> z_, d_, pgrad_, phess_;
    std::vector<char> free_;
    IndexVector F_;
    std::vector<double> pgrad_F_;
    std::vector<char> kind_F_;  // smooth_part's kinds over F
    IndexVector group_F_;       // F's entries by group: group h holds [group_F_[h], [h + 1])
    std::vector<Entry> phess_entries_;
    std::vector<double> HF_, A_, rhs_, step_, origin_, disp_, hd_;
    Vector col_scale_;               // ||x_j||^2 of each position's column
    std::vector<double> reference_;  // the pivots' references over F (factor_system)
    IndexVector HF_of_;              // the F that HF_ holds
    linalg::SemidefiniteCholesky factor_;
    bool factor_ready_ = false;  // factor_ is that of the system below
    double top_ = 0.0;           // the system's largest diagonal entry (before the ridge)
    double factor_mu_ = 0.0;
    IndexVector factor_F_;
    std::vector<Entry> applied_, factor_entries_;
    bool concave_ = false;    // a system of the solve has had concave curvature
    IndexVector negative_F_;  // the last system found indefinite: its F and curvature
    std::vector<Entry> negative_entries_;
    InterruptPoll poll_;
};

}  // namespace dunmo::solver::detail
