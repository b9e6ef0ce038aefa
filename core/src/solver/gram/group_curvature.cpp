// The group curvature behind the block solvers' steps: the step constants (top eigenvalue of
// each group's curvature) and the eigendecompositions of exact group steps, from one curvature
// matrix X_g^T diag(w) X_g / n per group (dense products, or the stored entries of CSC data).
#include "dunmo/solver/gram/group_curvature.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/augmented.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/error.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/linalg/eigen.hpp"

namespace dunmo::solver {

namespace {

std::size_t intercept_group_of(const design::DesignMatrix& X, const Groups& groups,
                               const Vector& ones) {
    for (std::size_t g = groups.n_groups(); g-- > 0;) {
        const auto members = groups.members(g);
        if (members.size() != 1) continue;
        const std::size_t j = members[0];
        if (is_ones_column(X, j, ones)) return g;
    }
    return GroupEigen::kNone;
}

// The ratio of the largest diagonal entry of a group's curvature to its smallest positive one
// (inf where none is positive).
double diagonal_spread(const Matrix& H) {
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (std::size_t i = 0; i < H.rows(); ++i) {
        const double h = H(i, i);
        if (h > 0.0) lo = std::fmin(lo, h);
        hi = std::fmax(hi, h);
    }
    return hi / lo;
}

// Whether the largest diagonal entry of a group's curvature is more than kIllConditioned times
// its smallest positive one.
bool spreads_differ(const Matrix& H) { return diagonal_spread(H) > kIllConditioned; }

// The largest diagonal_spread decomposed by the tridiagonal QL rather than Jacobi rotations.
constexpr double kQlGrading = 1e4;

}  // namespace

bool is_ones_column(const design::DesignMatrix& X, std::size_t j, const Vector& ones) {
    const auto nf = static_cast<double>(X.n_samples());
    return X.col_sq_norm(j) == nf && X.col_dot(j, ones) == nf;
}

std::size_t intercept_group(const design::DesignMatrix& X, const Groups& groups) {
    if (X.n_samples() == 0) return GroupEigen::kNone;
    return intercept_group_of(X, groups, Vector(X.n_samples(), 1.0));
}

bool ill_conditioned(const double* H, std::size_t k, double L) {
    for (std::size_t i = 0; i < k; ++i)
        if (kIllConditioned * H[i * k + i] < L) return true;
    return false;
}

void keep_group_curvature(GroupEigen& ge, std::size_t g, Matrix H, std::span<const double> means) {
    const std::size_t k = H.rows();
    if (!means.empty()) {
        const double s = ge.intercept_curvature;
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = 0; b < k; ++b) H(a, b) -= s * means[a] * means[b];
        ge.mean_offset[g] = ge.means.size();
        ge.means.insert(ge.means.end(), means.begin(), means.end());
    }
    ge.offset[g] = ge.values.size();
    ge.vector_offset[g] = ge.grams.size();
    if (ge.decomposed) {
        // (Jacobi rotations resolve the small eigenvalues of a graded matrix to their own
        // relative accuracy, the tridiagonal QL only to eps ||H||: it serves where the
        // diagonal spans at most kQlGrading)
        const linalg::Eigh e = diagonal_spread(H) <= kQlGrading
                                   ? linalg::symmetric_eigh(MatrixView::of(H))
                                   : linalg::jacobi_eigh(MatrixView::of(H));
        ge.values.insert(ge.values.end(), e.values.begin(), e.values.end());
        ge.vectors.insert(ge.vectors.end(), e.vectors.storage().begin(),
                          e.vectors.storage().end());
    }
    ge.grams.insert(ge.grams.end(), H.data(), H.data() + k * k);
}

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
        out.eigen.mean_offset.assign(G, GroupEigen::kNone);
    }
    if (n == 0) return out;  // no rows: nothing to fit
    const double nf = static_cast<double>(n);
    const Vector ones = eigen ? Vector(n, 1.0) : Vector{};
    if (eigen) {
        out.eigen.intercept_group = intercept_group_of(X, groups, ones);
        if (out.eigen.intercept_group != GroupEigen::kNone)
            out.eigen.intercept = groups.members(out.eigen.intercept_group)[0];
    }
    Vector m;
    for (std::size_t g = 0; g < G; ++g) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        if (k == 0) continue;
        const bool single = k == 1;
        if (single) lip[g] = X.col_sq_norm(members[0]) / nf;
        // with an intercept: the means of a group's columns, when they dominate its spread
        bool centre = false;
        if (eigen && out.eigen.intercept != GroupEigen::kNone &&
            !(single && members[0] == out.eigen.intercept)) {
            m.resize(k);
            for (std::size_t i = 0; i < k; ++i) {
                m[i] = X.col_dot(members[i], ones) / nf;
                const double sq = X.col_sq_norm(members[i]) / nf;
                centre = centre || mean_dominates(m[i], sq);
            }
        }
        if (single && !centre) continue;
        Matrix gram = group_gram(X, members);
        if (!single) {
            const double bound =
                linalg::psd_top_eigen_bound(MatrixView::of(gram));
            lip[g] = bound > 0.0 || std::isnan(bound) ? bound : 0.0;
        }
        if (!eigen || !(lip[g] > 0.0)) continue;
        // a larger group only where its columns' spreads differ by more than kIllConditioned
        // (money beside a column of spread 1e-2) or it is centred (years or days beside the
        // intercept): its proximal steps would crawl
        if (k > kExactStepMaxGroup && !(centre || spreads_differ(gram))) continue;
        keep_group_curvature(out.eigen, g, std::move(gram),
                             centre ? std::span<const double>(m) : std::span<const double>());
    }
    return out;
}

