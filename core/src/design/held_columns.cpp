// Working columns of a file design held in memory.
#include "dunmo/design/held_columns.hpp"

#include <algorithm>

#include "column_kernels.hpp"
#include "dunmo/design/chunked.hpp"
#include "dunmo/design/weighted_norm.hpp"

namespace dunmo::design {

namespace {

// The values are row boundaries, and segment k covers rows [seg[k], seg[k+1]). The two chunked
// memory-mapped forms give their chunk offsets; every other design gives one segment {0, n}.
IndexVector row_segments(const DesignMatrix& X) {
    if (const auto* c = dynamic_cast<const Chunked<MmapMatrix>*>(&X)) return c->row_offsets();
    if (const auto* c = dynamic_cast<const Chunked<MmapMatrixF32>*>(&X)) return c->row_offsets();
    return {0, X.n_samples()};
}

// v itself when contiguous, else a contiguous copy in `store`
const double* contiguous(VecView v, Vector& store) {
    if (v.contiguous()) return v.data();
    store = v.to_vector();
    return store.data();
}

}  // namespace

// Sums one kernel call per segment and then adds the segment sums. For example, segments {0, 100,
// 250} make two calls, over 100 and 150 rows.
double HeldColumns::dot(const double* x, const double* v) const {
    double s = 0.0;
    for (std::size_t k = 0; k + 1 < segments_.size(); ++k) {
        const std::size_t lo = segments_[k];
        s += kernels::dot(x + lo, v + lo, segments_[k + 1] - lo);
    }
    return s;
}

double HeldColumns::wdot(const double* x, const double* w, const double* v) const {
    double s = 0.0;
    for (std::size_t k = 0; k + 1 < segments_.size(); ++k) {
        const std::size_t lo = segments_[k];
        s += kernels::wdot(x + lo, w + lo, v + lo, segments_[k + 1] - lo);
    }
    return s;
}

// max_held_ is the number of whole columns of n doubles that fit in the budget, capped at the
// column count. For example, 8,000,000 bytes with n = 100,000 gives 10. When n is 0 it is 0, which
// avoids a divide by zero. The reserves let hold append slots without reallocating.
HeldColumns::HeldColumns(DesignPtr inner, std::size_t budget_bytes)
    : inner_(std::move(inner)),
      n_(inner_->n_samples()),
      segments_(row_segments(*inner_)),
      max_held_(n_ == 0 ? 0 : budget_bytes / (sizeof(double) * n_)),
      slot_(inner_->n_features(), kNone),
      last_use_(inner_->n_features(), 0) {
    max_held_ = std::min(max_held_, inner_->n_features());
    held_cols_.reserve(max_held_);
    copies_.reserve(max_held_);
}

// Must be called with mutex_ locked. A column whose last use is older than passes_ can be evicted;
// only rmatvec advances passes_. For example, with two slots holding columns 3 and 5, both used
// since the last rmatvec, hold(7) returns nullptr and the caller reads column 7 from inner_. After
// the next rmatvec, 7 takes slot 0 from column 3. The stamp on j is set even when nullptr is
// returned.
const double* HeldColumns::hold(std::size_t j) const {
    last_use_[j] = passes_;
    if (slot_[j] != kNone) return copies_[slot_[j]].data();
    std::size_t s = held_cols_.size();
    if (s == max_held_) {
        // the copy of a column not read since the last full pass (it left the working set)
        s = 0;
        while (s < held_cols_.size() && last_use_[held_cols_[s]] == passes_) ++s;
        if (s == held_cols_.size()) return nullptr;
        slot_[held_cols_[s]] = kNone;
        held_cols_[s] = j;
    } else {
        held_cols_.push_back(j);
        copies_.emplace_back();
    }
    const std::size_t idx[1] = {j};
    Matrix col = inner_->columns(idx);  // n x 1: the column
    copies_[s] = std::move(col.storage());
    slot_[j] = s;
    return copies_[s].data();
}

std::size_t HeldColumns::do_n_samples() const { return n_; }

std::size_t HeldColumns::do_n_features() const { return inner_->n_features(); }

// A zero coefficient neither reads its column nor makes hold keep a copy of it.
Vector HeldColumns::do_matvec(VecView v) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    Vector out(n_, 0.0);
    // a zero coefficient skips its column
    for (std::size_t j = 0; j < v.size(); ++j)
        if (v[j] != 0.0) axpy(j, v[j], out);
    return out;
}

