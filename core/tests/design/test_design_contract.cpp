// One contract suite over every design form and composition: each operation of each design is
// checked against the plain product with the dense matrix it represents, built from the same
// small array. Vectors are passed contiguous, strided and reversed where the form accepts them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <thread>

#include "dunmo/design/augmented.hpp"
#include "dunmo/design/centred.hpp"
#include "dunmo/design/chunked.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/held_columns.hpp"
#include "dunmo/design/mmap.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/intake.hpp"
#include "support/design_files.hpp"

namespace dunmo::testref {
namespace {

using design::Augmented;
using design::Centred;
using design::DesignPtr;
using design::MultiTaskDesign;
using design::SparseCSC;
using design::Standardized;

// The fixture is 7 rows by 5 columns; chunk row counts must sum to kN, and scales() and means()
// must hold kP entries, because every reference matrix and test vector below is sized from this
// shape.
constexpr std::size_t kN = 7;
constexpr std::size_t kP = 5;

// The shared array: seeded values with exact zeros, column 2 entirely zero.
const Matrix& base_x() {
    // Built once on first call, so every case, every chunk file and every reference sees the same
    // values; seed 7 fixes them from run to run.
    static const Matrix x = [] {
        Matrix m = random_sparse_matrix(kN, kP, 7);
        // Zeroing column 2 after generation leaves sparse forms a column with no stored entries,
        // so empty-column paths are exercised in every operation.
        for (std::size_t i = 0; i < kN; ++i) m(i, 2) = 0.0;
        return m;
    }();
    return x;
}
const Matrix& base_x32() {
    // The f32 file forms are compared against these rounded values rather than the double
    // originals, so their reference matches what a float can hold.
    static const Matrix x = round_to_float(base_x());
    return x;
}
const Vector& scales() {
    static const Vector s{0.5, 2.0, 3.0, 1.5, 4.0};
    return s;
}
// means taken out of some columns (0: the column as it is; column 2 stores no entry)
const Vector& means() {
    // Because column 2 is all zero, its mean of -2.5 turns the centred column into 2.5 in every
    // row, and the 1e3 on column 3 gives large centred entries; the centred cases carry the looser
    // 1e-12 tolerance.
    static const Vector m{0.75, 0.0, -2.5, 1e3, 0.0};
    return m;
}
// Subtracts m[j] from every row of column j, which is the dense matrix a Centred design should
// reproduce; m needs at least x.cols() entries.
Matrix centre_columns(const Matrix& x, const Vector& m) {
    Matrix c = x;
    for (std::size_t i = 0; i < c.rows(); ++i)
        for (std::size_t j = 0; j < c.cols(); ++j) c(i, j) -= m[j];
    return c;
}
// Scales for a design with a trailing ones column: the five column scales plus 1.0, giving length
// kP + 1 = 6, so the intercept column keeps its value.
Vector scales_plus_one() {
    Vector s = scales();
    s.push_back(1.0);
    return s;
}

template <class T>
const std::string& full_file() {
    // One file per element type, written on first use with its path cached; the f32 file is
    // checked against base_x32, not base_x.
    static const std::string path =
        write_matrix_file<T>(std::is_same_v<T, double> ? "full.f64" : "full.f32", base_x());
    return path;
}

// Chunk files cut at the given row counts.
template <class T>
std::vector<ChunkSpec> chunk_files(const std::vector<std::size_t>& rows) {
    std::vector<ChunkSpec> out;
    std::size_t r0 = 0;
    // The tag holds the type and every row count, e.g. double with {3, 4} gives "f64_3_4", so the
    // files are chunk_f64_3_4_0 and chunk_f64_3_4_1 and different cuttings never share a file
    // name.
    std::string tag = std::is_same_v<T, double> ? "f64" : "f32";
    for (std::size_t r : rows) tag += "_" + std::to_string(r);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::string name = "chunk_" + tag + "_" + std::to_string(k);
        // Chunk k takes rows r0 up to r0 + rows[k] of the shared array; a count of 0, as in {2, 0,
        // 5}, gives a chunk with no rows between two others.
        out.push_back({write_matrix_file<T>(name, base_x(), r0, r0 + rows[k]), rows[k]});
        r0 += rows[k];
    }
    return out;
}

// CSC of base_x with column 3 stored in reverse row order and column 1's entries split into
// two stored parts each (repeated rows, summed at construction).
SparseCSC csc_with_repeats() {
    const Matrix& x = base_x();
    Vector data;
    IndexVector indices;
    IndexVector indptr{0};
    for (std::size_t j = 0; j < kP; ++j) {
        for (std::size_t ii = 0; ii < kN; ++ii) {
            // Column 3 is walked from row 6 down to row 0, so its row indices arrive in descending
            // order.
            const std::size_t i = j == 3 ? kN - 1 - ii : ii;
            if (x(i, j) == 0.0) continue;
            // Each non-zero entry of column 1 is stored as 0.25 plus (x - 0.25) at the same row;
            // summing the two can differ from x in the last bit, so this case uses tolerance
            // 1e-12.
            if (j == 1) {
                data.push_back(0.25);
                indices.push_back(i);
                data.push_back(x(i, j) - 0.25);
                indices.push_back(i);
            } else {
                data.push_back(x(i, j));
                indices.push_back(i);
            }
        }
        if (j == 1) {  // a stored pair that cancels out exactly: an explicit zero entry
            data.push_back(1.5);
            indices.push_back(0);
            data.push_back(-1.5);
            indices.push_back(0);
        }
        // indptr gains one entry per column, giving kP + 1 offsets that start at 0.
        indptr.push_back(data.size());
    }
    return SparseCSC(kN, std::move(data), std::move(indices), std::move(indptr));
}

// make is called again in every test's SetUp, so each test gets a fresh design; ref lives in the
// static table and outlives it.
struct Case {
    std::function<DesignPtr()> make;
    Matrix ref;          // the dense matrix the design represents
    bool strided_reads;  // rmatvec / col_dot accept non-contiguous vectors
    double tol = 1e-13;  // relative tolerance against the reference products
};

// Plain CSC of the shared array; most composite cases below wrap a fresh one of these.
DesignPtr csc() { return std::make_unique<SparseCSC>(csc_of(base_x())); }
// the same entries with 64-bit row indices
DesignPtr csc_rows64() {
    const SparseCSC x = csc_of(base_x());
    return std::make_unique<SparseCSC>(kN, x.data(), x.row_indices(), x.indptr());
}
DesignPtr mmap64() {
    return std::make_unique<design::MmapMatrix>(open_mmap_f64(full_file<double>(), kN, kP));
}
DesignPtr mmap32() {
    return std::make_unique<design::MmapMatrixF32>(open_mmap_f32(full_file<float>(), kN, kP));
}
template <class T>
DesignPtr chunked(std::vector<std::size_t> rows) {
    // The element type picks the file format and reader at compile time; each call writes the
    // chunk files for that cutting again.
    if constexpr (std::is_same_v<T, double>)
        return std::make_unique<design::Chunked<design::MmapMatrix>>(
            open_chunked_f64(chunk_files<T>(rows), kP));
    else
        return std::make_unique<design::Chunked<design::MmapMatrixF32>>(
            open_chunked_f32(chunk_files<T>(rows), kP));
}
// The plain reference form is itself a case, so the checks are shown to pass on the simplest
// product.
DesignPtr reference() { return std::make_unique<RefDense>(base_x()); }
DesignPtr dense() { return std::make_unique<design::DenseMatrix>(base_x()); }

const std::map<std::string, Case>& cases() {
    // Each reference is built by applying to the dense array the same transforms the design
    // composes, in the same nesting order. For example, Standardized over Augmented has the
    // reference scale_columns(with_ones_column(x)).
    static const std::map<std::string, Case> table = [] {
        const Matrix& x = base_x();
        const Matrix& x32 = base_x32();
        std::map<std::string, Case> t;
        t["reference"] = {reference, x, true};
        t["dense"] = {dense, x, true};
        t["standardized_dense"] = {
            [] { return DesignPtr(std::make_unique<Standardized>(dense(), scales())); },
            scale_columns(x, scales()), true};
        t["csc"] = {csc, x, true};
        t["csc_rows64"] = {csc_rows64, x, true};
        t["csc_repeats"] = {
            [] { return DesignPtr(std::make_unique<SparseCSC>(csc_with_repeats())); }, x, true,
            1e-12};
        // File-backed forms have strided_reads false; RmatvecAndColDot then expects them to throw
        // on stride-2 vectors.
        t["mmap"] = {mmap64, x, false};
        t["mmap_f32"] = {mmap32, x32, false};
        t["chunked_one"] = {[] { return chunked<double>({7}); }, x, false};
        t["chunked_3_4"] = {[] { return chunked<double>({3, 4}); }, x, false};
        t["chunked_2_0_5"] = {[] { return chunked<double>({2, 0, 5}); }, x, false};
        // one-row chunks see one-entry slices, which count as contiguous whatever the stride
        t["chunked_rows"] = {[] { return chunked<double>({1, 1, 1, 1, 1, 1, 1}); }, x, true};
        t["chunked_f32_4_3"] = {[] { return chunked<float>({4, 3}); }, x32, false};
        t["standardized_csc"] = {
            [] { return DesignPtr(std::make_unique<Standardized>(csc(), scales())); },
            scale_columns(x, scales()), true};
        t["standardized_mmap"] = {
            [] { return DesignPtr(std::make_unique<Standardized>(mmap64(), scales())); },
            scale_columns(x, scales()), false};
        // Scales of all ones must leave every value unchanged, so the reference is x itself.
        t["standardized_ones"] = {
            [] { return DesignPtr(std::make_unique<Standardized>(csc(), Vector(kP, 1.0))); }, x,
            true};
        t["augmented_csc"] = {[] { return DesignPtr(std::make_unique<Augmented>(csc())); },
                              with_ones_column(x), true};
        t["augmented_mmap_f32"] = {[] { return DesignPtr(std::make_unique<Augmented>(mmap32())); },
                                   with_ones_column(x32), false};
        t["augmented_chunked"] = {
            [] {
                return DesignPtr(std::make_unique<Augmented>(chunked<double>({3, 4})));
            },
            with_ones_column(x), false};
        t["std_aug_csc"] = {[] {
                                return DesignPtr(std::make_unique<Standardized>(
                                    std::make_unique<Augmented>(csc()), scales_plus_one()));
                            },
                            scale_columns(with_ones_column(x), scales_plus_one()), true};
        t["std_aug_chunked_f32"] = {
            [] {
                return DesignPtr(std::make_unique<Standardized>(
                    std::make_unique<Augmented>(chunked<float>({5, 2})), scales_plus_one()));
            },
            scale_columns(with_ones_column(x32), scales_plus_one()), false};
        // copies of two columns at most, replaced as others are read; and of every column
        t["held_chunked_3_4"] = {[] {
                                     // The budget is 2 * 8 * 7 = 112 bytes, room for exactly two
                                     // columns of seven doubles.
                                     return DesignPtr(std::make_unique<design::HeldColumns>(
                                         chunked<double>({3, 4}), 2 * sizeof(double) * kN));
                                 },
                                 x, true};
        t["std_aug_held_mmap_f32"] = {
            [] {
                return DesignPtr(std::make_unique<Standardized>(
                    std::make_unique<Augmented>(
                        std::make_unique<design::HeldColumns>(mmap32(), std::size_t{1} << 20)),
                    scales_plus_one()));
            },
            scale_columns(with_ones_column(x32), scales_plus_one()), true};
        t["centred_csc"] = {[] { return DesignPtr(std::make_unique<Centred>(csc(), means())); },
                            centre_columns(x, means()), true, 1e-12};
        t["centred_chunked_3_4"] = {
            [] {
                return DesignPtr(std::make_unique<Centred>(chunked<double>({3, 4}), means()));
            },
            centre_columns(x, means()), false, 1e-12};
        // The deepest composition: centre, append ones, scale, then repeat each of the 6 columns
        // for 2 tasks, giving 12 columns.
        t["multitask_std_aug_centred_csc_T2"] = {
            [] {
                return DesignPtr(std::make_unique<MultiTaskDesign>(
                    std::make_unique<Standardized>(
                        std::make_unique<Augmented>(std::make_unique<Centred>(csc(), means())),
                        scales_plus_one()),
                    2));
            },
            multitask_matrix(
                scale_columns(with_ones_column(centre_columns(x, means())), scales_plus_one()), 2),
            true, 1e-12};
        t["multitask_dense_T3"] = {
            [] { return DesignPtr(std::make_unique<MultiTaskDesign>(dense(), 3)); },
            multitask_matrix(x, 3), true};
        t["multitask_reference_T2"] = {
            [] { return DesignPtr(std::make_unique<MultiTaskDesign>(reference(), 2)); },
            multitask_matrix(x, 2), true};
        // With a single task the design equals its base, so the reference is x unchanged.
        t["multitask_csc_T1"] = {
            [] { return DesignPtr(std::make_unique<MultiTaskDesign>(csc(), 1)); }, x, true};
        t["multitask_csc_T2"] = {
            [] { return DesignPtr(std::make_unique<MultiTaskDesign>(csc(), 2)); },
            multitask_matrix(x, 2), true};
        t["multitask_std_aug_csc_T2"] = {
            [] {
                return DesignPtr(std::make_unique<MultiTaskDesign>(
                    std::make_unique<Standardized>(std::make_unique<Augmented>(csc()),
                                                   scales_plus_one()),
                    2));
            },
            multitask_matrix(scale_columns(with_ones_column(x), scales_plus_one()), 2), true};
        t["multitask_mmap_T2"] = {
            [] { return DesignPtr(std::make_unique<MultiTaskDesign>(mmap64(), 2)); },
            multitask_matrix(x, 2), false};
        return t;
    }();
    return table;
}

std::vector<std::string> case_names() {
    // The test-name suffixes in this order; each must be a key of cases(), because SetUp looks it
    // up with at(), which throws on an unknown name.
    return {"reference",
            "dense",
            "standardized_dense",
            "multitask_reference_T2",
            "csc",
            "csc_rows64",
            "csc_repeats",
            "mmap",
            "mmap_f32",
            "chunked_one",
            "chunked_3_4",
            "chunked_2_0_5",
            "chunked_rows",
            "chunked_f32_4_3",
            "standardized_csc",
            "standardized_mmap",
            "standardized_ones",
            "augmented_csc",
            "augmented_mmap_f32",
            "augmented_chunked",
            "std_aug_csc",
            "std_aug_chunked_f32",
            "held_chunked_3_4",
            "std_aug_held_mmap_f32",
            "multitask_dense_T3",
            "multitask_csc_T1",
            "multitask_csc_T2",
            "multitask_std_aug_csc_T2",
            "multitask_mmap_T2",
            "centred_csc",
            "centred_chunked_3_4",
            "multitask_std_aug_centred_csc_T2"};
}

// Values for a vector of length m, with exact zeros at every third entry.
Vector test_vector(std::size_t m, unsigned seed) {
    // A fixed seed makes each vector the same from run to run. The generator is drawn only for
    // non-zero slots; for example, m = 5 gives zeros at positions 1 and 4.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> val(-1.5, 1.5);
    Vector v(m);
    for (std::size_t i = 0; i < m; ++i) v[i] = i % 3 == 1 ? 0.0 : val(gen);
    return v;
}

// The same logical vector laid out with stride 2 / reversed (stride -1) in a buffer.
struct Layouts {
    std::vector<double> spaced;
    std::vector<double> reversed;
    // spaced holds 2m doubles, so size / 2 = m logical entries are read from the even slots; the
    // odd slots hold the 99.0 filler, which would spoil any result that reads them.
    VecView strided() const { return VecView(spaced.data(), spaced.size() / 2, 2); }
    VecView backwards() const {
        // An empty vector gets a default view, since data() + size() - 1 would point before the
        // buffer.
        if (reversed.empty()) return VecView();
        // The view starts at the last stored element and steps by -1, so logical entry 0 is
        // reversed.back(), which is v[0].
        return VecView(reversed.data() + reversed.size() - 1, reversed.size(), -1);
    }
};
Layouts layouts(const Vector& v) {
    Layouts l;
    l.spaced.assign(2 * v.size(), 99.0);
    for (std::size_t i = 0; i < v.size(); ++i) l.spaced[2 * i] = v[i];
    l.reversed.assign(v.rbegin(), v.rend());
    return l;
}

class DesignContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // ref_ points into the static table, so it stays valid for the whole test.
        const Case& c = cases().at(GetParam());
        design_ = c.make();
        ref_ = &c.ref;
        strided_reads_ = c.strided_reads;
        tol_ = c.tol;
    }
    void expect_close(double got, double want, const std::string& what) const {
        // The bound is relative plus absolute: with tol 1e-13, a wanted value of 1000 allows
        // 1.001e-10, and a wanted value of 0 allows 1e-13.
        EXPECT_NEAR(got, want, tol_ * (1.0 + std::abs(want))) << what;
    }
    void expect_close(const Vector& got, const Vector& want, const std::string& what) const {
        // A size mismatch ends the helper before it indexes past the shorter vector.
        ASSERT_EQ(got.size(), want.size()) << what;
        for (std::size_t i = 0; i < got.size(); ++i)
            expect_close(got[i], want[i], what + " entry " + std::to_string(i));
    }
    std::size_t n() const { return ref_->rows(); }
    std::size_t p() const { return ref_->cols(); }
    // Naive loops over the reference matrix give an independent product; the design's own code is
    // never used to form the expected values.
    Vector ref_matvec(const Vector& v) const {
        Vector out(n(), 0.0);
        for (std::size_t j = 0; j < p(); ++j)
            for (std::size_t i = 0; i < n(); ++i) out[i] += (*ref_)(i, j) * v[j];
        return out;
    }
    double ref_col_dot(std::size_t j, const Vector& v) const {
        double s = 0.0;
        for (std::size_t i = 0; i < n(); ++i) s += (*ref_)(i, j) * v[i];
        return s;
    }
    Vector ref_rmatvec(const Vector& r) const {
        Vector out(p());
        for (std::size_t j = 0; j < p(); ++j) out[j] = ref_col_dot(j, r);
        return out;
    }

    DesignPtr design_;
    const Matrix* ref_ = nullptr;
    bool strided_reads_ = true;
    double tol_ = 1e-13;
};

