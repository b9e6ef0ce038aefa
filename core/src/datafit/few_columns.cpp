// Products over adjacent columns (few_columns.hpp): up to kFewColumns the column count is a
// template argument, so that the columns' pointers, changes and sums stay in registers.
#include "datafit/few_columns.hpp"

#include <cstring>

#include "dunmo/blas.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/error.hpp"

namespace dunmo::datafit::detail {
namespace {

#if defined(__GNUC__)
using design::LanePair;
using design::load_pair;

inline void store_pair(double* to, LanePair v) { std::memcpy(to, &v, sizeof v); }
#endif

template <std::size_t K, bool WithP>
void update_k(const double* x, const double* p, const double* d, std::size_t n, double* r,
              double* q) {
    std::size_t i = 0;
#if defined(__GNUC__)
    LanePair dd[K];
    for (std::size_t c = 0; c < K; ++c) dd[c] = LanePair{d[c], d[c]};
    for (; i + 2 <= n; i += 2) {
        LanePair sx = dd[0] * load_pair(x + i);
        for (std::size_t c = 1; c < K; ++c) sx += dd[c] * load_pair(x + c * n + i);
        store_pair(r + i, load_pair(r + i) + sx);
        if constexpr (WithP) {
            LanePair sp = dd[0] * load_pair(p + i);
            for (std::size_t c = 1; c < K; ++c) sp += dd[c] * load_pair(p + c * n + i);
            store_pair(q + i, load_pair(q + i) + sp);
        }
    }
#endif
    for (; i < n; ++i) {
        double sx = d[0] * x[i];
        for (std::size_t c = 1; c < K; ++c) sx += d[c] * x[c * n + i];
        r[i] += sx;
        if constexpr (WithP) {
            double sp = d[0] * p[i];
            for (std::size_t c = 1; c < K; ++c) sp += d[c] * p[c * n + i];
            q[i] += sp;
        }
    }
}

// Up to four columns keep two pairs of partial sums each (a single running sum per column
// waits on its adds), more columns one pair.
template <std::size_t K>
void dots_k(const double* x, std::size_t n, const double* v, double scale, double* out) {
    constexpr std::size_t kPairs = K <= 4 ? 2 : 1;
    constexpr std::size_t kStep = 2 * kPairs;
    double s[K] = {};
    std::size_t i = 0;
#if defined(__GNUC__)
    LanePair acc[K][kPairs] = {};
    for (; i + kStep <= n; i += kStep)
        for (std::size_t h = 0; h < kPairs; ++h) {
            const LanePair vv = load_pair(v + i + 2 * h);
            for (std::size_t c = 0; c < K; ++c) acc[c][h] += load_pair(x + c * n + i + 2 * h) * vv;
        }
    for (std::size_t c = 0; c < K; ++c) {
        LanePair a = acc[c][0];
        if constexpr (kPairs == 2) a += acc[c][1];
        s[c] = a[0] + a[1];
    }
#endif
    for (; i < n; ++i)
        for (std::size_t c = 0; c < K; ++c) s[c] += x[c * n + i] * v[i];
    for (std::size_t c = 0; c < K; ++c) out[c] = scale * s[c];
}

// f.template operator()<K>() for the column count k in 1..kFewColumns (none for 0)
template <class F>
void with_count(std::size_t k, F&& f) {
    switch (k) {
        case 0: return;
        case 1: return f.template operator()<1>();
        case 2: return f.template operator()<2>();
        case 3: return f.template operator()<3>();
        case 4: return f.template operator()<4>();
        case 5: return f.template operator()<5>();
        case 6: return f.template operator()<6>();
        case 7: return f.template operator()<7>();
        case 8: return f.template operator()<8>();
        default: break;
    }
    DUNMO_CHECK(false, "written-out product over {} columns (at most {})", k, kFewColumns);
}

}  // namespace

void columns_update(const double* x, const double* p, const double* d, std::size_t k, std::size_t n,
                    double* r, double* q) {
    if (k > kFewColumns) {
        blas::dgemv_colmajor(false, n, k, 1.0, x, n, d, 1.0, r);
        if (q) blas::dgemv_colmajor(false, n, k, 1.0, p, n, d, 1.0, q);
        return;
    }
    with_count(k, [&]<std::size_t K>() {
        if (q)
            update_k<K, true>(x, p, d, n, r, q);
        else
            update_k<K, false>(x, p, d, n, r, q);
    });
}

void columns_dots(const double* x, std::size_t k, std::size_t n, const double* v, double scale,
                  double* out) {
    if (k > kFewColumns) return blas::dgemv_colmajor(true, n, k, scale, x, n, v, 0.0, out);
    with_count(k, [&]<std::size_t K>() { dots_k<K>(x, n, v, scale, out); });
}

}  // namespace dunmo::datafit::detail
