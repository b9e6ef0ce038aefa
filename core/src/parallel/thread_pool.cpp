// The worker pool: tickets for a task are queued, and every thread holding one runs the task.
// A map's threads (the caller included) claim pieces from the job's atomic counter until none
// is left; pieces write only their own outputs, so results never depend on which thread ran
// which piece. A team's threads join by a counter until the caller closes the team.
#include "dunmo/parallel/thread_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <charconv>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include "dunmo/env_setting.hpp"
#include "dunmo/format.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dunmo::parallel {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins of a waiting team member before it sleeps (a few tens of microseconds): the steps of a
// team are short, and sleeping costs a system call on both sides.
constexpr int kBarrierSpins = 1 << 10;
// How long a team's caller waits for workers to join before it starts with those present.
constexpr auto kJoinWait = std::chrono::microseconds(200);
// Spins of a worker that finished a task before it sleeps: a solver posts its next team soon.
constexpr int kIdleSpins = 1 << 11;

// Waits until a.load() != old: spins, then sleeps on the atomic.
template <class T>
void wait_change(const std::atomic<T>& a, T old) {
    for (int i = 0; i < kBarrierSpins; ++i) {
        if (a.load(std::memory_order_acquire) != old) return;
        cpu_relax();
    }
    while (a.load(std::memory_order_acquire) == old) a.wait(old, std::memory_order_acquire);
}

// The least and the most a caller spins for its helpers' last pieces before it sleeps (a helper
// that the scheduler parked may take a time slice).
constexpr auto kCallerMinSpin = std::chrono::microseconds(50);
constexpr auto kCallerMaxSpin = std::chrono::milliseconds(2);

// Spins until done() or for `budget` (within the bounds above); returns done(). A caller that
// waits for its helpers spins instead of sleeping: a thread that sleeps resumes slower for
// milliseconds on a virtual machine (100 sleeps of 0.1 ms made a 5 s fit on one thread
// 1.3-1.8x slower, and the KKT checks' pool maps a wide group lasso fit 1.7x slower).
template <class Done>
bool spin_until(Done&& done, std::chrono::steady_clock::duration budget) {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::clamp<std::chrono::steady_clock::duration>(budget, kCallerMinSpin, kCallerMaxSpin);
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        cpu_relax();
        if ((i & 63) == 0 && std::chrono::steady_clock::now() > deadline) return done();
    }
}

}  // namespace

struct ThreadPool::Task {
    virtual ~Task() = default;
    virtual void run() = 0;
};

struct ThreadPool::Job final : Task {
    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::size_t piece = 1;  // items per piece
    std::size_t n_pieces = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::vector<std::exception_ptr> errors;  // one slot per piece
    std::mutex mu;
    std::condition_variable cv;

    // Claims and runs pieces until none is left. A stale ticket (job already finished) claims
    // nothing and never touches body, which may be gone by then.
    void run() override {
        for (;;) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= n_pieces) return;
            const std::size_t begin = k * piece;
            const std::size_t end = std::min(n, begin + piece);
            try {
                (*body)(begin, end);
            } catch (...) {
                errors[k] = std::current_exception();
            }
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n_pieces) {
                std::lock_guard<std::mutex> lock(mu);
                cv.notify_all();
            }
        }
    }
};

struct ThreadPool::TeamJob final : Task {
    static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
    const std::function<void(std::size_t, std::size_t, TeamBarrier&)>* body = nullptr;
    std::size_t limit = 1;
    std::optional<TeamBarrier> barrier;      // made by the caller before the start
    std::atomic<std::uint64_t> state{1};     // members joined (the caller is member 0) | kClosed
    std::atomic<std::uint32_t> go{0};        // 1 once the team is closed
    std::atomic<std::uint32_t> ended{0};     // helpers whose body returned
    std::vector<std::exception_ptr> errors;  // per member

    void run_member(std::size_t member, std::size_t size) {
        try {
            (*body)(member, size, *barrier);
        } catch (const TeamAborted&) {
        } catch (...) {
            errors[member] = std::current_exception();
            barrier->abort();  // the others must not wait for this member
        }
    }