Vector group_lipschitz_cache(const design::DesignMatrix& X, const Groups& groups) {
    return group_curvature_cache(X, groups, false).lipschitz;
}

bool exact_group_steps_apply(const datafit::Datafit& datafit, const GroupEigen* eigen) {
    if (eigen && eigen->model) return eigen->model == &datafit;
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    return ls != nullptr && !ls->sample_weights();
}

ExactStepCandidates exact_step_candidates(const design::DesignMatrix& X, const Groups& groups,
                                          VecView unweighted) {
    const std::size_t G = groups.n_groups(), n = X.n_samples();
    DUNMO_CHECK_EQ(unweighted.size(), G, "one unweighted constant per group expected");
    ExactStepCandidates out;
    out.ill.assign(G, 0);
    out.centre.assign(G, 0);
    if (n == 0) return out;
    const double nf = static_cast<double>(n);
    const Vector ones(n, 1.0);
    out.intercept_group = intercept_group_of(X, groups, ones);
    if (out.intercept_group != GroupEigen::kNone)
        out.intercept = groups.members(out.intercept_group)[0];
    for (std::size_t g = 0; g < G; ++g) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        if (k == 0 || g == out.intercept_group) continue;
        double low = std::numeric_limits<double>::infinity(), low_pos = low, high = 0.0;
        for (std::size_t j : members) {
            const double sq = X.col_sq_norm(j) / nf;
            low = std::fmin(low, sq);
            if (sq > 0.0) low_pos = std::fmin(low_pos, sq);
            high = std::fmax(high, sq);
            if (out.intercept != GroupEigen::kNone && mean_dominates(X.col_dot(j, ones) / nf, sq))
                out.centre[g] = 1;
        }
        // a group past kExactStepMaxGroup members only where its columns' spreads differ
        // (standardized columns never do, however correlated: their top curvature may exceed
        // kIllConditioned, and their proximal steps do not crawl)
        out.ill[g] = k > 1 && kIllConditioned * low < unweighted[g] &&
                     (k <= kExactStepMaxGroup || kIllConditioned * low_pos < high);
        out.any = out.any || out.ill[g] || out.centre[g];
    }
    return out;
}

