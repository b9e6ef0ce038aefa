// Intake of CSC arrays, matrix files and chunk lists.
#include "dunmo/intake.hpp"

#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace dunmo {

namespace {

// Asks for the untouched storage of a large CSC array to be backed by huge pages where the
// system offers them on request. The sweeps read the working columns scattered through the
// arrays, and with 4 kB pages nearly every column's read missed the TLB: on 2 million stored
// entries (24 MB) a logistic path ran 6% faster. Only the whole huge pages inside the storage
// are advised, and only for arrays of several of them, so that small designs keep their
// footprint; the advice changes no value.
void advise_huge_pages(const void* storage, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    constexpr std::size_t kLeast = 2 * kHuge;
    if (storage == nullptr || bytes < kLeast) return;
    const auto a = reinterpret_cast<std::uintptr_t>(storage);
    if (a > std::numeric_limits<std::uintptr_t>::max() - bytes) return;
    const std::uintptr_t b = (a + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t e = (a + bytes) & ~(kHuge - 1);
    if (e > b) (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
#else
    (void)storage, (void)bytes;
#endif
}

// The caller's row indices as 32-bit values, converted one by one (no 64-bit copy is made),
// when every index is below n_rows <= 2^32; otherwise as 64-bit values, so that the design's
// checks report an index out of range with its value. ValueError for the first negative index.
// Room for `room` indices is reserved.
design::RowIndices read_row_indices(Int64View x_indices, std::size_t n_rows, std::size_t room) {
    auto negative = [&](std::size_t k) {
        return ValueError(format("indices[{}] = {} is negative", k, x_indices[k]));
    };
    if (n_rows <= (std::size_t{1} << 32)) {
        design::Rows32 rows;
        rows.reserve(room);
        advise_huge_pages(rows.data(), room * sizeof(std::uint32_t));
        const auto bound = static_cast<std::int64_t>(n_rows);
        std::size_t k = 0;
        for (; k < x_indices.size(); ++k) {
            const std::int64_t v = x_indices[k];
            if (v < 0) throw negative(k);
            if (v >= bound) break;
            rows.push_back(static_cast<std::uint32_t>(v));
        }
        if (k == x_indices.size()) return rows;
    }
    IndexVector rows;
    rows.reserve(room);
    advise_huge_pages(rows.data(), room * sizeof(std::size_t));
    for (std::size_t k = 0; k < x_indices.size(); ++k) {
        const std::int64_t v = x_indices[k];
        if (v < 0) throw negative(k);
        rows.push_back(static_cast<std::size_t>(v));
    }
    return rows;
}

}  // namespace

design::SparseCSC read_csc_arrays(std::size_t n_rows, std::size_t n_cols, VecView x_data,
                                  Int64View x_indices, Int64View x_indptr) {
    // Room for a column of n_rows more entries (an intercept column appended in place); an
    // allocation's untouched capacity takes no memory until it is written.
    const std::size_t room = x_data.size() <= std::numeric_limits<std::size_t>::max() - n_rows
                                 ? x_data.size() + n_rows
                                 : x_data.size();
    Vector data;
    data.reserve(room);
    advise_huge_pages(data.data(), room * sizeof(double));
    for (std::size_t k = 0; k < x_data.size(); ++k) data.push_back(x_data[k]);
    // n_cols + 1 must not wrap: a huge n_cols would otherwise match an empty indptr
    const std::size_t want = checked_add(n_cols, 1, "n_cols + 1");
    if (x_indptr.size() != want)
        throw ValueError(
            format("indptr length {} does not match n_cols + 1 = {}", x_indptr.size(), want));
    if (x_indices.size() != data.size())
        throw ValueError(format("indices length {} does not match data length {}", x_indices.size(),
                                data.size()));
    design::RowIndices indices = read_row_indices(x_indices, n_rows, room);
    IndexVector indptr;
    indptr.reserve(x_indptr.size() + 1);
    indptr.resize(x_indptr.size());
    for (std::size_t k = 0; k < indptr.size(); ++k) {
        const std::int64_t v = x_indptr[k];
        if (v < 0) throw ValueError(format("indptr[{}] = {} is negative", k, v));
        indptr[k] = static_cast<std::size_t>(v);
    }
    return design::SparseCSC(n_rows, {std::move(data), std::move(indices), std::move(indptr)});
}

namespace {

template <class T>
constexpr const char* kOpenName =
    std::is_same_v<T, double> ? "MmapMatrix::open failed" : "MmapMatrixF32::open failed";

template <class T>
design::MmapMatrixT<T> open_mmap(const std::string& path, std::size_t n_rows, std::size_t n_cols) {
    try {
        return design::MmapMatrixT<T>::open(path, n_rows, n_cols);
    } catch (const design::IoError& e) {
        throw ValueError(format("{}: {}", kOpenName<T>, e.what()));
    }
}

template <class T>
design::Chunked<design::MmapMatrixT<T>> open_chunked(std::vector<ChunkSpec> chunks,
                                                     std::size_t n_features) {
    if (chunks.empty()) throw ValueError("chunks list must not be empty");
    std::vector<design::MmapMatrixT<T>> opened;
    opened.reserve(chunks.size());
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        try {
            opened.push_back(
                design::MmapMatrixT<T>::open(chunks[k].path, chunks[k].n_rows, n_features));
        } catch (const design::IoError& e) {
            throw ValueError(
                format("{} for chunk {} ({}): {}", kOpenName<T>, k, chunks[k].path, e.what()));
        }
    }
    chunks.clear();
    return design::Chunked<design::MmapMatrixT<T>>(std::move(opened));
}

}  // namespace

design::MmapMatrix open_mmap_f64(const std::string& path, std::size_t n_rows, std::size_t n_cols) {
    return open_mmap<double>(path, n_rows, n_cols);
}

design::MmapMatrixF32 open_mmap_f32(const std::string& path, std::size_t n_rows,
                                    std::size_t n_cols) {
    return open_mmap<float>(path, n_rows, n_cols);
}

design::Chunked<design::MmapMatrix> open_chunked_f64(std::vector<ChunkSpec> chunks,
                                                     std::size_t n_features) {
    return open_chunked<double>(std::move(chunks), n_features);
}

design::Chunked<design::MmapMatrixF32> open_chunked_f32(std::vector<ChunkSpec> chunks,
                                                        std::size_t n_features) {
    return open_chunked<float>(std::move(chunks), n_features);
}

FileInputs mmap_validate_inputs(std::size_t n_rows, std::size_t n_features, VecView y,
                                std::optional<VecView> weights) {
    FileInputs out;
    out.y = y.to_vector();
    if (out.y.size() != n_rows)
        throw ValueError(format("y length {} does not match n_rows {}", out.y.size(), n_rows));
    if (weights) {
        out.weights = weights->to_vector();
        if (out.weights->size() != n_features)
            throw ValueError(format("weights length {} does not match n_features {}",
                                    out.weights->size(), n_features));
    }
    return out;
}

}  // namespace dunmo
