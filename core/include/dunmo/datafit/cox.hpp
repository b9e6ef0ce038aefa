// Cox partial likelihood with Breslow or Efron ties, averaged over the samples. Samples are
// sorted by time once at construction; a tie block is a run of exactly equal times. The
// surrogate is one diagonal Newton step: z and w from the exact gradient and the diagonal of
// the Hessian of the summed loss in eta (for Efron, event members of a tied block get their
// own reduced-risk sums), with every row tied (least_squares.hpp): the loss ignores a shift of
// all of eta, so the model takes that direction's curvature out (the diagonal alone
// overestimates it, and Newton steps along non-centred features come out short).
#pragma once

#include <cstdint>

#include "dunmo/datafit/glm.hpp"

namespace dunmo::datafit {

enum class CoxTies : std::uint8_t { Breslow = 0, Efron = 1 };

class CoxPH final : public GlmDatafit {
public:
    // Checks, in order: equal lengths, n >= 1, time finite >= 0 and event in {0, 1} per sample,
    // at least one event.
    CoxPH(Vector time, Vector event, CoxTies ties);

    static constexpr double kEtaClamp = 30.0;

    const IndexVector& order() const { return order_; }
    CoxTies ties() const { return ties_; }

    // Risk sums of every sorted position: S[p] = sum of e over samples with time >= time at p.
    Vector compute_s_per_sample(std::span<const double> e_sorted) const;

    WorkingResponse surrogate_at(const DesignMatrix& X, VecView beta) const override;
    double loss(const DesignMatrix& X, VecView beta) const override;

private:
    // Calls f(first, last) for every tie block [first, last) of sorted positions, in time order.
    template <class F>
    void for_each_block(F&& f) const;
    Vector sorted_exp(const Vector& eta) const;

    IndexVector order_;
    IndexVector block_starts_;  // first sorted position of every tie block, then n
    Vector time_;
    Vector event_;
    CoxTies ties_;
};

}  // namespace dunmo::datafit
