// The stall watch of a Newton path at a loss's clamp of eta: the lambdas whose steps cycle
// across the clamp end unconverged instead of spending every remaining step.
#pragma once

#include <cstdint>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/design/design_matrix.hpp"

namespace dunmo::solver {

using datafit::GlmDatafit;
using design::DesignMatrix;

namespace detail {

// Newton steps of one lambda that make no headway at a loss's clamp of eta (clamp_sides): beyond
// the clamp the loss is flat in eta_i and at it kinked, so the quadratic model of one side
// does not describe the other. A step stalls there when some sample sits beyond the clamp
// and the step either moves a sample across it or lowers loss + penalty by no more than a
// rounding-scale share; kStallSteps stalled steps in a row end the lambda unconverged.
// Measured on 200 x 1000 survival data: such lambdas cycle across the clamp with period two
// (or walk along a flat direction) for every remaining step, and 30 Newton steps of 2 000
// sweeps converge none of them. Losses without a clamp never stall.
class ClampStall {
public:
    static constexpr int kStallSteps = 3;
    // the decrease of loss + penalty, relative to max(1, |objective|), a step must beat
    static constexpr double kFlat = 1e-9;

    // The sides of the point a lambda starts from (once per lambda; nothing for a loss
    // without a clamp).
    void start(const DesignMatrix& X, const GlmDatafit& datafit, const Vector& beta);
    // Records a step that ended at beta, with loss + penalty f_before at its start and f_after
    // at beta; returns whether the lambda has stalled.
    bool step(const DesignMatrix& X, const GlmDatafit& datafit, const Vector& beta,
              double f_before, double f_after);
    bool stalled() const { return run_ >= kStallSteps; }
    // Whether some sample sat beyond the clamp at the last point recorded.
    bool at_clamp() const { return beyond_; }
    // Ends the lambda: no step from its point lowers the objective.
    void halt() { run_ = kStallSteps; }

private:
    bool started_ = false;
    bool clamped_ = false;
    bool beyond_ = false;
    int run_ = 0;
    std::vector<std::int8_t> sides_, next_;
};

}  // namespace detail

}  // namespace dunmo::solver
