// The function bodies each entry family exports; the module registers the rows of the
// registration table whose name one of them implements.
#pragma once

#include <span>

#include "lib/entry.hpp"

namespace dunmo::py {

// Dense least-squares group, sparse-group and bridge paths (ls_dense_group.cpp).
std::span<const EntryBody> ls_dense_group_bodies();

}  // namespace dunmo::py
