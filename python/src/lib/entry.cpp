// The call path shared by every registered function.
#include "lib/entry.hpp"

#include <cxxabi.h>

#include "lib/errors.hpp"
#include "lib/interrupts.hpp"

namespace dunmo::py {

PyObject* invoke(const Signature& sig, Body body, PyObject* args, PyObject* kwargs) {
    const CallInterrupts interrupts;
    try {
        const Args converted(sig, args, kwargs);
        return body(converted).release();
    } catch (abi::__forced_unwind&) {
        // The thread is ending (pthread_exit: the interpreter ends a daemon thread that takes
        // the lock back while it finalizes, as Python code run inside a call may); the unwind
        // must go on to the thread's start, or the process aborts.
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace dunmo::py
