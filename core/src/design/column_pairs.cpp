// Passes over dense columns beside several vectors (design/dense.hpp: dots_beside) and over two
// columns at once (dots_beside_two, weighted_sums_two): a read of a column from memory binds on
// the reads of the vectors beside it as much as on its own, and a second column shares them.
#include <algorithm>
#include <cstring>

#include "dunmo/cpu_features.hpp"
#include "dunmo/lanes.hpp"
#include "dunmo/design/dense.hpp"

namespace dunmo::design {

// (two pairs of lanes per sum; `ahead` asked for a line per 8 entries read)
namespace {
// dots_beside's sums over rows [i, n) one row at a time, added to out (with Acc, acc += b x).
template <bool Acc>
void dots_beside_rows(const double* x, const double* u1, const double* u2, const double* w,
                      std::size_t i, std::size_t n, double* out, double* acc, double b) {
    for (; i < n; ++i) {
        const double xw = x[i] * w[i];
        out[0] += x[i] * u1[i];
        out[1] += x[i] * u2[i];
        out[2] += xw;
        out[3] += xw * x[i];
        if constexpr (Acc) acc[i] += b * x[i];
    }
}

#if defined(__GNUC__)
// The rows a pass of dots_beside leaves past its blocks of 8 (`from` on), a pair of rows into
// the first pairs of lanes and the last row alone, then the pairs of lanes s summed into out.
template <bool Acc>
void dots_beside_rest(const double* x, const double* u1, const double* u2, const double* w,
                      std::size_t n, std::size_t from, LanePair (&s)[2][4], double* out,
                      double* acc, double b) {
    std::size_t i = from;
    const LanePair bb = {b, b};
    for (; i + 2 <= n; i += 2) {
        const LanePair xi = load_pair(x + i), xw = xi * load_pair(w + i);
        s[0][0] += xi * load_pair(u1 + i);
        s[0][1] += xi * load_pair(u2 + i);
        s[0][2] += xw;
        s[0][3] += xw * xi;
        if constexpr (Acc) {
            const LanePair a = load_pair(acc + i) + bb * xi;
            std::memcpy(acc + i, &a, sizeof a);
        }
    }
    for (int k = 0; k < 4; ++k) {
        const LanePair t = s[0][k] + s[1][k];
        out[k] = t[0] + t[1];
    }
    dots_beside_rows<Acc>(x, u1, u2, w, i, n, out, acc, b);
}
#endif

// dots_beside's pass; with Acc, acc += b x as each entry is read.
template <bool Acc>
void dots_beside_pass(const double* x, const double* u1, const double* u2, const double* w,
                      std::size_t n, double* out, const double* ahead, double* acc, double b) {
    std::size_t i = 0;
    out[0] = out[1] = out[2] = out[3] = 0.0;
#if defined(__GNUC__)
    // two pairs of lanes per sum: the adds of one pair do not wait on the other's
    LanePair s[2][4] = {};
    const LanePair bb = {b, b};
    const auto two = [&](std::size_t at, LanePair* t) {
        const LanePair xi = load_pair(x + at), xw = xi * load_pair(w + at);
        t[0] += xi * load_pair(u1 + at);
        t[1] += xi * load_pair(u2 + at);
        t[2] += xw;
        t[3] += xw * xi;
        if constexpr (Acc) {
            const LanePair a = load_pair(acc + at) + bb * xi;
            std::memcpy(acc + at, &a, sizeof a);
        }
    };
    for (; i + 8 <= n; i += 8) {
        if (ahead) __builtin_prefetch(ahead + i, 0, 2);
        two(i, s[0]);
        two(i + 2, s[1]);
        two(i + 4, s[0]);
        two(i + 6, s[1]);
    }
    dots_beside_rest<Acc>(x, u1, u2, w, n, i, s, out, acc, b);
#else
    (void)ahead;
    dots_beside_rows<Acc>(x, u1, u2, w, i, n, out, acc, b);
#endif
}

#if defined(__GNUC__) && defined(__x86_64__)
#define DUNMO_QUAD_BESIDE 1
// dots_beside_two's pass four rows at a time where the processor has AVX2: a sum's two pairs of
// lanes are the halves of one quad (rows i, i + 1 low, i + 2, i + 3 high), added in the same
// order and without fused multiply-adds, so the sums are those of dots_beside_pass to the bit.
// The pass is bound by its reads (the column from memory, the three vectors and the product
// from cache): a second column beside the first shares the reads of the vectors.
// Rows [at, at + 4) of beside_two_quad into the sums t0 and t1; Acc: bit 0, acc += b0 x0,
// bit 1, acc += b1 x1 (in that order).
template <int Acc>
__attribute__((target("avx2"), always_inline)) inline void beside_two_four(
    const double* x0, const double* x1, const double* u1, const double* u2, const double* w,
    std::size_t at, Quad* t0, Quad* t1, double* acc, Quad bq0, Quad bq1) {
    const Quad v1 = load_quad(u1 + at), v2 = load_quad(u2 + at), ww = load_quad(w + at);
    const Quad a0 = load_quad(x0 + at), a1 = load_quad(x1 + at);
    const Quad aw0 = a0 * ww, aw1 = a1 * ww;
    t0[0] += a0 * v1;
    t0[1] += a0 * v2;
    t0[2] += aw0;
    t0[3] += aw0 * a0;
    t1[0] += a1 * v1;
    t1[1] += a1 * v2;
    t1[2] += aw1;
    t1[3] += aw1 * a1;
    if constexpr (Acc != 0) {
        Quad a = load_quad(acc + at);
        if constexpr ((Acc & 1) != 0) a = a + bq0 * a0;
        if constexpr ((Acc & 2) != 0) a = a + bq1 * a1;
        std::memcpy(acc + at, &a, sizeof a);
    }
}

template <int Acc>
__attribute__((target("avx2"))) void beside_two_quad(const double* x0, const double* x1,
                                                     const double* u1, const double* u2,
                                                     const double* w, std::size_t n, double* out0,
                                                     double* out1, const double* ahead, double* acc,
                                                     double b0, double b1) {
    Quad t0[4] = {}, t1[4] = {};
    const Quad bq0 = {b0, b0, b0, b0}, bq1 = {b1, b1, b1, b1};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (ahead) __builtin_prefetch(ahead + i, 0, 2);
        beside_two_four<Acc>(x0, x1, u1, u2, w, i, t0, t1, acc, bq0, bq1);
        beside_two_four<Acc>(x0, x1, u1, u2, w, i + 4, t0, t1, acc, bq0, bq1);
    }
    LanePair s0[2][4], s1[2][4];
    for (int k = 0; k < 4; ++k) {
        s0[0][k] = LanePair{t0[k][0], t0[k][1]};
        s0[1][k] = LanePair{t0[k][2], t0[k][3]};
        s1[0][k] = LanePair{t1[k][0], t1[k][1]};
        s1[1][k] = LanePair{t1[k][2], t1[k][3]};
    }
    dots_beside_rest<(Acc & 1) != 0>(x0, u1, u2, w, n, i, s0, out0, acc, b0);
    dots_beside_rest<(Acc & 2) != 0>(x1, u1, u2, w, n, i, s1, out1, acc, b1);
}

// Rows [at, at + 4) of two_sums_quad into the dots s, squared norms q and sums a of the two
// columns, as pass_kernel<true, true, true, true, 0> sums them (lane l: rows i mod 4 = l).
__attribute__((target("avx2"), always_inline)) inline void two_sums_four(
    const double* c0, const double* c1, const double* w, const double* v, std::size_t at, Quad* s,
    Quad* q, Quad* a) {
    const Quad ww = load_quad(w + at), vv = load_quad(v + at);
    const Quad x0 = load_quad(c0 + at), x1 = load_quad(c1 + at);
    const Quad cw0 = x0 * ww, cw1 = x1 * ww;
    s[0] += cw0 * vv;
    s[1] += cw1 * vv;
    q[0] += x0 * cw0;
    q[1] += x1 * cw1;
    a[0] += cw0;
    a[1] += cw1;
}

// weighted_sums_two four rows at a time where the processor has AVX2: each column's four
// partial sums per total are the lanes of one quad, added in pass_kernel's order without fused
// multiply-adds (the rows past the last block of four into the first sum): the same numbers.
__attribute__((target("avx2"))) void two_sums_quad(const double* c0, const double* c1,
                                                   const double* w, const double* v, std::size_t n,
                                                   double* out0, double* out1,
                                                   const double* ahead) {
    Quad s[2] = {}, q[2] = {}, a[2] = {};
    std::size_t i = 0;
    if (ahead)
        for (const std::size_t head = std::min(n, kAheadEntries); i + 8 <= head; i += 8) {
            __builtin_prefetch(ahead + i, 0, 2);
            two_sums_four(c0, c1, w, v, i, s, q, a);
            two_sums_four(c0, c1, w, v, i + 4, s, q, a);
        }
    for (; i + 4 <= n; i += 4) two_sums_four(c0, c1, w, v, i, s, q, a);
    const double* c[2] = {c0, c1};
    double* out[2] = {out0, out1};
    for (int k = 0; k < 2; ++k) {
        double s0 = s[k][0], q0 = q[k][0], a0 = a[k][0];
        for (std::size_t r = i; r < n; ++r) {
            const double cw = c[k][r] * w[r];
            s0 += cw * v[r];
            q0 += c[k][r] * cw;
            a0 += cw;
        }
        out[k][0] = (s0 + s[k][1]) + (s[k][2] + s[k][3]);
        out[k][1] = (q0 + q[k][1]) + (q[k][2] + q[k][3]);
        out[k][2] = (a0 + a[k][1]) + (a[k][2] + a[k][3]);
    }
}
#endif
}  // namespace

