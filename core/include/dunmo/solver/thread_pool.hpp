// The process-wide worker pool behind the parallel block solver: an ordered data-parallel map
// that blocks the caller (who works on pieces too) and carries a worker's exception back.
// Created on first use with DUNMO_NUM_THREADS threads (a positive integer; else the hardware
// thread count), never destroyed, and recreated lazily in a child after fork.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dunmo::solver {

class ThreadPool {
public:
    // n_threads counts the calling thread: n_threads - 1 workers are started (at least none).
    explicit ThreadPool(std::size_t n_threads);
    ~ThreadPool();  // stops and joins the workers (never run for the process-wide pool)
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::size_t size() const { return workers_.size() + 1; }

    // Calls body(begin, end) over contiguous pieces covering [0, n), on the workers and the
    // calling thread, and returns when every piece has ended. An exception thrown by a piece
    // is rethrown here afterwards (the one of the lowest failing piece).
    void for_each_piece(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body);

    // out[i] = f(i) for i in [0, n), in item order whatever the number of threads.
    template <class T, class F>
    std::vector<T> map(std::size_t n, F&& f) {
        std::vector<T> out(n);
        for_each_piece(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) out[i] = f(i);
        });
        return out;
    }

    struct Job;

private:
    void worker_loop();

    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> tickets_;
    bool stop_ = false;
};

// The pool's size from the environment: DUNMO_NUM_THREADS when it is a positive integer, else
// std::thread::hardware_concurrency() (at least 1).
std::size_t default_pool_size();

// The process-wide pool, created on first use.
ThreadPool& global_pool();

}  // namespace dunmo::solver