std::optional<GroupEigen> model_group_eigen(const CurvatureOf& curvature_of, const Groups& groups,
                                            std::span<const std::size_t> which,
                                            const ExactStepCandidates& candidates,
                                            VecView lipschitz, const datafit::Datafit& model,
                                            bool decompose) {
    if (!candidates.any) return std::nullopt;
    const std::size_t G = groups.n_groups();
    GroupEigen ge;
    ge.decomposed = decompose;
    ge.offset.assign(G, GroupEigen::kNone);
    ge.vector_offset.assign(G, GroupEigen::kNone);
    ge.mean_offset.assign(G, GroupEigen::kNone);
    ge.model = &model;
    const std::size_t c0 = candidates.intercept;
    // the intercept's own curvature, from the first centred group's matrix
    double s = 0.0;
    bool kept = false;
    IndexVector cols;
    Vector m;
    for (std::size_t g : which) {
        if (g >= G || !(candidates.ill[g] || candidates.centre[g]) || !(lipschitz[g] > 0.0))
            continue;
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        cols.assign(members.begin(), members.end());
        const bool with_intercept = candidates.centre[g] != 0;
        if (with_intercept) cols.push_back(c0);
        const Matrix M = curvature_of(cols);
        Matrix H(k, k);
        for (std::size_t b = 0; b < k; ++b)
            for (std::size_t a = 0; a < k; ++a) H(a, b) = M(a, b);
        bool centre = false;
        if (with_intercept && M(k, k) > 0.0) {
            if (s == 0.0) s = M(k, k);
            m.resize(k);
            for (std::size_t a = 0; a < k; ++a) {
                m[a] = M(a, k) / s;
                centre = centre || mean_dominates(m[a], H(a, a) / s);
            }
        }
        if (!centre && !(k > 1 && ill_conditioned(H.data(), k, lipschitz[g]))) continue;
        if (centre) ge.intercept_curvature = s;
        keep_group_curvature(ge, g, std::move(H),
                             centre ? std::span<const double>(m) : std::span<const double>());
        kept = true;
    }
    if (!kept) return std::nullopt;
    if (s > 0.0) {
        ge.intercept = c0;
        ge.intercept_group = candidates.intercept_group;
    }
    return ge;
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
        std::fill(out, out + n, 0.0);
        const std::size_t* ptr = csc->indptr().data();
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

constexpr std::size_t kGramBlockWork = std::size_t{1} << 24;

// X_g^T diag(w) X_g / n by one symmetric product over the members' columns gathered into a
// column-major n x k block (rows scaled by sqrt(w_i / n)). Empty where gather_column does not
// read the design.
std::optional<Matrix> gathered_group_gram(const design::DesignMatrix& X,
                                          std::span<const std::size_t> members,
                                          std::optional<VecView> w) {
    const std::size_t k = members.size(), n = X.n_samples();
    const double nf = static_cast<double>(n);
    thread_local std::vector<double> block, rs;
    if (block.size() < n * k) block.resize(n * k);
    double alpha = 1.0 / nf;
    const double* scale = nullptr;
    if (w) {
        rs.resize(n);
        for (std::size_t i = 0; i < n; ++i) rs[i] = std::sqrt((*w)[i] / nf);
        scale = rs.data();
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
                                          std::size_t m) {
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
    Vector inv_s(m, 0.0);  // 1 / s_i; a zero sum gives inf, as the tied model's own
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t i = 0; i < m; ++i) inv_s[i] += w[t * m + i];
    for (double& v : inv_s) v = 1.0 / v;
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
            zs[i] = zz[i] * inv_s[i];
        }
        for (std::size_t a = 0; a < k; ++a) {
            const double* wa = &w[off[a]];
            for (std::size_t b = a; b < k; ++b) {
                double s = -design::fused_wdot(zs.data(), wa, &w[off[b]], m);
                if (off[a] == off[b]) s += blas::ddot(m, zz.data(), 1, wa, 1);
                gram(a, b) = s / nf;
                gram(b, a) = s / nf;
            }
        }
        return gram;
    }
    // the m x k row-major copy of the inner columns: Z (k x m column-major)
    const Matrix Z = mt->inner().columns(inner_cols);
    // row-major: Y_ia = w_ai z_ia, V_ia = Y_ia / s_i
    Matrix Y = Matrix::uninitialized(m, k), V = Matrix::uninitialized(m, k);
    const double* z = Z.data();
    double* y = Y.data();
    double* v = V.data();
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t a = 0; a < k; ++a) {
            y[i * k + a] = w[off[a] + i] * z[i * k + a];
            v[i * k + a] = y[i * k + a] * inv_s[i];
        }
    // P = Y^T Z (the weighted products, kept within a task), Q = Y^T V
    Matrix P(k, k), Q(k, k);
    blas::dgemm_colmajor(false, true, k, k, m, 1.0, y, k, z, k, 0.0, P.data(), k);
    blas::dgemm_colmajor(false, true, k, k, m, 1.0, y, k, v, k, 0.0, Q.data(), k);
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = a; b < k; ++b) {
            const bool same = off[a] == off[b];
            // symmetrized: the two orders round differently
            const double g = ((same ? P(a, b) + P(b, a) : 0.0) - Q(a, b) - Q(b, a)) / (2.0 * nf);
            gram(a, b) = g;
            gram(b, a) = g;
        }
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
    if (tied_samples == 0 && k > 1 && gather_pays(X, members))
        if (std::optional<Matrix> gram = gathered_group_gram(X, members, w))
            return std::move(*gram);
    if (tied_samples == 0)
        if (std::optional<Matrix> gram = csc_group_gram(X, members, w)) return std::move(*gram);
    if (tied_samples != 0 && w)
        if (std::optional<Matrix> gram = multitask_tied_gram(X, members, *w, tied_samples))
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

namespace {

// largest accepted ratio of the cheap group constant to the weighted column curvature
constexpr double kLoose = 2.0;

}  // namespace

