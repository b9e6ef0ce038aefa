// Block coordinate descent: group step constants, sequential and parallel sweeps.
// Legend: L_g group step constant, z the gathered group step beta_g - grad_g / L_g, r the
// residual kept current by the solver (r = X beta - y for least squares).
#include "dunmo/solver/block_cd.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/error.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/linalg/eigen.hpp"
#include "dunmo/solver/phased_descent.hpp"
#include "dunmo/solver/thread_pool.hpp"

namespace dunmo::solver {

namespace {

// Checks a working set once per solve: cache entries, groups and members in range.
void check_working_set(std::span<const std::size_t> ws, VecView lipschitz, const Groups& groups,
                       std::size_t p) {
    for (std::size_t g : ws) {
        DUNMO_CHECK(g < lipschitz.size(), "group {} out of range for a cache of {} entries", g,
                    lipschitz.size());
        for (std::size_t j : groups.members(g))
            DUNMO_CHECK(j < p, "member {} of group {} out of range for {} coefficients", j, g, p);
    }
}

// An eigen cache is only for a loss whose Hessian it is, and must hold the working set's groups
// with their sizes.
void check_eigen(const GroupEigen* eigen, std::span<const std::size_t> ws, const Groups& groups,
                 const datafit::Datafit& datafit) {
    if (!eigen) return;
    DUNMO_CHECK(exact_group_steps_apply(datafit), "block_cd: exact group steps need least squares "
                "without sample weights");
    for (std::size_t g : ws) {
        if (!eigen->has(g)) continue;
        const std::size_t k = groups.members(g).size();
        DUNMO_CHECK(g < eigen->vector_offset.size() &&
                        eigen->offset[g] + k <= eigen->values.size() &&
                        eigen->vector_offset[g] + k * k <= eigen->vectors.size(),
                    "group {} of {} members out of range of the eigen cache", g, k);
    }
}

std::size_t max_group_size(std::span<const std::size_t> ws, const Groups& groups) {
    std::size_t m = 0;
    for (std::size_t g : ws) m = std::max(m, groups.members(g).size());
    return m;
}

// One sweep's measure: the largest group change norm, and whether one of them was NaN.
struct SweepChange {
    double max_change = 0.0;
    bool saw_nan = false;
    void add(double s) {
        const double c = std::sqrt(s);
        if (std::isnan(c))
            saw_nan = true;
        else if (c > max_change)
            max_change = c;
    }
};

// Group access of the sweeps: the loss gradient over a group's members and the residual
// update r += X_g d. For least squares on a dense column-major design, a group whose members
// are adjacent columns takes one matrix-vector product for each (r is read once per group, not
// once per member); other groups of that design go column by column on the dense columns. On a
// CSC design every column is read over its stored entries directly. Every other design or loss
// goes member by member through the interfaces. The route of each working-set item is fixed
// once per solve.
class GroupKernel {
public:
    GroupKernel(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                std::span<const std::size_t> ws, const Groups& groups)
        : X_(X), datafit_(datafit), n_(X.n_samples()) {
        const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
        if (ls && use_csc(*ls)) return;
        const auto* d = dynamic_cast<const design::DenseMatrix*>(&X);
        if (!ls || !d || d->x().layout() != Layout::ColMajor || d->x().rows() != n_) return;
        const std::optional<VecView> w = ls->sample_weights();
        if (w && (w->size() != n_ || !w->contiguous())) return;
        dense_ = d;
        x_ = d->x().data();
        w_ = w ? w->data() : nullptr;
        first_.assign(ws.size(), kNotAdjacent);
        rows_.assign(ws.size(), 0);
        for (std::size_t i = 0; i < ws.size(); ++i) {
            const auto members = groups.members(ws[i]);
            if (members.empty()) continue;
            bool adjacent = true;
            std::size_t rows = 0;
            for (std::size_t k = 0; k < members.size(); ++k) {
                adjacent = adjacent && members[k] == members[0] + k;
                rows = std::max(rows, d->col_rows(members[k]));
            }
            // columns are zero below their leading rows, so the block needs only the longest
            if (adjacent && rows >= kGroupBlockMinRows) first_[i] = members[0];
            rows_[i] = rows;
        }
    }

    // Entries of the scratch vector that grad_input may fill.
    std::size_t scratch_size() const { return w_ && !csc_ ? n_ : 0; }

