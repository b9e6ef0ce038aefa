// The column routes of the scalar coordinate sweeps (internal to cd/coordinate_descent.cpp):
// the loss gradient in beta_j, its Lipschitz constant and the residual update r += d X[:, j],
// read through the interfaces or, for least squares on dense and CSC data (plain, centred for
// one tie group, or under the column-scaling adapter), straight from the stored columns, with
// the same arithmetic (the dense form's update fused into the next read: to rounding).
// with_columns picks the route once per solve (routes.hpp lists them).
#pragma once

#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/blas.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/design/weighted_norm.hpp"
#include "dunmo/solver/solve_context.hpp"
#include "solver/cd/centred_columns.hpp"
#include "solver/cd/sweep_columns.hpp"

namespace dunmo::solver::detail {

using datafit::Datafit;
using design::DesignMatrix;

struct InterfaceColumns {
    const DesignMatrix& X;
    const Datafit& f;
    double lipschitz(std::size_t j) const { return f.coord_lipschitz(X, j); }
    double grad(std::size_t j, const Vector& r) const { return f.coord_grad(X, j, r); }
    void axpy(std::size_t j, double d, Vector& r) const { X.col_axpy(j, d, r); }
    void prefetch(std::size_t /*j*/) const {}
};

struct DenseLeastSquaresColumns {
    const DesignMatrix& X;
    const double* x;  // column-major, n rows
    std::size_t n;
    const double* w;                   // sample weights or null
    const design::DenseMatrix* dense;  // for the leading non-zero rows of its columns, or null
    const double* col(std::size_t j) const { return x + j * n; }
    std::size_t rows(std::size_t j) const { return dense ? dense->col_rows(j) : n; }
    double lipschitz(std::size_t j) const {
        const auto nf = static_cast<double>(n);
        if (!w) return X.col_sq_norm(j) / nf;
        return design::kernel::wsq(col(j), rows(j), w) / nf;
    }
    double grad(std::size_t j, const Vector& r) const { return grad(j, r, kNoColumn); }
    // (with sample weights the weighted dot streams column `next` alongside; the BLAS dot of
    // the unweighted loss has the prefetch hint first)
    double grad(std::size_t j, const Vector& r, std::size_t next) const {
        const auto nf = static_cast<double>(n);
        // X[:, j] . (w * r) / n
        if (w) return design::fused_wdot(col(j), w, r.data(), rows(j), ahead(next)) / nf;
        if (next != kNoColumn) prefetch(next);
        return blas::ddot(rows(j), col(j), 1, r.data(), 1) / nf;
    }
    // With sample weights the Lipschitz constant costs a read of the column as the gradient
    // does: the first sweep takes both from one read.
    bool fuses_lipschitz() const { return w != nullptr; }
    double grad_and_lipschitz(std::size_t j, const Vector& r, double& L) const {
        return grad_and_lipschitz(j, r, L, kNoColumn);
    }
    double grad_and_lipschitz(std::size_t j, const Vector& r, double& L, std::size_t next) const {
        const auto nf = static_cast<double>(n);
        const double g = design::fused_wdot_sq(col(j), w, r.data(), rows(j), L, ahead(next)) / nf;
        L /= nf;
        return g;
    }
    const double* ahead(std::size_t next) const { return next == kNoColumn ? nullptr : col(next); }
    // r += d X[:, prev], then the gradient of column j at r (and L_j where `L` is given), column
    // `next` streamed alongside: with the two columns over the same rows, one
    // pass over r for both (the update's second read of r and the column was a third of a
    // sweep's time on 10 000 rows).
    double update_then_grad(std::size_t prev, double d, std::size_t j, Vector& r, std::size_t next,
                            double* L) const {
        if ((!w && L) || rows(prev) != rows(j)) {
            axpy(prev, d, r);
            return read_gradient(*this, j, r, next, L);
        }
        const auto nf = static_cast<double>(n);
        const double g =
            design::fused_axpy_wdot(col(prev), d, col(j), w, r.data(), rows(j), L, ahead(next)) /
            nf;
        if (L) *L /= nf;
        return g;
    }
    // Whether the pair sweeps serve the columns `ws`: with sample weights, every column over all
    // n rows.
    bool pairs_over(std::span<const std::size_t> ws) const {
        if (!w) return false;
        for (std::size_t j : ws)
            if (rows(j) != n) return false;
        return true;
    }
    // r += d1 X[:, a] + d2 X[:, b] (a: kNoColumn for none), then the gradient of column j at r
    // (and L_j where `L` is given) and X[:, b] . W X[:, j] / n in `cross`, column `next`
    // streamed alongside, from one pass (columns over all n rows: pairs_over).
    double pair_update_then_grad(std::size_t a, double d1, std::size_t b, double d2, std::size_t j,
                                 Vector& r, std::size_t next, double* L, double& cross) const {
        const auto nf = static_cast<double>(n);
        const double g = design::fused_pair_wdot(a == kNoColumn ? nullptr : col(a), d1, col(b), d2,
                                                 col(j), w, r.data(), n, cross, L, ahead(next)) /
                         nf;
        cross /= nf;
        if (L) *L /= nf;
        return g;
    }
    void axpy(std::size_t j, double d, Vector& r) const {
        blas::daxpy(rows(j), d, col(j), r.data());
    }
    // Asks for the head of column j (the whole of it up to 16 kB) to be brought into cache
    // while the current column is worked on. The working set's columns lie scattered through
    // the design, and each one would otherwise start its memory stream cold: on wide data
    // this halves the time of a sweep.
    void prefetch(std::size_t j) const {
#if defined(__GNUC__)
        const char* c = reinterpret_cast<const char*>(col(j));
        const std::size_t bytes = std::min<std::size_t>(rows(j), 2048) * sizeof(double);
        for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b, 0, 2);
#else
        (void)j;
#endif
    }
};

