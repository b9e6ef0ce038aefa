// Anderson extrapolation (Anderson 1965; for coordinate descent Bertrand & Massias 2021): the
// weights from a history's differences, their combination of any history of the same length,
// and the ring buffer of iterates the sweep schedule extrapolates from. Every solver's Anderson
// step is built from these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/blas.hpp"

namespace dunmo::solver {

// Anderson weights from the m column-major differences U (len x m, U[:, i] = h_{i+1} - h_i):
// z = (U^T U + 1e-10 dmax I)^{-1} 1 and alpha = z / sum(z), dmax the largest diagonal of U^T U.
// Nothing when U is (near) zero, the system is singular relative to dmax or sum(z) is not
// usable. Scaling U by a power of two leaves the weights unchanged, bit for bit.
std::optional<Vector> anderson_weights_of_differences(const double* U, std::size_t len,
                                                      std::size_t m);

// The two halves of anderson_extrapolate_pair: the weights alpha from the residual history
// (nothing when degenerate), and sum_i alpha_i h_{i+1} of any history of the same length.
std::optional<Vector> anderson_weights(std::span<const Vector> residuals);
Vector anderson_combine(std::span<const Vector> history, const Vector& alpha);

// Anderson combination of the latest residuals and coefficients (oldest first, equal lengths):
// weights from the residual differences, applied to both histories, so the extrapolated
// residual belongs to the extrapolated coefficients. Nothing with fewer than 3 entries or when
// the weights are degenerate.
std::optional<std::pair<Vector, Vector>> anderson_extrapolate_pair(
    std::span<const Vector> residuals, std::span<const Vector> betas);

}  // namespace dunmo::solver

namespace dunmo::solver::detail {

// An allocator whose vectors leave new entries unset on growth: for buffers whose every entry
// is written before it is read (a solve's history, allocated per solve, was cleared first).
template <class T, class A = std::allocator<T>>
class UnsetAllocator : public A {
    using traits = std::allocator_traits<A>;

public:
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U, typename traits::template rebind_alloc<U>>;
    };
    using A::A;
    template <class U>
    void construct(U* ptr) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(ptr)) U;
    }
    template <class U, class... Args>
    void construct(U* ptr, Args&&... args) {
        traits::construct(static_cast<A&>(*this), ptr, std::forward<Args>(args)...);
    }
};
using UnsetBuffer = std::vector<double, UnsetAllocator<double>>;

// Anderson extrapolation over a fixed set of coordinates (the others do not move meanwhile, so
// their differences are zero). Buffers are allocated once per solve (restart reuses them for
// the solve's next history). With `n_res` > 0 the
// residuals of the iterates are kept too: the residual is affine in beta and the weights sum
// to 1, so the same combination of them is the extrapolated point's residual up to rounding,
// at O(m n) instead of one column update per moved coordinate.
class Anderson {
public:
    Anderson(std::size_t m, std::vector<std::size_t> coords, std::size_t n_res)
        : m_(m),
          coords_(std::move(coords)),
          u_(checked_mul(coords_.size(), m, "Anderson buffer")),
          ex_(coords_.size()) {
        // m + 1 iterates of the coordinates
        checked_mul(checked_add(m, 1, "Anderson memory"), coords_.size(), "Anderson buffer");
        hist_.resize(m + 1);
        for (UnsetBuffer& h : hist_) h.resize(coords_.size());
        if (n_res > 0) {
            checked_mul(m + 1, n_res, "Anderson buffer");
            rhist_.resize(m + 1);
            for (UnsetBuffer& h : rhist_) h.resize(n_res);
        }
    }

    // A new, empty history over `coords` in the same buffers (grown where they are short):
    // every entry is written before it is read, so none is cleared.
    void restart(const std::vector<std::size_t>& coords, std::size_t n_res) {
        coords_.assign(coords.begin(), coords.end());
        const std::size_t q = coords_.size();
        checked_mul(checked_add(m_, 1, "Anderson memory"), q, "Anderson buffer");
        for (UnsetBuffer& h : hist_) h.resize(q);
        u_.resize(checked_mul(q, m_, "Anderson buffer"));
        ex_.resize(q);
        if (n_res > 0) {
            checked_mul(m_ + 1, n_res, "Anderson buffer");
            rhist_.resize(m_ + 1);
            for (UnsetBuffer& h : rhist_) h.resize(n_res);
        } else {
            rhist_.clear();
        }
        start_ = 0;
        count_ = 0;
        alpha_.reset();
    }