    // The vector the gradients read: r itself, or w * r under sample weights on the dense
    // route (into scratch; the CSC route weighs the stored rows only).
    const double* grad_input(const double* r, std::span<double> scratch) const {
        if (!w_ || csc_) return r;
        for (std::size_t i = 0; i < n_; ++i) scratch[i] = w_[i] * r[i];
        return scratch.data();
    }

    // out[k] = d loss / d beta at member k of working-set item `item`, from v = grad_input(r).
    void grad(std::size_t item, std::span<const std::size_t> members, const double* v,
              double* out) const {
        const std::size_t k = members.size();
        if (csc_) {
            // X[:, j] . (w * r) / n over the stored entries (the loss's own arithmetic)
            const auto nf = static_cast<double>(n_);
            const std::size_t* ptr = csc_->indptr().data();
            const double* val = csc_->data().data();
            const std::size_t* idx = csc_->indices().data();
            for (std::size_t i = 0; i < k; ++i) {
                const std::size_t b = ptr[members[i]], len = ptr[members[i] + 1] - b;
                out[i] = (w_ ? design::csc_wdot(val + b, idx + b, len, w_, v)
                             : design::csc_dot(val + b, idx + b, len, v)) /
                         nf;
            }
            return;
        }
        if (!dense_) {
            for (std::size_t i = 0; i < k; ++i)
                out[i] = datafit_.coord_grad(X_, members[i], VecView(v, n_));
            return;
        }
        const auto nf = static_cast<double>(n_);
        if (first_[item] != kNotAdjacent) {
            // X_g^T v over the block's leading rows, then over n as the per-column route does
            blas::dgemv_colmajor(true, rows_[item], k, 1.0, x_ + first_[item] * n_, n_, v, 0.0,
                                 out);
            for (std::size_t i = 0; i < k; ++i) out[i] /= nf;
            return;
        }
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t j = members[i];
            out[i] = blas::ddot(dense_->col_rows(j), x_ + j * n_, 1, v, 1) / nf;
        }
    }

    // r += sum_k d[k] X[:, members[k]], settled by the loss; members with d[k] == 0 cost
    // nothing.
    void apply(std::size_t item, std::span<const std::size_t> members, const double* d,
               double* r) const {
        add_columns(item, members, d, r);
        datafit_.settle(std::span<double>(r, n_));
    }

private:
    void add_columns(std::size_t item, std::span<const std::size_t> members, const double* d,
                     double* r) const {
        const std::size_t k = members.size();
        if (dense_ && first_[item] != kNotAdjacent) {
            // one product over the columns from the first to the last non-zero change
            std::size_t lo = 0, hi = k;
            while (lo < k && d[lo] == 0.0) ++lo;
            while (hi > lo && d[hi - 1] == 0.0) --hi;
            if (lo == hi) return;
            if (hi - lo == 1) {
                const std::size_t j = first_[item] + lo;
                blas::daxpy(dense_->col_rows(j), d[lo], x_ + j * n_, r);
                return;
            }
            blas::dgemv_colmajor(false, rows_[item], hi - lo, 1.0, x_ + (first_[item] + lo) * n_,
                                 n_, d + lo, 1.0, r);
            return;
        }
        for (std::size_t i = 0; i < k; ++i) {
            if (d[i] == 0.0) continue;
            const std::size_t j = members[i];
            if (csc_) {
                const std::size_t b = csc_->indptr()[j];
                design::csc_axpy(d[i], csc_->data().data() + b, csc_->indices().data() + b,
                                 csc_->indptr()[j + 1] - b, r);
            } else if (dense_)
                blas::daxpy(dense_->col_rows(j), d[i], x_ + j * n_, r);
            else
                X_.col_axpy(j, d[i], std::span<double>(r, n_));
        }
    }

    // The CSC route: least squares on a CSC design, gradients and updates over the stored
    // entries without the interface's calls per column. Members are checked by the solve.
    bool use_csc(const datafit::LeastSquares& ls) {
        const auto* c = dynamic_cast<const design::SparseCSC*>(&X_);
        if (!c || ls.tied_samples() != 0) return false;
        const std::optional<VecView> w = ls.sample_weights();
        if (w && (w->size() != n_ || !w->contiguous())) return false;
        csc_ = c;
        w_ = w ? w->data() : nullptr;
        return true;
    }

