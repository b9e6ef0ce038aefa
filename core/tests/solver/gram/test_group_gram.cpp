// The curvature matrix of one group against its definition on every storage form.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "dunmo/design/augmented.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/solver/gram/group_gram.hpp"
#include "support/design_files.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;
namespace testref = dunmo::testref;

// X_g^T diag(w) X_g / n of every storage form against its definition: dense and CSC columns
// (nearly dense ones gathered into one product, sparse ones by their stored entries), under the
// column-scaling and intercept adapters, with and without weights.
TEST(GroupGram, EveryStorageFormMatchesItsDefinition) {
    constexpr std::size_t n = 30, p = 6;
    std::mt19937_64 rng(11);
    Matrix x = testref::random_matrix(n, p, rng);
    for (std::size_t i = 0; i < n; ++i)  // columns 3-5 mostly zero (the per-entry pass)
        for (std::size_t j = 3; j < p; ++j)
            if ((i + j) % 5 != 0) x(i, j) = 0.0;
    const Vector scale{2.0, 0.5, 3.0, 1.0, 4.0, 0.25};
    Vector w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = 0.1 + 0.05 * static_cast<double>(i % 7);
    // column j of the scaled, augmented design (column p: ones)
    const auto col = [&](std::size_t j, std::size_t i, bool scaled) {
        if (j == p) return 1.0;
        return scaled ? x(i, j) / scale[j] : x(i, j);
    };
    const auto dense = [&] { return std::make_unique<design::DenseMatrix>(x); };
    const auto csc = [&] { return std::make_unique<design::SparseCSC>(testref::csc_of(x)); };
    const design::DenseMatrix d0(x);
    const design::SparseCSC c0 = testref::csc_of(x);
    const design::Standardized ds(dense(), scale), cs(csc(), scale);
    const design::Augmented da(dense()), ca(csc());
    const std::vector<std::size_t> dense_group{0, 1, 2}, sparse_group{3, 4, 5},
        mixed_group{5, 0, 6};
    struct Form {
        const design::DesignMatrix* X;
        bool scaled;
        bool augmented;
    };
    for (const Form f : {Form{&d0, false, false}, Form{&c0, false, false}, Form{&ds, true, false},
                         Form{&cs, true, false}, Form{&da, false, true}, Form{&ca, false, true}})
        for (const auto* members : {&dense_group, &sparse_group, &mixed_group}) {
            if (!f.augmented && (*members)[2] == p) continue;
            for (const bool weighted : {false, true}) {
                const Matrix g =
                    weighted ? group_gram(*f.X, *members, VecView(w)) : group_gram(*f.X, *members);
                for (std::size_t a = 0; a < 3; ++a)
                    for (std::size_t b = 0; b < 3; ++b) {
                        double ref = 0.0;
                        for (std::size_t i = 0; i < n; ++i)
                            ref += (weighted ? w[i] : 1.0) * col((*members)[a], i, f.scaled) *
                                   col((*members)[b], i, f.scaled);
                        EXPECT_NEAR(g(a, b), ref / n, 1e-13 * (1.0 + std::fabs(ref / n)))
                            << (*members)[0] << " " << weighted;
                    }
            }
        }
}
