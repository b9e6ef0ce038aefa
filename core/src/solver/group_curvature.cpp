// The group curvature behind the block solvers' steps: the step constants (top eigenvalue of
// each group's curvature) and the eigendecompositions of exact group steps, from one curvature
// matrix X_g^T diag(w) X_g / n per group (dense products, or the stored entries of CSC data).
#include <cmath>
#include <optional>
#include <vector>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/error.hpp"
#include "dunmo/linalg/eigen.hpp"
#include "dunmo/solver/block_cd.hpp"

namespace dunmo::solver {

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
    const double* val = csc->data().data();
    thread_local std::vector<double> row;  // all zero outside this function
    if (row.size() < n) row.assign(n, 0.0);
    Matrix gram(k, k);
    csc->with_rows([&](const auto* idx) {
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
    });
    return gram;
}

// X_g^T X_g / n of a multitask design's group whose members are all of different outputs:
// their rows are disjoint, so the matrix is diagonal (the columns' squared norms). Empty for
// any other design or group, and under sample weights.
std::optional<Matrix> task_group_gram(const design::DesignMatrix& X,
                                      std::span<const std::size_t> members,
                                      std::optional<VecView> w) {
    const auto* mt = dynamic_cast<const design::MultiTaskDesign*>(&X);
    if (!mt || w) return std::nullopt;
    const std::size_t k = members.size(), T = mt->n_tasks();
    if (k > T) return std::nullopt;
    std::vector<char> seen(T, 0);
    for (std::size_t c : members) {
        if (seen[c % T]) return std::nullopt;
        seen[c % T] = 1;
    }
    const double nf = static_cast<double>(X.n_samples());
    Matrix gram(k, k);
    for (std::size_t a = 0; a < k; ++a) gram(a, a) = X.col_sq_norm(members[a]) / nf;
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
    if (std::optional<Matrix> gram = task_group_gram(X, members, w)) return std::move(*gram);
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

}  // namespace dunmo::solver