    static constexpr std::size_t kNotAdjacent = static_cast<std::size_t>(-1);
    const design::DesignMatrix& X_;
    const datafit::Datafit& datafit_;
    std::size_t n_;
    const design::SparseCSC* csc_ = nullptr;      // the CSC route, or null
    const design::DenseMatrix* dense_ = nullptr;  // null: the interface route
    const double* x_ = nullptr;                   // column-major, n rows
    const double* w_ = nullptr;                   // sample weights or null
    std::vector<std::size_t> first_;              // per item: first column, or kNotAdjacent
    std::vector<std::size_t> rows_;               // per item: leading rows of the block
};

// Buffers of one group step, sized once per solve for the largest group.
struct StepBuffers {
    std::vector<double> z, d, scratch;
    InterruptPoll poll;  // the solve's work counter
    StepBuffers(std::size_t max_group, std::size_t scratch_size)
        : z(max_group), d(max_group), scratch(scratch_size) {}
};

// Curvature spectra below this fraction of their top are treated as singular: those groups
// take the proximal step.
constexpr double kExactStepMinRatio = 1e-10;

// Exact minimiser over one group of q(b) = grad.(b - beta_g) + (b - beta_g)^T H (b - beta_g) / 2
// + c ||b|| + ridge ||b||^2 / 2, with H = Q diag(d) Q^T (k x k, column-major Q). With
// u = Q^T (H beta_g - grad) and e = d + ridge: b = 0 when ||u|| <= c, else
// b = Q (t u / (e t + c)) where t = ||b|| solves phi(t) = sum_i u_i^2 / (e_i t + c)^2 = 1
// (phi decreasing); Newton on phi^(-1/2) = 1 from ||beta_g|| (or the bracket's low end), kept
// in the bracket [(||u|| - c) / max e, (||u|| - c) / min e]. z holds grad on entry and b on
// return; u is k entries of scratch. False (z untouched) when H is too close to singular.
bool exact_group_step(const double* d, const double* Q, double c, double ridge,
                      std::span<const std::size_t> members, std::span<const double> beta,
                      std::span<double> z, std::span<double> u) {
    const std::size_t k = members.size();
    double emin = std::numeric_limits<double>::infinity(), emax = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        const double e = d[i] + ridge;
        emin = std::fmin(emin, e);
        emax = std::fmax(emax, e);
    }
    if (!(emin > kExactStepMinRatio * emax) || !std::isfinite(emax)) return false;
    // u = diag(d) Q^T beta_g - Q^T grad
    double unorm2 = 0.0, bnorm2 = 0.0;
    for (std::size_t j = 0; j < k; ++j) bnorm2 += beta[members[j]] * beta[members[j]];
    for (std::size_t i = 0; i < k; ++i) {
        const double* q = Q + i * k;
        double qb = 0.0, qg = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            qb += q[j] * beta[members[j]];
            qg += q[j] * z[j];
        }
        u[i] = d[i] * qb - qg;
        unorm2 += u[i] * u[i];
    }
    const double unorm = std::sqrt(unorm2);
    if (std::isnan(unorm)) return false;  // (the proximal step passes the NaN on)
    if (unorm <= c) {
        std::fill(z.begin(), z.end(), 0.0);
        return true;
    }
    double t = 1.0;  // with c = 0 the minimiser is H^-1 u: t u / (e t) for any t
    if (c > 0.0) {
        double lo = (unorm - c) / emax, hi = (unorm - c) / emin;
        // from the current norm when it is in the bracket: near convergence it is the answer
        const double b0 = std::sqrt(bnorm2);
        t = b0 > lo && b0 < hi ? b0 : lo;
        for (int it = 0; it < 100; ++it) {
            double phi = 0.0, dphi = 0.0;  // phi and -phi' / 2
            for (std::size_t i = 0; i < k; ++i) {
                const double e = d[i] + ridge;
                const double a = 1.0 / (e * t + c);
                const double w = u[i] * u[i] * a * a;
                phi += w;
                dphi += w * e * a;
            }
            const double s = 1.0 / std::sqrt(phi);  // increasing in t
            if (s < 1.0)
                lo = t;
            else
                hi = t;
            if (std::fabs(s - 1.0) <= 1e-14 || hi - lo <= 1e-15 * hi) break;
            // d s / d t = phi^(-3/2) * (-phi' / 2)
            double next = t + (1.0 - s) / (s * s * s * dphi);
            if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
            t = next;
        }
    }
    for (std::size_t i = 0; i < k; ++i) u[i] *= t / ((d[i] + ridge) * t + c);
    // z = Q u
    std::fill(z.begin(), z.end(), 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        const double* q = Q + i * k;
        for (std::size_t j = 0; j < k; ++j) z[j] += q[j] * u[i];
    }
    return true;
}