// The dense least-squares form when both the design and the loss allow it.
inline std::optional<DenseLeastSquaresColumns> dense_columns(const DesignMatrix& X,
                                                             const Datafit& datafit,
                                                             std::size_t n_r) {
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    if (!ls) return std::nullopt;
    std::optional<design::ColumnMajorValues> m;
    const auto* d = dynamic_cast<const design::DenseMatrix*>(&X);
    if (d)
        m = d->values();
    else if (const auto* g = dynamic_cast<const design::GramDesign*>(&X);
             g && g->gram().layout() == Layout::ColMajor)
        m = design::ColumnMajorValues{g->gram().data(), g->gram().rows(), g->gram().cols()};
    if (!m || m->rows() != n_r) return std::nullopt;
    const std::optional<VecView> w = ls->sample_weights();
    if (w && (w->size() != n_r || !w->contiguous())) return std::nullopt;
    return DenseLeastSquaresColumns{X, m->data(), m->rows(), w ? w->data() : nullptr, d};
}

// A curvature model (glm.hpp) on any design: its update keeps the gradients current, so the
// sweeps call no settle after an update (an extrapolated residual is taken in by the model
// when its first gradient is read).
struct CurvatureColumns {
    const DesignMatrix& X;
    const datafit::CurvatureModel& m;
    double lipschitz(std::size_t j) const { return m.coord_lipschitz(X, j); }
    double grad(std::size_t j, const Vector& r) const { return m.coord_grad(X, j, r); }
    void axpy(std::size_t j, double d, Vector& r) const { m.update(X, j, d, r); }
    void prefetch(std::size_t /*j*/) const {}
};

