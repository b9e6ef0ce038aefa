// Fixtures of the design tests: matrix files in a temporary folder and small builders of
// reference matrices (sparse copies, float rounding, scaled columns).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "support/ref_designs.hpp"
#include "support/temp_dir.hpp"

namespace dunmo::testref {

// The folder of this process's matrix files, made on first use and removed at exit by this
// process only (a forked child that calls exit() leaves it to its parent). Its record is plain
// data and its path lives on the heap, never destroyed: the exit handler is registered before
// the statics' initialization completes, so anything destructible would be gone before it ran.
inline const std::filesystem::path& temp_dir() {
    static MadeDir made;
    static const std::filesystem::path* const dir = [] {
        try {
            made = make_temp_dir("dunmo_designs_");
        } catch (const std::exception&) {
            std::abort();
        }
        std::atexit([] { remove_made_dir(made); });
        return new std::filesystem::path(made.path);
    }();
    return *dir;
}

// Writes rows [r0, r1) of x column by column as little-endian values of T.
template <class T>
std::string write_matrix_file(const std::string& name, const Matrix& x, std::size_t r0,
                              std::size_t r1) {
    const std::string path = (temp_dir() / plain_file_name(name)).string();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (std::size_t j = 0; j < x.cols(); ++j)
        for (std::size_t i = r0; i < r1; ++i) {
            const T v = static_cast<T>(x(i, j));
            f.write(reinterpret_cast<const char*>(&v), sizeof(T));
        }
    return path;
}
template <class T>
std::string write_matrix_file(const std::string& name, const Matrix& x) {
    return write_matrix_file<T>(name, x, 0, x.rows());
}

inline std::string write_bytes(const std::string& name, std::size_t n_bytes) {
    const std::string path = (temp_dir() / plain_file_name(name)).string();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::string zeros(n_bytes, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(n_bytes));
    return path;
}

// Seeded n x p matrix (column-major) with about 40% exact zeros.
inline Matrix random_sparse_matrix(std::size_t n, std::size_t p, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> val(-2.0, 2.0);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    Matrix x(n, p);
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i) x(i, j) = coin(gen) < 0.4 ? 0.0 : val(gen);
    return x;
}

// Every non-zero of x, column by column in row order (32-bit row indices, as the intake holds
// them).
inline design::SparseCSC csc_of(const Matrix& x) {
    Vector data;
    design::Rows32 indices;
    IndexVector indptr{0};
    for (std::size_t j = 0; j < x.cols(); ++j) {
        for (std::size_t i = 0; i < x.rows(); ++i)
            if (x(i, j) != 0.0) {
                data.push_back(x(i, j));
                indices.push_back(static_cast<std::uint32_t>(i));
            }
        indptr.push_back(data.size());
    }
    return design::SparseCSC(x.rows(), {std::move(data), std::move(indices), std::move(indptr)});
}

inline Matrix round_to_float(const Matrix& x) {
    Matrix out = x;
    for (double& v : out.storage()) v = static_cast<double>(static_cast<float>(v));
    return out;
}

inline Matrix scale_columns(const Matrix& x, const Vector& s) {
    Matrix out = x;
    for (std::size_t j = 0; j < x.cols(); ++j)
        for (std::size_t i = 0; i < x.rows(); ++i) out(i, j) = x(i, j) / s[j];
    return out;
}

}  // namespace dunmo::testref