void weighted_sums_two(const double* c0, const double* c1, const double* w, const double* v,
                       std::size_t n, double* out0, double* out1, const double* ahead) {
#if defined(DUNMO_QUAD_BESIDE)
    if (has_avx2()) return two_sums_quad(c0, c1, w, v, n, out0, out1, ahead);
#endif
    out0[0] = weighted_pass(c0, w, v, nullptr, n, nullptr, &out0[1], &out0[2], c1);
    out1[0] = weighted_pass(c1, w, v, nullptr, n, nullptr, &out1[1], &out1[2], ahead);
}

void dots_beside(const double* x, const double* u1, const double* u2, const double* w,
                 std::size_t n, double* out, const double* ahead, double* acc, double b) {
    if (acc)
        dots_beside_pass<true>(x, u1, u2, w, n, out, ahead, acc, b);
    else
        dots_beside_pass<false>(x, u1, u2, w, n, out, ahead, nullptr, 0.0);
}

void dots_beside_two(const double* x0, const double* x1, const double* u1, const double* u2,
                     const double* w, std::size_t n, double* out0, double* out1,
                     const double* ahead, double* acc, double b0, double b1) {
    const int with = acc == nullptr ? 0 : (b0 != 0.0 ? 1 : 0) | (b1 != 0.0 ? 2 : 0);
#if defined(DUNMO_QUAD_BESIDE)
    if (has_avx2()) {
        switch (with) {
            case 0: return beside_two_quad<0>(x0, x1, u1, u2, w, n, out0, out1, ahead, acc, b0, b1);
            case 1: return beside_two_quad<1>(x0, x1, u1, u2, w, n, out0, out1, ahead, acc, b0, b1);
            case 2: return beside_two_quad<2>(x0, x1, u1, u2, w, n, out0, out1, ahead, acc, b0, b1);
            default:
                return beside_two_quad<3>(x0, x1, u1, u2, w, n, out0, out1, ahead, acc, b0, b1);
        }
    }
#endif
    dots_beside(x0, u1, u2, w, n, out0, x1, (with & 1) != 0 ? acc : nullptr, b0);
    dots_beside(x1, u1, u2, w, n, out1, ahead, (with & 2) != 0 ? acc : nullptr, b1);
}

}  // namespace dunmo::design
