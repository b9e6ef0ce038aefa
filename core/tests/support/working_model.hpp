// Checks of a loss's working model (weights w and working response z) against the loss itself.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "dunmo/array.hpp"
#include "dunmo/datafit/glm.hpp"
#include "support/ref_designs.hpp"

namespace dunmo::testref {

// The working model's gradient w_i (eta_i - z_i) against central differences of the summed
// loss (n times the mean loss the model approximates), on an identity design.
template <class Loss>
void expect_model_gradient_is_loss_gradient(const Loss& loss, const RefDense& I, const Vector& eta,
                                            const datafit::WorkingResponse& s) {
    const double h = 1e-6, n = static_cast<double>(eta.size());
    for (std::size_t i = 0; i < eta.size(); ++i) {
        Vector up = eta, down = eta;
        up[i] += h;
        down[i] -= h;
        const double fd = n * (loss.loss(I, up) - loss.loss(I, down)) / (2.0 * h);
        EXPECT_NEAR(s.w[i] * (eta[i] - s.z[i]), fd, 1e-7) << i;
    }
}

}  // namespace dunmo::testref
