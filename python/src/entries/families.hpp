// The function bodies each entry family exports; the module registers the rows of the
// registration table whose name one of them implements.
#pragma once

#include <span>

#include "lib/entry.hpp"

namespace dunmo::py {

std::span<const EntryBody> ls_sparse_bodies();
std::span<const EntryBody> ls_file_bodies();


}  // namespace dunmo::py