// Reads held copies directly rather than through hold, so this pass neither loads columns nor
// stamps last_use_. The final ++passes_ makes every column not read since then evictable.
Vector HeldColumns::do_rmatvec(VecView r) const {
    const std::size_t p = inner_->n_features();
    Vector out(p);
    Vector store;
    const double* rp = contiguous(r, store);
    const VecView rv(rp, n_);
    const std::lock_guard<std::mutex> lock(mutex_);
    // the held copies, and the other columns in file order
    for (std::size_t j = 0; j < p; ++j)
        out[j] = slot_[j] != kNone ? dot(copies_[slot_[j]].data(), rp) : inner_->col_dot(j, rv);
    ++passes_;
    return out;
}

double HeldColumns::do_col_dot(std::size_t j, VecView v) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    Vector store;
    const double* vp = contiguous(v, store);
    const double* x = hold(j);
    return x == nullptr ? inner_->col_dot(j, VecView(vp, n_)) : dot(x, vp);
}

// These two forward to inner_ without holding the column.
double HeldColumns::do_col_sq_norm(std::size_t j) const { return inner_->col_sq_norm(j); }
std::size_t HeldColumns::do_col_entries(std::size_t j) const { return inner_->col_entries(j); }

double HeldColumns::do_col_wdot(std::size_t j, VecView w, VecView v) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    Vector ws, vs;
    const double* wp = contiguous(w, ws);
    const double* vp = contiguous(v, vs);
    const double* x = hold(j);
    return x == nullptr ? inner_->col_wdot(j, VecView(wp, n_), VecView(vp, n_)) : wdot(x, wp, vp);
}

double HeldColumns::do_col_wsq_norm(std::size_t j, VecView w) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const double* x = hold(j);
    if (x == nullptr) return inner_->col_wsq_norm(j, w);
    // sum_i x_i (x_i w_i), as kernel::wsq sums it
    return kernel::wsq(x, n_, w);
}

// Column blocks always come from inner_ and are never kept as copies.
Matrix HeldColumns::do_columns(std::span<const std::size_t> idx) const {
    return inner_->columns(idx);
}

void HeldColumns::do_col_axpy(std::size_t j, double alpha, std::span<double> y) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    axpy(j, alpha, y);
}

// Does not lock: its callers, do_matvec and do_col_axpy, already hold mutex_.
void HeldColumns::axpy(std::size_t j, double alpha, std::span<double> y) const {
    const double* x = hold(j);
    if (x == nullptr) return inner_->col_axpy(j, alpha, y);
    double* yp = y.data();
    for (std::size_t i = 0; i < n_; ++i) yp[i] = alpha * x[i] + yp[i];
}

bool HeldColumns::do_reads_row_blocks() const { return inner_->reads_row_blocks(); }

// Output column t starts at out + t * ld. A held column is copied from its slot, and each run of
// unheld columns is read in one inner call. For example, cols {2, 4, 6, 8} with only 4 held gives
// a call for 2, a copy for 4, and one call for 6 and 8. Nothing is loaded into the slots here.
void HeldColumns::do_read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                               double* out, std::size_t ld) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // the held copies, and the others in runs read from the file
    std::size_t t = 0;
    while (t < cols.size()) {
        if (slot_[cols[t]] != kNone) {
            std::copy(copies_[slot_[cols[t]]].begin() + static_cast<std::ptrdiff_t>(i0),
                      copies_[slot_[cols[t]]].begin() + static_cast<std::ptrdiff_t>(i1),
                      out + t * ld);
            ++t;
            continue;
        }
        std::size_t e = t;
        while (e < cols.size() && slot_[cols[e]] == kNone) ++e;
        inner_->read_rows(i0, i1, cols.subspan(t, e - t), out + t * ld, ld);
        t = e;
    }
}

// The answer depends only on the count against max_held_, not on which columns are held now.
bool HeldColumns::do_holds_in_memory(std::span<const std::size_t> cols) const {
    // columns outside the copies are copied when read, while the budget has room
    return cols.size() <= max_held_;
}

}  // namespace dunmo::design
