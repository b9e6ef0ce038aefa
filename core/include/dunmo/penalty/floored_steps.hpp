// A penalty adapter for coordinate sweeps on a model flatter than the penalty is concave.
#pragma once

#include <optional>
#include <span>

#include "dunmo/penalty/penalty.hpp"

namespace dunmo::penalty {

// A separable penalty whose coordinate steps take at least the constant
// kConcavityMargin times the term's concavity. A loss whose model curvature may vanish (Huber:
// 0 beyond delta) makes coordinate problems flatter than MCP or SCAD is concave, and their
// exact minimizer is then the far one of two basins (0 or the unpenalized point), a jump
// the loss itself does not follow: every Newton step near such a point was refused and the
// damped re-solves converged linearly. With the floor the sweeps settle at the model's
// stationary point in the current basin, the point the Newton step should reach. (The margin
// keeps each coordinate problem strictly convex; 1.05 and 2 converged the same Huber paths.)
constexpr double kConcavityMargin = 1.25;

class FlooredSteps final : public Penalty {
public:
    explicit FlooredSteps(const Penalty& pen) : pen_(pen) {}
    double value(VecView beta) const override { return pen_.value(beta); }
    std::optional<double> partial_value(std::span<const std::size_t> coords,
                                        VecView beta) const override {
        return pen_.partial_value(coords, beta);
    }
    double prox_coord(std::size_t j, double z, double t) const override {
        return pen_.prox_coord(j, z, t);
    }
    VecView weights() const override { return pen_.weights(); }
    double concavity(std::size_t j) const override { return pen_.concavity(j); }
    bool floors_curvature() const override { return true; }
    double curvature_floor(std::size_t j) const override {
        return kConcavityMargin * pen_.concavity(j);
    }

private:
    const Penalty& pen_;
};

}  // namespace dunmo::penalty