    // A worker's ticket: join unless the team is closed or full, wait for the start, run.
    void run() override {
        std::uint64_t s = state.load(std::memory_order_acquire);
        do {
            if ((s & kClosed) != 0 || s >= limit) return;  // never touches body then
        } while (!state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel));
        const auto member = static_cast<std::size_t>(s);
        wait_change(go, std::uint32_t{0});
        run_member(member,
                   static_cast<std::size_t>(state.load(std::memory_order_acquire) & ~kClosed));
        ended.fetch_add(1, std::memory_order_acq_rel);
        ended.notify_one();
    }
};

void TeamBarrier::arrive_and_wait() {
    const std::uint32_t phase = phase_.load(std::memory_order_acquire);
    if ((phase & kAborted) != 0) throw TeamAborted{};
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
        arrived_.store(0, std::memory_order_relaxed);
        // (an abort in between keeps its flag: the next wait throws)
        phase_.fetch_add(1, std::memory_order_acq_rel);
        phase_.notify_all();
        return;
    }
    wait_change(phase_, phase);
    if ((phase_.load(std::memory_order_acquire) & kAborted) != 0) throw TeamAborted{};
}

void TeamBarrier::abort() {
    phase_.fetch_or(kAborted, std::memory_order_acq_rel);
    phase_.notify_all();
}

bool TeamSpeed::prefer_team(std::size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (always_) return true;
    size = std::min(size, rate_.size() - 1);
    const double alone = rate_[1], team = rate_[size];
    if (team == 0.0) return true;
    if (alone == 0.0) return false;
    // a team must beat one thread by a margin (waking it costs the caller too)
    const bool better = team < 0.9 * alone;
    if (better) gap_ = kTeamExplore;
    if (++choices_ < gap_) return better;
    // try the other side now and then; a team that keeps losing (a loaded machine, where a
    // member that is not running stalls every step) is tried ever more rarely
    choices_ = 0;
    if (!better) gap_ = std::min(2 * gap_, kTeamExploreMax);
    return !better;
}

void TeamSpeed::record(std::size_t size, double seconds_per_unit) {
    if (!(seconds_per_unit > 0.0) || !std::isfinite(seconds_per_unit)) return;
    std::lock_guard<std::mutex> lock(mu_);
    double& r = rate_[std::min(size, rate_.size() - 1)];
    r = r == 0.0 ? seconds_per_unit : 0.7 * r + 0.3 * seconds_per_unit;
}

ThreadPool::ThreadPool(std::size_t n_threads) : speed_(std::max<std::size_t>(n_threads, 1)) {
    const std::size_t n_workers = n_threads > 1 ? n_threads - 1 : 0;
    workers_.reserve(n_workers);
    // A thread the system refuses leaves a smaller pool (the caller always works too).
    try {
        for (std::size_t i = 0; i < n_workers; ++i)
            workers_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error&) {
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::shared_ptr<Task> task;
        // after a task, look for the next one a little while before sleeping
        for (int i = 0; i < kIdleSpins && pending_.load(std::memory_order_acquire) == 0; ++i)
            cpu_relax();
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stop_ || !tickets_.empty(); });
            if (tickets_.empty()) return;  // stop requested and nothing left
            task = std::move(tickets_.front());
            tickets_.pop_front();
            pending_.store(tickets_.size(), std::memory_order_release);
        }
        task->run();
    }
}

void ThreadPool::post(const std::shared_ptr<Task>& task, std::size_t tickets) {
    if (tickets == 0) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Out of memory for a ticket means fewer helpers, never an early return: workers
        // holding tickets may already run the task.
        try {
            for (std::size_t i = 0; i < tickets; ++i) tickets_.push_back(task);
        } catch (const std::bad_alloc&) {
        }
        pending_.store(tickets_.size(), std::memory_order_release);
    }
    cv_.notify_all();
}

