// The body of a registered function and the one call path from the C entry to it:
// match and convert the arguments, run the body, translate any failure into a Python error.
#pragma once

#include <span>
#include <string_view>

#include "lib/convert.hpp"
#include "lib/ref.hpp"

namespace dunmo::py {

// A function's body: converted arguments in, the result object out (or a thrown failure).
using Body = Ref (*)(const Args&);

// What an entry family exports for each function it implements.
struct EntryBody {
    std::string_view name;
    Body body;
};

// Runs `body` for one call; returns a new reference, or nullptr with a Python error set. Only
// the unwinding of a thread that is ending passes through it.
PyObject* invoke(const Signature& sig, Body body, PyObject* args, PyObject* kwargs);

}  // namespace dunmo::py
