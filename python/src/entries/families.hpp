// The function bodies each entry family exports; the module registers, in table order, the rows
// of the registration table (table.cpp) whose name one of them implements.
//
// Adding a family: write entries/<family>.cpp with one `Ref body(const Args&)` per function
// (read the converted arguments by parameter name and make the function's checks in its own
// order), export them as a span of {name, body} below, and add that span to all_bodies() in
// module.cpp. The rows, the argument conversion and the error translation already exist, and
// so do the shared steps of a path function, by axis:
//   lib/design_args.hpp  designs and length-checked arrays read from the arguments
//   lib/intake.hpp       length checks, centring, the intercept column, column scales, groups
//   lib/penalties.hpp    penalty parameter checks and builders by kind
//   lib/solver_args.hpp  solver options from the shared arguments
//   lib/path_results.hpp the (coefs, intercepts, lambdas, info) result and its info keys
#pragma once

#include <span>

#include "lib/entry.hpp"

namespace dunmo::py {

std::span<const EntryBody> ls_dense_bodies();
std::span<const EntryBody> ls_sparse_bodies();
std::span<const EntryBody> ls_file_bodies();

// Dense least-squares group, sparse-group and bridge paths (ls_dense_group.cpp).
std::span<const EntryBody> ls_dense_group_bodies();

// Multitask least-squares paths, dense and CSC (multitask.cpp).
std::span<const EntryBody> multitask_bodies();

// Multinomial logistic paths, dense and CSC (multinomial.cpp).
std::span<const EntryBody> multinomial_bodies();

// The generalized-linear path functions of every design and penalty (glm.cpp).
std::span<const EntryBody> glm_bodies();

// Graphical lasso and joint graphical lasso (glasso.cpp).
std::span<const EntryBody> glasso_bodies();

}  // namespace dunmo::py
