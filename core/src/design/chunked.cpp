// Row-chunked design over memory-mapped matrix files.
#include "dunmo/design/chunked.hpp"

#include <algorithm>

namespace dunmo::design {

template <class Chunk>
Chunked<Chunk>::Chunked(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {
    // Chunks are stacked by rows, and every chunk must report the same feature count as chunk 0.
    DUNMO_CHECK(!chunks_.empty(), "Chunked: at least one chunk required");
    n_features_ = chunks_[0].n_features();
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
        const std::size_t pk = chunks_[k].n_features();
        DUNMO_CHECK_EQ(
            pk, n_features_,
            format("Chunked: chunk {} has n_features={}, expected {}", k, pk, n_features_));
    }
    // Prefix sums of chunk row counts: chunk k holds global rows [row_offsets_[k], row_offsets_[k
    // + 1]); chunks of 3 and 5 rows give {0, 3, 8}, with the total checked for overflow.
    row_offsets_.assign(chunks_.size() + 1, 0);
    for (std::size_t k = 0; k < chunks_.size(); ++k)
        row_offsets_[k + 1] =
            checked_add(row_offsets_[k], chunks_[k].n_samples(), "total chunk row count");
    // Column squared norms are summed once from each chunk's, so col_sq_norm is a lookup.
    col_sq_norms_.assign(n_features_, 0.0);
    for (const Chunk& chunk : chunks_)
        for (std::size_t j = 0; j < n_features_; ++j) col_sq_norms_[j] += chunk.col_sq_norms()[j];
}

template <class Chunk>
VecView Chunked<Chunk>::slice(VecView v, std::size_t k) const {
    // The slice of v covering chunk k's rows, keeping v's stride; a v too short for the chunk's
    // rows raises an error.
    const std::size_t lo = row_offsets_[k];
    const std::size_t len = row_offsets_[k + 1] - lo;
    DUNMO_CHECK(lo + len <= v.size(), "chunk {} rows {}..{} run past a vector of length {}", k, lo,
                lo + len, v.size());
    // An empty chunk gets a zero-length view.
    if (len == 0) return VecView(v.data(), 0, v.stride());
    return VecView(v.data() + static_cast<std::ptrdiff_t>(lo) * v.stride(), len, v.stride());
}

template <class Chunk>
std::size_t Chunked<Chunk>::do_n_samples() const {
    return row_offsets_.back();
}

template <class Chunk>
std::size_t Chunked<Chunk>::do_n_features() const {
    return n_features_;
}

template <class Chunk>
Vector Chunked<Chunk>::do_matvec(VecView v) const {
    Vector out(row_offsets_.back(), 0.0);
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
        // Each chunk takes the whole coefficient vector and returns only its own rows, copied in
        // at the chunk's row offset.
        const Vector part = chunks_[k].matvec(v);
        std::copy(part.begin(), part.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(row_offsets_[k]));
    }
    return out;
}

template <class Chunk>
Vector Chunked<Chunk>::do_rmatvec(VecView r) const {
    Vector out(n_features_, 0.0);
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
        // Each chunk sees only its rows of r; the partial gradients are added in chunk order.
        const Vector part = chunks_[k].rmatvec(slice(r, k));
        for (std::size_t j = 0; j < n_features_; ++j) out[j] += part[j];
    }
    return out;
}

template <class Chunk>
double Chunked<Chunk>::do_col_dot(std::size_t j, VecView v) const {
    // chunk partial dot products added in chunk order
    double s = 0.0;
    for (std::size_t k = 0; k < chunks_.size(); ++k) s += chunks_[k].col_dot(j, slice(v, k));
    return s;
}

template <class Chunk>
double Chunked<Chunk>::do_col_wdot(std::size_t j, VecView w, VecView v) const {
    double s = 0.0;
    for (std::size_t k = 0; k < chunks_.size(); ++k)
        s += chunks_[k].col_wdot(j, slice(w, k), slice(v, k));
    return s;
}

template <class Chunk>
double Chunked<Chunk>::do_col_sq_norm(std::size_t j) const {
    return col_sq_norms_[j];
}

template <class Chunk>
Matrix Chunked<Chunk>::do_columns(std::span<const std::size_t> idx) const {
    const std::size_t k = idx.size();
    Matrix out(row_offsets_.back(), k, Layout::RowMajor);
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
        const Matrix part = chunks_[c].columns(idx);
        // rows of chunk c are contiguous in the row-major result
        std::copy(part.storage().begin(), part.storage().end(),
                  out.storage().begin() + static_cast<std::ptrdiff_t>(row_offsets_[c] * k));
    }
    return out;
}

template <class Chunk>
void Chunked<Chunk>::do_col_axpy(std::size_t j, double alpha, std::span<double> y) const {
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
        const std::size_t lo = row_offsets_[k];
        // Each chunk updates only its own rows of y.
        chunks_[k].col_axpy(j, alpha, y.subspan(lo, row_offsets_[k + 1] - lo));
    }
}

template <class Chunk>
bool Chunked<Chunk>::do_reads_row_blocks() const {
    // Rows are always read in blocks, chunk by chunk.
    return true;
}

template <class Chunk>
void Chunked<Chunk>::do_read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                                  double* out, std::size_t ld) const {
    // the chunks the rows fall in, each for its part of the block
    for (std::size_t k = 0; k < chunks_.size() && i0 < i1; ++k) {
        const std::size_t lo = row_offsets_[k], hi = row_offsets_[k + 1];
        // Chunks ending at or before i0 are skipped.
        if (hi <= i0) continue;
        const std::size_t end = std::min(i1, hi);
        // The block is read in the chunk's local row numbers; out then moves on by the rows
        // written, so the next chunk's rows follow in each column. With offsets {0, 3, 8}, i0 = 2,
        // i1 = 6: chunk 0 reads local row 2 into out[0], chunk 1 local rows 0..3 into out + 1, and
        // the loop ends at i0 = 6.
        chunks_[k].read_rows(i0 - lo, end - lo, cols, out, ld);
        out += end - i0;
        i0 = end;
    }
}

template <class Chunk>
bool Chunked<Chunk>::do_holds_in_memory(std::span<const std::size_t> cols) const {
    // No column is counted as held in memory; only an empty set passes.
    return cols.empty();
}

// The member definitions live in this file, so only these two chunk types are instantiated for
// other files to use.
template class Chunked<MmapMatrix>;
template class Chunked<MmapMatrixF32>;

}  // namespace dunmo::design
