// The Cox loss's exact quadratic model: Hessian products and curvatures by passes in time order.
// Legend: p sorted position, i = order[p] the sample there, b tie block, S_b the suffix sum of
// e x over the blocks from b on, E_b the sum of e x over block b's events (Efron only), both
// divided by the block's risk sum R_b and held at the block's first position.
#include "dunmo/datafit/cox_curvature.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "dunmo/cpu_features.hpp"
#include "dunmo/lanes.hpp"

namespace dunmo::datafit {

namespace {
// The per-position terms hessian_rows reads (with Efron's terms of blocks of several events
// where Apart: null otherwise).
struct FlatTerms {
    const std::size_t* order;
    const double *share, *a, *ratio, *c1;
    const double *c2, *c3, *ev, *in_block, *joined;
    std::size_t n;
};

// columns one pass of flat_rows sums together (their pointers and sums stay in registers)
constexpr std::size_t kFlatPass = 8;

// On flat terms and from kLaneMinRows samples on, hessian_times splits each pass's
// running sum into kLanes pieces of consecutive positions, run side by side from zero and
// joined by the products of the ratios over each piece: the sum's chain of dependent steps
// (several cycles each) becomes kLanes independent chains. (Each piece but the last holds
// ceil(n / kLanes) positions, so the last one is non-empty from kLanes (kLanes - 1) on.)
constexpr std::size_t kLanes = 4;
constexpr std::size_t kLaneMinRows = 256;

// f(l, p) for every lane l at each of its positions p = l m + t, t from m - 1 down (Down) or
// from 0 up, the last lane holding only its first `last` positions
template <bool Down, class F>
inline void over_lanes(std::size_t m, std::size_t last, F&& f) {
    const auto step = [&](std::size_t t, std::size_t lanes) {
        for (std::size_t l = 0; l < lanes; ++l) f(l, l * m + t);
    };
    if (Down) {
        for (std::size_t t = m; t-- > last;) step(t, kLanes - 1);
        for (std::size_t t = last; t-- > 0;) step(t, kLanes);
    } else {
        for (std::size_t t = 0; t < last; ++t) step(t, kLanes);
        for (std::size_t t = last; t < m; ++t) step(t, kLanes - 1);
    }
}

// hessian_rows position by position, K columns a pass (K = 0: k of them, at most kFlatPass)
// written to out's rows of `stride` entries; S (and E where Apart) hold n k entries.
template <std::size_t K, bool Apart>
void flat_rows(const FlatTerms& d, const double* const* xs, std::size_t kk, double* S, double* E,
               double* out, std::size_t stride) {
    const std::size_t k = K != 0 ? K : kk;
    double total[kFlatPass] = {}, events[kFlatPass] = {};
    for (std::size_t p = d.n; p-- > 0;) {
        double* Sp = S + p * k;
        const double sh = d.share[p], rt = d.ratio[p];
        for (std::size_t c = 0; c < k; ++c) {
            total[c] = sh * xs[c][p] + rt * total[c];
            Sp[c] = total[c];
        }
        if constexpr (Apart) {
            double* Ep = E + p * k;
            const double ev = d.ev[p], in = d.in_block[p];
            for (std::size_t c = 0; c < k; ++c) {
                events[c] = ev * sh * xs[c][p] + in * events[c];
                Ep[c] = events[c];
            }
        }
    }
    double cum[kFlatPass] = {}, own[kFlatPass] = {};
    for (std::size_t p = 0; p < d.n; ++p) {
        const double* Sp = S + p * k;
        double* oi = out + d.order[p] * stride;
        const double c1 = d.c1[p], a = d.a[p], sh = d.share[p], rt = d.ratio[p];
        for (std::size_t c = 0; c < k; ++c) {
            double alpha = c1 * Sp[c];
            if constexpr (Apart) {
                const double Ec = E[p * k + c];
                alpha -= d.c2[p] * Ec;
                own[c] = d.c3[p] * Ec - d.c2[p] * Sp[c] + d.joined[p] * own[c];
                oi[c] = a * xs[c][p] - sh * (cum[c] + alpha + d.ev[p] * own[c]);
            } else {
                oi[c] = a * xs[c][p] - sh * (cum[c] + alpha);
            }
            cum[c] = (cum[c] + alpha) * rt;
        }
    }
}

// Where Efron's rule weighs no events apart, hessian_times runs kWideLanes lanes as short
// vectors: the positions are stored lane by lane side by side (slot t * kWideLanes + l holds
// position l m + t), so that each step of the passes moves every lane with a few vector
// operations, and its chain of dependent steps is m = n / kWideLanes long. The lanes are
// joined as above; each lane's sums are formed in the order of the scalar passes. The slots
// past the last position hold neutral terms (share, a, c1 and v 0, ratio 1) and stay 0.
constexpr std::size_t kWideLanes = 16;

#if defined(__GNUC__)
constexpr std::size_t kQuads = kWideLanes / 4;

struct WideTerms {
    const double *share, *ratio, *prod, *c1, *a, *g;
    const std::uint32_t* order;  // each slot's sample
    std::size_t m, last;       // positions per lane, and in the last lane
};

#define DUNMO_AT(ptr) (*reinterpret_cast<QuadAt*>(ptr))
#define DUNMO_IN(ptr) (*reinterpret_cast<const QuadAt*>(ptr))

// The three passes over the slots: v in input order is read into the slots as the first pass
// reaches them (the slots past the last position take 0), (g +) a v kept in `base` for the
// last pass, which writes (g +) H v to out in input order; s holds the sums between passes.
template <bool Plus>
[[gnu::always_inline]] inline void wide_passes(const WideTerms& w, const double* v,
                                               double* __restrict base, double* __restrict s,
                                               double* out) {
    const std::size_t m = w.m, last = w.last;
    const std::uint32_t* __restrict o = w.order;
    const double* __restrict sh = w.share;
    const double* __restrict rt = w.ratio;
    const double* __restrict pr = w.prod;
    const double* __restrict c1 = w.c1;
    const double* __restrict a = w.a;
    const double* __restrict g = w.g;
    Quad t0 = {}, t1 = {}, t2 = {}, t3 = {};
    static_assert(kQuads == 4);
    // (quads by reference: a vector passed by value changes the ABI without AVX)
    const auto gather = [&](std::size_t at, Quad& q) {
        q = Quad{v[o[at]], v[o[at + 1]], v[o[at + 2]], v[o[at + 3]]};
    };
    const auto keep_base = [&](std::size_t at, const Quad& vq) {
        DUNMO_AT(base + at) = (Plus ? DUNMO_IN(g + at) : Quad{}) + DUNMO_IN(a + at) * vq;
    };
    const auto first = [&](std::size_t t, bool full) {
        const std::size_t b = t * kWideLanes;
        Quad v0, v1, v2, v3;
        gather(b, v0);
        gather(b + 4, v1);
        gather(b + 8, v2);
        gather(b + 12, v3);
        if (!full) v3[3] = 0.0;
        t0 = DUNMO_IN(sh + b) * v0 + DUNMO_IN(rt + b) * t0;
        t1 = DUNMO_IN(sh + b + 4) * v1 + DUNMO_IN(rt + b + 4) * t1;
        t2 = DUNMO_IN(sh + b + 8) * v2 + DUNMO_IN(rt + b + 8) * t2;
        t3 = DUNMO_IN(sh + b + 12) * v3 + DUNMO_IN(rt + b + 12) * t3;
        DUNMO_AT(s + b) = t0;
        DUNMO_AT(s + b + 4) = t1;
        DUNMO_AT(s + b + 8) = t2;
        DUNMO_AT(s + b + 12) = t3;
        keep_base(b, v0);
        keep_base(b + 4, v1);
        keep_base(b + 8, v2);
        keep_base(b + 12, v3);
    };
    for (std::size_t t = m; t-- > last;) first(t, false);
    for (std::size_t t = last; t-- > 0;) first(t, true);
    // the true suffix sum at each lane's end (slot l: lane l's first position)
    double at_end[kWideLanes];
    at_end[kWideLanes - 1] = 0.0;
    for (std::size_t l = kWideLanes - 1; l-- > 0;) at_end[l] = s[l + 1] + pr[l + 1] * at_end[l + 1];
    const Quad e0 = DUNMO_IN(at_end), e1 = DUNMO_IN(at_end + 4), e2 = DUNMO_IN(at_end + 8),
               e3 = DUNMO_IN(at_end + 12);
    Quad f0 = {}, f1 = {}, f2 = {}, f3 = {};
    for (std::size_t t = 0; t < m; ++t) {
        const std::size_t b = t * kWideLanes;
        const Quad p0 = DUNMO_IN(pr + b), p1 = DUNMO_IN(pr + b + 4), p2 = DUNMO_IN(pr + b + 8),
                   p3 = DUNMO_IN(pr + b + 12);
        const Quad a0 = DUNMO_IN(c1 + b) * (DUNMO_IN(s + b) + p0 * e0);
        const Quad a1 = DUNMO_IN(c1 + b + 4) * (DUNMO_IN(s + b + 4) + p1 * e1);
        const Quad a2 = DUNMO_IN(c1 + b + 8) * (DUNMO_IN(s + b + 8) + p2 * e2);
        const Quad a3 = DUNMO_IN(c1 + b + 12) * (DUNMO_IN(s + b + 12) + p3 * e3);
        f0 += a0 * p0;
        f1 += a1 * p1;
        f2 += a2 * p2;
        f3 += a3 * p3;
        DUNMO_AT(s + b) = a0;
        DUNMO_AT(s + b + 4) = a1;
        DUNMO_AT(s + b + 8) = a2;
        DUNMO_AT(s + b + 12) = a3;
    }
    double fw[kWideLanes], cum0[kWideLanes];
    DUNMO_AT(fw) = f0;
    DUNMO_AT(fw + 4) = f1;
    DUNMO_AT(fw + 8) = f2;
    DUNMO_AT(fw + 12) = f3;
    cum0[0] = 0.0;
    for (std::size_t l = 1; l < kWideLanes; ++l) cum0[l] = fw[l - 1] + pr[l - 1] * cum0[l - 1];
    Quad u0 = DUNMO_IN(cum0), u1 = DUNMO_IN(cum0 + 4), u2 = DUNMO_IN(cum0 + 8),
         u3 = DUNMO_IN(cum0 + 12);
    // (g + a v) - share (cum + alpha) (g = 0 without Plus) to each slot's sample, cum then
    // carried on by the ratio
    const auto put = [&](std::size_t at, Quad& cum, std::size_t lanes) {
        const Quad terms = cum + DUNMO_IN(s + at);
        cum = terms * DUNMO_IN(rt + at);
        const Quad r = DUNMO_IN(base + at) - DUNMO_IN(sh + at) * terms;
        for (std::size_t l = 0; l < lanes; ++l) out[o[at + l]] = r[l];
    };
    const auto step = [&](std::size_t t, std::size_t lanes) {
        const std::size_t b = t * kWideLanes;
        put(b, u0, 4);
        put(b + 4, u1, 4);
        put(b + 8, u2, 4);
        put(b + 12, u3, lanes);
    };
    for (std::size_t t = 0; t < last; ++t) step(t, 4);
    for (std::size_t t = last; t < m; ++t) step(t, 3);
}
#undef DUNMO_AT
#undef DUNMO_IN

template <bool Plus>
void wide_passes_plain(const WideTerms& w, const double* v, double* base, double* s, double* out) {
    wide_passes<Plus>(w, v, base, s, out);
}

#if defined(__x86_64__)
template <bool Plus>
__attribute__((target("avx2"))) void wide_passes_avx2(const WideTerms& w, const double* v,
                                                      double* base, double* s, double* out) {
    wide_passes<Plus>(w, v, base, s, out);
}
#endif
#endif
}  // namespace

CoxCurvatureModel::CoxCurvatureModel(const IndexVector& order, const IndexVector& block_starts,
                                     Terms terms)
    : order_(order), starts_(block_starts), t_(std::move(terms)), n_(order.size()) {
    const std::size_t nb = starts_.size() - 1;
    DUNMO_CHECK(t_.share.size() == n_ && t_.a.size() == n_ && t_.g.size() == n_ &&
                    t_.eta0.size() == n_ && t_.event.size() == n_,
                "Cox curvature: one term per sample expected");
    DUNMO_CHECK(
        t_.ratio.size() == nb && t_.c1.size() == nb && t_.c2.size() == nb && t_.c3.size() == nb,
        "Cox curvature: one term per tie block expected");
    // A block's sums are those of its positions one by one, carried on unchanged inside it:
    // ratio 1 up to its last position (which carries R_{b+1} / R_b), and c1 (c2, c3) at its
    // first position alone, 0 at the others. Where Efron's rule weighs a block's several
    // events apart, the events' sums E run beside, carried back only inside a block
    // (in_block), and so does the events' own term, carried on only inside a block (joined).
    apart_ = std::any_of(t_.c2.begin(), t_.c2.end(), [](double v) { return v != 0.0; }) ||
             std::any_of(t_.c3.begin(), t_.c3.end(), [](double v) { return v != 0.0; });
    if (nb < n_) {
        Vector ratio(n_, 1.0), c1(n_, 0.0), c2, c3;
        if (apart_) {
            c2.assign(n_, 0.0);
            c3.assign(n_, 0.0);
            in_block_.assign(n_, 1.0);
            joined_.assign(n_, 1.0);
        }
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t first = starts_[b], last = starts_[b + 1] - 1;
            ratio[last] = t_.ratio[b];
            c1[first] = t_.c1[b];
            if (!apart_) continue;
            c2[first] = t_.c2[b];
            c3[first] = t_.c3[b];
            in_block_[last] = 0.0;
            joined_[first] = 0.0;
        }
        t_.ratio = std::move(ratio);
        t_.c1 = std::move(c1);
        t_.c2 = std::move(c2);
        t_.c3 = std::move(c3);
    }
    if (apart_) {
        ev_.resize(n_);
        for (std::size_t p = 0; p < n_; ++p) ev_[p] = t_.event[p] ? 1.0 : 0.0;
    }
    q_.assign(n_, 0.0);
    scratch_.assign(n_, 0.0);
    sx_.assign(n_, 0.0);
    ex_.assign(apart_ ? n_ : 0, 0.0);
#if defined(__GNUC__)
    if (n_ >= kLaneMinRows && !apart_ && n_ <= std::numeric_limits<std::uint32_t>::max()) {
        wide_terms();
        return;
    }
#endif
    if (n_ >= kLaneMinRows) {
        // each position's product of the ratios (and of in_block) from it to its lane's end,
        // and of joined from its lane's start to it
        lane_len_ = (n_ + kLanes - 1) / kLanes;
        lane_prod_.resize(n_);
        if (apart_) {
            in_prod_.resize(n_);
            joined_prod_.resize(n_);
        }
        for (std::size_t b = 0; b < n_; b += lane_len_) {
            const std::size_t e = std::min(n_, b + lane_len_);
            double prod = 1.0, in = 1.0, joined = 1.0;
            for (std::size_t p = e; p-- > b;) {
                lane_prod_[p] = prod *= t_.ratio[p];
                if (apart_) in_prod_[p] = in *= in_block_[p];
            }
            if (apart_)
                for (std::size_t p = b; p < e; ++p) joined_prod_[p] = joined *= joined_[p];
        }
    }
}

