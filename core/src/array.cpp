// Owned matrix storage, checked size arithmetic and small vector helpers.
#include "dunmo/array.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dunmo/blas.hpp"

namespace dunmo {

Matrix::Matrix(std::size_t rows, std::size_t cols, Layout layout)
    : Matrix(rows, cols, layout, NoFill{}) {
    std::fill(data_.begin(), data_.end(), 0.0);
}

Matrix Matrix::uninitialized(std::size_t rows, std::size_t cols, Layout layout) {
    return Matrix(rows, cols, layout, NoFill{});
}

Matrix::Matrix(std::size_t rows, std::size_t cols, Layout layout, NoFill)
    : rows_(rows), cols_(cols), layout_(layout) {
    const std::size_t size = checked_mul(rows, cols, "matrix size");
    try {
        // (default-initialised: nothing written yet). No huge-page hint: on hosts that take
        // freed memory back (virtual machines with free-page reporting) a fresh huge page
        // costs ~15x the first touch of small pages, more than its fewer TLB misses repay.
        data_.resize(size);
    } catch (const std::bad_alloc&) {
        throw_out_of_memory(size, sizeof(double), format("a {} x {} matrix", rows, cols));
    } catch (const std::length_error&) {
        throw_out_of_memory(size, sizeof(double), format("a {} x {} matrix", rows, cols));
    }
}

double& Matrix::at(std::size_t i, std::size_t j) {
    DUNMO_CHECK(i < rows_ && j < cols_, "matrix index ({}, {}) out of range for {} x {}", i, j,
                rows_, cols_);
    return (*this)(i, j);
}

double Matrix::at(std::size_t i, std::size_t j) const {
    DUNMO_CHECK(i < rows_ && j < cols_, "matrix index ({}, {}) out of range for {} x {}", i, j,
                rows_, cols_);
    return (*this)(i, j);
}

std::span<const double> Matrix::col(std::size_t j) const {
    DUNMO_CHECK(layout_ == Layout::ColMajor || cols_ <= 1, "column-major matrix expected");
    DUNMO_CHECK(j < cols_, "column {} out of range for {} columns", j, cols_);
    return {data_.data() + j * rows_, rows_};
}

std::span<double> Matrix::col(std::size_t j) {
    DUNMO_CHECK(layout_ == Layout::ColMajor || cols_ <= 1, "column-major matrix expected");
    DUNMO_CHECK(j < cols_, "column {} out of range for {} columns", j, cols_);
    return {data_.data() + j * rows_, rows_};
}

std::span<const double> Matrix::row(std::size_t i) const {
    DUNMO_CHECK(layout_ == Layout::RowMajor || rows_ <= 1, "row-major matrix expected");
    DUNMO_CHECK(i < rows_, "row {} out of range for {} rows", i, rows_);
    return {data_.data() + i * cols_, cols_};
}

std::span<double> Matrix::row(std::size_t i) {
    DUNMO_CHECK(layout_ == Layout::RowMajor || rows_ <= 1, "row-major matrix expected");
    DUNMO_CHECK(i < rows_, "row {} out of range for {} rows", i, rows_);
    return {data_.data() + i * cols_, cols_};
}

MatrixStorage Matrix::release() {
    rows_ = cols_ = 0;
    return std::move(data_);
}

Matrix MatrixView::copy(Layout layout) const {
    // (every entry is written below: no zero fill first, a whole pass over fresh pages)
    Matrix out = Matrix::uninitialized(rows, cols, layout);
    copy_into(out);
    return out;
}

void MatrixView::copy_into(Matrix& out) const {
    DUNMO_CHECK(out.rows() == rows && out.cols() >= cols, "copy of a {} x {} view into {} x {}",
                rows, cols, out.rows(), out.cols());
    if (rows == 0 || cols == 0) return;
    const bool out_cm = out.layout() == Layout::ColMajor;
    if (rs == 1 && out_cm) {  // column to column
        for (std::size_t j = 0; j < cols; ++j)
            std::copy_n(data + static_cast<std::ptrdiff_t>(j) * cs, rows, out.col(j).data());
        return;
    }
    if (cs == 1 && !out_cm) {  // row to row
        for (std::size_t i = 0; i < rows; ++i)
            std::copy_n(data + static_cast<std::ptrdiff_t>(i) * rs, cols, out.row(i).data());
        return;
    }
    // Any other strides (a transposing copy): tiles small enough that both the rows read and
    // the columns written stay in cache.
    constexpr std::size_t kTile = 32;
    for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
        const std::size_t j1 = std::min(cols, j0 + kTile);
        for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
            const std::size_t i1 = std::min(rows, i0 + kTile);
            for (std::size_t j = j0; j < j1; ++j)
                for (std::size_t i = i0; i < i1; ++i) out(i, j) = (*this)(i, j);
        }
    }
}

std::size_t checked_mul(std::size_t a, std::size_t b, const char* what) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        throw ValueError(format("{} overflows: {} * {}", what, a, b));
    return out;
}

std::size_t checked_add(std::size_t a, std::size_t b, const char* what) {
    std::size_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        throw ValueError(format("{} overflows: {} + {}", what, a, b));
    return out;
}

double dot(std::span<const double> a, std::span<const double> b) {
    DUNMO_CHECK_EQ(a.size(), b.size(), "dot: lengths differ");
    return blas::ddot(a.size(), a.data(), 1, b.data(), 1);
}

double sq_norm(std::span<const double> a) { return blas::ddot(a.size(), a.data(), 1, a.data(), 1); }

double max_abs_ignore_nan(std::span<const double> a) {
    double m = 0.0;
    for (double v : a) {
        const double x = std::fabs(v);
        if (x > m) m = x;  // NaN compares false and is skipped
    }
    return m;
}

}  // namespace dunmo
