// The one include of Python.h and the NumPy C API in the binding. The build defines
// Py_LIMITED_API (stable ABI, 3.11) and the NumPy target version; NumPy's function table is
// looked up lazily (numpy_api.cpp) on the first array conversion or creation, not at import.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL dunmo_numpy_api
#ifndef DUNMO_NUMPY_API_DEFINITION
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace dunmo::py {

// Makes NumPy's C API usable; a failure throws InternalError (numpy cannot be imported).
void ensure_numpy();

}  // namespace dunmo::py
