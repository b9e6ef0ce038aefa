// The worker pool: ordered results for any pool size, exceptions carried back after every
// piece ended, nested maps, sizing from the environment, and a forked child that uses the
// pool without deadlocking on the parent's; teams that meet at their barrier, release each
// other when one fails, and never wait for busy workers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "dunmo/error.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "support/scoped_env.hpp"

using namespace dunmo::parallel;

TEST(ThreadPool, MapKeepsItemOrderForEveryPoolSize) {
    for (std::size_t threads : {1u, 2u, 3u, 8u}) {
        ThreadPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (std::size_t n : {0u, 1u, 5u, 31u, 1000u}) {
            const auto out = pool.map<std::size_t>(n, [](std::size_t i) { return i * i; });
            ASSERT_EQ(out.size(), n);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i * i);
        }
    }
}

TEST(ThreadPool, RethrowsTheLowestFailingPieceAfterAllPiecesEnded) {
    ThreadPool pool(4);
    std::atomic<int> ran{0};
    // 8 items on 4 threads: one item per piece
    try {
        pool.for_each_piece(8, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (i == 5 || i == 2) throw std::runtime_error("item " + std::to_string(i));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++ran;
            }
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 2");
    }
    EXPECT_EQ(ran.load(), 6);  // every other piece finished before the rethrow
    // the pool stays usable
    EXPECT_EQ(pool.map<int>(3, [](std::size_t i) { return static_cast<int>(i); }),
              (std::vector<int>{0, 1, 2}));
}

TEST(ThreadPool, MapsAreSharedAsTheirWorkRepays) {
    // One thread per min_share() units of work, at most the pool; a map limited to k threads
    // runs on at most k distinct threads (1: the caller alone).
    ThreadPool pool(4);
    const std::size_t m = ThreadPool::kMinShare;
    EXPECT_EQ(pool.min_share(), m);
    for (const auto& [work, want] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 1}, {m - 1, 1}, {2 * m - 1, 1}, {2 * m, 2}, {3 * m + 5, 3}, {100 * m, 4}})
        EXPECT_EQ(pool.threads_for(work), want) << work;
    for (std::size_t threads : {1u, 2u, 3u}) {
        std::mutex mu;
        std::set<std::thread::id> ran;
        pool.for_each_piece(
            64,
            [&](std::size_t, std::size_t) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                std::lock_guard<std::mutex> lock(mu);
                ran.insert(std::this_thread::get_id());
            },
            threads);
        EXPECT_LE(ran.size(), threads);
        if (threads == 1) {
            EXPECT_EQ(ran, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
    pool.set_min_share(1);
    EXPECT_EQ(pool.threads_for(3), 3u);
}

TEST(ThreadPool, NestedMapsComplete) {
    ThreadPool pool(3);
    const auto out = pool.map<std::size_t>(6, [&](std::size_t i) {
        const auto inner = pool.map<std::size_t>(10, [&](std::size_t k) { return i + k; });
        std::size_t s = 0;
        for (auto v : inner) s += v;
        return s;
    });
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], 10 * i + 45);
}

TEST(ThreadPool, SizeFromTheEnvironment) {
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const struct {
        const char* value;
        std::size_t expect;
    } sizes[] = {{"3", 3}, {"1", 1}, {"1024", 1024}, {"", hw}, {nullptr, hw}};
    for (const auto& c : sizes) {
        const dunmo::testref::ScopedEnv env("DUNMO_NUM_THREADS", c.value);
        EXPECT_EQ(default_pool_size(), c.expect) << (c.value ? c.value : "unset");
    }
    // anything else is refused with its value, never taken for the default
    const char* refused[] = {"0",
                             "-1",
                             "-2",
                             "two",
                             "4x",
                             " 4",
                             "4 ",
                             "+4",
                             "1Q",
                             "1e3",
                             "0x10",
                             "1025",
                             "99999999999999999999999"};
    for (const char* value : refused) {
        const dunmo::testref::ScopedEnv env("DUNMO_NUM_THREADS", value);
        try {
            (void)default_pool_size();
            ADD_FAILURE() << "no error for " << value;
        } catch (const dunmo::ValueError& e) {
            EXPECT_EQ(e.text(), "DUNMO_NUM_THREADS=\"" + std::string(value) +
                                    "\" is not a thread count: an integer from 1 to 1024");
        }
    }
}

