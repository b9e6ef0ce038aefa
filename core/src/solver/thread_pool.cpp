// The worker pool: tickets for a job are queued, and every thread holding one (the caller
// included) claims pieces from the job's atomic counter until none is left. Pieces write only
// their own outputs, so results never depend on which thread ran which piece.
#include "dunmo/solver/thread_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>

namespace dunmo::solver {

struct ThreadPool::Job {
    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::size_t piece = 1;     // items per piece
    std::size_t n_pieces = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::vector<std::exception_ptr> errors;  // one slot per piece
    std::mutex mu;
    std::condition_variable cv;

    // Claims and runs pieces until none is left. A stale ticket (job already finished) claims
    // nothing and never touches body, which may be gone by then.
    void run() {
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

ThreadPool::ThreadPool(std::size_t n_threads) {
    const std::size_t n_workers = n_threads > 1 ? n_threads - 1 : 0;
    workers_.reserve(n_workers);
    // A thread the system refuses leaves a smaller pool (the caller always works too).
    try {
        for (std::size_t i = 0; i < n_workers; ++i) workers_.emplace_back([this] { worker_loop(); });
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
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stop_ || !tickets_.empty(); });
            if (tickets_.empty()) return;  // stop requested and nothing left
            job = std::move(tickets_.front());
            tickets_.pop_front();
        }
        job->run();
    }
}

void ThreadPool::for_each_piece(std::size_t n,
                                const std::function<void(std::size_t, std::size_t)>& body) {
    if (n == 0) return;
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->n = n;
    // A few pieces per thread balance uneven groups; single items at most.
    const std::size_t target = std::min(n, size() * 4);
    job->piece = (n + target - 1) / target;
    job->n_pieces = (n + job->piece - 1) / job->piece;
    job->errors.resize(job->n_pieces);
    const std::size_t helpers = std::min(workers_.size(), job->n_pieces - 1);
    if (helpers > 0) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Out of memory for a ticket means fewer helpers, never an early return: workers
            // holding tickets may already run pieces that read `body`.
            try {
                for (std::size_t i = 0; i < helpers; ++i) tickets_.push_back(job);
            } catch (const std::bad_alloc&) {
            }
        }
        cv_.notify_all();
    }
    job->run();
    {
        std::unique_lock<std::mutex> lock(job->mu);
        job->cv.wait(lock, [&] {
            return job->done.load(std::memory_order_acquire) == job->n_pieces;
        });
    }
    for (const auto& e : job->errors)
        if (e) std::rethrow_exception(e);
}

std::size_t default_pool_size() {
    if (const char* env = std::getenv("DUNMO_NUM_THREADS")) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(env, &end, 10);
        // Only a plain positive integer counts; anything else falls back to the hardware.
        if (errno == 0 && end != env && *end == '\0' && env[0] != '-' && v > 0)
            return static_cast<std::size_t>(std::min<unsigned long long>(v, 1024));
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

}  // namespace dunmo::solver