// z = the new coefficients of group g: the exact group minimiser where `eigen` holds the group
// and the penalty has the form for it, else prox_g(beta_g - grad_g / L_g, 1 / L_g); gradients
// read from v = grad_input(r); `scratch` has at least as many entries as the group.
void group_step(std::size_t item, std::size_t g, double L, std::span<const std::size_t> members,
                std::span<const double> beta, const double* v, std::span<double> z,
                const GroupKernel& kernel, const penalty::GroupPenalty& penalty,
                const GroupEigen* eigen, double* scratch) {
    kernel.grad(item, members, v, z.data());
    if (eigen && eigen->has(g)) {
        if (const auto q = penalty.norm_quadratic(g)) {
            const std::size_t k = members.size();
            if (exact_group_step(eigen->values.data() + eigen->offset[g],
                                 eigen->vectors.data() + eigen->vector_offset[g], q->c,
                                 q->ridge, members, beta, z, std::span<double>(scratch, k)))
                return;
        }
    }
    for (std::size_t i = 0; i < members.size(); ++i) z[i] = beta[members[i]] - z[i] / L;
    penalty.prox_group(g, z, 1.0 / L);
}

// One Gauss-Seidel sweep over the working-set positions `items`, updating beta and r in place.
SweepChange sequential_sweep(std::span<const std::size_t> ws, std::span<const std::size_t> items,
                             VecView lipschitz, Vector& beta, Vector& r, StepBuffers& buf,
                             const GroupKernel& kernel, const penalty::GroupPenalty& penalty,
                             const Groups& groups, const GroupEigen* eigen) {
    SweepChange change;
    for (std::size_t i : items) {
        const std::size_t g = ws[i];
        const double L = lipschitz[g];
        if (L == 0.0) continue;
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        buf.poll.charge(r.size() * k);
        std::span<double> z(buf.z.data(), k);
        group_step(i, g, L, members, beta, kernel.grad_input(r.data(), buf.scratch), z, kernel,
                   penalty, eigen, buf.d.data());
        double s = 0.0;
        bool moved = false;
        for (std::size_t c = 0; c < k; ++c) {
            const std::size_t j = members[c];
            const double d = z[c] - beta[j];
            buf.d[c] = d;
            if (d != 0.0) {
                beta[j] = z[c];
                s += d * d;
                moved = true;
            }
        }
        if (moved) kernel.apply(i, members, buf.d.data(), r.data());
        change.add(s);
    }
    return change;
}

double objective_at(const Vector& beta, const Vector& r, const datafit::Datafit& datafit,
                    const penalty::GroupPenalty& penalty, const Groups& groups) {
    return datafit.value(r) + penalty.value(beta, groups);
}

// The solution of an empty working set: beta as given, converged at once.
BlockCdResult unchanged(Vector beta, Vector r, const datafit::Datafit& datafit,
                        const penalty::GroupPenalty& penalty, const Groups& groups) {
    BlockCdResult out;
    out.objective = objective_at(beta, r, datafit, penalty, groups);
    out.converged = true;
    out.beta = std::move(beta);
    out.residual = std::move(r);
    return out;
}

bool sweep_converged(const SweepChange& c, double objective, double tol) {
    // A NaN change or objective is never convergence.
    return !c.saw_nan && !std::isnan(objective) && c.max_change < tol;
}

// The group sweeps and their acceptance test for phased_descent: items are the positions of
// the working set, an extrapolated point is judged on the whole objective.
struct GroupOps {
    std::span<const std::size_t> ws;
    VecView lipschitz;
    const design::DesignMatrix& X;
    const datafit::Datafit& datafit;
    const penalty::GroupPenalty& penalty;
    const Groups& groups;
    const GroupKernel& kernel;
    StepBuffers& buf;
    const GroupEigen* eigen;

