// The screens' zero test (leaves_zero) over many features in a row: for the elastic net and
// the penalties with closed coordinate terms (shrink_terms) the penalty's own arithmetic
// inline, without a virtual call per feature (a path's screens and checks run it over every
// feature at every lambda). Internal to the proximal-Newton solvers.
#pragma once

#include <cmath>
#include <cstddef>

#include "dunmo/penalty/separable.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::solver::detail {

// Whether coordinate j leaves zero under a step of length t along gradient g (a NaN gradient
// counts as leaving).
bool leaves_zero(const penalty::Penalty& pen, std::size_t j, double g, double t);

// Calls f(test) with test(j, g, t) == leaves_zero(pen, j, g, t) for every j below p.
template <class F>
decltype(auto) with_zero_test(const penalty::Penalty& pen, std::size_t p, F&& f) {
    if (const auto* en = penalty::ElasticNet::for_all_of(pen, p))
        return f([en](std::size_t j, double g, double t) {
            return std::isnan(g) || !(en->prox_unchecked(j, -t * g, t) == 0.0);
        });
    if (const penalty::ShrinkTerms* s = pen.shrink_terms();
        s && s->c.size() >= p && s->ridge.size() >= p)
        return f([s](std::size_t j, double g, double t) {
            return std::isnan(g) || !(s->prox(j, -t * g, t) == 0.0);
        });
    return f([&pen](std::size_t j, double g, double t) { return leaves_zero(pen, j, g, t); });
}

}  // namespace dunmo::solver::detail
