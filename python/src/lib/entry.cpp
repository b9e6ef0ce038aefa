// The call path shared by every registered function.
#include "lib/entry.hpp"

#include "lib/errors.hpp"
#include "lib/interrupts.hpp"

namespace dunmo::py {

PyObject* invoke(const Signature& sig, Body body, PyObject* args, PyObject* kwargs) noexcept {
    const CallInterrupts interrupts;
    try {
        const Args converted(sig, args, kwargs);
        return body(converted).release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace dunmo::py
