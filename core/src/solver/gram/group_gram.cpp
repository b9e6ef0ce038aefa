// The curvature matrix of one group, X_g^T diag(w) X_g / n (and the tied models' form): one
// symmetric product over the members' columns gathered dense, the stored entries of sparse CSC
// columns pair by pair, or the multitask designs' structure.
#include "dunmo/solver/gram/group_gram.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "dunmo/blas.hpp"
#include "dunmo/design/augmented.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/error.hpp"
#include "dunmo/interrupt.hpp"
#include "solver/gram/tied_gram.hpp"

namespace dunmo::solver {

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

// Column j of X times f, row i also times rs[i] (rs null: 1), into the n entries of out, read in
// place from dense or CSC storage (also under the column-scaling and intercept adapters).
// False for any other design.
bool gather_column(const design::DesignMatrix& X, std::size_t j, const double* rs, double f,
                   double* out) {
    const std::size_t n = X.n_samples();
    if (const auto* d = dynamic_cast<const design::DenseMatrix*>(&X)) {
        const double* src = d->col(j).data();
        const std::size_t m = d->col_rows(j);
        if (rs)
            for (std::size_t i = 0; i < m; ++i) out[i] = f * src[i] * rs[i];
        else
            for (std::size_t i = 0; i < m; ++i) out[i] = f * src[i];
        std::fill(out + m, out + n, 0.0);
        return true;
    }
    if (const auto* csc = dynamic_cast<const design::SparseCSC*>(&X)) {
        const std::size_t* ptr = csc->indptr().data();
        // (a column that stores every row overwrites them all; rows are distinct in a column)
        if (ptr[j + 1] - ptr[j] < n) std::fill(out, out + n, 0.0);
        const double* val = csc->data().data();
        csc->with_rows([&](const auto* idx) {
            for (std::size_t e = ptr[j]; e < ptr[j + 1]; ++e)
                out[idx[e]] = rs ? f * val[e] * rs[idx[e]] : f * val[e];
        });
        return true;
    }
    if (const auto* st = dynamic_cast<const design::Standardized*>(&X))
        return gather_column(st->inner(), j, rs, f / st->x_scale()[j], out);
    if (const auto* au = dynamic_cast<const design::Augmented*>(&X)) {
        if (j < au->inner().n_features()) return gather_column(au->inner(), j, rs, f, out);
        for (std::size_t i = 0; i < n; ++i) out[i] = rs ? f * rs[i] : f;
        return true;
    }
    return false;
}

// Groups of at most this many columns form their curvature by one pass over the rows with a
// running sum per entry, not by a gathered copy and a BLAS product (whose packing and call
// cost more than the k (k + 1) / 2 n multiply-adds of a block of 3).
constexpr std::size_t kDirectGramColumns = 4;

// Column j of X as f * x[0:m] (zero below row m) read in place: dense storage, also under the
// column-scaling and intercept adapters (the intercept's column: x null, all ones); or, with
// `csc` set, f times the entries x[0:m] stored at rows rows[0:m] of a CSC column. False for any
// other design.
struct InPlaceColumn {
    const double* x = nullptr;
    std::size_t m = 0;
    double f = 1.0;
    const design::SparseCSC* csc = nullptr;
    std::size_t first = 0;  // the CSC column's first stored entry
};
bool column_in_place(const design::DesignMatrix& X, std::size_t j, double f, InPlaceColumn& out) {
    if (const auto* d = dynamic_cast<const design::DenseMatrix*>(&X)) {
        out = {d->col(j).data(), d->col_rows(j), f};
        return true;
    }
    if (const auto* c = dynamic_cast<const design::SparseCSC*>(&X)) {
        const std::size_t* ptr = c->indptr().data();
        out = {c->data().data() + ptr[j], ptr[j + 1] - ptr[j], f, c, ptr[j]};
        return true;
    }
    if (const auto* st = dynamic_cast<const design::Standardized*>(&X))
        return column_in_place(st->inner(), j, f / st->x_scale()[j], out);
    if (const auto* au = dynamic_cast<const design::Augmented*>(&X)) {
        if (j < au->inner().n_features()) return column_in_place(au->inner(), j, f, out);
        out = {nullptr, X.n_samples(), f};
        return true;
    }
    return false;
}

// sum_i w[row_i] c_a[i] c_b[i] for a <= b < K over i < m (w null: ones; rows null: row_i = i),
// packed by rows of the upper triangle.
template <std::size_t K, class Row>
void direct_pair_sums(const double* const* c, const double* w, const Row* rows, std::size_t m,
                      double* out) {
    double acc[K * (K + 1) / 2] = {};
    for (std::size_t i = 0; i < m; ++i) {
        const double wi = w ? w[rows ? rows[i] : i] : 1.0;
        std::size_t p = 0;
        for (std::size_t a = 0; a < K; ++a) {
            const double wa = wi * c[a][i];
            for (std::size_t b = a; b < K; ++b) acc[p++] += wa * c[b][i];
        }
    }
    std::copy(acc, acc + K * (K + 1) / 2, out);
}

template <class Row>
void direct_pair_sums(std::size_t k, const double* const* c, const double* w, const Row* rows,
                      std::size_t m, double* out) {
    switch (k) {
        case 1: return direct_pair_sums<1>(c, w, rows, m, out);
        case 2: return direct_pair_sums<2>(c, w, rows, m, out);
        case 3: return direct_pair_sums<3>(c, w, rows, m, out);
        default: return direct_pair_sums<4>(c, w, rows, m, out);
    }
}

// X_g^T diag(w) X_g / n of a group of at most kDirectGramColumns columns read in place (see
// column_in_place): dense columns, or CSC columns that all store the same rows (a dense matrix
// passed as CSC). Empty for any other design or group.
std::optional<Matrix> direct_group_gram(const design::DesignMatrix& X,
                                        std::span<const std::size_t> members,
                                        std::optional<VecView> w) {
    const std::size_t k = members.size(), n = X.n_samples();
    if (k == 0 || k > kDirectGramColumns || (w && !w->contiguous())) return std::nullopt;
    InPlaceColumn col[kDirectGramColumns];
    for (std::size_t a = 0; a < k; ++a)
        if (!column_in_place(X, members[a], 1.0, col[a]) || col[a].csc != col[0].csc)
            return std::nullopt;  // (the intercept's ones beside CSC columns too)
    const double* wp = w ? w->data() : nullptr;
    double sums[kDirectGramColumns * (kDirectGramColumns + 1) / 2];
    const double* c[kDirectGramColumns];
    if (const design::SparseCSC* csc = col[0].csc) {
        const std::size_t m = col[0].m;
        bool same = true;
        csc->with_rows([&](const auto* idx) {
            for (std::size_t a = 1; a < k && same; ++a)
                same = col[a].m == m &&
                       std::equal(idx + col[a].first, idx + col[a].first + m, idx + col[0].first);
            if (same) {
                for (std::size_t a = 0; a < k; ++a) c[a] = col[a].x;
                direct_pair_sums(k, c, wp, idx + col[0].first, m, sums);
            }
        });
        if (!same) return std::nullopt;
    } else {
        thread_local Vector ones;
        if (ones.size() < n) ones.assign(n, 1.0);
        bool full = true;
        for (std::size_t a = 0; a < k; ++a) {
            c[a] = col[a].x ? col[a].x : ones.data();
            full = full && col[a].m == n;
        }
        const std::size_t* in_order = nullptr;
        if (full) {
            direct_pair_sums(k, c, wp, in_order, n, sums);
        } else {
            // columns of different leading rows: pair by pair over the rows both span
            for (std::size_t a = 0, p = 0; a < k; ++a)
                for (std::size_t b = a; b < k; ++b, ++p) {
                    const double* pair[2] = {c[a], c[b]};
                    double ab[3];
                    direct_pair_sums<2>(pair, wp, in_order, std::min(col[a].m, col[b].m), ab);
                    sums[p] = ab[1];
                }
        }
    }
    const double nf = static_cast<double>(n);
    Matrix gram(k, k);
    for (std::size_t a = 0, p = 0; a < k; ++a)
        for (std::size_t b = a; b < k; ++b, ++p) {
            const double s = sums[p] * col[a].f * col[b].f / nf;
            gram(a, b) = s;
            gram(b, a) = s;
        }
    return gram;
}

constexpr std::size_t kGramBlockWork = std::size_t{1} << 24;

// X_g^T diag(w) X_g / n by one symmetric product over the members' columns gathered into a
// column-major n x k block (rows scaled by sqrt(w_i / n)). Empty where gather_column does not
// read the design.
std::optional<Matrix> gathered_group_gram(const design::DesignMatrix& X,
                                          std::span<const std::size_t> members,
                                          std::optional<VecView> w, const Vector* row_scale) {
    const std::size_t k = members.size(), n = X.n_samples();
    const double nf = static_cast<double>(n);
    thread_local std::vector<double> block;
    thread_local Vector rs;
    if (block.size() < n * k) block.resize(n * k);
    double alpha = 1.0 / nf;
    const double* scale = nullptr;
    if (w) {
        if (!row_scale) {  // (into the kept buffer: no allocation per group)
            rs.resize(n);
            for (std::size_t i = 0; i < n; ++i) rs[i] = std::sqrt((*w)[i] / nf);
            row_scale = &rs;
        }
        scale = row_scale->data();
        alpha = 1.0;
    }
    for (std::size_t c = 0; c < k; ++c)
        if (!gather_column(X, members[c], scale, 1.0, block.data() + c * n)) return std::nullopt;
    Matrix gram(k, k);
    double* g = gram.data();
    // by blocks of rows of about kGramBlockWork multiply-adds, polling interrupts between them
    // (a group of hundreds of columns over many rows takes seconds)
    InterruptPoll poll;
    const std::size_t rows = std::max<std::size_t>(256, kGramBlockWork / (k * k));
    for (std::size_t r0 = 0; r0 < n; r0 += rows) {
        const std::size_t m = std::min(rows, n - r0);
        blas::dsyrk_lower_t(k, m, alpha, block.data() + r0, n, r0 == 0 ? 0.0 : 1.0, g, k);
        poll.charge(m * k * k);
    }
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t r = c + 1; r < k; ++r) g[c + r * k] = g[r + c * k];
    return gram;
}

