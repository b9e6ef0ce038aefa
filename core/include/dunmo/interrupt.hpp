// Cooperative interruption of long calls. The caller of the library (the Python binding) installs
// a hook for its own thread; the solvers ask it between lambda values, between outer iterations
// and after bounded amounts of work inside sweeps. A hook that asks to stop ends the call with
// `Interrupted`, whose unwinding frees everything the call held. Threads without a hook (the
// pool's workers, plain C++ callers) never stop, and the checks cost them a thread-local load.
#pragma once

#include <cstddef>
#include <exception>

namespace dunmo {

// Returns true when the running call must stop. Called on the thread that installed it.
using InterruptHook = bool (*)();

// Thrown by the checks when the hook asked to stop.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "call interrupted"; }
};

// Installs `hook` for the calling thread while the scope lives (the previous one comes back).
class InterruptScope {
public:
    explicit InterruptScope(InterruptHook hook) noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptHook previous_;
};

// Asks the calling thread's hook now; throws Interrupted when it says stop. For the points
// between lambda values and outer iterations.
void check_interrupt();

// Work units (about one multiply-add each) between two asks inside sweeps: a few milliseconds.
inline constexpr std::size_t kInterruptWork = std::size_t{1} << 23;

// A work counter kept in a solver's loop: charge() is an add and a compare; the hook is asked
// once the charged work since the last ask reaches kInterruptWork.
class InterruptPoll {
public:
    void charge(std::size_t work) {
        used_ += work;
        if (used_ >= kInterruptWork) [[unlikely]] {
            used_ = 0;
            check_interrupt();
        }
    }

private:
    std::size_t used_ = 0;
};

}  // namespace dunmo