void CoxCurvatureModel::wide_terms() {
#if defined(__GNUC__)
    // (kLaneMinRows >= kWideLanes^2: the slots past n, fewer than kWideLanes, lie in the last
    // lane)
    static_assert(kLaneMinRows >= kWideLanes * kWideLanes);
    const std::size_t m = (n_ + kWideLanes - 1) / kWideLanes, slots = m * kWideLanes;
    wide_len_ = m;
    const auto slot = [&](std::size_t p) { return (p % m) * kWideLanes + p / m; };
    const auto spread = [&](const Vector& from, Vector& to, double pad) {
        to.assign(slots, pad);
        for (std::size_t p = 0; p < n_; ++p) to[slot(p)] = from[p];
    };
    spread(t_.share, w_share_, 0.0);
    spread(t_.ratio, w_ratio_, 1.0);
    spread(t_.c1, w_c1_, 0.0);
    spread(t_.a, w_a_, 0.0);
    // each slot's sample (the slots past n: the last sample's, neither read nor written)
    w_order_.assign(slots, static_cast<std::uint32_t>(order_[n_ - 1]));
    w_g_.assign(slots, 0.0);
    for (std::size_t p = 0; p < n_; ++p) {
        w_order_[slot(p)] = static_cast<std::uint32_t>(order_[p]);
        w_g_[slot(p)] = t_.g[order_[p]];
    }
    // each slot's product of its lane's ratios from it to the lane's end
    w_prod_.assign(slots, 1.0);
    for (std::size_t l = 0; l < kWideLanes; ++l) {
        double prod = 1.0;
        for (std::size_t t = m; t-- > 0;) {
            const std::size_t j = t * kWideLanes + l;
            w_prod_[j] = prod *= w_ratio_[j];
        }
    }
    w_base_.assign(slots, 0.0);
    w_s_.assign(slots, 0.0);
#endif
}

