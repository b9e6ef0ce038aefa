// The curvature matrix of one group against its definition on every storage form.
#include <gtest/gtest.h>

#include <algorithm>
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
// (small groups read in place, larger nearly dense ones gathered into one product, sparse ones by
// their stored entries), dense columns zero below their own leading rows, under the
// column-scaling and intercept adapters, with and without weights, at groups of 1 to 5.
TEST(GroupGram, EveryStorageFormMatchesItsDefinition) {
    constexpr std::size_t n = 30, p = 6;
    std::mt19937_64 rng(11);
    Matrix x = testref::random_matrix(n, p, rng);
    // columns 3-5 mostly zero (the per-entry pass), 3 and 5 on the same rows
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 3; j < p; ++j)
            if ((i + (j == 5 ? 3 : j)) % 5 != 0) x(i, j) = 0.0;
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
    // the same columns cut to leading rows of different lengths (column 1 whole)
    const std::vector<std::size_t> lead{n - 4, n, n - 9, 7, n - 1, 12};
    Matrix xl = x;
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = lead[j]; i < n; ++i) xl(i, j) = 0.0;
    const design::DenseMatrix dl(xl, lead);
    const design::SparseCSC c0 = testref::csc_of(x);
    const design::Standardized ds(dense(), scale), cs(csc(), scale);
    const design::Augmented da(dense()), ca(csc());
    const std::vector<std::vector<std::size_t>> groups{
        {0, 1, 2}, {3, 4, 5}, {5, 0, 6}, {1}, {6}, {2, 0}, {0, 3, 1, 6}, {5, 3}, {0, 1, 2, 3, 4}};
    struct Form {
        const design::DesignMatrix* X;
        bool scaled;
        bool augmented;
        bool leading;  // the columns cut to their leading rows
    };
    for (const Form f : {Form{&d0, false, false, false}, Form{&c0, false, false, false},
                         Form{&ds, true, false, false}, Form{&cs, true, false, false},
                         Form{&da, false, true, false}, Form{&ca, false, true, false},
                         Form{&dl, false, false, true}})
        for (const auto& members : groups) {
            const std::size_t k = members.size();
            if (!f.augmented && std::find(members.begin(), members.end(), p) != members.end())
                continue;
            const auto entry = [&](std::size_t j, std::size_t i) {
                return f.leading && i >= lead[j] ? 0.0 : col(j, i, f.scaled);
            };
            for (const bool weighted : {false, true}) {
                const Matrix g =
                    weighted ? group_gram(*f.X, members, VecView(w)) : group_gram(*f.X, members);
                for (std::size_t a = 0; a < k; ++a)
                    for (std::size_t b = 0; b < k; ++b) {
                        double ref = 0.0;
                        for (std::size_t i = 0; i < n; ++i)
                            ref += (weighted ? w[i] : 1.0) * entry(members[a], i) *
                                   entry(members[b], i);
                        EXPECT_NEAR(g(a, b), ref / n, 1e-13 * (1.0 + std::fabs(ref / n)))
                            << members[0] << " " << k << " " << weighted;
                    }
            }
        }
}
