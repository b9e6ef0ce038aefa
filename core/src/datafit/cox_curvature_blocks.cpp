// The Cox exact model's group curvature blocks X_g^T H X_g / n: from the columns' kept products
// H x_j, or from the suffix sums of the time-ordered columns.
#include "dunmo/datafit/cox_curvature.hpp"

#include <algorithm>
#include <cmath>

#include "dunmo/blas.hpp"

namespace dunmo::datafit {

namespace {
// a group size whose panels suffix_panels forms with a fixed count of columns
constexpr std::size_t kSuffixPass = 8;
// Blocks of more columns than this form the lower triangle of their product alone (half the
// multiplications, mirrored after): a working set's Gram of hundreds of columns took a fifth of
// a Cox group MCP path's time at groups of 2. Below it the triangular product is no faster, and
// the group blocks of the group paths (at most 64 members on the exact models) stay as they were.
constexpr std::size_t kHalfProductColumns = 64;

// The terms suffix_panels reads, per sorted position (those of the events' sums where Apart).
struct SuffixTerms {
    const double *share, *ratio, *root_a, *root_c1;
    const double *ev, *in_block, *root_q, *root_r;
    std::size_t n;
};

// The panels of suffix_block, K columns (K = 0: k of them, at most kMaxColumns): row p of A
// holds sqrt(a_p) x_p and of B sqrt(c1_p) S_p, S the suffix sums S_p = share_p x_p +
// ratio_p S_{p+1}, each row k entries; where Apart, B less root_q_p E_p and C root_r_p E_p, E
// the events' sums of the block from p on
template <std::size_t K, std::size_t kMaxColumns, bool Apart>
void suffix_panels(const SuffixTerms& t, const double* const* xs, std::size_t kk, double* A,
                   double* B, double* C) {
    const std::size_t k = K != 0 ? K : kk;
    double total[kMaxColumns] = {}, events[kMaxColumns] = {};
    for (std::size_t p = t.n; p-- > 0;) {
        const double sh = t.share[p], rt = t.ratio[p], ra = t.root_a[p], rc = t.root_c1[p];
        double* Ap = A + p * k;
        double* Bp = B + p * k;
        for (std::size_t c = 0; c < k; ++c) {
            const double v = xs[c][p];
            total[c] = sh * v + rt * total[c];
            Ap[c] = ra * v;
            Bp[c] = rc * total[c];
        }
        if constexpr (Apart) {
            const double ev = t.ev[p], in = t.in_block[p], rq = t.root_q[p], rr = t.root_r[p];
            double* Cp = C + p * k;
            for (std::size_t c = 0; c < k; ++c) {
                events[c] = ev * sh * xs[c][p] + in * events[c];
                Bp[c] -= rq * events[c];
                Cp[c] = rr * events[c];
            }
        }
    }
}
}  // namespace

const double* CoxCurvatureModel::time_ordered(const DesignMatrix& X, std::size_t j,
                                              double* spill) const {
    ColumnCopies& cc = copies_of(X);
    if (cc.sorted.at(j)) return cc.sorted[j];
    const double* src = cc.x[j];
    if (!src) {
        std::fill(scratch_.begin(), scratch_.end(), 0.0);
        X.col_axpy(j, 1.0, scratch_);
        src = scratch_.data();
    }
    double* to = spill;
    if (cc.copied_bytes + n_ * sizeof(double) <= kColumnCopyBytes) {
        to = take_slab(cc.slabs, n_, nullptr);
        cc.copied_bytes += n_ * sizeof(double);
        cc.sorted[j] = to;
    }
    for (std::size_t p = 0; p < n_; ++p) to[p] = src[order_[p]];
    return to;
}

bool CoxCurvatureModel::suffix_roots() const {
    if (roots_ == Roots::kUnknown) {
        root_a_.resize(n_);
        root_c1_.resize(n_);
        if (apart_) {
            root_q_.resize(n_);
            root_r_.resize(n_);
        }
        bool ok = true;
        for (std::size_t p = 0; ok && p < n_; ++p) {
            ok = t_.a[p] >= 0.0 && t_.c1[p] >= 0.0;  // (false for NaN)
            root_a_[p] = std::sqrt(t_.a[p]);
            root_c1_[p] = std::sqrt(t_.c1[p]);
            if (!apart_) continue;
            // c2^2 <= c1 c3 (Cauchy-Schwarz over the block's terms): a negative remainder is
            // rounding; a block without events has c1 = c2 = c3 = 0
            const double q = t_.c1[p] > 0.0 ? t_.c2[p] / root_c1_[p] : 0.0;
            root_q_[p] = q;
            root_r_[p] = std::sqrt(std::fmax(t_.c3[p] - q * q, 0.0));
            ok = ok && std::isfinite(q) && std::isfinite(root_r_[p]);
        }
        roots_ = ok ? Roots::kKept : Roots::kNone;
    }
    return roots_ == Roots::kKept;
}

Matrix CoxCurvatureModel::suffix_block(const DesignMatrix& X,
                                       std::span<const std::size_t> members) const {
    const std::size_t k = members.size();
    // panels k x n (a sample's k values together, in time order): sqrt(a) x and sqrt(c1) S
    // (and the events' factor), the k suffix sums run side by side (each a chain of dependent
    // steps)
    sums_.resize(4 * n_ * k);
    double* A = sums_.data();
    double* B = A + n_ * k;
    double* C = B + n_ * k;
    double* spill = C + n_ * k;
    const double* xs[kPrepareBlock];
    for (std::size_t c = 0; c < k; ++c) xs[c] = time_ordered(X, members[c], spill + c * n_);
    const SuffixTerms terms{t_.share.data(), t_.ratio.data(), root_a_.data(),
                            root_c1_.data(), ev_.data(),      in_block_.data(),
                            root_q_.data(),  root_r_.data(),  n_};
    if (apart_ && k == kSuffixPass)
        suffix_panels<kSuffixPass, kPrepareBlock, true>(terms, xs, k, A, B, C);
    else if (apart_)
        suffix_panels<0, kPrepareBlock, true>(terms, xs, k, A, B, C);
    else if (k == kSuffixPass)
        suffix_panels<kSuffixPass, kPrepareBlock, false>(terms, xs, k, A, B, C);
    else
        suffix_panels<0, kPrepareBlock, false>(terms, xs, k, A, B, C);
    Matrix gram(k, k);
    const double inv = 1.0 / static_cast<double>(n_);
    // (the general product: the symmetric one has no kernel for a few rows of many columns)
    blas::dgemm_colmajor(false, true, k, k, n_, inv, A, k, A, k, 0.0, gram.data(), k);
    blas::dgemm_colmajor(false, true, k, k, n_, -inv, B, k, B, k, 1.0, gram.data(), k);
    if (apart_) blas::dgemm_colmajor(false, true, k, k, n_, -inv, C, k, C, k, 1.0, gram.data(), k);
    return gram;
}

Matrix CoxCurvatureModel::group_curvature(const DesignMatrix& X,
                                          std::span<const std::size_t> members) const {
    const std::size_t k = members.size();
    Matrix gram(k, k);
    if (k == 0) return gram;
    // (members whose products the sweeps keep read them; the others, taking their gradients
    // from the residual, need none)
    std::vector<Column>& kept = columns_of(X);
    const bool products = std::all_of(members.begin(), members.end(),
                                      [&](std::size_t j) { return kept.at(j).hx != nullptr; });
    // (past kPrepareBlock members its two products cost more than the passes it spares: 1.12x
    // the time of a Cox group lasso path at groups of 64, level at 32, 0.88x at 8 and 16)
    if (!products && k >= 2 && k <= kPrepareBlock && X.n_samples() == n_ && suffix_roots())
        gram = suffix_block(X, members);
    else
        gram = product_block(X, members);
    // (symmetric up to rounding: made exactly so)
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t d = 0; d < c; ++d) {
            const double v = 0.5 * (gram(c, d) + gram(d, c));
            gram(c, d) = v;
            gram(d, c) = v;
        }
    return gram;
}

