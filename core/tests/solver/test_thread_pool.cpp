// The worker pool: ordered results for any pool size, exceptions carried back after every
// piece ended, nested maps, sizing from the environment, and a forked child that uses the
// pool without deadlocking on the parent's.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "dunmo/solver/thread_pool.hpp"

using namespace dunmo::solver;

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
    const char* old = std::getenv("DUNMO_NUM_THREADS");
    const std::string saved = old ? old : "";
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const struct { const char* value; std::size_t expect; } cases[] = {
        {"3", 3}, {"1", 1}, {"0", hw}, {"-2", hw}, {"two", hw}, {"4x", hw}, {"", hw}};
    for (const auto& c : cases) {
        setenv("DUNMO_NUM_THREADS", c.value, 1);
        EXPECT_EQ(default_pool_size(), c.expect) << c.value;
    }
    if (old)
        setenv("DUNMO_NUM_THREADS", saved.c_str(), 1);
    else
        unsetenv("DUNMO_NUM_THREADS");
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
