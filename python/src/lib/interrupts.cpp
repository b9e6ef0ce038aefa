// The SIGINT count and the interrupt hook of every call (see interrupts.hpp).
#include "lib/interrupts.hpp"

#include <signal.h>

#include <atomic>

#include "lib/python.hpp"
#include "lib/ref.hpp"

namespace dunmo::py {
namespace {

using Handler = void (*)(int);

// Lock-free atomics only: the handler below reads and writes them.
std::atomic<std::uint64_t> g_sigints{0};
std::atomic<Handler> g_next{nullptr};  // the handler ours hands each SIGINT on to
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<Handler>::is_always_lock_free);

// The count this thread's running call started from (or last acted on).
thread_local std::uint64_t t_seen = 0;

void count_sigint(int sig) {
    g_sigints.fetch_add(1, std::memory_order_relaxed);
    if (const Handler next = g_next.load(std::memory_order_acquire)) next(sig);
}

// Puts count_sigint in front of the process's SIGINT handler when that is a plain function
// (the interpreter's, or one an embedding program chose) and not ours already. Runs at the start
// of every call: signal.signal() installs the interpreter's handler anew, replacing ours. The
// interpreter lock, held here and by signal.signal(), keeps the two from interleaving. Under
// SIG_DFL, SIG_IGN or a three-argument handler nothing is chained and nothing is counted.
void count_sigints() {
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0) return;
    const Handler h = current.sa_handler;
    if (h == &count_sigint || h == SIG_DFL || h == SIG_IGN) return;
    g_next.store(h, std::memory_order_release);
    struct sigaction mine = current;
    mine.sa_handler = &count_sigint;
    ::sigaction(SIGINT, &mine, nullptr);
}

// getattr(import(module), name), or nothing with the error cleared.
Ref module_attr(const char* module, const char* name) {
    const Ref m = Ref::steal(PyImport_ImportModule(module));
    Ref attr = m ? Ref::steal(PyObject_GetAttrString(m.get(), name)) : Ref();
    if (!attr) PyErr_Clear();
    return attr;
}

// Whether this is the thread whose signal handlers the interpreter runs; when unsure, yes (the
// call then leaves the signal to the interpreter).
bool on_main_thread() {
    const Ref main_thread = module_attr("threading", "main_thread");
    const Ref main = main_thread ? Ref::steal(PyObject_CallNoArgs(main_thread.get())) : Ref();
    const Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred() != nullptr || !ident) {
        PyErr_Clear();
        return true;
    }
    return id == PyThread_get_thread_ident();
}

// Whether SIGINT's Python handler is signal.default_int_handler, the one raising
// KeyboardInterrupt.
bool sigint_raises_keyboard_interrupt() {
    const Ref getsignal = module_attr("signal", "getsignal");
    const Ref standard = module_attr("signal", "default_int_handler");
    if (!getsignal || !standard) return false;
    const Ref handler = Ref::steal(PyObject_CallFunction(getsignal.get(), "i", SIGINT));
    if (!handler) PyErr_Clear();
    return handler && handler.get() == standard.get();
}

// The core's interrupt hook.
bool interrupt_requested() {
    // On the main thread the pending signal handlers run here; one that raised stops the call
    // with its exception set. Elsewhere this does nothing.
    if (PyErr_CheckSignals() != 0) return true;
    const std::uint64_t now = g_sigints.load(std::memory_order_relaxed);
    if (now == t_seen) return false;
    t_seen = now;
    // A SIGINT came during the call. On the main thread its handler runs at the next check
    // (it came after the one above); on another thread the default handler's verdict is ours.
    if (on_main_thread() || !sigint_raises_keyboard_interrupt()) return false;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return true;
}

}  // namespace

CallInterrupts::CallInterrupts() : outer_seen_(t_seen), scope_(&interrupt_requested) {
    count_sigints();
    t_seen = g_sigints.load(std::memory_order_relaxed);
}

CallInterrupts::~CallInterrupts() { t_seen = outer_seen_; }

}  // namespace dunmo::py