TEST_P(DesignContract, Shape) {
    EXPECT_EQ(design_->n_samples(), n());
    EXPECT_EQ(design_->n_features(), p());
}

TEST_P(DesignContract, MatvecAnyStride) {
    // Matvec is checked with stride 2 and stride -1 for every case, whatever strided_reads says;
    // only rmatvec and col_dot depend on that flag.
    const Vector v = test_vector(p(), 1);
    const Vector want = ref_matvec(v);
    expect_close(design_->matvec(v), want, "contiguous");
    const Layouts l = layouts(v);
    expect_close(design_->matvec(l.strided()), want, "stride 2");
    expect_close(design_->matvec(l.backwards()), want, "stride -1");
    // Zero coefficients must give all-zero output within tol, i.e. |got| ≤ tol for each row.
    expect_close(design_->matvec(Vector(p(), 0.0)), Vector(n(), 0.0), "zero coefficients");
    // a coefficient vector of the wrong length is an internal failure
    EXPECT_THROW(design_->matvec(Vector(p() + 1, 1.0)), InternalError);
}

TEST_P(DesignContract, RmatvecAndColDot) {
    const Vector r = test_vector(n(), 2);
    const Vector want = ref_rmatvec(r);
    expect_close(design_->rmatvec(r), want, "rmatvec");
    for (std::size_t j = 0; j < p(); ++j)
        expect_close(design_->col_dot(j, r), want[j], "col_dot " + std::to_string(j));
    const Layouts l = layouts(r);
    if (strided_reads_) {
        expect_close(design_->rmatvec(l.strided()), want, "rmatvec stride 2");
        expect_close(design_->rmatvec(l.backwards()), want, "rmatvec stride -1");
        for (std::size_t j = 0; j < p(); ++j)
            expect_close(design_->col_dot(j, l.strided()), want[j], "strided col_dot");
    } else {
        // file-backed forms read their vectors in place and refuse strided ones cleanly
        EXPECT_THROW(design_->rmatvec(l.strided()), InternalError);
        EXPECT_THROW(design_->col_dot(0, l.strided()), InternalError);
    }
    // Column index p() is one past the end, and a residual of length n + 1 has the wrong length;
    // both must throw.
    EXPECT_THROW(design_->col_dot(p(), r), InternalError);
    EXPECT_THROW(design_->rmatvec(Vector(n() + 1, 0.0)), InternalError);
}