    const std::vector<std::size_t>& coords() const { return coords_; }
    bool full() const { return count_ == m_ + 1; }
    bool keeps_residuals() const { return !rhist_.empty(); }

    // Appends the coordinates of beta (and its residual r when residuals are kept), dropping
    // the oldest entry when full.
    void push(const Vector& beta, const Vector& r) {
        if (full()) {
            start_ = (start_ + 1) % (m_ + 1);
            --count_;
        }
        const std::size_t slot = (start_ + count_) % (m_ + 1);
        UnsetBuffer& h = hist_[slot];
        for (std::size_t c = 0; c < coords_.size(); ++c) h[c] = beta[coords_[c]];
        if (keeps_residuals()) std::copy(r.begin(), r.end(), rhist_[slot].begin());
        ++count_;
    }
    void reset(const Vector& beta, const Vector& r) {
        count_ = 0;
        start_ = 0;
        push(beta, r);
    }

    // Extrapolated coordinates, or nothing when the step is abandoned.
    // U[:, i] = H_{i+1} - H_i; z = (U^T U + 1e-10 dmax I)^{-1} 1; alpha = z / sum(z);
    // beta_ex = sum_i alpha_i H_{i+1}, the Anderson combination of the iterates, formed as
    // H_m + sum_i alpha_i (H_{i+1} - H_m) (the weights sum to 1): near convergence the weights
    // grow large (sums of |alpha_i| in the thousands) while the differences shrink, and this
    // form keeps the rounding at that of the step instead of the weights times the iterate.
    const UnsetBuffer* extrapolate() {
        const std::size_t q = coords_.size();
        for (std::size_t i = 0; i < m_; ++i) {
            const UnsetBuffer& a = at(i);
            const UnsetBuffer& b = at(i + 1);
            double* u = u_.data() + i * q;
            for (std::size_t c = 0; c < q; ++c) u[c] = b[c] - a[c];
        }
        alpha_ = anderson_weights_of_differences(u_.data(), q, m_);
        if (!alpha_) return nullptr;
        const UnsetBuffer& last = at(m_);
        std::copy(last.begin(), last.end(), ex_.begin());
        for (std::size_t i = 0; i + 1 < m_; ++i) {
            const double a = (*alpha_)[i];
            const UnsetBuffer& h = at(i + 1);
            for (std::size_t c = 0; c < q; ++c) ex_[c] += a * (h[c] - last[c]);
        }
        return &ex_;
    }

    // sum_i alpha_i R_{i+1} for the last extrapolated point (residuals kept), in the form of
    // extrapolate.
    void combined_residual(Vector& out) const {
        const UnsetBuffer& last = rhist_[slot(m_)];
        std::copy(last.begin(), last.end(), out.begin());
        for (std::size_t i = 0; i + 1 < m_; ++i) {
            const double a = (*alpha_)[i];
            const UnsetBuffer& h = rhist_[slot(i + 1)];
            for (std::size_t t = 0; t < out.size(); ++t) out[t] += a * (h[t] - last[t]);
        }
    }

private:
    std::size_t slot(std::size_t i) const { return (start_ + i) % (m_ + 1); }
    const UnsetBuffer& at(std::size_t i) const { return hist_[slot(i)]; }

    std::size_t m_;
    std::vector<std::size_t> coords_;
    std::vector<UnsetBuffer> hist_;   // ring of m + 1 iterates, oldest at start_
    std::vector<UnsetBuffer> rhist_;  // their residuals, same slots (empty when not kept)
    std::size_t start_ = 0;
    std::size_t count_ = 0;
    UnsetBuffer u_;   // q x m differences, column-major
    UnsetBuffer ex_;  // extrapolated coordinates
    std::optional<Vector> alpha_;
};

}  // namespace dunmo::solver::detail
