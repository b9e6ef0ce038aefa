// A design made of consecutive row blocks (chunks), each a memory-mapped matrix file with the
// same columns, stacked in list order. Every operation is delegated chunk by chunk on views of
// the caller's vectors; no file data is copied.
#pragma once

#include <vector>

#include "dunmo/design/mmap.hpp"

namespace dunmo::design {

// Chunk = MmapMatrix or MmapMatrixF32.
template <class Chunk>
class Chunked final : public DesignMatrix {
public:
    // Takes the opened chunks. An empty list or a chunk whose column count differs from chunk
    // 0's is an internal failure; a total row count that overflows is a ValueError.
    explicit Chunked(std::vector<Chunk> chunks);

    const std::vector<Chunk>& chunks() const { return chunks_; }
    // row_offsets[k] .. row_offsets[k+1] - 1 are the global rows of chunk k.
    const IndexVector& row_offsets() const { return row_offsets_; }
    const Vector& col_sq_norms() const { return col_sq_norms_; }

private:
    std::size_t do_n_samples() const override;
    std::size_t do_n_features() const override;
    Vector do_matvec(VecView v) const override;
    Vector do_rmatvec(VecView r) const override;
    double do_col_dot(std::size_t j, VecView v) const override;
    double do_col_sq_norm(std::size_t j) const override;
    double do_col_wdot(std::size_t j, VecView w, VecView v) const override;
    Matrix do_columns(std::span<const std::size_t> idx) const override;
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override;
    bool do_reads_row_blocks() const override;
    void do_read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                      double* out, std::size_t ld) const override;
    bool do_holds_in_memory(std::span<const std::size_t> cols) const override;

    // The entries of chunk k's rows in a vector of n entries.
    VecView slice(VecView v, std::size_t k) const;

    std::vector<Chunk> chunks_;
    IndexVector row_offsets_;
    Vector col_sq_norms_;
    std::size_t n_features_ = 0;
};

extern template class Chunked<MmapMatrix>;
extern template class Chunked<MmapMatrixF32>;

}  // namespace dunmo::design