std::size_t ThreadPool::run_team(
    std::size_t team, const std::function<void(std::size_t, std::size_t, TeamBarrier&)>& body) {
    const std::size_t limit = std::max<std::size_t>(1, std::min(team, size()));
    if (limit == 1) {
        TeamBarrier alone(1);
        body(0, 1, alone);
        return 1;
    }
    auto job = std::make_shared<TeamJob>();
    job->body = &body;
    job->limit = limit;
    job->errors.resize(limit);
    post(job, limit - 1);
    // wait for the helpers to join, but not for long: the team may start smaller
    const auto deadline = std::chrono::steady_clock::now() + kJoinWait;
    for (int i = 0; job->state.load(std::memory_order_acquire) < limit; ++i) {
        cpu_relax();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() > deadline) break;
    }
    const std::uint64_t closed =
        job->state.fetch_or(TeamJob::kClosed, std::memory_order_acq_rel) & ~TeamJob::kClosed;
    const auto size = static_cast<std::size_t>(closed);
    job->barrier.emplace(size);
    job->go.store(1, std::memory_order_release);
    job->go.notify_all();
    const auto start = std::chrono::steady_clock::now();
    job->run_member(0, size);
    const auto helpers_ended = [&] {
        return job->ended.load(std::memory_order_acquire) + 1 >= size;
    };
    // (a member's part takes about as long as the caller's)
    spin_until(helpers_ended, std::chrono::steady_clock::now() - start);
    for (std::uint32_t done = job->ended.load(std::memory_order_acquire); done + 1 < size;
         done = job->ended.load(std::memory_order_acquire))
        wait_change(job->ended, done);
    for (const auto& e : job->errors)
        if (e) std::rethrow_exception(e);
    return size;
}

void ThreadPool::for_each_piece(std::size_t n,
                                const std::function<void(std::size_t, std::size_t)>& body,
                                std::size_t threads) {
    if (n == 0) return;
    threads = threads == 0 ? size() : std::min(threads, size());
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->n = n;
    // A few pieces per thread balance uneven groups; single items at most.
    const std::size_t target = std::min(n, threads * 4);
    job->piece = (n + target - 1) / target;
    job->n_pieces = (n + job->piece - 1) / job->piece;
    job->errors.resize(job->n_pieces);
    post(job, std::min(threads - 1, job->n_pieces - 1));
    const auto start = std::chrono::steady_clock::now();
    job->run();
    // the pieces still running elsewhere each take a fraction of what the caller ran
    const auto all_done = [&] {
        return job->done.load(std::memory_order_acquire) == job->n_pieces;
    };
    if (!spin_until(all_done, std::chrono::steady_clock::now() - start)) {
        std::unique_lock<std::mutex> lock(job->mu);
        job->cv.wait(lock,
                     [&] { return job->done.load(std::memory_order_acquire) == job->n_pieces; });
    }
    for (const auto& e : job->errors)
        if (e) std::rethrow_exception(e);
}

std::size_t default_pool_size() {
    if (const std::optional<std::string_view> env = env_setting("DUNMO_NUM_THREADS")) {
        // digits only: no sign, no spaces, no suffix
        std::size_t v = 0;
        const char* end = env->data() + env->size();
        const auto [stop, error] = std::from_chars(env->data(), end, v);
        if (error == std::errc() && stop == end && v >= 1 && v <= kMaxPoolSize) return v;
        refuse_env_setting("DUNMO_NUM_THREADS", *env,
                           format("a thread count: an integer from 1 to {}", kMaxPoolSize));
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

namespace {

// The process-wide pool. It is never deleted: its workers are never joined at exit. After a
// fork the child has none of the parent's workers (and possibly a locked pool mutex), so the
// child forgets the inherited pool (leaking it) and creates a fresh one on first use.
std::atomic<ThreadPool*> g_pool{nullptr};

void forget_pool_in_child() { g_pool.store(nullptr, std::memory_order_relaxed); }

void register_fork_handler() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, &forget_pool_in_child);
        return true;
    }();
    (void)registered;
}

}  // namespace

ThreadPool& global_pool() {
    if (ThreadPool* p = g_pool.load(std::memory_order_acquire)) return *p;
    register_fork_handler();
    auto* fresh = new ThreadPool(default_pool_size());
    ThreadPool* expected = nullptr;
    if (g_pool.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread installed its pool first
    return *expected;
}

}  // namespace dunmo::parallel
