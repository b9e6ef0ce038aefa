// The process-wide worker pool behind the parallel group solvers: an ordered data-parallel map
// that blocks the caller (who works on pieces too) and carries a worker's exception back, and
// teams of threads that run one body at once and meet at a barrier. Created on first use with
// DUNMO_NUM_THREADS threads (from 1 to 1024; else the hardware thread count), never
// destroyed, and recreated lazily in a child after fork.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dunmo::parallel {

// Thrown by a TeamBarrier that was aborted: the members still waiting leave the team body.
struct TeamAborted {};

// A reusable barrier for the members of one team: every member calls arrive_and_wait, which
// returns once all `size` members have arrived (memory written before arriving is visible to
// every member after). Waiters spin briefly, then sleep. abort() (a member that failed) makes
// every present and later wait throw TeamAborted.
class TeamBarrier {
public:
    explicit TeamBarrier(std::size_t size) : size_(static_cast<std::uint32_t>(size)) {}
    void arrive_and_wait();
    void abort();

private:
    static constexpr std::uint32_t kAborted = 1u << 31;
    std::uint32_t size_;
    std::atomic<std::uint32_t> arrived_{0};
    std::atomic<std::uint32_t> phase_{0};  // completed rounds; kAborted once aborted
};

// What teams have been worth on a pool lately: the seconds per unit of work of sweeps run by
// the calling thread alone and by teams of each size, as moving averages. A team is preferred
// while it has been faster than one thread (or is not measured yet); one choice in
// kTeamExplore takes the other side, so that a change of the machine's load is noticed (one in
// up to kTeamExploreMax, doubling, while teams keep losing). Only speed depends on it: the
// solvers give the same numbers either way.
class TeamSpeed {
public:
    static constexpr std::size_t kTeamExplore = 32;
    static constexpr std::size_t kTeamExploreMax = 4096;
    explicit TeamSpeed(std::size_t max_team) : rate_(max_team + 1, 0.0) {}
    bool prefer_team(std::size_t size);
    // Teams whenever the work allows, whatever was measured (tests of the team paths).
    void always_team(bool on) { always_ = on; }
    // seconds per unit of work of a sweep by `size` threads (1: the caller alone)
    void record(std::size_t size, double seconds_per_unit);

private:
    std::mutex mu_;
    std::vector<double> rate_;  // by team size; 0: not measured
    std::size_t choices_ = 0;
    std::size_t gap_ = kTeamExplore;  // choices between two tries of the other side
    bool always_ = false;
};

class ThreadPool {
public:
    // n_threads counts the calling thread: n_threads - 1 workers are started (at least none).
    explicit ThreadPool(std::size_t n_threads);
    ~ThreadPool();  // stops and joins the workers (never run for the process-wide pool)
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::size_t size() const { return workers_.size() + 1; }

    // Calls body(begin, end) over contiguous pieces covering [0, n), on the calling thread and
    // up to `threads` - 1 workers (0: every worker), and returns when every piece has ended.
    // An exception thrown by a piece is rethrown here afterwards (the lowest failing piece's).
    void for_each_piece(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body,
                        std::size_t threads = 0);

    // Threads worth sharing `work` units (entries of X read) among: one per min_share() units,
    // at most size(). Decided by the work alone, so that a problem takes the same route on
    // every run; below 2 the caller does the work alone.
    std::size_t threads_for(std::size_t work) const {
        return std::max<std::size_t>(1, std::min(size(), work / min_share_));
    }
    std::size_t min_share() const { return min_share_; }
    // Tests of the shared paths lower it, so that small problems take them.
    void set_min_share(std::size_t units) { min_share_ = std::max<std::size_t>(units, 1); }
    // A member's least share of a map: a tenth of a millisecond of reads or more (waking a
    // worker costs the caller a few microseconds; KKT checks of 2e6 stored entries took half
    // the time on 4 threads, and 2e7 on 8).
    static constexpr std::size_t kMinShare = std::size_t{1} << 18;

    // out[i] = f(i) for i in [0, n), in item order whatever the number of threads.
    template <class T, class F>
    std::vector<T> map(std::size_t n, F&& f) {
        std::vector<T> out(n);
        for_each_piece(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) out[i] = f(i);
        });
        return out;
    }

    // Calls body(member, team_size, barrier) on team_size threads at once, the caller being
    // member 0, and returns when every member has returned; `barrier` is one TeamBarrier of
    // team_size members. The team is the caller and the workers that join within a short wait,
    // at most `team` threads in all (at least the caller): members wait for each other at the
    // barrier, so a worker that is busy or slow to wake is left out rather than waited for.
    // Returns the team size. A member's exception aborts the barrier and is rethrown here after
    // every member ended (the lowest member's; TeamAborted is never rethrown).
    std::size_t run_team(std::size_t team,
                         const std::function<void(std::size_t, std::size_t, TeamBarrier&)>& body);

    TeamSpeed& team_speed() { return speed_; }

    struct Task;
    struct Job;
    struct TeamJob;

private:
    void worker_loop();
    void post(const std::shared_ptr<Task>& task, std::size_t tickets);

    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Task>> tickets_;
    std::atomic<std::size_t> pending_{0};  // tickets queued (read by idle workers unlocked)
    bool stop_ = false;
    TeamSpeed speed_;
    std::size_t min_share_ = kMinShare;
};

// The most threads DUNMO_NUM_THREADS may ask for.
inline constexpr std::size_t kMaxPoolSize = 1024;

// The pool's size: DUNMO_NUM_THREADS when set and not empty (an integer from 1 to kMaxPoolSize;
// anything else is a ValueError naming the value), else std::thread::hardware_concurrency() (at
// least 1).
std::size_t default_pool_size();

// The process-wide pool, created on first use (a call that finds DUNMO_NUM_THREADS malformed
// fails and creates none; the next call reads it again).
ThreadPool& global_pool();

}  // namespace dunmo::parallel
