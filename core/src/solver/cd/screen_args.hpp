// Argument helpers shared by the scalar screens and the outer check.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>

#include "dunmo/array.hpp"
#include "dunmo/datafit/datafit.hpp"
#include "dunmo/error.hpp"

namespace dunmo::solver::detail {

using datafit::Datafit;
using design::DesignMatrix;

inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline void check_len(std::size_t have, std::size_t need, const char* what) {
    DUNMO_CHECK(have >= need, "{} of length {} shorter than {} features", what, have, need);
}

// full_grad at the residual, or the caller's copy of it
inline Vector gradient_at(const DesignMatrix& X, const Datafit& datafit, VecView residual,
                          const std::optional<VecView>& given) {
    if (!given) return datafit.full_grad(X, residual);
    DUNMO_CHECK_EQ(given->size(), X.n_features(), "given gradient length must equal n_features");
    return given->to_vector();
}

}  // namespace dunmo::solver::detail