    detail::SweepOutcome sweep(std::span<const std::size_t> items, Vector& beta, Vector& r) {
        datafit.settle(r);  // after an extrapolated step
        const SweepChange c =
            sequential_sweep(ws, items, lipschitz, beta, r, buf, kernel, penalty, groups, eigen);
        return {c.max_change, c.saw_nan};
    }
    bool nonzero(std::size_t i, const Vector& beta) const {
        if (lipschitz[ws[i]] == 0.0) return false;
        for (std::size_t j : groups.members(ws[i]))
            if (beta[j] != 0.0) return true;
        return false;
    }
    void add_coords(std::size_t i, std::vector<std::size_t>& out) const {
        for (std::size_t j : groups.members(ws[i])) out.push_back(j);
    }
    // (a group's kink is at the group's zero: its coordinates cross zero freely)
    bool keeps_orthant() const { return false; }
    void prefetch(std::size_t /*j*/) const {}
    void axpy(std::size_t j, double d, Vector& r) const { X.col_axpy(j, d, r); }
    double objective(const Vector& beta, const Vector& r) const {
        return objective_at(beta, r, datafit, penalty, groups);
    }
    void begin_history(std::span<const std::size_t> /*coords*/, const Vector& /*beta*/) {}
    // the history's coordinates lie in the working groups: the other groups' terms cancel
    double test_objective(std::span<const std::size_t> /*coords*/, const Vector& beta,
                          const Vector& r) const {
        return datafit.value(r) + penalty.partial_value(beta, groups, ws);
    }
};

}  // namespace

GroupCurvature group_curvature_cache(const design::DesignMatrix& X, const Groups& groups,
                                     bool eigen) {
    const std::size_t G = groups.n_groups();
    const std::size_t n = X.n_samples();
    GroupCurvature out;
    Vector& lip = out.lipschitz;
    lip.assign(G, 0.0);
    if (eigen) {
        out.eigen.offset.assign(G, GroupEigen::kNone);
        out.eigen.vector_offset.assign(G, GroupEigen::kNone);
    }
    if (n == 0) return out;  // no rows: nothing to fit
    const double nf = static_cast<double>(n);
    for (std::size_t g = 0; g < G; ++g) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        if (k == 0) continue;
        if (k == 1) {
            lip[g] = X.col_sq_norm(members[0]) / nf;
            continue;
        }
        const Matrix gram = group_gram(X, members);
        const double bound = linalg::psd_top_eigen_bound(MatrixView::of(gram), kExactEigenMaxGroup);
        lip[g] = bound > 0.0 || std::isnan(bound) ? bound : 0.0;
        if (!eigen || k > kExactStepMaxGroup || !(lip[g] > 0.0)) continue;
        const linalg::Eigh e = linalg::jacobi_eigh(MatrixView::of(gram));
        GroupEigen& ge = out.eigen;
        ge.offset[g] = ge.values.size();
        ge.vector_offset[g] = ge.vectors.size();
        ge.values.insert(ge.values.end(), e.values.begin(), e.values.end());
        ge.vectors.insert(ge.vectors.end(), e.vectors.storage().begin(),
                          e.vectors.storage().end());
    }
    return out;
}

Vector group_lipschitz_cache(const design::DesignMatrix& X, const Groups& groups) {
    return group_curvature_cache(X, groups, false).lipschitz;
}

bool exact_group_steps_apply(const datafit::Datafit& datafit) {
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    return ls != nullptr && !ls->sample_weights();
}

double max_group_change(const Vector& a, const Vector& b, const Groups& groups, bool& saw_nan) {
    SweepChange c;
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        double s = 0.0;
        for (std::size_t j : groups.members(g)) {
            const double d = a.at(j) - b.at(j);
            s += d * d;
        }
        c.add(s);
    }
    if (c.saw_nan) saw_nan = true;
    return c.max_change;
}

namespace {

// X_g^T diag(w) X_g / n of a CSC design (also under the column-scaling adapter) over the
// stored entries only: each member's weighted column is scattered into a row buffer kept at
// zero between uses, dotted with the stored entries of the members from it on, and cleared.
// Empty for any other design.
std::optional<Matrix> csc_group_gram(const design::DesignMatrix& X,
                                     std::span<const std::size_t> members,
                                     std::optional<VecView> w) {
    const auto* csc = dynamic_cast<const design::SparseCSC*>(&X);
    const double* scale = nullptr;
    if (const auto* st = dynamic_cast<const design::Standardized*>(&X)) {
        csc = dynamic_cast<const design::SparseCSC*>(&st->inner());
        scale = st->x_scale().data();
    }
    if (!csc) return std::nullopt;
    const std::size_t k = members.size();
    const std::size_t n = csc->n_samples();
    const auto nf = static_cast<double>(n);
    const std::size_t* ptr = csc->indptr().data();
    const std::size_t* idx = csc->indices().data();
    const double* val = csc->data().data();
    thread_local std::vector<double> row;  // all zero outside this function
    if (row.size() < n) row.assign(n, 0.0);
    Matrix gram(k, k);
    for (std::size_t a = 0; a < k; ++a) {
        const std::size_t ja = members[a];
        // row = w * X[:, ja] on the column's rows (distinct within a column)
        for (std::size_t e = ptr[ja]; e < ptr[ja + 1]; ++e)
            row[idx[e]] = w ? val[e] * (*w)[idx[e]] : val[e];
        for (std::size_t b = a; b < k; ++b) {
            const std::size_t jb = members[b];
            double s = 0.0;
            for (std::size_t e = ptr[jb]; e < ptr[jb + 1]; ++e) s += val[e] * row[idx[e]];
            s /= nf;
            if (scale) s /= scale[ja] * scale[jb];
            gram(a, b) = s;
            gram(b, a) = s;
        }
        for (std::size_t e = ptr[ja]; e < ptr[ja + 1]; ++e) row[idx[e]] = 0.0;
    }
    return gram;
}

}  // namespace