TEST(ThreadPool, AMalformedSizeCreatesNoPoolAndTheNextUseReadsItAgain) {
    (void)global_pool();  // the fork handler is in place: the child starts without a pool
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        bool refused = false;
        setenv("DUNMO_NUM_THREADS", "abc", 1);
        try {
            (void)global_pool();
        } catch (const dunmo::ValueError&) {
            refused = true;
        }
        setenv("DUNMO_NUM_THREADS", "2", 1);
        _exit(refused && global_pool().size() == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadPool, ForkedChildUsesAFreshPool) {
    // the parent's pool exists and has run work
    auto& parent = global_pool();
    EXPECT_EQ(parent.map<int>(16, [](std::size_t i) { return static_cast<int>(i); })[15], 15);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a deadlock ends the child by SIGALRM
        auto& child = global_pool();
        const auto out = child.map<int>(64, [](std::size_t i) { return static_cast<int>(2 * i); });
        _exit(out[63] == 126 && &child != &parent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadPool, TeamMembersMeetAtTheBarrier) {
    // Every round each member writes its slot, meets the others, and reads every slot of that
    // round: a barrier that let a member through early would show a stale slot.
    for (std::size_t threads : {1u, 2u, 3u, 8u}) {
        ThreadPool pool(threads);
        for (std::size_t asked : {1u, 2u, 4u, 16u}) {
            std::vector<std::size_t> slot(16, 0);
            std::atomic<int> bad{0};
            std::atomic<std::size_t> seen_size{0};
            const std::size_t size = pool.run_team(
                asked, [&](std::size_t member, std::size_t team, TeamBarrier& barrier) {
                    seen_size = team;
                    for (std::size_t round = 1; round <= 200; ++round) {
                        slot[member] = round;
                        barrier.arrive_and_wait();
                        for (std::size_t m = 0; m < team; ++m)
                            if (slot[m] != round) ++bad;
                        barrier.arrive_and_wait();
                    }
                });
            EXPECT_GE(size, 1u);
            EXPECT_LE(size, std::min(asked, threads));
            EXPECT_EQ(seen_size.load(), size);
            EXPECT_EQ(bad.load(), 0) << threads << " " << asked;
        }
    }
}

TEST(ThreadPool, TeamFailureReleasesTheOthers) {
    // A member that throws while the others wait at the barrier: they leave, and the caller
    // gets the failure once all have ended.
    ThreadPool pool(4);
    for (std::size_t failing : {0u, 2u}) {
        try {
            pool.run_team(4, [&](std::size_t member, std::size_t team, TeamBarrier& barrier) {
                if (member == failing % team) throw std::runtime_error("member failed");
                for (;;) barrier.arrive_and_wait();  // until aborted
            });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "member failed");
        }
    }
    EXPECT_EQ(pool.map<int>(3, [](std::size_t i) { return static_cast<int>(i); }),
              (std::vector<int>{0, 1, 2}));
}

TEST(ThreadPool, TeamInsideAMapDoesNotWaitForBusyWorkers) {
    // every worker is busy with the map: the nested team starts with those that join
    ThreadPool pool(3);
    const auto out = pool.map<std::size_t>(3, [&](std::size_t) {
        return pool.run_team(
            3, [](std::size_t, std::size_t, TeamBarrier& barrier) { barrier.arrive_and_wait(); });
    });
    for (std::size_t s : out) EXPECT_GE(s, 1u);
}