void CoxCurvatureModel::wide_hessian_times(const double* v, double* out, bool plus) const {
#if defined(__GNUC__)
    const std::size_t m = wide_len_;
    double* base = w_base_.data();
    double* s = w_s_.data();
    const WideTerms w{w_share_.data(),
                      w_ratio_.data(),
                      w_prod_.data(),
                      w_c1_.data(),
                      w_a_.data(),
                      w_g_.data(),
                      w_order_.data(),
                      m,
                      n_ - (kWideLanes - 1) * m};
#if defined(__x86_64__)
    if (has_avx2()) {
        if (plus)
            wide_passes_avx2<true>(w, v, base, s, out);
        else
            wide_passes_avx2<false>(w, v, base, s, out);
    } else
#endif
    {
        if (plus)
            wide_passes_plain<true>(w, v, base, s, out);
        else
            wide_passes_plain<false>(w, v, base, s, out);
    }
#else
    (void)v;
    (void)out;
    (void)plus;
#endif
}

std::size_t CoxCurvatureModel::refreshed_group_size() const {
    if (wide_len_ > 0) return kWideRefreshedGroupSize;
    return lane_len_ > 0 ? kLanedRefreshedGroupSize : kRefreshedGroupSize;
}

template <bool Apart>
void CoxCurvatureModel::laned_hessian_times(const double* v, double* out,
                                            const double* plus) const {
    const std::size_t m = lane_len_, last = n_ - (kLanes - 1) * m;
    const std::size_t* o = order_.data();
    const double *sh = t_.share.data(), *rt = t_.ratio.data(), *pr = lane_prod_.data();
    const double *a = t_.a.data(), *c1 = t_.c1.data(), *c2 = t_.c2.data(), *c3 = t_.c3.data();
    const double *ev = ev_.data(), *in = in_block_.data(), *inp = in_prod_.data();
    const double *jn = joined_.data(), *jnp = joined_prod_.data();
    double* s = sx_.data();
    double* e = ex_.data();
    // the suffix sums of each lane from zero at its end: the true one at p adds
    // pr[p] * (the true sum at the lane's end); the events' sums alike, by inp
    double tot[kLanes] = {}, tev[kLanes] = {};
    over_lanes<true>(m, last, [&](std::size_t l, std::size_t p) {
        const double u = sh[p] * v[o[p]];
        tot[l] = u + rt[p] * tot[l];
        s[p] = tot[l];
        if constexpr (Apart) {
            tev[l] = ev[p] * u + in[p] * tev[l];
            e[p] = tev[l];
        }
    });
    double at_end[kLanes], ev_end[kLanes];
    at_end[kLanes - 1] = ev_end[kLanes - 1] = 0.0;
    for (std::size_t l = kLanes - 1; l-- > 0;) {
        at_end[l] = s[(l + 1) * m] + pr[(l + 1) * m] * at_end[l + 1];
        if constexpr (Apart) ev_end[l] = e[(l + 1) * m] + inp[(l + 1) * m] * ev_end[l + 1];
    }
    // s = alpha = c1 * (the true suffix sum) (- c2 * the events' sum), and each lane's forward
    // sum at its end from zero; e = the events' own term of each lane from zero at its start
    double fwd[kLanes] = {}, own[kLanes] = {};
    over_lanes<false>(m, last, [&](std::size_t l, std::size_t p) {
        const double S = s[p] + pr[p] * at_end[l];
        double alpha = c1[p] * S;
        if constexpr (Apart) {
            const double E = e[p] + inp[p] * ev_end[l];
            alpha -= c2[p] * E;
            own[l] = c3[p] * E - c2[p] * S + jn[p] * own[l];
            e[p] = own[l];
        }
        s[p] = alpha;
        fwd[l] += alpha * pr[p];
    });
    // the forward sums (and own terms) where the lanes start, then the lanes from there
    double cum[kLanes], own0[kLanes];
    cum[0] = own0[0] = 0.0;
    for (std::size_t l = 1; l < kLanes; ++l) {
        cum[l] = fwd[l - 1] + pr[(l - 1) * m] * cum[l - 1];
        if constexpr (Apart) own0[l] = own[l - 1] + jnp[l * m - 1] * own0[l - 1];
    }
    over_lanes<false>(m, last, [&](std::size_t l, std::size_t p) {
        const std::size_t i = o[p];
        double terms = cum[l] + s[p];
        if constexpr (Apart) terms += ev[p] * (e[p] + jnp[p] * own0[l]);
        out[i] = (plus ? plus[i] : 0.0) + a[p] * v[i] - sh[p] * terms;
        cum[l] = (cum[l] + s[p]) * rt[p];
    });
}

