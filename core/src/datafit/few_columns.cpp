// Products over adjacent columns (few_columns.hpp): up to kFewColumns the column count is a
// template argument, so that the columns' pointers, changes and sums stay in registers.
#include "dunmo/datafit/few_columns.hpp"

#include <cstring>

#include "dunmo/blas.hpp"
#include "dunmo/cpu_features.hpp"
#include "dunmo/lanes.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/error.hpp"

namespace dunmo::datafit::detail {
namespace {

// rows [i, n) of update_k one by one
template <std::size_t K, bool WithP>
void update_rows(const double* x, const double* p, const double* d, std::size_t i, std::size_t n,
                 std::size_t ld, double* r, double* q) {
    for (; i < n; ++i) {
        double sx = d[0] * x[i];
        for (std::size_t c = 1; c < K; ++c) sx += d[c] * x[c * ld + i];
        r[i] += sx;
        if constexpr (WithP) {
            double sp = d[0] * p[i];
            for (std::size_t c = 1; c < K; ++c) sp += d[c] * p[c * ld + i];
            q[i] += sp;
        }
    }
}

template <std::size_t K, bool WithP>
void update_k(const double* x, const double* p, const double* d, std::size_t n, std::size_t ld,
              double* r, double* q) {
    std::size_t i = 0;
#if defined(__GNUC__)
    LanePair dd[K];
    for (std::size_t c = 0; c < K; ++c) dd[c] = LanePair{d[c], d[c]};
    for (; i + 2 <= n; i += 2) {
        LanePair sx = dd[0] * load_pair(x + i);
        for (std::size_t c = 1; c < K; ++c) sx += dd[c] * load_pair(x + c * ld + i);
        store_pair(r + i, load_pair(r + i) + sx);
        if constexpr (WithP) {
            LanePair sp = dd[0] * load_pair(p + i);
            for (std::size_t c = 1; c < K; ++c) sp += dd[c] * load_pair(p + c * ld + i);
            store_pair(q + i, load_pair(q + i) + sp);
        }
    }
#endif
    update_rows<K, WithP>(x, p, d, i, n, ld, r, q);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define DUNMO_QUAD_ROWS 1
// update_k and dots_k four rows at a time where the processor has AVX2:
// every sum is formed in the same order as there (no fused multiply-adds), so the results are
// the same to the bit. On the Cox group sweeps (2000 rows, groups of 2) these loops' loads
// and stores bind more than memory: the path takes 7% less time.
// to[i, i + 4) += sum_c dd[c] cols[c ld + i, c ld + i + 4)
template <std::size_t K>
__attribute__((target("avx2"))) inline void add_quad(const double* cols, const Quad* dd,
                                                     std::size_t ld, std::size_t i, double* to) {
    Quad a, s;
    std::memcpy(&a, cols + i, sizeof a);
    s = dd[0] * a;
    for (std::size_t c = 1; c < K; ++c) {
        std::memcpy(&a, cols + c * ld + i, sizeof a);
        s += dd[c] * a;
    }
    std::memcpy(&a, to + i, sizeof a);
    a += s;
    std::memcpy(to + i, &a, sizeof a);
}

template <std::size_t K, bool WithP>
__attribute__((target("avx2"))) void update_k_quad(const double* x, const double* p,
                                                   const double* d, std::size_t n, std::size_t ld,
                                                   double* r, double* q) {
    Quad dd[K];
    for (std::size_t c = 0; c < K; ++c) dd[c] = Quad{d[c], d[c], d[c], d[c]};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        add_quad<K>(x, dd, ld, i, r);
        if constexpr (WithP) add_quad<K>(p, dd, ld, i, q);
    }
    update_rows<K, WithP>(x, p, d, i, n, ld, r, q);
}

// dots_k, its two pairs of partial sums per column as one quad (rows i, i + 1 in the low half,
// i + 2, i + 3 in the high half): the same sums, in the same order.
// With weights w, each row's v_i is read as w_i v_i.
template <std::size_t K, bool W>
__attribute__((target("avx2"))) void dots_k_quad(const double* x, std::size_t n, std::size_t ld,
                                                 const double* w, const double* v, double scale,
                                                 double* out) {
    double s[K] = {};
    Quad acc[K] = {}, a, b;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::memcpy(&b, v + i, sizeof b);
        if constexpr (W) {
            std::memcpy(&a, w + i, sizeof a);
            b *= a;
        }
        for (std::size_t c = 0; c < K; ++c) {
            std::memcpy(&a, x + c * ld + i, sizeof a);
            acc[c] += a * b;
        }
    }
    for (std::size_t c = 0; c < K; ++c) {
        const double lo = acc[c][0] + acc[c][2], hi = acc[c][1] + acc[c][3];
        s[c] = lo + hi;
    }
    for (; i < n; ++i) {
        const double vi = W ? w[i] * v[i] : v[i];
        for (std::size_t c = 0; c < K; ++c) s[c] += x[c * ld + i] * vi;
    }
    for (std::size_t c = 0; c < K; ++c) out[c] = scale * s[c];
}

#endif

// Each column keeps two pairs of partial sums (a single running sum per column waits on its
// adds; and so the sums are those of dots_k_quad, which reads four rows at a time).
template <std::size_t K, bool W>
void dots_k(const double* x, std::size_t n, std::size_t ld, const double* w, const double* v,
            double scale, double* out) {
    constexpr std::size_t kPairs = 2;
    constexpr std::size_t kStep = 2 * kPairs;
    double s[K] = {};
    std::size_t i = 0;
#if defined(__GNUC__)
    LanePair acc[K][kPairs] = {};
    for (; i + kStep <= n; i += kStep)
        for (std::size_t h = 0; h < kPairs; ++h) {
            LanePair vv = load_pair(v + i + 2 * h);
            if constexpr (W) vv *= load_pair(w + i + 2 * h);
            for (std::size_t c = 0; c < K; ++c) acc[c][h] += load_pair(x + c * ld + i + 2 * h) * vv;
        }
    for (std::size_t c = 0; c < K; ++c) {
        LanePair a = acc[c][0];
        if constexpr (kPairs == 2) a += acc[c][1];
        s[c] = a[0] + a[1];
    }
#endif
    for (; i < n; ++i) {
        const double vi = W ? w[i] * v[i] : v[i];
        for (std::size_t c = 0; c < K; ++c) s[c] += x[c * ld + i] * vi;
    }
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
    columns_update(x, p, d, k, n, n, r, q);
}

void columns_update(const double* x, const double* p, const double* d, std::size_t k, std::size_t n,
                    std::size_t ld, double* r, double* q) {
    if (k > kFewColumns) {
        blas::dgemv_colmajor(false, n, k, 1.0, x, ld, d, 1.0, r);
        if (q) blas::dgemv_colmajor(false, n, k, 1.0, p, ld, d, 1.0, q);
        return;
    }
    with_count(k, [&]<std::size_t K>() {
#if defined(DUNMO_QUAD_ROWS)
        if (has_avx2()) {
            if (q)
                update_k_quad<K, true>(x, p, d, n, ld, r, q);
            else
                update_k_quad<K, false>(x, p, d, n, ld, r, q);
            return;
        }
#endif
        if (q)
            update_k<K, true>(x, p, d, n, ld, r, q);
        else
            update_k<K, false>(x, p, d, n, ld, r, q);
    });
}

void columns_dots(const double* x, std::size_t k, std::size_t n, const double* v, double scale,
                  double* out) {
    columns_wdots(x, k, n, n, nullptr, v, scale, out);
}

void columns_wdots(const double* x, std::size_t k, std::size_t n, std::size_t ld, const double* w,
                   const double* v, double scale, double* out) {
    if (k > kFewColumns && !w) return blas::dgemv_colmajor(true, n, k, scale, x, ld, v, 0.0, out);
    DUNMO_CHECK(k <= kFewColumns, "weighted written-out product over {} columns (at most {})", k,
                kFewColumns);
    with_count(k, [&]<std::size_t K>() {
#if defined(DUNMO_QUAD_ROWS)
        if (has_avx2()) {
            if (w) return dots_k_quad<K, true>(x, n, ld, w, v, scale, out);
            return dots_k_quad<K, false>(x, n, ld, w, v, scale, out);
        }
#endif
        if (w) return dots_k<K, true>(x, n, ld, w, v, scale, out);
        dots_k<K, false>(x, n, ld, w, v, scale, out);
    });
}

}  // namespace dunmo::datafit::detail
