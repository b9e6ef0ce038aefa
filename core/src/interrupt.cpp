// The per-thread interrupt hook.
#include "dunmo/interrupt.hpp"

namespace dunmo {
namespace {
thread_local InterruptHook t_hook = nullptr;
}  // namespace

// Keeps the previous hook so the destructor restores it, and scopes nest per thread.
InterruptScope::InterruptScope(InterruptHook hook) noexcept : previous_(t_hook) { t_hook = hook; }

InterruptScope::~InterruptScope() { t_hook = previous_; }

void check_interrupt() {
    // With no hook installed, this never throws.
    if (t_hook != nullptr && t_hook()) throw Interrupted();
}

}  // namespace dunmo