Matrix group_gram(const design::DesignMatrix& X, std::span<const std::size_t> members,
                  std::optional<VecView> w, std::size_t tied_samples) {
    const std::size_t k = members.size();
    const std::size_t n = X.n_samples();
    const double nf = static_cast<double>(n);
    if (w) DUNMO_CHECK(w->size() >= n, "{} sample weights for {} rows", w->size(), n);
    if (tied_samples == 0)
        if (std::optional<Matrix> gram = csc_group_gram(X, members, w)) return std::move(*gram);
    // the n x k row-major copy of X_g is the column-major k x n matrix B; gram = B @ B.T
    Matrix B = X.columns(members);
    double alpha = 1.0 / nf;
    if (w) {
        DUNMO_CHECK(w->size() >= n, "{} sample weights for {} rows", w->size(), n);
        // rows of X_g scaled by sqrt(w_i / n): B @ B.T = X_g^T diag(w) X_g / n
        double* b = B.data();
        for (std::size_t i = 0; i < n; ++i) {
            const double sw = std::sqrt((*w)[i] / nf);
            for (std::size_t c = 0; c < k; ++c) b[i * k + c] *= sw;
        }
        alpha = 1.0;
    }
    Matrix gram(k, k);
    if (tied_samples == 0 || !w) {
        blas::dgemm_colmajor(false, true, k, k, n, alpha, B.data(), k, B.data(), k, 0.0,
                             gram.data(), k);
        return gram;
    }
    // A (k x m, column-major): column i = sum over sample i's rows of w_r x_r / sqrt(n s_i);
    // B's rows already carry sqrt(w_r / n), so a_i = sum_r sqrt(w_r) B_r / sqrt(s_i)
    const std::size_t m = tied_samples;
    DUNMO_CHECK(n % m == 0, "tied rows: {} rows do not split into {} samples", n, m);
    Matrix A(k, m);
    double* a = A.data();
    const double* b = B.data();
    for (std::size_t i = 0; i < m; ++i) {
        double s = 0.0;
        for (std::size_t row = i; row < n; row += m) {
            const double sw = std::sqrt((*w)[row]);
            s += (*w)[row];
            for (std::size_t c = 0; c < k; ++c) a[i * k + c] += sw * b[row * k + c];
        }
        const double inv = 1.0 / std::sqrt(s);
        for (std::size_t c = 0; c < k; ++c) a[i * k + c] *= inv;
    }
    blas::dgemm_colmajor(false, true, k, k, n, alpha, B.data(), k, B.data(), k, 0.0, gram.data(),
                         k);
    blas::dgemm_colmajor(false, true, k, k, m, -1.0, A.data(), k, A.data(), k, 1.0, gram.data(),
                         k);
    return gram;
}

BlockCdResult block_cd_solve_subset_with_cache(Vector beta, std::span<const std::size_t> ws,
                                               VecView lipschitz, const design::DesignMatrix& X,
                                               const datafit::Datafit& datafit,
                                               const penalty::GroupPenalty& penalty,
                                               const Groups& groups, const CdConfig& config,
                                               const GroupEigen* eigen) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    Vector r = datafit.init_residual(X, beta);
    return block_cd_solve_subset_with_cache(std::move(beta), std::move(r), ws, lipschitz, X,
                                            datafit, penalty, groups, config, eigen);
}

