// Adapter over a design read from files that keeps copies of the columns in repeated use (a
// solver's working set) in memory, within a byte budget, so that the sweeps over them read no
// file. A column is copied the first time it is read one at a time; when the budget is full it
// takes the place of a copy that has not been read since the last full pass (X^T r), else it is
// read from the file again. Whole-matrix passes serve the copies they find and read the rest.
// A copy is summed in the inner design's order (chunk by chunk), so that every result is the
// same bits whether its column was held or read. Strided vectors are accepted (copied).
// Reads update the copies, so each operation holds a lock: concurrent reads are safe but run one
// at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "dunmo/design/design_matrix.hpp"

namespace dunmo::design {

class HeldColumns final : public DesignMatrix {
public:
    // Holds at most budget_bytes / (8 n) columns (none when n = 0).
    HeldColumns(DesignPtr inner, std::size_t budget_bytes);

    const DesignMatrix& inner() const { return *inner_; }
    std::size_t max_held() const { return max_held_; }
    // columns held now
    std::size_t held() const { return held_cols_.size(); }

private:
    std::size_t do_n_samples() const override;
    std::size_t do_n_features() const override;
    Vector do_matvec(VecView v) const override;
    Vector do_rmatvec(VecView r) const override;
    double do_col_dot(std::size_t j, VecView v) const override;
    double do_col_sq_norm(std::size_t j) const override;
    std::size_t do_col_entries(std::size_t j) const override;
    double do_col_wdot(std::size_t j, VecView w, VecView v) const override;
    double do_col_wsq_norm(std::size_t j, VecView w) const override;
    Matrix do_columns(std::span<const std::size_t> idx) const override;
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override;
    bool do_reads_row_blocks() const override;
    void do_read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                      double* out, std::size_t ld) const override;
    bool do_holds_in_memory(std::span<const std::size_t> cols) const override;

    // The copy of column j (n values), made now if the budget allows; null if not held. The
    // caller holds mutex_.
    const double* hold(std::size_t j) const;
    // y += alpha * X[:, j], mutex_ held
    void axpy(std::size_t j, double alpha, std::span<double> y) const;

    // x . v and x . (w * v) over a held copy, summed segment by segment like the inner design
    double dot(const double* x, const double* v) const;
    double wdot(const double* x, const double* w, const double* v) const;

    DesignPtr inner_;
    std::size_t n_ = 0;
    IndexVector segments_;  // row offsets of the inner design's chunks (0 and n for one file)
    std::size_t max_held_ = 0;
    static constexpr std::size_t kNone = ~std::size_t{0};
    mutable std::vector<std::size_t> slot_;        // per column: its copy's slot, or kNone
    mutable std::vector<std::uint64_t> last_use_;  // per column: the pass count at its last read
    mutable std::vector<MatrixStorage> copies_;    // per slot
    mutable std::vector<std::size_t> held_cols_;   // per slot: its column
    mutable std::uint64_t passes_ = 1;             // full passes so far (+1)
    mutable std::mutex mutex_;
};

}  // namespace dunmo::design
