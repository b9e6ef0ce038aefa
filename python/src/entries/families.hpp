// The function bodies each entry family exports; the module registers, in table order, the rows
// of the registration table (table.cpp) whose name one of them implements.
//
// Adding a family: write entries/<family>.cpp with one `Ref body(const Args&)` per function
// (read the converted arguments by parameter name; throw dunmo::ValueError for the function's
// checks; build the result with lib/results.hpp), export them as a span of {name, body}
// below, and add that span to all_bodies() in module.cpp. The rows, the argument conversion and
// the error translation already exist.
#pragma once

#include <span>

#include "lib/entry.hpp"

namespace dunmo::py {

std::span<const EntryBody> ls_dense_bodies();
std::span<const EntryBody> ls_sparse_bodies();
std::span<const EntryBody> ls_file_bodies();

// Dense least-squares group, sparse-group and bridge paths (ls_dense_group.cpp).
std::span<const EntryBody> ls_dense_group_bodies();

}  // namespace dunmo::py