BlockCdResult block_cd_solve_subset_with_cache(Vector beta, Vector residual,
                                               std::span<const std::size_t> ws,
                                               VecView lipschitz, const design::DesignMatrix& X,
                                               const datafit::Datafit& datafit,
                                               const penalty::GroupPenalty& penalty,
                                               const Groups& groups, const CdConfig& config,
                                               const GroupEigen* eigen) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    DUNMO_CHECK_EQ(residual.size(), X.n_samples(), "block_cd: residual length must equal n_samples");
    check_working_set(ws, lipschitz, groups, beta.size());
    check_eigen(eigen, ws, groups, datafit);
    Vector& r = residual;
    if (ws.empty()) return unchanged(std::move(beta), std::move(r), datafit, penalty, groups);
    BlockCdResult out;
    const GroupKernel kernel(X, datafit, ws, groups);
    StepBuffers buf(max_group_size(ws, groups), kernel.scratch_size());
    GroupOps ops{ws, lipschitz, X, datafit, penalty, groups, kernel, buf, eigen};
    CdConfig cfg = config;  // the caller's Anderson memory is not read (see the header)
    cfg.acceleration = eigen ? kExactStepAndersonMemory : kBlockAndersonMemory;
    const detail::PhasedResult pr = detail::phased_descent(ops, ws.size(), beta, r, cfg);
    datafit.settle(r);
    out.iters = pr.iters;
    out.objective = pr.objective;
    out.converged = pr.converged;
    out.beta = std::move(beta);
    out.residual = std::move(r);
    return out;
}

BlockCdResult block_cd_solve_subset_parallel_with_cache(
    Vector beta, std::span<const std::size_t> ws, VecView lipschitz,
    const design::DesignMatrix& X, const datafit::Datafit& datafit,
    const penalty::GroupPenalty& penalty, const Groups& groups, const CdConfig& config,
    ThreadPool* pool, const GroupEigen* eigen) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    Vector r = datafit.init_residual(X, beta);
    return block_cd_solve_subset_parallel_with_cache(std::move(beta), std::move(r), ws, lipschitz,
                                                     X, datafit, penalty, groups, config, pool,
                                                     eigen);
}