TEST_P(DesignContract, ColWdot) {
    const Vector v = test_vector(n(), 4);
    Vector w = test_vector(n(), 5);
    // The weights are made non-negative; the zeros at positions i % 3 == 1 stay zero.
    for (double& wi : w) wi = std::abs(wi);
    const Layouts lv = layouts(v);
    const Layouts lw = layouts(w);
    for (std::size_t j = 0; j < p(); ++j) {
        double want = 0.0;
        for (std::size_t i = 0; i < n(); ++i) want += (*ref_)(i, j) * w[i] * v[i];
        expect_close(design_->col_wdot(j, w, v), want, "col_wdot " + std::to_string(j));
        // One call mixes stride-2 weights with reversed values, so the two views are read with
        // different steps together.
        expect_close(design_->col_wdot(j, lw.strided(), lv.backwards()), want, "strided col_wdot");
    }
}

TEST_P(DesignContract, ColSqNorm) {
    for (std::size_t j = 0; j < p(); ++j) {
        double want = 0.0;
        for (std::size_t i = 0; i < n(); ++i) want += (*ref_)(i, j) * (*ref_)(i, j);
        expect_close(design_->col_sq_norm(j), want, "col_sq_norm " + std::to_string(j));
    }
    EXPECT_THROW(design_->col_sq_norm(p()), InternalError);
}

