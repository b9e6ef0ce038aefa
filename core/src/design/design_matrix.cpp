// Shape and index checks of the design interface, written once for every storage form.
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/design/weighted_norm.hpp"

#include <numeric>

namespace dunmo::design {

// Each public method here checks lengths and column indices against n_samples and n_features, then
// calls its do_ counterpart, so a storage form's do_ methods can take their input as valid; matvec
// takes one coefficient per column and its result has one entry per row.
Vector DesignMatrix::matvec(VecView v) const {
    DUNMO_CHECK_EQ(v.size(), n_features(), "matvec: vector length must equal n_features");
    return do_matvec(v);
}

// The transpose product takes one entry per row and returns one value per column.
Vector DesignMatrix::rmatvec(VecView r) const {
    DUNMO_CHECK_EQ(r.size(), n_samples(), "rmatvec: vector length must equal n_samples");
    return do_rmatvec(r);
}

double DesignMatrix::col_dot(std::size_t j, VecView v) const {
    DUNMO_CHECK(j < n_features(), "column index {} out of range for {} columns", j, n_features());
    DUNMO_CHECK_EQ(v.size(), n_samples(), "col_dot: vector length must equal n_samples");
    return do_col_dot(j, v);
}

// Both the weights and the vector must have one entry per row; a bad length in either one throws
// before any column is read.
double DesignMatrix::col_wdot(std::size_t j, VecView w, VecView v) const {
    DUNMO_CHECK(j < n_features(), "column index {} out of range for {} columns", j, n_features());
    DUNMO_CHECK_EQ(w.size(), n_samples(), "col_wdot: weights length must equal n_samples");
    DUNMO_CHECK_EQ(v.size(), n_samples(), "col_wdot: vector length must equal n_samples");
    return do_col_wdot(j, w, v);
}

// The default form builds w * v as a vector of n_samples entries and takes one do_col_dot with it.
// That costs an extra vector per call, and a form that keeps its column at hand can override it.
double DesignMatrix::do_col_wdot(std::size_t j, VecView w, VecView v) const {
    // wv = w * v
    Vector wv(v.size());
    for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = w[i] * v[i];
    return do_col_dot(j, wv);
}

double DesignMatrix::col_sq_norm(std::size_t j) const {
    DUNMO_CHECK(j < n_features(), "column index {} out of range for {} columns", j, n_features());
    return do_col_sq_norm(j);
}

// The count comes from the storage form, so its meaning is whatever do_col_entries gives for that
// form.
std::size_t DesignMatrix::col_entries(std::size_t j) const {
    DUNMO_CHECK(j < n_features(), "column index {} out of range for {} columns", j, n_features());
    return do_col_entries(j);
}

double DesignMatrix::col_wsq_norm(std::size_t j, VecView w) const {
    DUNMO_CHECK(j < n_features(), "column index {} out of range for {} columns", j, n_features());
    DUNMO_CHECK_EQ(w.size(), n_samples(), "col_wsq_norm: weights length must equal n_samples");
    return do_col_wsq_norm(j, w);
}

// The default form copies column j out through do_columns. With a single column the n x 1 result
// is one contiguous run in either layout, so kernel::wsq can read it straight through with the
// same add order as the other forms.
double DesignMatrix::do_col_wsq_norm(std::size_t j, VecView w) const {
    const std::size_t idx[1] = {j};
    const Matrix col = do_columns(idx);  // n x 1: contiguous column
    const double* x = col.data();
    // sum_i x_i (x_i w_i), as kernel::wsq sums it
    return kernel::wsq(x, col.rows(), w);
}

// Every index is checked before any column is read, so a bad index throws with no partial result.
// Repeated indices are not rejected, and an empty list is passed through to do_columns.
Matrix DesignMatrix::columns(std::span<const std::size_t> idx) const {
    const std::size_t p = n_features();
    for (std::size_t j : idx)
        DUNMO_CHECK(j < p, "column index {} out of range for {} columns", j, p);
    return do_columns(idx);
}

void DesignMatrix::col_axpy(std::size_t j, double alpha, std::span<double> y) const {
    DUNMO_CHECK(j < n_features(), "column index {} out of range for {} columns", j, n_features());
    DUNMO_CHECK_EQ(y.size(), n_samples(), "col_axpy: vector length must equal n_samples");
    do_col_axpy(j, alpha, y);
}

// Reads every column: the index list is 0 through p - 1 in order.
void DesignMatrix::read_rows(std::size_t i0, std::size_t i1, double* out, std::size_t ld) const {
    IndexVector all(n_features());
    std::iota(all.begin(), all.end(), std::size_t{0});
    read_rows(i0, i1, all, out, ld);
}

// Rows run from i0 up to but not including i1, so i0 == i1 is an empty read. Each column takes ld
// slots of out, which is why ld must cover i1 - i0 rows: for example, rows 10..14 need ld >= 4.
void DesignMatrix::read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                             double* out, std::size_t ld) const {
    DUNMO_CHECK(i0 <= i1 && i1 <= n_samples(), "read_rows: rows {}..{} outside {} rows", i0, i1,
                n_samples());
    DUNMO_CHECK(ld >= i1 - i0, "read_rows: leading dimension {} below {} rows", ld, i1 - i0);
    const std::size_t p = n_features();
    for (std::size_t j : cols)
        DUNMO_CHECK(j < p, "column index {} out of range for {} columns", j, p);
    do_read_rows(i0, i1, cols, out, ld);
}

// This fallback always throws, so only forms that override do_read_rows can be read in row blocks.
void DesignMatrix::do_read_rows(std::size_t, std::size_t, std::span<const std::size_t>, double*,
                                std::size_t) const {
    throw InternalError("read_rows: this design is not read in row blocks");
}

}  // namespace dunmo::design
