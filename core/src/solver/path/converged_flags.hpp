// The last word on a path's `converged` flags. The drivers' stop tests compare steps, prox steps
// or duality gaps with a tolerance; a NaN or infinite value can pass such a test (a threshold
// maps a NaN step to no move, an infinite objective stops changing), so every driver hands its
// result here before it returns.
#pragma once

#include <span>
#include <vector>

#include "dunmo/design/design_matrix.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver {

// Whether every entry of X is finite. The gradient of a loss reads every entry of X, and an
// infinite or NaN entry makes it non-finite at every point (inf * 0 is NaN): on such a design no
// lambda meets its tolerance. Columns whose squared norm is finite are; the others (an entry
// beyond 1e154 also overflows the norm) are read once more, against zeros.
bool finite_design(const design::DesignMatrix& X);

// Withdraws converged[k] where lambdas[k], objectives[k] or a coefficient of row k is not finite,
// and from every lambda when `credible` is false (a design with a non-finite entry, or options
// under which no sweep or Newton step runs).
void withdraw_unmet(const Matrix& coefs, std::span<const double> lambdas,
                    std::span<const double> objectives, std::vector<bool>& converged,
                    bool credible);

// The same on each driver's result: credible = finite_design(X) && ran.
void withdraw_unmet(CdPathResult& res, const design::DesignMatrix& X, bool ran);
void withdraw_unmet(BridgePathResult& res, const design::DesignMatrix& X, bool ran);
void withdraw_unmet(BlockLlaPathResult& res, const design::DesignMatrix& X, bool ran);
void withdraw_unmet(NewtonPathResult& res, const design::DesignMatrix& X, bool ran);
// The same on a single-lambda solve (its lambda is refused before the solve when not finite).
void withdraw_unmet(CdSolveResult& res, const design::DesignMatrix& X, bool ran);

}  // namespace dunmo::solver
