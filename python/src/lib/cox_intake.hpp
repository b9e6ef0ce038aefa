// The survival outcome and tie rule of the Cox paths, checked before any design or loss exists:
// the tie rule from its option text, and the per-sample time and event values (with at least
// one event), so that a bad outcome is a ValueError and never an assertion of the loss.
#pragma once

#include <string_view>

#include "dunmo/array.hpp"
#include "dunmo/datafit/cox.hpp"

namespace dunmo::py {

// "breslow" or "efron", byte for byte; else ValueError "ties must be 'breslow' or 'efron'; got
// {}" with the text in its debug form (debug_quoted).
datafit::CoxTies parse_cox_ties(std::string_view ties);

// Per sample in order: time finite and >= 0 ("Cox PH requires time ≥ 0 (finite)"), then event
// 0 or 1 ("Cox PH requires event ∈ {0, 1}"); then at least one event ("Cox PH requires at
// least one event (event = 1)"). The first fault is the one reported. Walks the samples of
// `time`; `event` must hold at least as many (the callers check both lengths first).
void validate_cox_outcomes(VecView time, VecView event);

}  // namespace dunmo::py
