// The function bodies each entry family exports; the module registers the rows of the
// registration table whose name one of them implements.
#pragma once

#include <span>

#include "lib/entry.hpp"

namespace dunmo::py {


}  // namespace dunmo::py