Matrix CoxCurvatureModel::product_block(const DesignMatrix& X,
                                        std::span<const std::size_t> members) const {
    const std::size_t k = members.size();
    Matrix gram(k, k);
    const auto nf = static_cast<double>(n_);
    // X_g^T (H X_g) / n, one product over the kept columns and products (formed here where
    // missing, then kept for the sweeps that update the columns): read in place where they lie
    // side by side (prepared together), else copied side by side
    prepare_columns(X, members);
    const Column* first = side_by_side(members);
    Matrix xs, hs;
    const double *x = first ? first->x : nullptr, *hx = first ? first->hx : nullptr;
    if (!first) {
        xs = Matrix::uninitialized(n_, k);
        hs = Matrix::uninitialized(n_, k);
        for (std::size_t c = 0; c < k; ++c) {
            const Column& col = cols_[members[c]];
            double* xc = xs.data() + c * n_;
            if (col.x) {
                std::copy_n(col.x, n_, xc);
            } else {
                std::fill_n(xc, n_, 0.0);
                X.col_axpy(members[c], 1.0, std::span<double>(xc, n_));
            }
            std::copy_n(col.hx, n_, hs.data() + c * n_);
        }
        x = xs.data();
        hx = hs.data();
    }
    if (k <= kHalfProductColumns) {
        blas::dgemm_colmajor(true, false, k, k, n_, 1.0 / nf, x, n_, hx, n_, 0.0, gram.data(), k);
        return gram;
    }
    blas::dgemm_lower_colmajor(true, false, k, n_, 1.0 / nf, x, n_, hx, n_, 0.0, gram.data(), k);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t d = c + 1; d < k; ++d) gram(c, d) = gram(d, c);
    return gram;
}

}  // namespace dunmo::datafit
