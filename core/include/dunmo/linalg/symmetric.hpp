// The symmetric part of a square matrix.
#pragma once

#include "dunmo/array.hpp"

namespace dunmo::linalg {

// (A + A^T) / 2 as a column-major matrix; an entry equal to its mirror is kept bit for bit.
// The estimators fit on the symmetric parts of S and E, so which triangle holds a value (or an
// asymmetry of one ulp) does not change the answer.
Matrix symmetric_part(const MatrixView& a);

}  // namespace dunmo::linalg