void CoxCurvatureModel::hessian_times(const double* v, double* out) const {
    if (wide_len_ > 0) return wide_hessian_times(v, out, false);
    if (lane_len_ > 0) {
        if (apart_) return laned_hessian_times<true>(v, out, nullptr);
        return laned_hessian_times<false>(v, out, nullptr);
    }
    // the sums position by position (an Efron block of one event weighs it by 1, as
    // Breslow's); where Efron's rule weighs a block's events apart, (H v)_i of an event adds
    // its block's own term c3 E - c2 S
    double total = 0.0, events = 0.0;
    for (std::size_t p = n_; p-- > 0;) {
        const double u = t_.share[p] * v[order_[p]];
        total = u + t_.ratio[p] * total;
        sx_[p] = total;
        if (!apart_) continue;
        events = ev_[p] * u + in_block_[p] * events;
        ex_[p] = events;
    }
    double cum = 0.0, own = 0.0;
    for (std::size_t p = 0; p < n_; ++p) {
        const std::size_t i = order_[p];
        double alpha = t_.c1[p] * sx_[p];
        if (apart_) {
            alpha -= t_.c2[p] * ex_[p];
            own = t_.c3[p] * ex_[p] - t_.c2[p] * sx_[p] + joined_[p] * own;
            out[i] = t_.a[p] * v[i] - t_.share[p] * (cum + alpha + ev_[p] * own);
        } else {
            out[i] = t_.a[p] * v[i] - t_.share[p] * (cum + alpha);
        }
        cum = (cum + alpha) * t_.ratio[p];
    }
}