TEST_P(DesignContract, ColEntriesCoverTheColumnsNonzeros) {
    for (std::size_t j = 0; j < p(); ++j) {
        std::size_t nonzero = 0;
        // Only a lower bound is checked: a form may count stored explicit zeros (the cancelling
        // pair in csc_repeats) or every row (dense forms), but never fewer than the true
        // non-zeros.
        for (std::size_t i = 0; i < n(); ++i) nonzero += (*ref_)(i, j) != 0.0;
        EXPECT_GE(design_->col_entries(j), nonzero) << j;
    }
    EXPECT_THROW(design_->col_entries(p()), InternalError);
}

TEST(DesignEntries, StoredFormsCountWhatAColumnReadTouches) {
    // a sparse column its stored entries (through every adapter), a dense one its rows, or
    // its leading rows when built with them; the intercept column every row
    const Matrix& x = base_x();
    const SparseCSC s = csc_of(x);
    const Augmented aug(csc());
    // With two tasks, feature j of the base becomes columns 2j and 2j + 1, each reporting the
    // stored count of base column j through the Standardized wrapper.
    const MultiTaskDesign tasks(std::make_unique<Standardized>(csc(), scales()), 2);
    for (std::size_t j = 0; j < kP; ++j) {
        const std::size_t stored = s.indptr()[j + 1] - s.indptr()[j];
        EXPECT_EQ(s.col_entries(j), stored) << j;
        EXPECT_EQ(aug.col_entries(j), stored) << j;
        EXPECT_EQ(tasks.col_entries(2 * j), stored) << j;
        EXPECT_EQ(tasks.col_entries(2 * j + 1), stored) << j;
    }
    // Index kP is the appended ones column, which counts all seven rows.
    EXPECT_EQ(aug.col_entries(kP), kN);
    EXPECT_LT(s.nnz(), kN * kP);  // (the fixture has structural zeros)
    std::vector<std::size_t> rows(kP, kN);
    // Column 1 is declared to have only its first 2 rows, and rows 2 to 6 of that column are
    // zeroed to match; the other columns keep kN rows.
    rows[1] = 2;
    Matrix lower = x;
    for (std::size_t i = 2; i < kN; ++i) lower(i, 1) = 0.0;
    const design::DenseMatrix full{Matrix(x)}, leading(std::move(lower), rows);
    for (std::size_t j = 0; j < kP; ++j) {
        EXPECT_EQ(full.col_entries(j), kN);
        EXPECT_EQ(leading.col_entries(j), rows[j]);
    }
}

