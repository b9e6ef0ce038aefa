// Ctrl-C for a call on any thread. The interpreter runs its signal handlers on the main thread
// only, and a call holds the interpreter lock until it ends, so a call on another thread used to
// meet a Ctrl-C only after it returned. A count of the process's SIGINTs, kept by a small
// handler chained in front of the interpreter's own, tells a call on any thread that one came
// during it; the call then stops with KeyboardInterrupt if SIGINT's Python handler is the
// default one (which raises KeyboardInterrupt, as it still does on the main thread). Under any
// other handler the call runs on, and the handler runs on the main thread after it.
#pragma once

#include <cstdint>

#include "dunmo/interrupt.hpp"

namespace dunmo::py {

// The interrupt checks of one call, on the calling thread, with the interpreter lock held: the
// main thread's pending signal handlers run at every check, as before; on another thread a
// SIGINT that came during the call stops it as described above.
class CallInterrupts {
public:
    CallInterrupts();
    ~CallInterrupts();
    CallInterrupts(const CallInterrupts&) = delete;
    CallInterrupts& operator=(const CallInterrupts&) = delete;

private:
    std::uint64_t outer_seen_;  // the enclosing call's count (none in practice)
    InterruptScope scope_;
};

}  // namespace dunmo::py
