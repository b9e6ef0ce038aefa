// X with the columns outside the working set read as zero.
#include "dunmo/design/working_columns.hpp"

#include <algorithm>
#include <numeric>

namespace dunmo::design {

// The design starts with every column in the working set: every flag is 1 and cols_ holds 0..p-1.
WorkingColumns::WorkingColumns(const design::DesignMatrix& X)
    : X_(X), in_(X.n_features(), 1), cols_(X.n_features()) {
    std::iota(cols_.begin(), cols_.end(), std::size_t{0});
}

// Clears the old flags (all of them when all_ is set, otherwise only the old columns), marks the
// new columns with a range check, then sorts and deduplicates cols_. It then refreshes all_ and
// drops every remembered product that uses a column now outside the set.
void WorkingColumns::set(std::span<const std::size_t> cols) {
    const std::size_t p = X_.n_features();
    // the same set again (a lambda's rounds set it before each): nothing changes
    if (std::equal(cols.begin(), cols.end(), cols_.begin(), cols_.end())) return;
    if (all_)
        std::fill(in_.begin(), in_.end(), 0);
    else
        for (std::size_t j : cols_) in_[j] = 0;
    cols_.assign(cols.begin(), cols.end());
    for (std::size_t j : cols_) {
        DUNMO_CHECK(j < p, "working column {} out of range for {} columns", j, p);
        in_[j] = 1;
    }
    // (a working set usually comes in order)
    if (!std::is_sorted(cols_.begin(), cols_.end())) std::sort(cols_.begin(), cols_.end());
    cols_.erase(std::unique(cols_.begin(), cols_.end()), cols_.end());
    // Duplicates are removed first, so p = 3 with input {0, 0, 1} leaves two columns and all_
    // stays false.
    all_ = cols_.size() == p;
    // a product stays valid while its coefficients lie in the new set
    std::erase_if(products_, [&](const Product& q) {
        return std::any_of(q.idx.begin(), q.idx.end(), [&](std::size_t j) { return !in_[j]; });
    });
}

// Walks the set's columns in ascending order beside q.idx, which keep stores in that same order.
// Each v[j] must equal the stored value, or 0 where nothing is stored. Example: q.idx = {1, 4},
// val = {0.5, 2} and cols = {1, 3, 4} need v[1] = 0.5, v[3] = 0 and v[4] = 2; entries outside the
// set are not compared.
bool WorkingColumns::matches(const Product& q, VecView v) const {
    // bitwise equal entries (a NaN entry never matches); q's entries all lie in the set
    std::size_t k = 0;
    const std::size_t nq = q.idx.size();
    const auto agrees = [&](std::size_t j) {
        const bool stored = k < nq && q.idx[k] == j;
        const double b = stored ? q.val[k] : 0.0;
        k += stored ? 1 : 0;
        return v[j] == b;
    };
    if (all_) {
        for (std::size_t j = 0; j < v.size(); ++j)
            if (!agrees(j)) return false;
    } else {
        for (std::size_t j : cols_)
            if (!agrees(j)) return false;
    }
    // Fails if any stored index was not reached during the walk.
    return k == nq;
}

// Stores only the nonzero entries of v that lie in the set, together with their product.
void WorkingColumns::keep(VecView v, Vector eta) const {
    Product q{{}, {}, std::move(eta)};
    const auto take = [&](std::size_t j) {
        if (v[j] != 0.0) {
            q.idx.push_back(j);
            q.val.push_back(v[j]);
        }
    };
    if (all_) {
        for (std::size_t j = 0; j < v.size(); ++j) take(j);
    } else {
        for (std::size_t j : cols_) take(j);
    }
    // At most kRemembered products are held; the oldest is dropped first.
    if (products_.size() == kRemembered) products_.erase(products_.begin());
    products_.push_back(std::move(q));
}

void WorkingColumns::remember(const Vector& beta, Vector eta) const {
    DUNMO_CHECK_EQ(beta.size(), X_.n_features(), "remember: coefficient count");
    DUNMO_CHECK_EQ(eta.size(), X_.n_samples(), "remember: product length");
    // A coefficient that is nonzero outside the set means eta is not this design's product, so
    // nothing is stored.
    if (!all_)
        for (std::size_t j = 0; j < beta.size(); ++j)
            if (beta[j] != 0.0 && !in_[j]) return;  // not a product of this design
    ++carried_;
    keep(beta, std::move(eta));
}

// There is no check here: the caller must ensure every nonzero of beta lies in the set, because
// keep drops the others while eta still includes them.
void WorkingColumns::remember_in_set(const Vector& beta, Vector eta) const {
    DUNMO_CHECK_EQ(beta.size(), X_.n_features(), "remember: coefficient count");
    DUNMO_CHECK_EQ(eta.size(), X_.n_samples(), "remember: product length");
    ++carried_;
    keep(beta, std::move(eta));
}

// Remembered products stay valid, since every column is now in the set.
void WorkingColumns::set_all() {
    std::fill(in_.begin(), in_.end(), 1);
    cols_.resize(X_.n_features());
    std::iota(cols_.begin(), cols_.end(), std::size_t{0});
    all_ = true;
}

Vector WorkingColumns::do_matvec(VecView v) const {
    // The newest product is checked first; on a match its stored eta is returned without reading
    // X.
    for (auto it = products_.rbegin(); it != products_.rend(); ++it)
        if (matches(*it, v)) return it->eta;
    Vector out;
    if (all_) {
        out = X_.matvec(v);
    } else {
        out.assign(X_.n_samples(), 0.0);
        // a zero coefficient skips its column (as a product with a zero column would give)
        for (std::size_t j : cols_)
            if (v[j] != 0.0) X_.col_axpy(j, v[j], out);
    }
    keep(v, out);
    return out;
}

// Entries for columns outside the set stay 0.
Vector WorkingColumns::do_rmatvec(VecView r) const {
    if (all_) return X_.rmatvec(r);
    Vector out(X_.n_features(), 0.0);
    for (std::size_t j : cols_) out[j] = X_.col_dot(j, r);
    return out;
}

double WorkingColumns::do_col_dot(std::size_t j, VecView v) const {
    return contains(j) ? X_.col_dot(j, v) : 0.0;
}

double WorkingColumns::do_col_wdot(std::size_t j, VecView w, VecView v) const {
    return contains(j) ? X_.col_wdot(j, w, v) : 0.0;
}

double WorkingColumns::do_col_wsq_norm(std::size_t j, VecView w) const {
    return contains(j) ? X_.col_wsq_norm(j, w) : 0.0;
}

double WorkingColumns::do_col_sq_norm(std::size_t j) const {
    return contains(j) ? X_.col_sq_norm(j) : 0.0;
}

Matrix WorkingColumns::do_columns(std::span<const std::size_t> idx) const {
    Matrix out = X_.columns(idx);  // n x k, row-major
    const std::size_t k = idx.size();
    // Columns outside the set are zeroed after the copy.
    for (std::size_t c = 0; c < k; ++c)
        if (!contains(idx[c]))
            for (std::size_t i = 0; i < out.rows(); ++i) out(i, c) = 0.0;
    return out;
}

void WorkingColumns::do_col_axpy(std::size_t j, double alpha, std::span<double> y) const {
    if (contains(j)) X_.col_axpy(j, alpha, y);
}

}  // namespace dunmo::design
