// Translation of failures into Python exceptions at the C boundary.
//   PythonErrorSet (an error already set)     -> returned as is
//   dunmo::Interrupted (a signal handler raised) -> its exception (KeyboardInterrupt), as is
//   dunmo::ValueError, dunmo::DunmoError      -> ValueError (its text / display text)
//   dunmo::InternalError                      -> the internal-error type (BaseException subclass)
//   dunmo::OutOfMemory                        -> MemoryError with its text (what, how much)
//   std::bad_alloc, std::length_error         -> MemoryError
//   anything else                             -> SystemError
#pragma once

#include <string>

#include "lib/ref.hpp"

namespace dunmo::py {

// Sets TypeError with `text` and throws PythonErrorSet.
[[noreturn]] void raise_type_error(const std::string& text);
// Throws PythonErrorSet after a failed interpreter call when an error is set; otherwise an
// InternalError (a failing call that set nothing is a bug of ours).
[[noreturn]] void rethrow_python_error(const char* what);

// The pending Python error, taken out of the interpreter (normalized), and its restoration.
struct PendingError {
    Ref type, value, traceback;
};
PendingError fetch_error();
void restore_error(PendingError error);

// Takes the pending Python error (if any) and returns "TypeName: text"; clears it.
std::string take_error_text();

// To be called inside a catch block: sets the Python exception matching the exception being
// handled. Never throws.
void set_error_from_current_exception() noexcept;

// The internal-error exception class, created on first use (new reference) or nullptr.
PyObject* internal_error_type() noexcept;

// The module's private methods (not registered functions, not in __all__): _internal_error,
// which pickle calls to rebuild the internal-error exception in another process.
PyMethodDef* private_module_methods();

}  // namespace dunmo::py
