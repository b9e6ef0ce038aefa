// Tie rule and outcome checks of the Cox paths.
#include "lib/cox_intake.hpp"

#include <cmath>

#include "dunmo/error.hpp"
#include "dunmo/format.hpp"

namespace dunmo::py {

datafit::CoxTies parse_cox_ties(std::string_view ties) {
    // The comparison is exact and case-sensitive, so "Efron" is rejected.
    if (ties == "breslow") return datafit::CoxTies::Breslow;
    if (ties == "efron") return datafit::CoxTies::Efron;
    throw ValueError(format("ties must be 'breslow' or 'efron'; got {}", debug_quoted(ties)));
}

void validate_cox_outcomes(VecView time, VecView event) {
    // event may be longer than time; only its first time.size() values are checked.
    DUNMO_CHECK(event.size() >= time.size(), "{} event values for {} times", event.size(),
                time.size());
    bool any_event = false;
    for (std::size_t i = 0; i < time.size(); ++i) {
        const double t = time[i];
        // The negated test also rejects NaN, for which every comparison is false.
        if (!(std::isfinite(t) && t >= 0.0))  // -0.0 passes, a negative subnormal does not
            throw ValueError("Cox PH requires time ≥ 0 (finite)");
        const double e = event[i];
        // A value such as 0.5 or 2 is rejected.
        if (!(e == 0.0 || e == 1.0)) throw ValueError("Cox PH requires event ∈ {0, 1}");
        // Since e is already known to be 0 or 1, e > 0.5 means e == 1.
        any_event = any_event || e > 0.5;
    }
    if (!any_event) throw ValueError("Cox PH requires at least one event (event = 1)");
}

}  // namespace dunmo::py