void CoxCurvatureModel::hessian_rows(const double* const* xs, std::size_t k, double* out) const {
    // hessian_times column by column, each sum in the same order
    DUNMO_CHECK(k <= kPrepareBlock, "Cox curvature: too many columns for one pass");
    sums_.resize(2 * n_ * kPrepareBlock);
    double* S = sums_.data();
    double* E = S + n_ * kPrepareBlock;
    const FlatTerms d{order_.data(),
                      t_.share.data(),
                      t_.a.data(),
                      t_.ratio.data(),
                      t_.c1.data(),
                      t_.c2.data(),
                      t_.c3.data(),
                      ev_.data(),
                      in_block_.data(),
                      joined_.data(),
                      n_};
    for (std::size_t c0 = 0; c0 < k; c0 += kFlatPass) {
        const std::size_t kc = std::min(kFlatPass, k - c0);
        if (apart_ && kc == kFlatPass)
            flat_rows<kFlatPass, true>(d, xs + c0, kc, S, E, out + c0, k);
        else if (apart_)
            flat_rows<0, true>(d, xs + c0, kc, S, E, out + c0, k);
        else if (kc == kFlatPass)
            flat_rows<kFlatPass, false>(d, xs + c0, kc, S, E, out + c0, k);
        else
            flat_rows<0, false>(d, xs + c0, kc, S, E, out + c0, k);
    }
}

