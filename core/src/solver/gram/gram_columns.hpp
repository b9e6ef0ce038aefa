// The Gram columns of tall dense least squares: G[:, j] = X^T x_j of the features a path takes
// (or all at once), the Cholesky factor grown with them, and the reduced problem they give.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::parallel {
class ThreadPool;
}  // namespace dunmo::parallel

namespace dunmo::solver {

using parallel::ThreadPool;

namespace detail {
// Columns of X per product of X^T y on a pool.
inline constexpr std::size_t kPanelCols = 256;
}  // namespace detail

// Least squares with many more rows than columns, refitted on at most p rows. With
// X^T X = R^T R (Cholesky over the non-zero columns) and z = R^{-T} X^T y,
//   |X b - y|^2 / (2n) = |R' b - z'|^2 / (2m) + c,   R' = sqrt(m/n) R,  z' = sqrt(m/n) z,
//   c = (|y|^2 - |z|^2) / (2n),  m = rank,
// so both problems have the same gradients, (group) Lipschitz constants, duality gaps and
// solutions, and a coordinate update costs O(p) instead of O(n) (the covariance updates of
// Friedman, Hastie & Tibshirani 2010). Taken for unweighted data with p <= 2048, dense in
// memory or read from files in row blocks (its products then one streamed pass over the file
// each, and G and its factor within the memory budget of file designs), with n >= 2p
// (reduce_rows, and files) or n >= p (the Gram columns of the scalar path on dense data: R' has
// at most p rows and its column of the b-th taken feature b + 1 entries, so a sweep reads about
// half what a sweep of X does already at n = p), and only when the columns are far from
// dependent (the Gram matrix squares the conditioning).
struct RowReduced {
    design::DenseMatrix X;
    datafit::LeastSquares f;
    double shift;  // c, added back to the reported objectives
};

// The Gram columns G[:, j] = X^T x_j of a set of "taken" features of such a problem, with the
// Cholesky factor of G over the taken features (in the order taken) grown as features are
// added. Its reduced problem restricts the fit to the taken features (the others are zero
// columns of R'), and the gradient of every feature at coefficients supported on the taken
// ones is exact: X^T (X b - y) = G[:, taken] b - X^T y, no read of X. A path whose solutions
// stay on few features forms few columns (one product of X with the new columns per batch)
// instead of all of X^T X.
class GramColumns {
public:
    // Nothing where it does not apply (neither a DenseMatrix nor read in row blocks, or G over
    // the memory budget; sample weights, p = 0 or above 2048, n < p (n < 2p read from files),
    // A design read in row blocks under LeastSquares::free_shift is centred as it is read: G,
    // X^T y and the reduced problem are those of the centred columns and response.
    // no non-zero column, NaN or infinite entries), before any column is formed. X and f are
    // borrowed: they must outlive the object.
    // With `panels`, X^T y of a DenseMatrix by blocks of columns on that pool.
    static std::optional<GramColumns> make(const design::DesignMatrix& X,
                                           const datafit::LeastSquares& f,
                                           ThreadPool* panels = nullptr);

    std::size_t n_features() const { return p_; }
    std::size_t size() const { return order_.size(); }
    // features with a non-zero column (the most that can be taken)
    std::size_t candidates() const { return n_candidates_; }
    bool taken(std::size_t j) const { return taken_[j] != 0; }
    // a zero column never needs to be taken: its gradient is 0 and it never moves
    bool zero_column(std::size_t j) const { return !(col_sq_norm_[j] > 0.0); }
    double col_sq_norm(std::size_t j) const { return col_sq_norm_[j]; }
    // X^T y / n
    const Vector& null_gradient() const { return c_over_n_; }

    // Takes the given features (not taken, non-zero, distinct): their columns of G in products
    // of X with a few columns at a time, then the factor's new rows. False when one is nearly
    // in the span of the taken ones or the factor is not finite; the object is then unusable.
    bool add(std::span<const std::size_t> features);
    // Takes every remaining non-zero feature, with a symmetric product over those columns only
    // (their rows against the taken ones are known). False as for add.
    // With `panels`, a product over all of X is taken as blocks of columns fixed by p, on that
    // pool: the same numbers for any pool size (a pool of one thread runs them on the caller),
    // though not always those of the one symmetric product.
    bool complete(ThreadPool* panels = nullptr);

    // (its columns written on `panels` when given)
    RowReduced reduced(ThreadPool* panels = nullptr) const;
    // G = X^T X (p x p, column-major): the columns of the taken features (all once complete)
    const Vector& gram() const { return G_; }
    // X^T (X b - y) / n for every feature, b zero outside the taken features.
    Vector gradient(std::span<const double> beta) const;
    // L^{-1} c[order] for another right-hand side c = X^T v (one entry per taken feature), as
    // the factor's own z is formed from X^T y.
    Vector forward(std::span<const double> c) const;

private:
    GramColumns(const design::DesignMatrix& X, const design::DenseMatrix* dense, const Vector& y);
    // appends the factor's rows of the given features (their columns of G formed); the rows
    // below each panel on `panels` when given
    bool extend(std::span<const std::size_t> features, ThreadPool* panels);
    // One streamed pass of row blocks over a design read from files: out (column-major) gets
    // X^T X[:, cols] (p x k), or with `square` the lower triangle of X[:, cols]^T X[:, cols]
    // (k x k).
    void stream_products(std::span<const std::size_t> cols, double* out, bool square) const;

    const design::DesignMatrix* X_;
    const design::DenseMatrix* dense_;  // X in memory; null when it is read in row blocks
    const Vector* y_;
    std::size_t n_ = 0, p_ = 0, n_candidates_ = 0;
    Vector col_sq_norm_;
    Vector means_;     // column means taken out as rows are read (free shift), or empty
    Vector c_;         // X^T y
    Vector c_over_n_;  // X^T y / n
    Vector G_;         // p x p column-major: column j is G[:, j] once j is taken
    Vector L_;         // p x p row-major: row i the factor's row of the i-th taken feature
    Vector z_;         // L^{-1} c[order], one entry per taken feature
    IndexVector order_;
    std::vector<char> taken_;
    double yy_ = 0.0, zz_ = 0.0;
};

// Whether a path down to its smallest lambda is expected to take few enough features for Gram
// columns formed as they enter to cost less than all of X^T X (2 n p per column against
// n p^2): the expected number of features whose gradient there exceeds the dead zone of their
// prox step (pen is the penalty at that lambda) when the residual is noise of the response's
// own scale (an over-estimate of the noise, so the count errs high), below half the non-zero
// features. Only the cost depends on it: the check per lambda keeps solutions exact either way.
bool gram_columns_pay(const GramColumns& gram, const datafit::LeastSquares& datafit,
                      const penalty::Penalty& pen);

}  // namespace dunmo::solver