// Whether the gathered product beats csc_group_gram's per-pair pass over the stored entries:
// that pass costs about k/2 reads of each stored entry, the gathered one n k writes and an
// n k^2 / 2 product at BLAS speed.
bool gather_pays(const design::DesignMatrix& X, std::span<const std::size_t> members) {
    const std::size_t n = X.n_samples(), k = members.size();
    std::size_t stored = 0;
    for (std::size_t j : members) stored += X.col_entries(j);
    return 10 * stored > n * (10 + k);
}

// The tied model's curvature of a group on a multitask design whose tied samples are its
// inner rows (row t m + i is sample i, task t; a multinomial fit), from the members' inner
// columns z: N G_ab = [t_a = t_b] sum_i w_ai z_ia z_ib - sum_i w_ai z_ia w_bi z_ib / s_i, with
// w_ai = w[t_a m + i] and s_i the sum of sample i's weights (N = T m rows). It reads m rows
// where the generic form reads the T m stacked rows (zero outside each member's task).
// Empty for any other design.
std::optional<Matrix> multitask_tied_gram(const design::DesignMatrix& X,
                                          std::span<const std::size_t> members, VecView w,
                                          std::size_t m, const Vector* inv_s_given) {
    const auto* mt = dynamic_cast<const design::MultiTaskDesign*>(&X);
    if (!mt || mt->inner().n_samples() != m) return std::nullopt;
    const std::size_t T = mt->n_tasks();
    const std::size_t k = members.size();
    const double nf = static_cast<double>(X.n_samples());
    IndexVector inner_cols(k), off(k);  // each member's inner column and its task's rows
    bool one_column = true;
    for (std::size_t a = 0; a < k; ++a) {
        inner_cols[a] = members[a] / T;
        off[a] = (members[a] % T) * m;
        one_column = one_column && inner_cols[a] == inner_cols[0];
    }
    const Vector inv_s = inv_s_given ? Vector{} : detail::tied_inverse_sums(w, T, m);
    const Vector& inv = inv_s_given ? *inv_s_given : inv_s;
    Matrix gram(k, k);
    if (one_column && k > 0) {
        // one inner column z (a multinomial group): N G_ab = [t_a = t_b] sum_i z_i^2 w_ai
        // - sum_i (z_i^2 / s_i) w_ai w_bi, each a dot over the m samples
        const std::size_t idx[1] = {inner_cols[0]};
        const Matrix Z = mt->inner().columns(idx);
        const double* z = Z.data();
        Vector zz(m), zs(m);
        for (std::size_t i = 0; i < m; ++i) {
            zz[i] = z[i] * z[i];
            zs[i] = zz[i] * inv[i];
        }
        // the sums zs . (w_a * w_b) of every pair from one pass over the rows
        std::vector<const double*> wk(k);
        for (std::size_t a = 0; a < k; ++a) wk[a] = &w[off[a]];
        const Vector pairs = detail::pair_wdots(zs.data(), wk, m);
        for (std::size_t a = 0, p = 0; a < k; ++a) {
            const double* wa = wk[a];
            for (std::size_t b = a; b < k; ++b, ++p) {
                double s = -pairs[p];
                if (off[a] == off[b]) s += blas::ddot(m, zz.data(), 1, wa, 1);
                gram(a, b) = s / nf;
                gram(b, a) = s / nf;
            }
        }
        return gram;
    }
    return detail::tied_gram_by_task_pairs(mt->inner(), inner_cols, off, w, inv, T, nf);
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

Vector row_scales(VecView w, std::size_t n) {
    const double nf = static_cast<double>(n);
    Vector rs(n);
    for (std::size_t i = 0; i < n; ++i) rs[i] = std::sqrt(w[i] / nf);
    return rs;
}

Matrix group_gram(const design::DesignMatrix& X, std::span<const std::size_t> members,
                  std::optional<VecView> w, std::size_t tied_samples,
                  const Vector* tied_inverse_sums, const Vector* row_scales) {
    const std::size_t k = members.size();
    const std::size_t n = X.n_samples();
    const double nf = static_cast<double>(n);
    if (w) DUNMO_CHECK(w->size() >= n, "{} sample weights for {} rows", w->size(), n);
    if (tied_samples == 0)
        if (std::optional<Matrix> gram = direct_group_gram(X, members, w)) return std::move(*gram);
    if (tied_samples == 0 && k > 1 && gather_pays(X, members))
        if (std::optional<Matrix> gram = gathered_group_gram(X, members, w, row_scales))
            return std::move(*gram);
    if (tied_samples == 0)
        if (std::optional<Matrix> gram = csc_group_gram(X, members, w)) return std::move(*gram);
    if (tied_samples != 0 && w)
        if (std::optional<Matrix> gram =
                multitask_tied_gram(X, members, *w, tied_samples, tied_inverse_sums))
            return std::move(*gram);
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
        // the lower triangle by one symmetric product, mirrored
        double* g = gram.data();
        blas::dsyrk_lower_n(k, n, alpha, B.data(), k, 0.0, g, k);
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t r = c + 1; r < k; ++r) g[c + r * k] = g[r + c * k];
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
    blas::dgemm_colmajor(false, true, k, k, m, -1.0, A.data(), k, A.data(), k, 1.0, gram.data(), k);
    return gram;
}

}  // namespace dunmo::solver
