// Offset intake and loss construction of the Poisson paths.
#include "lib/poisson_datafit.hpp"

#include "lib/responses.hpp"

namespace dunmo::py {

using datafit::PoissonLog;

// The offset is checked here, so a wrong-length or non-finite offset throws before any later
// check. A missing offset gives a builder holding none.
PoissonLogBuilder poisson_glm_factory(std::optional<VecView> offset, std::size_t n_samples) {
    return {offset_intake(offset, n_samples)};
}

std::unique_ptr<const PoissonLog> make_poisson_log_with_sample_weights(
    PoissonLogBuilder builder, Vector y, std::optional<Vector> sample_weights) {
    // offset refers into the by-value builder, so moving from *offset hands its storage to the
    // loss. The four branches pick the constructor by which of offset and sample weights are
    // present.
    std::optional<Vector>& offset = builder.offset;
    if (offset && sample_weights)
        return std::make_unique<const PoissonLog>(PoissonLog::with_sample_weights_and_offset(
            std::move(y), std::move(*sample_weights), std::move(*offset)));
    if (offset)
        return std::make_unique<const PoissonLog>(
            PoissonLog::with_offset(std::move(y), std::move(*offset)));
    if (sample_weights)
        return std::make_unique<const PoissonLog>(
            PoissonLog::with_sample_weights(std::move(y), std::move(*sample_weights)));
    return std::make_unique<const PoissonLog>(std::move(y));
}

// This is the same as the weighted form with no sample weights, so only the offset branch or the
// plain constructor can be taken.
std::unique_ptr<const PoissonLog> make_poisson_log(PoissonLogBuilder builder, Vector y) {
    return make_poisson_log_with_sample_weights(std::move(builder), std::move(y), std::nullopt);
}

}  // namespace dunmo::py