void CoxCurvatureModel::refresh(const double* r) const {
    if (wide_len_ > 0) {
        wide_hessian_times(r, q_.data(), true);
    } else if (lane_len_ > 0 && apart_) {
        laned_hessian_times<true>(r, q_.data(), t_.g.data());
    } else if (lane_len_ > 0) {
        laned_hessian_times<false>(r, q_.data(), t_.g.data());
    } else {
        hessian_times(r, q_.data());
        for (std::size_t i = 0; i < n_; ++i) q_[i] += t_.g[i];
    }
    q_of_ = r;
}

double CoxCurvatureModel::value(VecView r) const {
    DUNMO_CHECK(r.size() == n_ && r.contiguous(), "Cox curvature: residual of n entries expected");
    hessian_times(r.data(), scratch_.data());
    // (g . r + r . H r / 2) / n
    double s = 0.0;
    for (std::size_t i = 0; i < n_; ++i) s += r[i] * (t_.g[i] + 0.5 * scratch_[i]);
    return s / static_cast<double>(n_);
}

Vector CoxCurvatureModel::init_residual(const DesignMatrix& X, VecView beta) const {
    DUNMO_CHECK_EQ(X.n_samples(), n_, "Cox curvature: design rows must equal the sample count");
    Vector r = X.matvec(beta);
    for (std::size_t i = 0; i < n_; ++i) r[i] -= t_.eta0[i];
    refresh(r.data());  // (the vector's buffer moves with it to the caller)
    return r;
}