// The CSC least-squares form, also under the column-scaling adapter: the stored entries of
// the column are read directly, with the adapter's division by the column scale applied as it
// applies it (the dot divided by s_j, the step divided by s_j before the axpy). I: the type of
// the design's row indices.
template <class I>
struct SparseLeastSquaresColumns {
    const DesignMatrix& X;  // as the solver sees it (adapter included)
    const Datafit& f;
    const double* val;
    const I* idx;
    const std::size_t* ptr;  // column starts, p + 1
    double nf;               // n as a double
    const double* w;         // sample weights or null
    const double* scale;     // column scales of the adapter or null
    std::size_t entries(std::size_t j) const { return ptr[j + 1] - ptr[j]; }
    double lipschitz(std::size_t j) const {
        if (!w || scale) return f.coord_lipschitz(X, j);
        // sum_i x_ij (x_ij w_i) / n over the stored entries, in row order: the loss's sum
        // without its copy of the column (its zero terms add nothing)
        const std::size_t b = ptr[j];
        return design::csc_wsq_norm(val + b, idx + b, ptr[j + 1] - b, w) / nf;
    }
    double grad(std::size_t j, const Vector& r) const {
        const std::size_t b = ptr[j], len = ptr[j + 1] - b;
        double s = w ? design::csc_wdot(val + b, idx + b, len, w, r.data())
                     : design::csc_dot(val + b, idx + b, len, r.data());
        if (scale) s = s / scale[j];
        return s / nf;
    }
    // With sample weights (and no scaling adapter) the first sweep takes the constant of a
    // column from the read of its gradient, as the dense form does.
    bool fuses_lipschitz() const { return w != nullptr && scale == nullptr; }
    // (the sums of grad and lipschitz, term by term in their order: the same numbers)
    double grad_and_lipschitz(std::size_t j, const Vector& r, double& L) const {
        return read_both<false>(j, r, L);
    }
    // The gradient and L_j to rounding, for a measure that reads them only to rounding (a
    // stationarity test): L_j summed over four lanes (the single sum waits on each add).
    double grad_and_curvature(std::size_t j, const Vector& r, double& L) const {
        return read_both<true>(j, r, L);
    }
    // a column that stores its leading rows read as a dense one, as the kernels read it (on
    // dense columns stored as CSC a gathered read took twice a sweep's)
    template <bool LaneCurvature>
    double read_both(std::size_t j, const Vector& r, double& L) const {
        const std::size_t b = ptr[j], e = ptr[j + 1];
        if (!design::csc_leading_rows(idx + b, e - b))
            return gradient_and_curvature<LaneCurvature>(j, r, L);
        const double g = design::fused_wdot_sq(val + b, w, r.data(), e - b, L) / nf;
        L /= nf;
        return g;
    }
    // the gradient over four lanes, L_j in stored order (lipschitz's sum) or over four lanes
    template <bool LaneCurvature>
    double gradient_and_curvature(std::size_t j, const Vector& r, double& L) const {
        const std::size_t b = ptr[j], e = ptr[j + 1];
        const auto term = [&](std::size_t k) { return val[k] * (w[idx[k]] * r[idx[k]]); };
        const auto sq = [&](std::size_t k) { return val[k] * (val[k] * w[idx[k]]); };
        double g[4] = {0.0, 0.0, 0.0, 0.0}, q[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t k = b;
        for (; k + 4 <= e; k += 4)
            for (std::size_t l = 0; l < 4; ++l) {
                g[l] += term(k + l);
                q[LaneCurvature ? l : 0] += sq(k + l);
            }
        for (; k < e; ++k) {
            g[0] += term(k);
            q[0] += sq(k);
        }
        L = (LaneCurvature ? (q[0] + q[1]) + (q[2] + q[3]) : q[0]) / nf;
        return ((g[0] + g[1]) + (g[2] + g[3])) / nf;
    }
    void prefetch(std::size_t j) const { detail::prefetch_csc_column(val, idx, ptr, j); }
    void axpy(std::size_t j, double d, Vector& r) const {
        const std::size_t b = ptr[j];
        design::csc_axpy(scale ? d / scale[j] : d, val + b, idx + b, ptr[j + 1] - b, r.data());
    }
};

// The CSC design behind X for the sparse form (with the adapter's scales, or null), or nothing.
struct SparseParts {
    const design::SparseCSC* csc;
    const double* scale;
    const double* w;
};

inline std::optional<SparseParts> sparse_parts(const DesignMatrix& X, const Datafit& datafit,
                                               std::size_t n_r) {
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    if (!ls) return std::nullopt;
    const design::SparseCSC* csc = nullptr;
    const double* scale = nullptr;
    if (const auto* st = dynamic_cast<const design::Standardized*>(&X)) {
        csc = dynamic_cast<const design::SparseCSC*>(&st->inner());
        scale = st->x_scale().data();
    } else {
        csc = dynamic_cast<const design::SparseCSC*>(&X);
    }
    if (!csc || csc->n_samples() != n_r) return std::nullopt;
    const std::optional<VecView> w = ls->sample_weights();
    if (w && (w->size() != n_r || !w->contiguous())) return std::nullopt;
    return SparseParts{csc, scale, w ? w->data() : nullptr};
}

template <class I>
SparseLeastSquaresColumns<I> sparse_columns(const DesignMatrix& X, const Datafit& datafit,
                                            const SparseParts& s, const I* idx) {
    return {X,
            datafit,
            s.csc->data().data(),
            idx,
            s.csc->indptr().data(),
            static_cast<double>(X.n_samples()),
            s.w,
            s.scale};
}

// Storage of the centred forms: the column means and which CSC columns store every row (p
// entries each, set as the columns' constants are taken), for one solve or kept across solves.
using ColumnScratch = ColumnConstants;

// Calls f with the column access the sweeps of `datafit` on X use (n_r residual rows), its
// per-column storage in `scratch`.
template <class F>
auto with_columns(const DesignMatrix& X, const Datafit& datafit, std::size_t n_r,
                  ColumnScratch& scratch, F&& f) {
    Vector& means = scratch.means;
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    const std::size_t ties = ls ? ls->tied_samples() : 0;
    const auto dense = dense_columns(X, datafit, n_r);
    // (kept storage keeps the means of the columns whose constants it knows)
    const auto size_means = [&] {
        if (means.size() != X.n_features()) means.assign(X.n_features(), 0.0);
    };
    // one free shift over all rows on a dense design: centred column updates
    if (ties == 1 && dense && dense->dense && dense->w) {
        size_means();
        return f(
            DenseCentredColumns{dense->x, dense->n, dense->w, ls->inv_tie_weight(0), means.data()});
    }
    if (ties == 1 && !dense) {
        if (const auto sparse = sparse_parts(X, datafit, n_r); sparse && sparse->w) {
            size_means();
            if (scratch.full.size() != X.n_features()) scratch.full.assign(X.n_features(), 0);
            return sparse->csc->with_rows([&](const auto* rows) {
                using I = std::remove_cvref_t<decltype(*rows)>;
                SparseCentredColumns<I> cols{sparse->csc->data().data(),
                                             rows,
                                             sparse->csc->indptr().data(),
                                             n_r,
                                             sparse->w,
                                             ls->inv_tie_weight(0),
                                             sparse->scale,
                                             means.data(),
                                             scratch.full.data()};
                cols.unit_weights = ls->is_free_shift();
                return f(cols);
            });
        }
    }
    // any other tied model goes through the loss's own gradients and constants (its curvature
    // is not the weighted column norm)
    if (ties != 0) return f(InterfaceColumns{X, datafit});
    if (const auto* curved = dynamic_cast<const datafit::CurvatureModel*>(&datafit))
        return f(CurvatureColumns{X, *curved});
    if (dense) return f(*dense);
    if (const auto sparse = sparse_parts(X, datafit, n_r))
        return sparse->csc->with_rows(
            [&](const auto* rows) { return f(sparse_columns(X, datafit, *sparse, rows)); });
    return f(InterfaceColumns{X, datafit});
}

}  // namespace dunmo::solver::detail
