// The Poisson datafit builders: the offset is checked and copied at the start of a call (the
// first check of every Poisson path after the SCAD shape), held while the other checks run,
// and moved into the loss once they have all passed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "dunmo/array.hpp"
#include "dunmo/datafit/poisson.hpp"

namespace dunmo::py {

// The checked offset of one call, or none.
struct PoissonLogBuilder {
    std::optional<Vector> offset;
};

// The offset intake (offset_intake: its length against n_samples, then finite values).
PoissonLogBuilder poisson_glm_factory(std::optional<VecView> offset, std::size_t n_samples);

// The loss over the checked response (and the checked sample weights, when given): the
// PoissonLog constructor that matches what is present. Consumes the builder's offset.
std::unique_ptr<const datafit::PoissonLog> make_poisson_log_with_sample_weights(
    PoissonLogBuilder builder, Vector y, std::optional<Vector> sample_weights);
std::unique_ptr<const datafit::PoissonLog> make_poisson_log(PoissonLogBuilder builder, Vector y);

}  // namespace dunmo::py