Vector weighted_group_constants(const design::DesignMatrix& X, const datafit::LeastSquares& model,
                                const Groups& groups, VecView unweighted) {
    IndexVector all(groups.n_groups());
    std::iota(all.begin(), all.end(), std::size_t{0});
    return weighted_group_constants(X, model, groups, unweighted, all);
}

Vector weighted_group_constants(const design::DesignMatrix& X, const datafit::LeastSquares& model,
                                const Groups& groups, VecView unweighted,
                                std::span<const std::size_t> which) {
    const std::size_t G = groups.n_groups();
    DUNMO_CHECK_EQ(unweighted.size(), G, "one unweighted constant per group expected");
    for (std::size_t g : which) DUNMO_CHECK(g < G, "group {} out of range for {} groups", g, G);
    Vector lip(G, 0.0);
    const std::optional<VecView> w = model.sample_weights();
    double wmin = 1.0, wmax = 1.0;
    if (w && !w->empty()) {
        wmin = wmax = (*w)[0];
        for (std::size_t i = 1; i < w->size(); ++i) {
            wmin = std::fmin(wmin, (*w)[i]);
            wmax = std::fmax(wmax, (*w)[i]);
        }
    }
    if (model.tied_samples() != 0) {  // the tied model's own curvature, exact per group
        for (std::size_t g : which) {
            const auto members = groups.members(g);
            if (members.empty()) continue;
            const Matrix gram = group_gram(X, members, w, model.tied_samples());
            const double bound =
                linalg::psd_top_eigen_bound(MatrixView::of(gram));
            lip[g] = bound > 0.0 ? bound * (1.0 + 1e-12) : 0.0;
        }
        return lip;
    }
    if (wmin == wmax) {  // equal weights: a rescaling
        for (std::size_t g : which) lip[g] = wmax * unweighted[g];
        return lip;
    }
    for (std::size_t g : which) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        if (k == 0) continue;
        if (k == 1) {
            lip[g] = model.coord_lipschitz(X, members[0]);
            continue;
        }
        // the cheap bound max_i w_i * L_g is kept while it is within a factor kLoose of the
        // largest weighted column curvature, itself a lower bound of the exact constant
        const double cheap = wmax * unweighted[g];
        double diag = 0.0;
        for (std::size_t j : members) diag = std::fmax(diag, model.coord_lipschitz(X, j));
        if (cheap <= kLoose * diag) {
            lip[g] = cheap;
            continue;
        }
        const Matrix gram = group_gram(X, members, w);
        const double bound = linalg::psd_top_eigen_bound(MatrixView::of(gram));
        // a hair above the computed eigenvalue, so rounding never leaves it below the truth
        lip[g] = bound > 0.0 ? bound * (1.0 + 1e-12) : 0.0;
    }
    return lip;
}

Vector WeightedConstantsCache::operator()(const design::DesignMatrix& X,
                                          const datafit::LeastSquares& model,
                                          const Groups& groups, VecView unweighted,
                                          std::span<const std::size_t> which) {
    const std::optional<VecView> w = model.sample_weights();
    if (!w || model.tied_samples() != 0)
        return weighted_group_constants(X, model, groups, unweighted, which);
    const std::size_t G = groups.n_groups(), n = w->size();
    // the weights' largest and smallest ratio to w0 (NaN: rebuild)
    double hi = std::numeric_limits<double>::infinity(), lo = hi;
    if (w0_.size() == n && lip0_.size() == G) {
        hi = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double r = (*w)[i] / w0_[i];  // 0 / 0: NaN, a rebuild
            hi = std::fmax(hi, r);
            lo = std::fmin(lo, r);
            if (std::isnan(r)) {
                hi = std::numeric_limits<double>::infinity();
                break;
            }
        }
    }
    if (!(hi <= kReuseRatio && lo * kReuseRatio >= 1.0)) {
        Vector lip = weighted_group_constants(X, model, groups, unweighted, which);
        w0_.resize(n);
        for (std::size_t i = 0; i < n; ++i) w0_[i] = (*w)[i];
        lip0_.assign(G, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t g : which) lip0_[g] = lip[g];
        return lip;
    }
    missing_.clear();
    for (std::size_t g : which)
        if (std::isnan(lip0_[g])) missing_.push_back(g);
    if (!missing_.empty()) {
        const datafit::LeastSquares base(Vector(n, 0.0), w0_);
        const Vector lip = weighted_group_constants(X, base, groups, unweighted, missing_);
        for (std::size_t g : missing_) lip0_[g] = lip[g];
    }
    Vector lip(G, 0.0);
    for (std::size_t g : which) lip[g] = lip0_[g] * hi;
    return lip;
}

}  // namespace dunmo::solver