void CoxCurvatureModel::settle(std::span<double> r) const {
    DUNMO_CHECK_EQ(r.size(), n_, "Cox curvature: residual of n entries expected");
    refresh(r.data());
}

std::optional<double> CoxCurvatureModel::curvature_ratio(std::span<const double> base_eta) const {
    if (base_eta.size() != n_) return std::nullopt;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < n_; ++i) {
        const double d = t_.eta0[i] - base_eta[i];
        if (std::isnan(d)) return std::nullopt;
        lo = std::fmin(lo, d);
        hi = std::fmax(hi, d);
    }
    // log of the whole sample's factor; Efron's events weighed apart keep it
    const double wide = hi - lo;
    if (!std::isfinite(wide)) return std::nullopt;
    const double c = std::exp(apart_ ? wide : risk_set_ratio(base_eta, lo, wide));
    if (!std::isfinite(c)) return std::nullopt;
    return c;
}

double CoxCurvatureModel::risk_set_ratio(std::span<const double> base_eta, double lo,
                                         double wide) const {
    // An event's probabilities here are p'_i = p_i e^(d_i) / m over its risk set (p at the
    // base, m = sum p_i e^(d_i)), so p'_i / p_i <= e^(max d) / m on the set, which bounds the
    // ratio of its covariances; 1 / m = sum p'_i e^(-d_i) is the suffix sum of hessian_times on
    // e^(-d), taken as e^(-lo) times the sum on e^(lo - d) <= 1. A set whose d spreads on both
    // sides of its mean gets well below e^(max d - min d).
    const std::size_t nb = starts_.size() - 1;
    double tot = 0.0, top = -std::numeric_limits<double>::infinity();
    double worst = top;
    for (std::size_t b = nb; b-- > 0;) {
        bool event = false;
        for (std::size_t p = starts_[b + 1]; p-- > starts_[b];) {
            const std::size_t i = order_[p];
            const double d = t_.eta0[i] - base_eta[i];
            tot = t_.share[p] * std::exp(lo - d) + t_.ratio[p] * tot;
            top = std::fmax(top, d);
            event = event || t_.event[p] != 0;
        }
        if (!event) continue;
        // (a sum lost to rounding falls back on the whole sample's bound)
        if (!(tot > 0.0) || !std::isfinite(tot)) return wide;
        worst = std::fmax(worst, top - lo + std::log(tot));
    }
    if (worst == -std::numeric_limits<double>::infinity()) return 0.0;  // no event: no curvature
    // (the sums' rounding: a relative error of a few n ulps)
    return std::fmin(wide, worst + 4.0 * static_cast<double>(n_) * 0x1p-52);
}

}  // namespace dunmo::datafit
