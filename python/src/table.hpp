// The registration table: every function of the module, in registration order, with its entry
// family and parameter list. Only the rows whose family supplies a body are registered.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/params.hpp"

namespace dunmo::py {

enum class Family : std::uint8_t {
    LsDense,    // dense least squares: single-lambda, scalar, bridge and group paths
    LsSparse,   // CSC least squares
    LsFile,     // least squares on matrix files and chunk lists
    Multitask,  // multitask least squares
    Logistic,
    Poisson,
    Cox,
    Multinomial,
    Huber,
    Glasso,  // graphical lasso and joint graphical lasso
};

struct FunctionRow {
    Family family;
    Signature signature;
};

// All 97 rows, in registration order.
const std::vector<FunctionRow>& function_table();

}  // namespace dunmo::py