// The weighted norm reads every row whose entry is non-zero: zero weights fall on stored
// entries and on structural zeros alike, and any stride of the weights is accepted.
TEST_P(DesignContract, ColWsqNorm) {
    // Seed 8 gives zero weights at positions 1, 4 and 7 onward, covering both stored entries and
    // structural zeros.
    Vector w = test_vector(n(), 8);
    for (double& wi : w) wi = std::abs(wi);
    const Layouts lw = layouts(w);
    for (std::size_t j = 0; j < p(); ++j) {
        double want = 0.0;
        for (std::size_t i = 0; i < n(); ++i) want += w[i] * (*ref_)(i, j) * (*ref_)(i, j);
        const std::string col = std::to_string(j);
        expect_close(design_->col_wsq_norm(j, w), want, "col_wsq_norm " + col);
        expect_close(design_->col_wsq_norm(j, lw.strided()), want, "stride 2, column " + col);
        expect_close(design_->col_wsq_norm(j, lw.backwards()), want, "stride -1, column " + col);
    }
    EXPECT_THROW(design_->col_wsq_norm(p(), w), InternalError);
    // Weights one longer than the row count must throw, even for a valid column.
    EXPECT_THROW(design_->col_wsq_norm(0, Vector(n() + 1, 1.0)), InternalError);
}