BlockCdResult block_cd_solve_subset_parallel_with_cache(
    Vector beta, Vector residual, std::span<const std::size_t> ws, VecView lipschitz,
    const design::DesignMatrix& X, const datafit::Datafit& datafit,
    const penalty::GroupPenalty& penalty, const Groups& groups, const CdConfig& config,
    ThreadPool* pool, const GroupEigen* eigen) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(), "block_cd: beta length must equal n_features");
    DUNMO_CHECK_EQ(residual.size(), X.n_samples(), "block_cd: residual length must equal n_samples");
    check_working_set(ws, lipschitz, groups, beta.size());
    check_eigen(eigen, ws, groups, datafit);
    Vector& r = residual;
    if (ws.empty()) return unchanged(std::move(beta), std::move(r), datafit, penalty, groups);
    BlockCdResult out;
    if (config.max_iter == 0) {
        out.beta = std::move(beta);
        out.residual = std::move(r);
        return out;
    }
    ThreadPool& workers = pool != nullptr ? *pool : global_pool();
    const std::size_t n = r.size();
    const std::size_t m = ws.size();
    const GroupKernel kernel(X, datafit, ws, groups);

    // Every item owns a slice of zs (its group's new coefficients) and of ds (their changes)
    // and its change norm, so workers never share output memory; offsets are fixed once per
    // solve.
    std::vector<std::size_t> offset(m + 1, 0);
    for (std::size_t i = 0; i < m; ++i) offset[i + 1] = offset[i] + groups.members(ws[i]).size();
    std::vector<double> zs(offset.back()), ds(offset.back());
    std::vector<double> change_sq(m);
    // The residual change X D is summed in fixed pieces of the item list, each into its own
    // buffer, then added row by row in piece order: the arithmetic never depends on how the
    // pool splits the work. The piece count depends only on n and m (memory bounded).
    const std::size_t n_parts = std::max<std::size_t>(
        1, std::min({m, kMaxResidualParts, kResidualPartsBudget / std::max<std::size_t>(n, 1)}));
    const std::size_t part_size = (m + n_parts - 1) / n_parts;
    std::vector<double> parts(checked_mul(n_parts, n, "parallel residual buffers"));
    StepBuffers buf(max_group_size(ws, groups), kernel.scratch_size());
    std::vector<std::size_t> all_items(m);
    std::iota(all_items.begin(), all_items.end(), std::size_t{0});
    Vector beta_snap(beta.size()), r_snap(n), dr(n);
    double obj_prev = objective_at(beta, r, datafit, penalty, groups);
    // A sweep too small to repay waking the workers runs its pieces on this thread: the same
    // pieces, so the same arithmetic.
    const bool inline_sweep = offset.back() == 0 || n < kParallelMinWork / offset.back();
    auto run = [&](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
        if (inline_sweep)
            body(0, count);
        else
            workers.for_each_piece(count, body);
    };

    for (std::size_t sweep = 1; sweep <= config.max_iter; ++sweep) {
        buf.poll.charge(n * offset.back());  // on the calling thread, between sweeps
        std::copy(beta.begin(), beta.end(), beta_snap.begin());
        std::copy(r.begin(), r.end(), r_snap.begin());
        // every step of the sweep reads the gradients at the snapshot
        const double* v_snap = kernel.grad_input(r_snap.data(), buf.scratch);
        // 1. Jacobi steps: every group step from the snapshot.
        run(m, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t g = ws[i];
                const double L = lipschitz[g];
                const auto members = groups.members(g);
                std::span<double> z(zs.data() + offset[i], members.size());
                double* d = ds.data() + offset[i];
                change_sq[i] = 0.0;
                if (L == 0.0) {  // never updated: its step is no move
                    for (std::size_t k = 0; k < members.size(); ++k) {
                        z[k] = beta_snap[members[k]];
                        d[k] = 0.0;
                    }
                    continue;
                }
                group_step(i, g, L, members, beta_snap, v_snap, z, kernel, penalty, eigen, d);
                double s = 0.0;
                for (std::size_t k = 0; k < members.size(); ++k) {
                    d[k] = z[k] - beta_snap[members[k]];
                    s += d[k] * d[k];
                }
                change_sq[i] = s;
            }
        });
        // 2. The residual change of each piece: parts[q] = sum over its items of X_g d_g.
        run(n_parts, [&](std::size_t begin, std::size_t end) {
            for (std::size_t q = begin; q < end; ++q) {
                double* part = parts.data() + q * n;
                std::fill(part, part + n, 0.0);
                for (std::size_t i = q * part_size; i < std::min(m, (q + 1) * part_size); ++i) {
                    if (change_sq[i] == 0.0) continue;
                    kernel.apply(i, groups.members(ws[i]), ds.data() + offset[i], part);
                }
            }
        });
        // 3. dr = sum of the pieces, row by row in piece order.
        run(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                double v = 0.0;
                for (std::size_t q = 0; q < n_parts; ++q) v += parts[q * n + row];
                dr[row] = v;
            }
        });
        SweepChange c;
        for (std::size_t i = 0; i < m; ++i) c.add(change_sq[i]);
        // 4. Take the Jacobi step, halved until the objective decreases. Each group step alone
        // descends (L_g bounds the group's curvature), so by convexity the step scaled by
        // 1/m, the average of the single-group steps, cannot increase the objective: the
        // search ends by then. Only a NaN or a step lost in rounding gets there; that sweep
        // is run sequentially instead.
        const bool moved = c.saw_nan || c.max_change > 0.0;
        double obj = obj_prev;
        bool accepted = !moved;
        for (double t = 1.0; moved && t * static_cast<double>(m) >= 0.5; t *= 0.5) {
            for (std::size_t i = 0; i < m; ++i) {
                const auto members = groups.members(ws[i]);
                for (std::size_t k = 0; k < members.size(); ++k) {
                    const std::size_t j = members[k];
                    const double z = zs[offset[i] + k];
                    beta[j] = t == 1.0 ? z : beta_snap[j] + t * (z - beta_snap[j]);
                }
            }
            for (std::size_t row = 0; row < n; ++row) r[row] = r_snap[row] + t * dr[row];
            obj = objective_at(beta, r, datafit, penalty, groups);
            if (obj < obj_prev) {
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            std::copy(beta_snap.begin(), beta_snap.end(), beta.begin());
            std::copy(r_snap.begin(), r_snap.end(), r.begin());
            c = sequential_sweep(ws, all_items, lipschitz, beta, r, buf, kernel, penalty,
                                 groups, eigen);
            obj = objective_at(beta, r, datafit, penalty, groups);
        }
        obj_prev = obj;
        out.objective = obj;
        out.iters = sweep;
        if (sweep_converged(c, obj, config.tol)) {
            out.converged = true;
            break;
        }
    }
    out.beta = std::move(beta);
    out.residual = std::move(r);
    return out;
}

}  // namespace dunmo::solver
