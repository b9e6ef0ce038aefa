// Owned arrays and read-only views: the array container of the core library.
// Vectors are std::vector<double>; matrices are owned with an explicit layout (column-major
// for designs, row-major for results handed to NumPy); views accept any stride, including
// negative and zero strides of caller arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "dunmo/error.hpp"

namespace dunmo {

using Vector = std::vector<double>;
using IndexVector = std::vector<std::size_t>;

// Read-only strided view of a vector: element i lives at data[i * stride].
template <class T>
class StridedView {
public:
    StridedView() = default;
    StridedView(const T* data, std::size_t size, std::ptrdiff_t stride = 1)
        : data_(data), size_(size), stride_(stride) {}
    StridedView(std::span<const T> s) : data_(s.data()), size_(s.size()), stride_(1) {}  // NOLINT
    StridedView(const std::vector<T>& v)
        : data_(v.data()), size_(v.size()), stride_(1) {}  // NOLINT

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::ptrdiff_t stride() const { return stride_; }
    const T* data() const { return data_; }
    bool contiguous() const { return stride_ == 1 || size_ <= 1; }

    // Unchecked element access for hot loops whose bounds are established by the caller.
    const T& operator[](std::size_t i) const {
        return data_[static_cast<std::ptrdiff_t>(i) * stride_];
    }
    // Checked element access.
    const T& at(std::size_t i) const {
        DUNMO_CHECK(i < size_, "index {} out of range for length {}", i, size_);
        return (*this)[i];
    }
    // The contiguous span of a contiguous view (checked).
    std::span<const T> span() const {
        DUNMO_CHECK(contiguous(), "contiguous view expected");
        return {data_, size_};
    }
    std::vector<T> to_vector() const {
        std::vector<T> out(size_);
        for (std::size_t i = 0; i < size_; ++i) out[i] = (*this)[i];
        return out;
    }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
    std::ptrdiff_t stride_ = 1;
};

using VecView = StridedView<double>;

enum class Layout : std::uint8_t { ColMajor, RowMajor };

// std::allocator whose value-initialisation of a plain element writes nothing: a matrix made
// by Matrix::uninitialized is first written by its producer, so that a large copy filled by
// several threads faults its pages in on those threads instead of a serial zero fill.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using MatrixStorage = std::vector<double, DefaultInitAllocator<double>>;

// Owned dense float64 matrix with a fixed layout.
class Matrix {
public:
    Matrix() = default;
    Matrix(std::size_t rows, std::size_t cols, Layout layout = Layout::ColMajor);
    // Entries not written: the caller writes every one before reading any.
    static Matrix uninitialized(std::size_t rows, std::size_t cols,
                                Layout layout = Layout::ColMajor);
    static Matrix zeros(std::size_t rows, std::size_t cols, Layout layout = Layout::ColMajor) {
        return Matrix(rows, cols, layout);
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    Layout layout() const { return layout_; }
    std::size_t size() const { return data_.size(); }
    // Distance between consecutive entries of a column / of a row.
    std::size_t row_stride() const { return layout_ == Layout::ColMajor ? 1 : cols_; }
    std::size_t col_stride() const { return layout_ == Layout::ColMajor ? rows_ : 1; }

    double& operator()(std::size_t i, std::size_t j) {
        return data_[i * row_stride() + j * col_stride()];
    }
    double operator()(std::size_t i, std::size_t j) const {
        return data_[i * row_stride() + j * col_stride()];
    }
    double& at(std::size_t i, std::size_t j);
    double at(std::size_t i, std::size_t j) const;

    double* data() { return data_.data(); }
    const double* data() const { return data_.data(); }
    MatrixStorage& storage() { return data_; }
    const MatrixStorage& storage() const { return data_; }

    // Column j of a column-major matrix / row i of a row-major matrix, as contiguous spans.
    std::span<const double> col(std::size_t j) const;
    std::span<double> col(std::size_t j);
    std::span<const double> row(std::size_t i) const;
    std::span<double> row(std::size_t i);

    // Releases the storage to the caller (the matrix becomes empty).
    MatrixStorage release();

private:
    struct NoFill {};
    Matrix(std::size_t rows, std::size_t cols, Layout layout, NoFill);

    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    Layout layout_ = Layout::ColMajor;
    MatrixStorage data_;
};

// Read-only strided 2-D view (caller arrays): entry (i, j) at data[i * rs + j * cs].
struct MatrixView {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t rs = 0;
    std::ptrdiff_t cs = 0;
    double operator()(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(j) * cs];
    }
    static MatrixView of(const Matrix& m) {
        return {m.data(), m.rows(), m.cols(), static_cast<std::ptrdiff_t>(m.row_stride()),
                static_cast<std::ptrdiff_t>(m.col_stride())};
    }
    // Owned copy in the given layout.
    Matrix copy(Layout layout = Layout::ColMajor) const;
    // Writes the view into the first `cols` columns of `out` (same row count, any layout).
    void copy_into(Matrix& out) const;
};

// Overflow-checked size arithmetic for sizes derived from caller counts; an overflow throws
// ValueError naming `what`.
std::size_t checked_mul(std::size_t a, std::size_t b, const char* what);
std::size_t checked_add(std::size_t a, std::size_t b, const char* what);

// Small vector helpers used across the solvers.
double dot(std::span<const double> a, std::span<const double> b);  // a . b (BLAS)
double sq_norm(std::span<const double> a);                         // a . a
double max_abs_ignore_nan(std::span<const double> a);              // max |a_i|, NaN ignored

}  // namespace dunmo
