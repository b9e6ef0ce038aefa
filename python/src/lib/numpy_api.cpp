// Lazy lookup of NumPy's C API table (the only translation unit that defines it).
#define DUNMO_NUMPY_API_DEFINITION
#include "lib/python.hpp"

#include "dunmo/error.hpp"
#include "lib/errors.hpp"

namespace dunmo::py {

void ensure_numpy() {
    if (PyArray_API != nullptr) [[likely]]
        return;
    if (PyArray_ImportNumPyAPI() == 0) return;
    // Keep the interpreter's reason in the internal failure's text, then retry on the next call.
    std::string reason = take_error_text();
    PyArray_API = nullptr;
    ::dunmo::detail::internal_failure(__FILE__, __LINE__,
                                      "NumPy's C API could not be obtained: " + reason);
}

}  // namespace dunmo::py
