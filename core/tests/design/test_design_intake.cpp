// Construction, intake and failure paths of the designs: CSC structure checks and repeated
// rows, matrix-file opening (sizes, paths, descriptors, mappings), chunk lists (the adapters,
// column scales and intercept helpers in test_design_adapters.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>

#include "dunmo/design/augmented.hpp"
#include "dunmo/design/chunked.hpp"
#include "dunmo/design/memory_budget.hpp"
#include "dunmo/design/mmap.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/format.hpp"
#include "dunmo/intake.hpp"
#include "dunmo/intercept.hpp"
#include "dunmo/scales.hpp"
#include "support/design_files.hpp"
#include "support/design_intake.hpp"
#include "support/scoped_env.hpp"

namespace dunmo::testref {
namespace {

using design::Augmented;
using design::DesignPtr;
using design::MmapMatrix;
using design::MmapMatrixF32;
using design::MultiTaskDesign;
using design::Rows32;
using design::SparseCSC;
using design::Standardized;

// ---------------------------------------------------------------- compressed sparse columns

TEST(SparseCSC, StructureFaultsAreReportedInOrder) {
    const struct {
        std::size_t n;
        Vector data;
        IndexVector indices;
        IndexVector indptr;
        const char* text;
    } cases[] = {
        {4, {1, 2}, {0}, {0, 2}, "indices length 1 must equal data length 2"},
        {4, {}, {}, {}, "indptr must have length ≥ 1"},
        {4, {}, {}, {1}, "indptr[0] must be 0 (got 1)"},
        {4, {1}, {0}, {0, 2}, "indptr[1] must equal nnz=1 (got 2)"},
        {4,
         {1, 2, 3},
         {0, 1, 2},
         {0, 2, 1, 3},
         "indptr must be non-decreasing (column 1 violates)"},
        // offsets far outside the arrays are refused before any of them is used
        {4,
         {1, 2, 3},
         {0, 1, 2},
         {0, std::size_t{1} << 62, 3},
         "indptr must be non-decreasing (column 1 violates)"},
        {4, {1, 2}, {0, 4}, {0, 2}, "row index 4 at nnz=1 exceeds n_samples=4"},
        {0, {1}, {0}, {0, 1}, "row index 0 at nnz=0 exceeds n_samples=0"},
    };
    for (const auto& c : cases) {
        const std::string text =
            error_text<InternalError>([&] { SparseCSC(c.n, c.data, c.indices, c.indptr); });
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

TEST(SparseCSC, EmptyShapes) {
    const SparseCSC no_cols(3, {}, {}, {0});
    EXPECT_EQ(no_cols.n_features(), 0u);
    EXPECT_EQ(no_cols.matvec(Vector{}), Vector(3, 0.0));
    const SparseCSC no_rows(0, {}, {}, {0, 0, 0});
    EXPECT_EQ(no_rows.rmatvec(Vector{}), Vector(2, 0.0));
    EXPECT_EQ(no_rows.columns(IndexVector{1, 0}).rows(), 0u);
}

TEST(SparseCSC, RepeatedRowsAreSummedSoEveryOperationSeesOneMatrix) {
    // column 0 stores row 2 twice (1 + 3) and row 0 once; column 1 stores a pair that cancels
    const Vector values{1.0, 5.0, 3.0, 2.0, -2.0, 7.0};
    const IndexVector rows{2, 0, 2, 1, 1, 0};
    Matrix dense(3, 2);
    dense(0, 0) = 5.0;
    dense(2, 0) = 4.0;
    dense(0, 1) = 7.0;
    for (const bool narrow : {true, false}) {
        SCOPED_TRACE(narrow ? "32-bit rows" : "64-bit rows");
        const SparseCSC x =
            narrow ? SparseCSC(3, {values, Rows32(rows.begin(), rows.end()), {0, 3, 6}})
                   : SparseCSC(3, values, rows, {0, 3, 6});
        EXPECT_EQ(x.rows32() != nullptr, narrow);
        EXPECT_EQ(x.nnz(), 4u);
        // each column in row order, a merged entry's value the sum
        EXPECT_EQ(x.row_indices(), (IndexVector{0, 2, 0, 1}));
        EXPECT_EQ(x.data(), (Vector{5.0, 4.0, 7.0, 0.0}));
        EXPECT_EQ(x.indptr(), (IndexVector{0, 2, 4}));
        EXPECT_EQ(x.col_sq_norm(0), 41.0);
        EXPECT_EQ(x.col_sq_norm(1), 49.0);
        const Matrix cols = x.columns(IndexVector{0, 1});
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(cols(i, j), dense(i, j));
        EXPECT_EQ(x.matvec(Vector{1.0, 1.0}), (Vector{12.0, 0.0, 4.0}));
        EXPECT_EQ(x.col_dot(0, Vector{1.0, 1.0, 1.0}), 9.0);
        EXPECT_EQ(x.rmatvec(Vector{1.0, 2.0, 3.0}), (Vector{17.0, 7.0}));
        Vector y{1.0, 1.0, 1.0};
        x.col_axpy(1, 2.0, y);
        EXPECT_EQ(y, (Vector{15.0, 1.0, 1.0}));
        // the scales read the merged values too: mean 3, var (41 - 27) / 3
        EXPECT_DOUBLE_EQ(compute_csc_glmnet_scales(x)[0], std::sqrt(14.0 / 3.0));
    }
}

TEST(SparseCSC, UnsortedColumnsReadAsTheirRows) {
    // column 0 stores rows 0 .. 2 out of order with its last entry on row 2 (the last of a
    // column that stores its leading rows: it was read in place, each value on the wrong row);
    // column 1 stores rows 3, 1 and 2 of 4; column 2 is in order
    const Vector values{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
    const IndexVector rows{1, 0, 2, 3, 1, 2, 0, 3};
    Matrix dense(4, 3);
    dense(1, 0) = 1.0;
    dense(0, 0) = 2.0;
    dense(2, 0) = 3.0;
    dense(3, 1) = 4.0;
    dense(1, 1) = 5.0;
    dense(2, 1) = 6.0;
    dense(0, 2) = 7.0;
    dense(3, 2) = 8.0;
    for (const bool narrow : {true, false}) {
        SCOPED_TRACE(narrow ? "32-bit rows" : "64-bit rows");
        const SparseCSC x =
            narrow ? SparseCSC(4, {values, Rows32(rows.begin(), rows.end()), {0, 3, 6, 8}})
                   : SparseCSC(4, values, rows, {0, 3, 6, 8});
        EXPECT_EQ(x.row_indices(), (IndexVector{0, 1, 2, 1, 2, 3, 0, 3}));
        EXPECT_EQ(x.data(), (Vector{2.0, 1.0, 3.0, 5.0, 6.0, 4.0, 7.0, 8.0}));
        const Vector v{0.5, -1.0, 2.0, 3.0}, w{1.0, 2.0, 0.5, 4.0}, b{1.0, -2.0, 0.25};
        Vector xb(4, 0.0), xtv(3, 0.0);
        for (std::size_t i = 0; i < 4; ++i)
            for (std::size_t j = 0; j < 3; ++j) {
                xb[i] += dense(i, j) * b[j];
                xtv[j] += dense(i, j) * v[i];
            }
        EXPECT_EQ(x.matvec(b), xb);
        EXPECT_EQ(x.rmatvec(v), xtv);
        for (std::size_t j = 0; j < 3; ++j) {
            SCOPED_TRACE(j);
            double wd = 0.0, wsq = 0.0;
            for (std::size_t i = 0; i < 4; ++i) {
                wd += dense(i, j) * w[i] * v[i];
                wsq += dense(i, j) * dense(i, j) * w[i];
            }
            EXPECT_EQ(x.col_dot(j, v), xtv[j]);
            EXPECT_EQ(x.col_wdot(j, w, v), wd);
            EXPECT_EQ(x.col_wsq_norm(j, w), wsq);
            Vector y = v;
            x.col_axpy(j, 2.0, y);
            for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(y[i], v[i] + 2.0 * dense(i, j));
        }
    }
}

TEST(SparseCSC, ZeroCoefficientSkipsItsColumnInMatvecOnly) {
    const SparseCSC x(2, {kNaN, 1.0, 2.0}, {0, 0, 1}, {0, 1, 3});
    EXPECT_EQ(x.matvec(Vector{0.0, 1.0}), (Vector{1.0, 2.0}));
    EXPECT_EQ(x.matvec(Vector{-0.0, 1.0}), (Vector{1.0, 2.0}));
    EXPECT_TRUE(std::isnan(x.rmatvec(Vector{1.0, 1.0})[0]));
    EXPECT_TRUE(std::isnan(x.col_sq_norm(0)));
    // columns that store every row are read as one block, broken at a zero coefficient: the
    // second of four full columns holds a NaN, then a column of one row; exact small integers
    const SparseCSC full(2, {1.0, 2.0, kNaN, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0},
                         {0, 1, 0, 1, 0, 1, 0, 1, 1}, {0, 2, 4, 6, 8, 9});
    EXPECT_EQ(full.matvec(Vector{1.0, 0.0, 2.0, -1.0, 3.0}), (Vector{4.0, 33.0}));
    EXPECT_EQ(full.matvec(Vector{0.0, 0.0, 1.0, 1.0, 0.0}), (Vector{12.0, 14.0}));
    const Vector xtr = full.rmatvec(Vector{1.0, 2.0});
    EXPECT_EQ(xtr[0], 5.0);
    EXPECT_TRUE(std::isnan(xtr[1]));
    EXPECT_EQ((Vector{xtr[2], xtr[3], xtr[4]}), (Vector{17.0, 23.0, 18.0}));
}

TEST(ReadCscArrays, ChecksLengthsAndSignsInOrder) {
    const std::vector<std::int64_t> ok_idx{0, 1}, ok_ptr{0, 1, 2};
    const Vector data{1.0, 2.0};
    auto run = [&](std::size_t n_cols, const std::vector<std::int64_t>& idx,
                   const std::vector<std::int64_t>& ptr) {
        return error_text<ValueError>([&] {
            read_csc_arrays(3, n_cols, data, Int64View(idx.data(), idx.size()),
                            Int64View(ptr.data(), ptr.size()));
        });
    };
    // a wrong indptr length is reported before a wrong indices length
    EXPECT_EQ(run(3, {0}, ok_ptr), "indptr length 3 does not match n_cols + 1 = 4");
    EXPECT_EQ(run(2, {0}, ok_ptr), "indices length 1 does not match data length 2");
    EXPECT_EQ(run(2, {3, -1}, {0, -1, 2}), "indices[1] = -1 is negative");
    EXPECT_EQ(run(2, ok_idx, {0, -1, 2}), "indptr[1] = -1 is negative");
    // n_cols + 1 must not wrap around to match an empty indptr
    const std::string wrapped = error_text<ValueError>([&] {
        read_csc_arrays(3, std::numeric_limits<std::size_t>::max(), Vector{}, Int64View(),
                        Int64View());
    });
    EXPECT_NE(wrapped.find("n_cols + 1"), std::string::npos) << wrapped;
    // structural faults stay internal failures
    const std::vector<std::int64_t> bad_ptr{1, 1, 2};
    EXPECT_THROW(
        read_csc_arrays(3, 2, data, Int64View(ok_idx.data(), 2), Int64View(bad_ptr.data(), 3)),
        InternalError);
}

TEST(ReadCscArrays, RowIndicesAreHeldAs32BitValuesAndOutOfRangeOnesReportedWhole) {
    const Vector data{1.0, 2.0, 3.0};
    const std::vector<std::int64_t> ptr{0, 2, 3};
    auto read = [&](const std::vector<std::int64_t>& idx) {
        return read_csc_arrays(3, 2, data, Int64View(idx.data(), idx.size()),
                               Int64View(ptr.data(), ptr.size()));
    };
    const SparseCSC x = read({2, 0, 1});
    ASSERT_NE(x.rows32(), nullptr);
    EXPECT_EQ(x.row_indices(), (IndexVector{0, 2, 1}));
    EXPECT_EQ(x.matvec(Vector{1.0, 10.0}), (Vector{2.0, 30.0, 1.0}));
    // an index past 32 bits is reported with its value, not a truncated one; a negative index
    // anywhere is reported first, and an indptr fault before any index out of range
    const std::int64_t big = std::int64_t{1} << 40;
    const std::vector<std::int64_t> bad_ptr{0, 4, 3};
    const struct {
        std::vector<std::int64_t> idx;
        const std::vector<std::int64_t>* ptr;
        const char* text;
    } cases[] = {
        {{0, big, 2}, &ptr, "row index 1099511627776 at nnz=1 exceeds n_samples=3"},
        {{0, 3, 2}, &ptr, "row index 3 at nnz=1 exceeds n_samples=3"},
        {{big, 0, -2}, &ptr, "indices[2] = -2 is negative"},
        {{0, big, 1}, &bad_ptr, "indptr must be non-decreasing (column 1 violates)"},
    };
    for (const auto& c : cases) {
        std::string text;
        try {
            read_csc_arrays(3, 2, data, Int64View(c.idx), Int64View(*c.ptr));
        } catch (const std::exception& e) {
            text = e.what();
        }
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

TEST(ReadCscArrays, ReadsStridedCallerArrays) {
    // every other element of each buffer
    const Vector data{1.0, -9.0, 2.0, -9.0};
    const std::vector<std::int64_t> idx{2, -7, 0, -7};
    const std::vector<std::int64_t> ptr{0, -7, 1, -7, 2, -7};
    const SparseCSC x = read_csc_arrays(3, 2, VecView(data.data(), 2, 2),
                                        Int64View(idx.data(), 2, 2), Int64View(ptr.data(), 3, 2));
    EXPECT_EQ(x.matvec(Vector{1.0, 10.0}), (Vector{20.0, 0.0, 1.0}));
}

TEST(ReadCscArrays, InterceptColumnIsAppendedWithoutCopyingTheArrays) {
    // a small design, and one whose arrays span several huge pages (8.6 MB of values, 4.3 MB
    // of row indices: the intake asks for huge pages there): the same values either way
    const struct { std::size_t n, p; } shapes[] = {{3, 2}, {1500, 1100}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(format("{} x {}", s.n, s.p));
        // column j stores the rows i with (7 i + j) % 3 != 0, value (i + 2 j) % 7 - 3
        const auto stored = [](std::size_t i, std::size_t j) { return (7 * i + j) % 3 != 0; };
        const auto value = [](std::size_t i, std::size_t j) {
            return static_cast<double>((i + 2 * j) % 7) - 3.0;
        };
        Vector data;
        std::vector<std::int64_t> idx, ptr{0};
        for (std::size_t j = 0; j < s.p; ++j) {
            for (std::size_t i = 0; i < s.n; ++i)
                if (stored(i, j)) {
                    data.push_back(value(i, j));
                    idx.push_back(static_cast<std::int64_t>(i));
                }
            ptr.push_back(static_cast<std::int64_t>(idx.size()));
        }
        SparseCSC x = read_csc_arrays(s.n, s.p, data, Int64View(idx.data(), idx.size()),
                                      Int64View(ptr.data(), ptr.size()));
        const double* values = x.data().data();
        const std::uint32_t* rows = x.rows32();
        ASSERT_NE(rows, nullptr);
        const SparseCSC y = append_intercept_to_csc(std::move(x));
        // the caller's arrays are held once: the intercept column lands in the reserved room
        EXPECT_EQ(y.data().data(), values);
        EXPECT_EQ(y.rows32(), rows);
        ASSERT_EQ(y.nnz(), data.size() + s.n);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), y.data().begin()));
        // X [1, 2, ..., p, 100] against the sums of the generating rule (small integers: exact)
        Vector v(s.p + 1, 100.0);
        for (std::size_t j = 0; j < s.p; ++j) v[j] = static_cast<double>(j + 1);
        Vector want(s.n, 100.0);
        for (std::size_t i = 0; i < s.n; ++i)
            for (std::size_t j = 0; j < s.p; ++j)
                if (stored(i, j)) want[i] += value(i, j) * v[j];
        EXPECT_EQ(y.matvec(v), want);
        EXPECT_EQ(y.col_sq_norm(s.p), static_cast<double>(s.n));
    }
}

TEST(MemoryBudget, SizesWithSuffixesAndMalformedTexts) {
    using design::parse_memory_size;
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        {"0", 0},
        {"4096", 4096},
        {"4K", 4096},
        {"3m", std::size_t{3} << 20},
        {"2G", std::size_t{2} << 30},
        {"", std::nullopt},
        {"K", std::nullopt},
        {"-1", std::nullopt},
        {"1.5G", std::nullopt},
        {"12KB", std::nullopt},
        {"1T", std::nullopt},
        // values past the size type are refused, not wrapped
        {"99999999999999999999", std::nullopt},
        {"18446744073709551615K", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_memory_size(text), want) << text;
}

TEST(MemoryBudget, TheEnvironmentsValueOrARefusalNamingIt) {
    {
        const testref::ScopedEnv env("DUNMO_MEMORY_BUDGET", "3K");
        EXPECT_EQ(design::memory_budget(), 3072u);
    }
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {  // empty: unset
        const testref::ScopedEnv env("DUNMO_MEMORY_BUDGET", unset);
        EXPECT_GT(design::memory_budget(), 0u);  // a share of the available memory
    }
    const char* refused[] = {
        "1Q",  "-1", "abc", " 4", "4 ", "1.5G", "99999999999999999999", "18446744073709551615K",
        "\x01"};
    for (const char* value : refused) {
        const testref::ScopedEnv env("DUNMO_MEMORY_BUDGET", value);
        try {
            (void)design::memory_budget();
            ADD_FAILURE() << "no error for " << value;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.text(), "DUNMO_MEMORY_BUDGET=" + debug_quoted(value) +
                                    " is not a byte count below 2^64 (digits, then optionally "
                                    "K, M or G)");
        }
    }
}

// ---------------------------------------------------------------- matrix files

// Descriptors and mappings are read from /proc (Linux); elsewhere those checks are skipped.
bool have_proc() { return std::filesystem::exists("/proc/self/maps"); }

std::size_t open_fd_count() {
    if (!have_proc()) return 0;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The lines of /proc/self/maps that map `path`.
std::vector<std::string> mappings_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> out;
    for (std::string line; std::getline(maps, line);)
        if (line.find(path) != std::string::npos) out.push_back(line);
    return out;
}

TEST(MmapMatrix, OpenReadsInPlaceAndReleasesTheMapping) {
    const Matrix x = small_matrix(4, 3);
    const std::string path = write_matrix_file<double>("released.f64", x);
    const std::size_t fds = open_fd_count();
    {
        const MmapMatrix m = open_mmap_f64(path, 4, 3);
        EXPECT_EQ(open_fd_count(), fds);  // the descriptor is closed once mapped
        const auto maps = mappings_of(path);
        if (have_proc()) {
            ASSERT_EQ(maps.size(), 1u);
            EXPECT_NE(maps[0].find(" r--s "), std::string::npos) << maps[0];  // read-only, shared
        }
        EXPECT_EQ(m.col(1)[2], x(2, 1));
    }
    EXPECT_TRUE(mappings_of(path).empty());
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(MmapMatrix, OpenFailuresCarryTheirTexts) {
    const Matrix x = small_matrix(7, 5);
    const std::string good = write_matrix_file<double>("good.f64", x);
    const std::string good32 = write_matrix_file<float>("good.f32", x);
    const std::string longer = write_bytes("long.f64", 7 * 5 * 8 + 1);
    const std::string shorter = write_bytes("short.f64", 7 * 5 * 8 - 1);
    const std::string empty = write_bytes("empty.bin", 0);
    const std::string missing = (temp_dir() / "missing.f64").string();
    const std::size_t fds = open_fd_count();
    auto f64 = [](const std::string& p, std::size_t n, std::size_t c) {
        return error_text<ValueError>([&] { open_mmap_f64(p, n, c); });
    };
    auto f32 = [](const std::string& p, std::size_t n, std::size_t c) {
        return error_text<ValueError>([&] { open_mmap_f32(p, n, c); });
    };
    EXPECT_EQ(f64(missing, 7, 5),
              "MmapMatrix::open failed: No such file or directory (os error 2)");
    EXPECT_EQ(f32(missing, 7, 5),
              "MmapMatrixF32::open failed: No such file or directory (os error 2)");
    EXPECT_EQ(f64(longer, 7, 5),
              "MmapMatrix::open failed: file size 281 bytes does not match expected 280 bytes "
              "for n_samples=7 n_features=5 f64");
    EXPECT_EQ(f64(shorter, 7, 5),
              "MmapMatrix::open failed: file size 279 bytes does not match expected 280 bytes "
              "for n_samples=7 n_features=5 f64");
    // a binary64 file read as binary32 has twice the expected size
    EXPECT_EQ(f32(good, 7, 5),
              "MmapMatrixF32::open failed: file size 280 bytes does not match expected 140 "
              "bytes for n_samples=7 n_features=5 f32");
    // counts whose byte size overflows are refused, never wrapped onto a small file
    EXPECT_EQ(f64(empty, std::size_t{1} << 60, 4),
              "MmapMatrix::open failed: n_samples * n_features * 8 overflowed");
    EXPECT_EQ(f64(empty, std::size_t{1} << 32, std::size_t{1} << 32),
              "MmapMatrix::open failed: n_samples * n_features * 8 overflowed");
    EXPECT_EQ(f32(empty, std::size_t{1} << 61, 4),
              "MmapMatrixF32::open failed: n_samples * n_features * 4 overflowed");
    // n * p * 8 wrapping to exactly 0 would otherwise accept the empty file
    EXPECT_EQ(f64(empty, std::size_t{1} << 61, 1),
              "MmapMatrix::open failed: n_samples * n_features * 8 overflowed");
    // a directory opens but cannot be mapped: the system's text
    const std::string dir = f64(temp_dir().string(), 1, 1);
    EXPECT_EQ(dir.rfind("MmapMatrix::open failed: ", 0), 0u) << dir;
    EXPECT_NE(dir.find("(os error "), std::string::npos) << dir;
    EXPECT_EQ(open_fd_count(), fds);  // no descriptor left open on any failure
    EXPECT_TRUE(mappings_of(empty).empty());
    EXPECT_TRUE(mappings_of(longer).empty());
    EXPECT_NO_THROW(open_mmap_f32(good32, 7, 5));
}

TEST(MmapMatrix, FifoFailsInsteadOfBlocking) {
    // opening a FIFO for reading would wait for a writer; it must fail at the mapping instead
    const std::string fifo = (temp_dir() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = error_text<ValueError>([&] { open_mmap_f64(fifo, 0, 0); });
    EXPECT_EQ(text.rfind("MmapMatrix::open failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("(os error "), std::string::npos) << text;
}

TEST(MmapMatrix, PathWithNulIsRefusedBeforeOpening) {
    // "nul_prefix" exists and would open (as a 0 x 0 matrix) if the path were cut at the NUL
    const std::string prefix = write_bytes("nul_prefix", 0);
    const std::string path = prefix + std::string("\0.f64", 5);
    EXPECT_EQ(error_text<ValueError>([&] { open_mmap_f64(path, 0, 0); }),
              "MmapMatrix::open failed: file name contained an unexpected NUL byte");
    EXPECT_EQ(error_text<ValueError>([&] { open_mmap_f32(path, 0, 0); }),
              "MmapMatrixF32::open failed: file name contained an unexpected NUL byte");
    EXPECT_NO_THROW(open_mmap_f64(prefix, 0, 0));
}

TEST(MmapMatrix, EmptyFileGivesEmptyShapes) {
    const std::string empty = write_bytes("empty_shapes.bin", 0);
    const MmapMatrix no_rows = open_mmap_f64(empty, 0, 3);
    EXPECT_EQ(no_rows.col_sq_norms(), Vector(3, 0.0));
    EXPECT_TRUE(no_rows.matvec(Vector{1.0, 2.0, 3.0}).empty());
    EXPECT_EQ(no_rows.rmatvec(Vector{}), Vector(3, 0.0));
    const MmapMatrixF32 no_cols = open_mmap_f32(empty, 4, 0);
    EXPECT_EQ(no_cols.matvec(Vector{}), Vector(4, 0.0));
}

TEST(MmapMatrix, NonFiniteColumnReachesMatvecOnlyWithANonZeroCoefficient) {
    Matrix x = small_matrix(3, 2);
    x(1, 0) = kInf;
    const MmapMatrix m = open_mmap_f64(write_matrix_file<double>("inf.f64", x), 3, 2);
    const Vector got = m.matvec(Vector{0.0, 2.0});
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], 2.0 * x(i, 1));
    EXPECT_TRUE(std::isinf(m.col_sq_norm(0)));
    EXPECT_TRUE(std::isinf(m.col_dot(0, Vector{1.0, 1.0, 1.0})));
}

TEST(MmapMatrixF32, NormsAreFloat64SumsOfWidenedValues) {
    // 1 + 2^-12 squared needs more than 24 bits: a binary32 sum would round it
    Matrix x(2, 1);
    x(0, 0) = 1.0 + std::ldexp(1.0, -12);
    x(1, 0) = 3.0;
    const MmapMatrixF32 m = open_mmap_f32(write_matrix_file<float>("wide.f32", x), 2, 1);
    EXPECT_EQ(m.col_sq_norm(0), x(0, 0) * x(0, 0) + 9.0);
}

// ---------------------------------------------------------------- chunk lists

TEST(Chunked, OpensChunksInOrderAndReportsTheFailingOne) {
    const Matrix x = small_matrix(8, 4);
    const std::string a = write_matrix_file<double>("c_a.f64", x, 0, 3);
    const std::string b = write_matrix_file<double>("c_b.f64", x, 3, 8);
    const std::string missing = (temp_dir() / "c_missing.f64").string();
    EXPECT_EQ(error_text<ValueError>([&] { open_chunked_f64({}, 4); }),
              "chunks list must not be empty");
    EXPECT_EQ(error_text<ValueError>([&] { open_chunked_f32({}, 4); }),
              "chunks list must not be empty");
    const std::size_t fds = open_fd_count();
    EXPECT_EQ(error_text<ValueError>([&] {
                  open_chunked_f64({{a, 3}, {missing, 5}}, 4);
              }),
              "MmapMatrix::open failed for chunk 1 (" + missing +
                  "): No such file or directory (os error 2)");
    EXPECT_EQ(error_text<ValueError>([&] {
                  open_chunked_f64({{a, 3}, {b, 4}}, 4);
              }),
              "MmapMatrix::open failed for chunk 1 (" + b +
                  "): file size 160 bytes does not match expected 128 bytes for n_samples=4 "
                  "n_features=4 f64");
    EXPECT_EQ(error_text<ValueError>([&] {
                  open_chunked_f32({{a, 3}}, 4);
              }),
              "MmapMatrixF32::open failed for chunk 0 (" + a +
                  "): file size 96 bytes does not match expected 48 bytes for n_samples=3 "
                  "n_features=4 f32");
    // the chunks opened before a failure are released
    EXPECT_TRUE(mappings_of(a).empty());
    EXPECT_EQ(open_fd_count(), fds);

    const auto design = open_chunked_f64({{a, 3}, {b, 5}}, 4);
    EXPECT_EQ(design.n_samples(), 8u);
    EXPECT_EQ(design.row_offsets(), (IndexVector{0, 3, 8}));
    // the response is checked against the total row count, after every file opened
    EXPECT_EQ(error_text<ValueError>([&] {
                  mmap_validate_inputs(design.n_samples(), 4, Vector(7, 0.0), std::nullopt);
              }),
              "y length 7 does not match n_rows 8");
}

TEST(Chunked, ZeroRowChunksAndRowTotalOverflow) {
    const std::string empty = write_bytes("c_empty.bin", 0);
    const Matrix x = small_matrix(3, 2);
    const std::string a = write_matrix_file<double>("c_zero_a.f64", x);
    const auto design = open_chunked_f64({{empty, 0}, {a, 3}, {empty, 0}}, 2);
    EXPECT_EQ(design.row_offsets(), (IndexVector{0, 0, 3, 3}));
    EXPECT_EQ(design.col_sq_norm(1), x(0, 1) * x(0, 1) + x(1, 1) * x(1, 1) + x(2, 1) * x(2, 1));
    // without columns any row count matches an empty file; the total must not wrap
    const std::size_t half = std::size_t{1} << 63;
    const std::string text = error_text<ValueError>([&] {
        open_chunked_f64({{empty, half}, {empty, half}}, 0);
    });
    EXPECT_NE(text.find("total chunk row count"), std::string::npos) << text;
}

TEST(Chunked, ConstructionChecks) {
    const std::string empty = write_bytes("c_check.bin", 0);
    EXPECT_NE(error_text<InternalError>([&] {
                  design::Chunked<MmapMatrix>(std::vector<MmapMatrix>{});
              }).find("Chunked: at least one chunk required"),
              std::string::npos);
    std::vector<MmapMatrix> chunks;
    chunks.push_back(MmapMatrix::open(empty, 0, 2));
    chunks.push_back(MmapMatrix::open(empty, 0, 3));
    EXPECT_NE(error_text<InternalError>([&] {
                  design::Chunked<MmapMatrix>(std::move(chunks));
              }).find("Chunked: chunk 1 has n_features=3, expected 2"),
              std::string::npos);
}

TEST(MmapValidateInputs, CopiesAndChecksLengths) {
    const Vector y{1.0, 2.0, 3.0};
    const Vector w{0.5, 2.0};
    const FileInputs in = mmap_validate_inputs(3, 2, VecView(y.data() + 2, 3, -1), VecView(w));
    EXPECT_EQ(in.y, (Vector{3.0, 2.0, 1.0}));
    EXPECT_EQ(in.weights, w);
    EXPECT_FALSE(mmap_validate_inputs(3, 2, y, std::nullopt).weights.has_value());
    EXPECT_EQ(error_text<ValueError>([&] { mmap_validate_inputs(4, 2, y, VecView(w)); }),
              "y length 3 does not match n_rows 4");
    EXPECT_EQ(error_text<ValueError>([&] { mmap_validate_inputs(3, 3, y, VecView(w)); }),
              "weights length 2 does not match n_features 3");
}

}  // namespace
}  // namespace dunmo::testref
