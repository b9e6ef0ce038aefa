// A matrix file that shrinks while it is mapped: reads past the new end come back as the
// ValueError "matrix file ... changed size during the call" instead of a SIGBUS that ends the
// process; faults elsewhere still reach the previous handler, which is back after the call.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "dunmo/design/chunked.hpp"
#include "dunmo/design/mmap.hpp"
#include "support/design_files.hpp"

using namespace dunmo;
using namespace dunmo::design;

namespace {

// 4096 x 4 values: 32 KiB per column, so a half-size file loses columns 2 and 3 whole.
Matrix big_matrix() {
    Matrix x(4096, 4);
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = 0; i < 4096; ++i) x(i, j) = 1.0 + static_cast<double>(i % 7 + j);
    return x;
}

// Only a file this process wrote in its own folder.
void truncate_to_half(const std::string& path) {
    if (std::filesystem::path(path).parent_path() != testref::temp_dir())
        throw std::invalid_argument("not a file of this process's folder: " + path);
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size / 2);
}

template <class F>
void expect_changed_size(const std::string& path, F&& read) {
    try {
        read();
        FAIL() << "no error after the file shrank";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.text(), "matrix file " + path + " changed size during the call");
    }
}

TEST(MmapTruncation, ReadsPastTheNewEndRaiseAndEarlierColumnsStillRead) {
    const Matrix x = big_matrix();
    const Vector ones(4096, 1.0);
    double expected0 = 0.0;
    for (std::size_t i = 0; i < 4096; ++i) expected0 += x(i, 0);
    {
        const std::string path = testref::write_matrix_file<double>("shrink64.bin", x);
        const MmapMatrix m = MmapMatrix::open(path, 4096, 4);
        truncate_to_half(path);
        EXPECT_DOUBLE_EQ(m.col_dot(0, ones), expected0);  // still in the file
        expect_changed_size(path, [&] { (void)m.col_dot(3, ones); });
        expect_changed_size(path, [&] { (void)m.col_dot(0, ones); });  // stays lost
    }
    {
        const std::string path = testref::write_matrix_file<float>("shrink32.bin", x);
        const MmapMatrixF32 m = MmapMatrixF32::open(path, 4096, 4);
        truncate_to_half(path);
        Vector y(4096, 0.0);
        expect_changed_size(path, [&] { m.col_axpy(2, 1.0, y); });
    }
    {  // a chunk list: the chunk that shrank names its file
        const std::string a = testref::write_matrix_file<double>("chunk_a.bin", x, 0, 2048);
        const std::string b = testref::write_matrix_file<double>("chunk_b.bin", x, 2048, 4096);
        std::vector<MmapMatrix> chunks;
        chunks.push_back(MmapMatrix::open(a, 2048, 4));
        chunks.push_back(MmapMatrix::open(b, 2048, 4));
        const Chunked<MmapMatrix> c(std::move(chunks));
        truncate_to_half(b);
        expect_changed_size(b, [&] { (void)c.rmatvec(ones); });
    }
}

sigjmp_buf g_jump;
volatile sig_atomic_t g_foreign_faults = 0;
void foreign_handler(int, siginfo_t*, void*) {
    g_foreign_faults = g_foreign_faults + 1;
    siglongjmp(g_jump, 1);
}

TEST(MmapTruncation, OtherFaultsReachThePreviousHandlerWhichComesBackAfterwards) {
    struct sigaction mine {
    }, before{}, after{};
    mine.sa_sigaction = foreign_handler;
    mine.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(::sigaction(SIGBUS, &mine, &before), 0);

    const Matrix x = big_matrix();
    const std::string ours = testref::write_matrix_file<double>("listed.bin", x);
    const std::string other = testref::write_matrix_file<double>("unlisted.bin", x);
    {
        const MmapMatrix m = MmapMatrix::open(ours, 4096, 4);
        // a mapping the library does not own, shrunk under it: its fault is not ours to mend
        const std::size_t len = 4096 * 4 * sizeof(double);
        FILE* f = std::fopen(other.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        void* raw = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, ::fileno(f), 0);
        std::fclose(f);
        ASSERT_NE(raw, MAP_FAILED);
        truncate_to_half(other);
        volatile double sink = 0.0;
        if (sigsetjmp(g_jump, 1) == 0) sink = static_cast<const volatile double*>(raw)[3 * 4096];
        (void)sink;
        EXPECT_EQ(g_foreign_faults, 1);
        ::munmap(raw, len);
        // and ours still reads
        EXPECT_DOUBLE_EQ(m.col_sq_norms()[1],
                         m.col_dot(1, Vector(x.col(1).begin(), x.col(1).end())));
    }
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &after), 0);
    EXPECT_EQ(after.sa_sigaction, foreign_handler);  // ours is gone with the last mapping
    ::sigaction(SIGBUS, &before, nullptr);
}

}  // namespace