TEST_P(DesignContract, Columns) {
    IndexVector all(p());
    std::iota(all.begin(), all.end(), 0);
    IndexVector reversed(all.rbegin(), all.rend());
    // The requests are: empty, a single column, a repeated out-of-order list, all columns, and all
    // columns reversed. Layout is only required to be row-major for two or more columns.
    const std::vector<IndexVector> requests{{}, {0}, {p() - 1, 0, p() - 1}, all, reversed};
    for (const IndexVector& idx : requests) {
        const Matrix got = design_->columns(idx);
        ASSERT_EQ(got.rows(), n());
        ASSERT_EQ(got.cols(), idx.size());
        ASSERT_TRUE(got.layout() == Layout::RowMajor || idx.size() <= 1);
        for (std::size_t c = 0; c < idx.size(); ++c)
            for (std::size_t i = 0; i < n(); ++i)
                expect_close(got(i, c), (*ref_)(i, idx[c]), "columns");
    }
    // A list whose first index is valid but whose second is p() must still throw as a whole.
    const IndexVector bad{0, p()};
    EXPECT_THROW(design_->columns(bad), InternalError);
}

TEST_P(DesignContract, ColAxpy) {
    const Vector start = test_vector(n(), 3);
    for (std::size_t j = 0; j < p(); ++j) {
        // Each column starts from a fresh copy of start, so a column's result does not carry into
        // the next check.
        Vector y = start;
        design_->col_axpy(j, -0.75, y);
        Vector want = start;
        for (std::size_t i = 0; i < n(); ++i) want[i] += -0.75 * (*ref_)(i, j);
        expect_close(y, want, "col_axpy " + std::to_string(j));
    }
    // An output one row short must throw rather than write past it.
    Vector short_y(n() - 1, 0.0);
    EXPECT_THROW(design_->col_axpy(0, 1.0, short_y), InternalError);
}

