// The call path shared by every registered function.
#include "lib/entry.hpp"

#include "dunmo/interrupt.hpp"
#include "lib/errors.hpp"

namespace dunmo::py {
namespace {

// The core's interrupt hook: runs the interpreter's pending signal handlers (the GIL is held for
// the whole call); a handler that raised (KeyboardInterrupt for Ctrl-C) stops the call, with its
// exception left set.
bool python_signal_pending() { return PyErr_CheckSignals() != 0; }

}  // namespace

PyObject* invoke(const Signature& sig, Body body, PyObject* args, PyObject* kwargs) noexcept {
    const InterruptScope interrupts(&python_signal_pending);
    try {
        const Args converted(sig, args, kwargs);
        return body(converted).release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace dunmo::py
