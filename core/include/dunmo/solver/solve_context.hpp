// What a caller knows of its problem beside the options of a coordinate-descent solve: facts
// derived from the design and the loss, or state a path keeps across its solves. A solve reads
// it (and fills the column constants it is lent); a user never sets it.
#pragma once

#include <limits>
#include <vector>

#include "dunmo/array.hpp"

namespace dunmo::solver {

// What the scalar sweeps learn of the design's columns under one loss: per feature its constant
// (where `known`) and, for the centred column forms, its mean and whether a CSC column stores
// every row. Kept by a caller whose solves share the loss and the design (a path's
// re-weightings): each solve reads what is known and records what it takes.
struct ColumnConstants {
    Vector lipschitz, means;
    std::vector<char> known, full;
};

// The context of one solve: the default is a caller that knows nothing beyond its options.
struct SolveContext {
    // The scalar sweeps stop, unconverged, once loss + penalty falls below this: the caller's
    // bound on the values its problem can take (a Newton model below it no longer describes
    // the objective it models). -inf: none.
    double objective_floor = -std::numeric_limits<double>::infinity();
    // The columns' constants kept across the scalar solves of one loss on one design (not
    // owned; null: each solve takes its own)
    ColumnConstants* column_constants = nullptr;
    // Multitask least squares: the Gram matrix of the inner design's columns (q x q,
    // column-major), when the caller knows it; the blocked group sweeps then read it (not
    // owned)
    const Vector* inner_gram = nullptr;
    // The spreads u_j of the design's columns (solver/path/spreads.hpp), one per coefficient,
    // when the caller has them: a change d of coefficient j then counts as u_j |d| in the
    // coordinate and block solvers' stop tests (not owned; null: raw units, as the Gram-form
    // problems of the graphical lasso)
    const Vector* spreads = nullptr;
};

}  // namespace dunmo::solver