// No design keeps state filled on use: reads from several threads give the single-thread bits.
TEST_P(DesignContract, ConcurrentReadsAgree) {
    const Vector r = test_vector(n(), 6);
    // The single-thread result is taken before any thread starts and serves as the bitwise
    // baseline.
    const Vector want = design_->rmatvec(r);
    std::vector<Vector> got(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            Vector g(p());
            for (int rep = 0; rep < 20; ++rep)
                for (std::size_t j = 0; j < p(); ++j) g[j] = design_->col_dot(j, r);
            got[t] = std::move(g);
        });
    for (std::thread& th : threads) th.join();
    for (const Vector& g : got)
        for (std::size_t j = 0; j < p(); ++j) EXPECT_EQ(g[j], design_->col_dot(j, r));
    EXPECT_EQ(design_->rmatvec(r), want);
}

// Row blocks of the forms read from files: every column, or a list in any order (repeats, the
// ones column of an intercept between file columns, held copies next to file reads), bit for bit
// the values of a column read; the forms in memory refuse them.
TEST_P(DesignContract, ReadRows) {
    // Forms without row-block reads must throw on the first call, whatever the arguments.
    if (!design_->reads_row_blocks()) {
        Vector out(n() * p());
        EXPECT_THROW(design_->read_rows(0, n(), out.data(), n()), InternalError);
        return;
    }
    IndexVector all(p());
    std::iota(all.begin(), all.end(), std::size_t{0});
    // Column p() - 1 is repeated and the others are out of order, so repeats and reordering are
    // both read.
    const IndexVector scrambled = {p() - 1, 0, p() - 1, 2, 1};
    const Matrix whole = design_->columns(all);  // n x p, row-major
    // (a held form copies the columns it reads one at a time)
    for (std::size_t j = 0; j < p(); j += 2) (void)design_->col_dot(j, Vector(n(), 1.0));
    for (const IndexVector* list : std::initializer_list<const IndexVector*>{&all, &scrambled})
        for (const auto& [i0, i1] : {std::pair<std::size_t, std::size_t>{0, n()}, {2, 5}, {3, 3}}) {
            const IndexVector& cols = *list;
            // The leading dimension is one larger than the block, so one sentinel slot after each
            // column's rows must keep -7.0. For example, [2, 5) gives ld 4, with column t in
            // out[4t .. 4t + 2] and the sentinel at out[4t + 3].
            const std::size_t ld = i1 - i0 + 1;
            Vector out(ld * cols.size(), -7.0);
            // The all-columns list goes through the overload with no column list; the scrambled
            // one passes its indices.
            if (&cols == &all)
                design_->read_rows(i0, i1, out.data(), ld);
            else
                design_->read_rows(i0, i1, cols, out.data(), ld);
            for (std::size_t t = 0; t < cols.size(); ++t) {
                for (std::size_t i = i0; i < i1; ++i)
                    EXPECT_EQ(out[t * ld + i - i0], whole(i, cols[t])) << t << " " << i;
                EXPECT_EQ(out[t * ld + i1 - i0], -7.0) << "past the block";
            }
        }
    Vector out(n());
    const IndexVector bad = {p()};
    // An out-of-range column and a range with i0 > i1 must each throw.
    EXPECT_THROW(design_->read_rows(0, 1, bad, out.data(), 1), InternalError);
    EXPECT_THROW(design_->read_rows(1, 0, all, out.data(), 1), InternalError);
}

// Each case name becomes the test suffix, so names may use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllForms, DesignContract, ::testing::ValuesIn(case_names()),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace dunmo::testref
