// Designs read in place from a column-major matrix file through a read-only shared mapping:
// MmapMatrix (binary64 values) and MmapMatrixF32 (binary32 values, widened to float64 on
// every read). File format: no header, exactly n * p little-endian values, column by column,
// value (i, j) at byte offset (j * n + i) * sizeof(T). Nothing is copied into memory; the
// column squared norms are the only pass over the file made at open.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "dunmo/design/design_matrix.hpp"

namespace dunmo::design {

// The failure of opening a matrix file: an operating-system error (with its number), invalid
// input or invalid data. what() is the text the entry points put after "...::open failed: ".
class IoError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { Os, InvalidInput, InvalidData };
    IoError(Kind kind, std::string text, int os_error = 0)
        : std::runtime_error(std::move(text)), kind_(kind), os_error_(os_error) {}
    // "{system description} (os error {errno})"
    static IoError from_errno(int err);
    Kind kind() const { return kind_; }
    int os_error() const { return os_error_; }

private:
    Kind kind_;
    int os_error_;
};

// Owner of one read-only shared mapping; unmapped on destruction.
//
// A file that shrinks while it is mapped makes every read past its new end raise SIGBUS, which
// would kill the process. While a mapping lives it is listed for a SIGBUS handler (installed
// while any mapping is listed, the previous handler restored after the last one): a fault inside
// a listed mapping replaces the lost range with zero pages and marks the mapping lost(), which
// the reader checks after each operation; any other SIGBUS goes to the previous handler.
class FileMapping {
public:
    FileMapping() = default;
    FileMapping(const void* base, std::size_t length);
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping();

    const void* base() const { return base_; }
    std::size_t length() const { return length_; }
    // True once a read fell past the end of the file (the file shrank after it was mapped).
    bool lost() const noexcept;

private:
    void release() noexcept;
    const void* base_ = nullptr;
    std::size_t length_ = 0;
    std::size_t slot_ = kNoSlot;  // entry in the SIGBUS handler's list
    static constexpr std::size_t kNoSlot = ~std::size_t{0};
};

// T = double for MmapMatrix, float for MmapMatrixF32.
template <class T>
class MmapMatrixT final : public DesignMatrix {
public:
    // Opens `path` read-only (close-on-exec), maps it whole (PROT_READ, MAP_SHARED), checks
    // its size against n_samples * n_features values and computes the column norms. The file
    // descriptor is closed before returning; the mapping lives with the design. Throws IoError
    // (a path holding a NUL byte is refused before any system call).
    static MmapMatrixT open(const std::string& path, std::size_t n_samples, std::size_t n_features);

    MmapMatrixT(MmapMatrixT&&) noexcept = default;
    MmapMatrixT& operator=(MmapMatrixT&&) noexcept = default;

    const Vector& col_sq_norms() const { return col_sq_norms_; }
    // The mapped values of column j (n entries).
    std::span<const T> col(std::size_t j) const { return {values_ + j * n_samples_, n_samples_}; }

private:
    MmapMatrixT(FileMapping mapping, std::string path, std::size_t n_samples,
                std::size_t n_features);
    // Throws ValueError "matrix file {path} changed size during the call" once the mapping lost
    // its file's data; called after every operation that read the file.
    void check_intact() const {
        if (mapping_.lost()) [[unlikely]]
            throw_changed_size();
    }
    [[noreturn]] void throw_changed_size() const;
    // Read-ahead advice: columns [j0, j1) are about to be read.
    void want(std::size_t j0, std::size_t j1) const;
    // In a pass over the columns in order, before column j: the columns a few MB ahead.
    void want_ahead(std::size_t j) const;

    std::size_t do_n_samples() const override;
    std::size_t do_n_features() const override;
    Vector do_matvec(VecView v) const override;
    Vector do_rmatvec(VecView r) const override;                 // r must be contiguous
    double do_col_dot(std::size_t j, VecView v) const override;  // v must be contiguous
    double do_col_sq_norm(std::size_t j) const override;
    double do_col_wdot(std::size_t j, VecView w, VecView v) const override;
    Matrix do_columns(std::span<const std::size_t> idx) const override;
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override;
    bool do_reads_row_blocks() const override;
    void do_read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                      double* out, std::size_t ld) const override;
    bool do_holds_in_memory(std::span<const std::size_t> cols) const override;

    FileMapping mapping_;
    std::string path_;
    const T* values_ = nullptr;
    std::size_t n_samples_ = 0;
    std::size_t n_features_ = 0;
    Vector col_sq_norms_;
};

using MmapMatrix = MmapMatrixT<double>;
using MmapMatrixF32 = MmapMatrixT<float>;

extern template class MmapMatrixT<double>;
extern template class MmapMatrixT<float>;

}  // namespace dunmo::design
