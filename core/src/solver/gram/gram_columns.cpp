// The Gram columns of tall dense least squares, formed for all features at once or for the
// features a path takes, with the Cholesky factor grown column by column.
#include "solver/gram/gram_columns.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "dunmo/blas.hpp"
#include "dunmo/design/memory_budget.hpp"
#include "dunmo/parallel/thread_pool.hpp"

namespace dunmo::solver {

using datafit::LeastSquares;
using design::DesignMatrix;
using detail::kPanelCols;

namespace {

// Doubles of the column copies behind one product with X (32 MB): bounds the memory a batch
// of new columns costs on very tall data.
constexpr std::size_t kCopyDoubles = std::size_t{1} << 22;
// Doubles a copy of the remaining columns may take for their symmetric product (256 MB);
// beyond it the whole of X^T X is formed in place.
constexpr std::size_t kCompleteDoubles = std::size_t{1} << 25;
// Columns of the factor finished together (one matrix product per panel), and the rows below a
// panel's diagonal block taken together (the pieces of work on a pool).
constexpr std::size_t kPanel = 64;
constexpr std::size_t kPanelRows = 128;
// A streamed row block's copy: a sixteenth of the memory budget, at most 64 MB, at least 64
// rows.
constexpr std::size_t kMaxBlockBytes = std::size_t{1} << 26;
constexpr std::size_t kMinBlockRows = 64;

}  // namespace

GramColumns::GramColumns(const DesignMatrix& X, const design::DenseMatrix* dense, const Vector& y)
    : X_(&X), dense_(dense), y_(&y), n_(X.n_samples()), p_(X.n_features()) {}

std::optional<GramColumns> GramColumns::make(const DesignMatrix& X, const LeastSquares& f,
                                             ThreadPool* panels) {
    const auto* dense = dynamic_cast<const design::DenseMatrix*>(&X);
    // (a free shift on data read in row blocks: centred as read; dense data is centred by
    // its caller)
    const bool centre = !dense && f.is_free_shift();
    if ((!dense && !X.reads_row_blocks()) || (f.sample_weights() && !centre)) return std::nullopt;
    const std::size_t n = X.n_samples(), p = X.n_features();
    // (the Gram columns of dense data from n >= p; a design read from files from n >= 2p)
    if (p == 0 || p > 2048 || n < (dense ? p : 2 * p) || f.y().size() != n) return std::nullopt;
    // a design read from files: G and its factor (p x p each) must fit the memory budget
    if (!dense && 2 * p * p * sizeof(double) > design::memory_budget()) return std::nullopt;
    GramColumns g(X, dense, f.y());
    Vector yc;
    if (centre) {
        // means = X^T 1 / n; y less its mean (X_c^T y_c = X^T y_c)
        const auto nf = static_cast<double>(n);
        g.means_ = X.rmatvec(Vector(n, 1.0));
        for (double& m : g.means_) m /= nf;
        double ybar = 0.0;
        for (double v : f.y()) ybar += v;
        ybar /= nf;
        yc = f.y();
        for (double& v : yc) v -= ybar;
    }
    const Vector& y = centre ? yc : f.y();
    if (dense) {
        g.col_sq_norm_ = dense->col_sq_norms();
    } else {
        g.col_sq_norm_.resize(p);
        // |x_j - mean_j|^2 = |x_j|^2 - n mean_j^2 (a column far from zero keeps about
        // 16 - 2 log10(mean / sd) digits, enough for the candidates and the constants)
        for (std::size_t j = 0; j < p; ++j) {
            g.col_sq_norm_[j] = X.col_sq_norm(j);
            if (!centre) continue;
            const double m = g.means_[j];
            const double c = g.col_sq_norm_[j] - static_cast<double>(n) * m * m;
            // (NaN stays NaN: such data stays on the plain route)
            g.col_sq_norm_[j] = c < 0.0 ? 0.0 : c;
        }
    }
    for (std::size_t j = 0; j < p; ++j) {
        const double nrm = g.col_sq_norm_[j];
        // NaN or infinite data stays on the plain route, where it is never reported converged
        if (!std::isfinite(nrm)) return std::nullopt;
        if (nrm > 0.0) ++g.n_candidates_;
    }
    if (g.n_candidates_ == 0) return std::nullopt;
    if (dense && panels) {
        // X^T y by blocks of kPanelCols columns on the pool (fixed by p: the same numbers on any
        // pool)
        g.c_.resize(p);
        const double* x = dense->values().data();
        panels->for_each_piece(
            (p + kPanelCols - 1) / kPanelCols, [&](std::size_t b0, std::size_t b1) {
                for (std::size_t b = b0; b < b1; ++b) {
                    const std::size_t j0 = b * kPanelCols, w = std::min(kPanelCols, p - j0);
                    // c[j0:j0+w] = X[:, j0:j0+w]^T y
                    blas::dgemv_colmajor(true, n, w, 1.0, x + j0 * n, n, f.y().data(), 0.0,
                                         g.c_.data() + j0);
                }
            });
    } else {
        g.c_ = X.rmatvec(y);
    }
    g.c_over_n_ = g.c_;
    for (double& v : g.c_over_n_) v /= static_cast<double>(n);
    for (double v : y) g.yy_ += v * v;
    g.G_.assign(p * p, 0.0);
    g.L_.assign(p * p, 0.0);
    g.taken_.assign(p, 0);
    return g;
}

bool GramColumns::extend(std::span<const std::size_t> features, ThreadPool* panels) {
    // New rows s .. s + b - 1 of the lower factor L (L L^T = G[order, order]), left-looking by
    // panels of columns: a panel's entries first lose the products of the columns before it
    // (one matrix product), then are finished entry by entry inside the panel. The rows below
    // a panel's diagonal block depend only on that block: they go in fixed chunks of rows, on
    // `panels` when given (the same numbers on any pool, or none).
    const std::size_t s = order_.size(), b = features.size(), e = s + b;
    const auto feature = [&](std::size_t k) { return k < s ? order_[k] : features[k - s]; };
    for (std::size_t i = s; i < e; ++i) {
        double* Li = L_.data() + i * p_;
        const double* Gj = G_.data() + feature(i) * p_;
        for (std::size_t k = 0; k <= i; ++k) Li[k] = Gj[feature(k)];
    }
    for (std::size_t k0 = 0; k0 < e; k0 += kPanel) {
        const std::size_t k1 = std::min(e, k0 + kPanel);
        // L[i0:i1, k0:k1] -= L[i0:i1, 0:k0] . L[k0:k1, 0:k0]^T (row-major, so the product of
        // the column-major transposes), then rows i of [i0, i1) finished left of the diagonal
        // (their entries k < min(k1, i) need rows k done)
        const auto rows = [&](std::size_t i0, std::size_t i1, bool pivots) {
            if (k0 > 0 && i0 < i1)
                blas::dgemm_colmajor(true, false, k1 - k0, i1 - i0, k0, -1.0, L_.data() + k0 * p_,
                                     p_, L_.data() + i0 * p_, p_, 1.0, L_.data() + i0 * p_ + k0,
                                     p_);
            for (std::size_t i = i0; i < i1; ++i) {
                double* Li = L_.data() + i * p_;
                const std::size_t kend = std::min(k1, i);
                for (std::size_t k = k0; k < kend; ++k) {
                    const double* Lk = L_.data() + k * p_;
                    Li[k] = (Li[k] - blas::ddot(k - k0, Li + k0, 1, Lk + k0, 1)) / Lk[k];
                }
                if (!pivots) continue;
                const double gii = G_[feature(i) * p_ + feature(i)];
                const double d = Li[i] - blas::ddot(i - k0, Li + k0, 1, Li + k0, 1);
                // a pivot below 1e-8 of its diagonal entry means a column nearly in the span
                // of the others
                if (!(d > 1e-8 * gii) || !std::isfinite(d)) return false;
                Li[i] = std::sqrt(d);
                // (the product wrote past the diagonal of the panel's rows: clear it)
                std::fill(Li + i + 1, Li + k1, 0.0);
            }
            return true;
        };
        // the new rows of the diagonal block, in order, with their pivots
        const std::size_t r0 = std::max(s, k0), d1 = std::max(r0, std::min(e, k1));
        if (!rows(r0, d1, true)) return false;
        // the rows below the block
        const std::size_t below = e - d1;
        const std::size_t chunks = (below + kPanelRows - 1) / kPanelRows;
        const auto chunk_rows = [&](std::size_t c0, std::size_t c1) {
            for (std::size_t c = c0; c < c1; ++c)
                rows(d1 + c * kPanelRows, std::min(e, d1 + (c + 1) * kPanelRows), false);
        };
        if (panels && chunks > 1)
            panels->for_each_piece(chunks, chunk_rows);
        else
            chunk_rows(0, chunks);
    }
    for (std::size_t i = s; i < e; ++i) {
        const double* Li = L_.data() + i * p_;
        // z = L^{-1} c[order], one more entry
        const std::size_t j = features[i - s];
        const double zi = (c_[j] - blas::ddot(i, Li, 1, z_.data(), 1)) / Li[i];
        if (!std::isfinite(zi)) return false;
        z_.push_back(zi);
        zz_ += zi * zi;
        order_.push_back(j);
        taken_[j] = 1;
    }
    return true;
}

void GramColumns::stream_products(std::span<const std::size_t> cols, double* out,
                                  bool square) const {
    const std::size_t k = cols.size();
    if (k == 0) return;
    const std::size_t block_bytes = std::min(design::memory_budget() / 16, kMaxBlockBytes);
    const std::size_t rows =
        std::min(n_, std::max(kMinBlockRows, block_bytes / (sizeof(double) * (p_ + k))));
    Vector block(rows * p_), xk(rows * k);
    std::fill_n(out, square ? k * k : p_ * k, 0.0);
    for (std::size_t i0 = 0; i0 < n_; i0 += rows) {
        const std::size_t m = std::min(rows, n_ - i0);
        X_->read_rows(i0, i0 + m, block.data(), m);
        // the centred columns: X[:, j] - mean_j
        if (!means_.empty())
            for (std::size_t j = 0; j < p_; ++j) {
                double* c = block.data() + j * m;
                for (std::size_t i = 0; i < m; ++i) c[i] -= means_[j];
            }
        for (std::size_t t = 0; t < k; ++t)
            std::copy_n(block.data() + cols[t] * m, m, xk.data() + t * m);
        if (square)
            blas::dsyrk_lower_t(k, m, 1.0, xk.data(), m, 1.0, out, k);
        else
            blas::dgemm_colmajor(true, false, p_, k, m, 1.0, block.data(), m, xk.data(), m, 1.0,
                                 out, p_);
    }
}

bool GramColumns::add(std::span<const std::size_t> features) {
    const std::size_t b = features.size();
    for (std::size_t j : features)
        DUNMO_CHECK(j < p_ && !taken_[j] && !zero_column(j),
                    "Gram column {} is out of range, taken or zero", j);
    if (!dense_) {
        // every new column in one pass over the file
        Vector gb(p_ * b);
        stream_products(features, gb.data(), false);
        for (std::size_t t = 0; t < b; ++t)
            std::copy_n(gb.data() + t * p_, p_, G_.data() + features[t] * p_);
        return extend(features, nullptr);
    }
    const std::size_t chunk = std::max<std::size_t>(1, std::min(b, kCopyDoubles / n_));
    Vector xb, gb;
    for (std::size_t s = 0; s < b; s += chunk) {
        const std::size_t m = std::min(chunk, b - s);
        xb.resize(n_ * m);
        gb.resize(p_ * m);
        for (std::size_t t = 0; t < m; ++t) {
            const auto col = dense_->col(features[s + t]);
            std::copy(col.begin(), col.end(), xb.begin() + static_cast<std::ptrdiff_t>(t * n_));
        }
        // gb = X^T xb
        blas::dgemm_colmajor(true, false, p_, m, n_, 1.0, dense_->values().data(), n_, xb.data(), n_,
                             0.0, gb.data(), p_);
        for (std::size_t t = 0; t < m; ++t)
            std::copy(gb.begin() + static_cast<std::ptrdiff_t>(t * p_),
                      gb.begin() + static_cast<std::ptrdiff_t>((t + 1) * p_),
                      G_.begin() + static_cast<std::ptrdiff_t>(features[s + t] * p_));
    }
    return extend(features, nullptr);
}

bool GramColumns::complete(ThreadPool* panels) {
    IndexVector rest;
    for (std::size_t j = 0; j < p_; ++j)
        if (!taken_[j] && !zero_column(j)) rest.push_back(j);
    const std::size_t q = rest.size();
    if (q == 0) return true;
    double* G = G_.data();
    if (dense_ && (order_.empty() || n_ * q > kCompleteDoubles)) {
        // all of G = X^T X (lower triangle), then mirrored: every column whole
        const double* x = dense_->values().data();
        if (panels) {
            // blocks of w columns (a quarter of them, in whole cache lines, 256 to 512): G[I, I]
            // (lower) by a symmetric product, G[I, J] (I after J) by a general one; a product
            // packs its two blocks of X, which a w-wide product repays (2 / w of its work).
            // Fixed by p, so the same numbers for any pool.
            const std::size_t w = std::clamp<std::size_t>((p_ / 4 + 63) / 64 * 64, 256, 512);
            const std::size_t nb = (p_ + w - 1) / w;
            std::vector<std::pair<std::size_t, std::size_t>> blocks;
            for (std::size_t J = 0; J < nb; ++J)
                for (std::size_t I = J; I < nb; ++I) blocks.emplace_back(I, J);
            // the longest first (the threads claim them in order: the symmetric products, half
            // the work, fill the end instead of leaving a full product for last); the order
            // changes no block's numbers
            const auto work = [&](const std::pair<std::size_t, std::size_t>& b) {
                const std::size_t wi = std::min(w, p_ - b.first * w),
                                  wj = std::min(w, p_ - b.second * w);
                return b.first == b.second ? wi * wj / 2 : wi * wj;
            };
            std::stable_sort(blocks.begin(), blocks.end(),
                             [&](const auto& a, const auto& c) { return work(a) > work(c); });
            panels->for_each_piece(blocks.size(), [&](std::size_t b0, std::size_t b1) {
                for (std::size_t b = b0; b < b1; ++b) {
                    const std::size_t i0 = blocks[b].first * w, j0 = blocks[b].second * w;
                    const std::size_t wi = std::min(w, p_ - i0), wj = std::min(w, p_ - j0);
                    if (i0 == j0)
                        // G[I, I] = X[:, I]^T X[:, I]
                        blas::dsyrk_lower_t(wi, n_, 1.0, x + i0 * n_, n_, 0.0, G + i0 * p_ + i0,
                                            p_);
                    else
                        // G[I, J] = X[:, I]^T X[:, J]
                        blas::dgemm_colmajor(true, false, wi, wj, n_, 1.0, x + i0 * n_, n_,
                                             x + j0 * n_, n_, 0.0, G + j0 * p_ + i0, p_);
                }
            });
        } else {
            blas::dsyrk_lower_t(p_, n_, 1.0, x, n_, 0.0, G, p_);
        }
        for (std::size_t c = 0; c < p_; ++c)
            for (std::size_t r = c + 1; r < p_; ++r) G[r * p_ + c] = G[c * p_ + r];
    } else {
        // G[rest, rest] from a copy of those columns (from one pass over a file);
        // G[taken, rest] = G[rest, taken]^T is known
        Vector gr(q * q);
        if (dense_) {
            Vector xr(n_ * q);
            for (std::size_t t = 0; t < q; ++t) {
                const auto col = dense_->col(rest[t]);
                std::copy(col.begin(), col.end(), xr.begin() + static_cast<std::ptrdiff_t>(t * n_));
            }
            blas::dsyrk_lower_t(q, n_, 1.0, xr.data(), n_, 0.0, gr.data(), q);
        } else {
            stream_products(rest, gr.data(), true);
        }
        for (std::size_t a = 0; a < q; ++a)
            for (std::size_t b = a; b < q; ++b) {
                const double v = gr[a * q + b];  // row b, column a (b >= a)
                G[rest[a] * p_ + rest[b]] = v;
                G[rest[b] * p_ + rest[a]] = v;
            }
        for (std::size_t j : rest)
            for (std::size_t k : order_) G[j * p_ + k] = G[k * p_ + j];
    }
    return extend(rest, panels);
}

RowReduced GramColumns::reduced(ThreadPool* panels) const {
    const std::size_t m = order_.size();
    DUNMO_CHECK(m > 0, "reduced problem over no feature");
    const double scale = std::sqrt(static_cast<double>(m) / static_cast<double>(n_));
    // R' = scale * L^T in the columns of the taken features (m x p, zero columns elsewhere);
    // the column of the b-th taken feature is zero below row b
    std::vector<std::size_t> rows(p_, 0);
    for (std::size_t b = 0; b < m; ++b) rows[order_[b]] = b + 1;
    std::vector<std::size_t> rank(p_, m);  // m: not taken
    for (std::size_t b = 0; b < m; ++b) rank[order_[b]] = b;
    Matrix R = Matrix::uninitialized(m, p_);
    const auto columns = [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
            double* col = R.data() + j * m;
            const std::size_t b = rank[j], top = rows[j];
            for (std::size_t a = 0; a < top; ++a) col[a] = scale * L_[b * p_ + a];
            std::fill(col + top, col + m, 0.0);
        }
    };
    if (panels)
        panels->for_each_piece(p_, columns);
    else
        columns(0, p_);
    Vector z(z_);
    for (double& v : z) v *= scale;
    return RowReduced{design::DenseMatrix(std::move(R), std::move(rows)),
                      LeastSquares(std::move(z)), (yy_ - zz_) / (2.0 * static_cast<double>(n_))};
}

