// The stall watch at a loss's clamp of eta.
#include "dunmo/solver/newton/clamp_stall.hpp"

#include <algorithm>
#include <cmath>

namespace dunmo::solver::detail {

// Runs once per watch, since started_ blocks repeats. It records which side of the clamp each
// row's eta lies on at beta, and whether any row is beyond it.
void ClampStall::start(const DesignMatrix& X, const GlmDatafit& datafit, const Vector& beta) {
    if (started_) return;
    started_ = true;
    clamped_ = datafit.clamps_eta();
    if (!clamped_) return;
    datafit.clamp_sides(X.matvec(beta), sides_);
    beyond_ = std::any_of(sides_.begin(), sides_.end(), [](std::int8_t v) { return v != 0; });
}

bool ClampStall::step(const DesignMatrix& X, const GlmDatafit& datafit, const Vector& beta,
                      double f_before, double f_after) {
    // With no clamp the watch never counts, so step always returns false.
    if (!clamped_) return false;
    datafit.clamp_sides(X.matvec(beta), next_);
    bool was_beyond = beyond_, crossed = false;
    beyond_ = false;
    for (std::size_t i = 0; i < next_.size(); ++i) {
        beyond_ = beyond_ || next_[i] != 0;
        crossed = crossed || next_[i] != sides_[i];
    }
    // A step counts as beyond when eta lay past the clamp either before or after it.
    const bool beyond = was_beyond || beyond_;
    // (a NaN objective counts as no decrease)
    const bool flat = !(f_before - f_after > kFlat * std::fmax(1.0, std::fabs(f_before)));
    // The run grows on a beyond step that moves some row's side or lowers the objective by at most
    // kFlat times max(1, |f_before|); any other step resets it to zero.
    run_ = beyond && (crossed || flat) ? run_ + 1 : 0;
    // This step's sides become the next step's reference, and the old buffer is reused.
    sides_.swap(next_);
    return stalled();
}

}  // namespace dunmo::solver::detail