Vector GramColumns::gradient(std::span<const double> beta) const {
    DUNMO_CHECK_EQ(beta.size(), p_, "gradient: beta length must equal n_features");
    // g = (G[:, taken] b - c) / n
    Vector g(p_);
    for (std::size_t j = 0; j < p_; ++j) g[j] = -c_[j];
    for (std::size_t j : order_)
        if (beta[j] != 0.0) blas::daxpy(p_, beta[j], G_.data() + j * p_, g.data());
    for (double& v : g) v /= static_cast<double>(n_);
    return g;
}

Vector GramColumns::forward(std::span<const double> c) const {
    DUNMO_CHECK_EQ(c.size(), p_, "forward: c length must equal n_features");
    const std::size_t m = order_.size();
    Vector z(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double* Li = L_.data() + i * p_;
        z[i] = (c[order_[i]] - blas::ddot(i, Li, 1, z.data(), 1)) / Li[i];
    }
    return z;
}

bool gram_columns_pay(const GramColumns& gram, const LeastSquares& datafit,
                      const penalty::Penalty& pen) {
    const std::size_t p = gram.n_features();
    const Vector& y = datafit.y();
    const auto n = static_cast<double>(y.size());
    double yy = 0.0;
    for (double v : y) yy += v * v;
    const double sigma = std::sqrt(yy / n);
    double expected = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        if (gram.zero_column(j)) continue;
        const double nrm2 = gram.col_sq_norm(j);
        const double Lj = nrm2 / n;
        // sd of x_j . e / n for noise e of variance sigma^2
        const double sd = sigma * std::sqrt(nrm2) / n;
        const auto moves = [&](double g) { return pen.prox_coord(j, -g / Lj, 1.0 / Lj) != 0.0; };
        if (!(sd > 0.0) || moves(0x1p-30 * sd)) {
            expected += 1.0;
            continue;
        }
        // the dead zone t_j (gradients of size up to t_j leave a zero coefficient at zero),
        // bracketed by doubling, then to a few per cent
        double lo = 0x1p-30 * sd, hi = sd;
        int doublings = 0;
        while (!moves(hi) && doublings < 64) {
            lo = hi;
            hi *= 2.0;
            ++doublings;
        }
        if (!moves(hi)) continue;  // never moves (an infinite weight)
        for (int it = 0; it < 8; ++it) {
            const double mid = 0.5 * (lo + hi);
            (moves(mid) ? hi : lo) = mid;
        }
        expected += std::erfc(hi / (sd * std::sqrt(2.0)));
    }
    return 2.0 * expected < static_cast<double>(gram.candidates());
}

}  // namespace dunmo::solver
