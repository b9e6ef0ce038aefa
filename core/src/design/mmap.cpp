// Memory-mapped matrix files. Plain loops over the mapped columns (no BLAS), in a fixed order so
// that results never depend on threading or alignment; binary32 values are widened to float64
// before any arithmetic. The column norms are summed strictly in row order, like the dense and
// sparse column scales, so that the three intakes give the same scales bit for bit.
#include "dunmo/design/mmap.hpp"

#include "column_kernels.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>
#include <type_traits>

namespace dunmo::design {

static_assert(std::endian::native == std::endian::little,
              "matrix files are little-endian and read in place");

IoError IoError::from_errno(int err) {
    return IoError(Kind::Os, format("{} (os error {})", std::system_category().message(err), err),
                   err);
}

namespace {

// The mappings the SIGBUS handler may repair: a fixed table, so that the handler reads it
// without locks or allocation. Slot s covers [begin, end) while begin != 0. Writers hold
// g_list_mutex; the handler only reads the bounds and sets `lost`.
struct MappingSlot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> lost{false};
};
// Mappings alive at once (chunk lists hold one per chunk); beyond it a mapping is unprotected.
constexpr std::size_t kMappingSlots = 4096;
MappingSlot g_slots[kMappingSlots];
std::mutex g_list_mutex;
std::size_t g_listed = 0;        // slots in use
struct sigaction g_previous {};  // the handler before ours, while ours is installed
std::uintptr_t g_page_size = 4096;

// Hands a fault on to the handler that was there before ours.
void chain_sigbus(int sig, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
        if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler == SIG_DFL || g_previous.sa_handler == SIG_IGN) {
        // the default action: on return the faulting access runs again and ends the process
        // (an ignored SIGBUS from a fault would loop forever, so it gets the default too)
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGBUS, &dfl, nullptr);
        if (info == nullptr || info->si_code <= 0) ::raise(sig);  // sent, not a fault
        return;
    }
    g_previous.sa_handler(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
    // only a fault of the memory system (si_code > 0) names an address
    if (info != nullptr && info->si_code > 0) {
        const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (MappingSlot& s : g_slots) {
            const std::uintptr_t b = s.begin.load(std::memory_order_acquire);
            if (b == 0 || addr < b || addr >= s.end.load(std::memory_order_acquire)) continue;
            // from the faulting page to the end of the mapping: zero pages at the same place
            const std::uintptr_t page = addr & ~(g_page_size - 1);
            void* fresh =
                ::mmap(reinterpret_cast<void*>(page), s.end.load(std::memory_order_relaxed) - page,
                       PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (fresh == MAP_FAILED) break;
            s.lost.store(true, std::memory_order_release);
            return;  // the read runs again and sees zeros
        }
    }
    chain_sigbus(sig, info, context);
}

// Lists [base, base + length) for the handler; installs it with the first listed mapping.
std::size_t list_mapping(const void* base, std::size_t length) {
    const std::lock_guard<std::mutex> lock(g_list_mutex);
    std::size_t slot = 0;
    while (slot < kMappingSlots && g_slots[slot].begin.load(std::memory_order_relaxed) != 0) ++slot;
    if (slot == kMappingSlots) return slot;
    if (g_listed == 0) {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0) g_page_size = static_cast<std::uintptr_t>(page);
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        if (::sigaction(SIGBUS, &sa, &g_previous) != 0) return kMappingSlots;
    }
    ++g_listed;
    MappingSlot& s = g_slots[slot];
    s.lost.store(false, std::memory_order_relaxed);
    s.end.store(reinterpret_cast<std::uintptr_t>(base) + length, std::memory_order_release);
    s.begin.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
    return slot;
}

// Removes a listed mapping (before it is unmapped); restores the previous handler with the
// last one, unless someone else replaced ours meanwhile.
void unlist_mapping(std::size_t slot) noexcept {
    const std::lock_guard<std::mutex> lock(g_list_mutex);
    g_slots[slot].begin.store(0, std::memory_order_release);
    g_slots[slot].end.store(0, std::memory_order_release);
    if (--g_listed == 0) {
        struct sigaction current {};
        if (::sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
            current.sa_sigaction == on_sigbus)
            ::sigaction(SIGBUS, &g_previous, nullptr);
    }
}

}  // namespace

FileMapping::FileMapping(const void* base, std::size_t length) : base_(base), length_(length) {
    const std::size_t slot = list_mapping(base, length);
    if (slot < kMappingSlots) slot_ = slot;
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : base_(other.base_), length_(other.length_), slot_(other.slot_) {
    other.base_ = nullptr;
    other.length_ = 0;
    other.slot_ = kNoSlot;
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        release();
        base_ = other.base_;
        length_ = other.length_;
        slot_ = other.slot_;
        other.base_ = nullptr;
        other.length_ = 0;
        other.slot_ = kNoSlot;
    }
    return *this;
}

FileMapping::~FileMapping() { release(); }

bool FileMapping::lost() const noexcept {
    return slot_ != kNoSlot && g_slots[slot_].lost.load(std::memory_order_acquire);
}

void FileMapping::release() noexcept {
    if (slot_ != kNoSlot) unlist_mapping(slot_);
    if (base_ != nullptr) ::munmap(const_cast<void*>(base_), length_);
    base_ = nullptr;
    length_ = 0;
    slot_ = kNoSlot;
}

namespace {

// Asks the kernel to start reading [p, p + bytes) of a mapping: the pages of a span about to be
// read arrive in a few large requests instead of one fault at a time.
void will_need(const void* p, std::size_t bytes) {
    if (bytes == 0) return;
    const auto page = static_cast<std::uintptr_t>(g_page_size);
    const auto begin = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
    // advice only: a failure changes no result
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
}

// How far a pass over the file asks ahead of the column it reads.
constexpr std::size_t kReadAheadBytes = std::size_t{4} << 20;

// Closes the descriptor on every path out of open().
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

template <class T>
constexpr const char* kTypeName = std::is_same_v<T, double> ? "f64" : "f32";

// Opens and maps the whole file; checks the size against n * p values of T.
template <class T>
FileMapping map_matrix_file(const std::string& path, std::size_t n, std::size_t p) {
    constexpr std::size_t w = sizeof(T);
    // The path reaches the system as a C string: an embedded NUL would silently cut it.
    if (path.find('\0') != std::string::npos)
        throw IoError(IoError::Kind::InvalidInput, "file name contained an unexpected NUL byte");

    int fd = -1;
    do {
        // O_NONBLOCK: a FIFO must not block the open; it fails at mmap instead.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw IoError::from_errno(errno);
    FdGuard guard{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError::from_errno(errno);
    if (st.st_size < 0)
        throw IoError(IoError::Kind::InvalidData,
                      "memory map length overflows the signed size type");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        size > std::numeric_limits<std::size_t>::max())
        throw IoError(IoError::Kind::InvalidData,
                      "memory map length overflows the signed size type");

    const std::size_t length = size == 0 ? 1 : static_cast<std::size_t>(size);
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) throw IoError::from_errno(errno);
    FileMapping mapping(base, length);  // unmapped again if a check below fails
    // No read-around on faults: the kernel would fetch up to the device's read-ahead (often
    // megabytes) around every page a column read touches, far more than a column's span in
    // a chunk or a row block. Every read asks for its own span instead (want / want_ahead).
    (void)::madvise(base, length, MADV_RANDOM);

    std::size_t n_values = 0;
    std::size_t expected = 0;
    if (__builtin_mul_overflow(n, p, &n_values) || __builtin_mul_overflow(n_values, w, &expected))
        throw IoError(IoError::Kind::InvalidInput,
                      format("n_samples * n_features * {} overflowed", w));
    if (size != expected)
        throw IoError(IoError::Kind::InvalidData,
                      format("file size {} bytes does not match expected {} bytes for "
                             "n_samples={} n_features={} {}",
                             size, expected, n, p, kTypeName<T>));
    if (size != 0 && reinterpret_cast<std::uintptr_t>(base) % w != 0)
        throw IoError(IoError::Kind::InvalidData,
                      format("memory mapping is not {}-byte aligned (cannot reinterpret as {})", w,
                             kTypeName<T>));
    return mapping;
}

}  // namespace

template <class T>
MmapMatrixT<T> MmapMatrixT<T>::open(const std::string& path, std::size_t n_samples,
                                    std::size_t n_features) {
    return MmapMatrixT(map_matrix_file<T>(path, n_samples, n_features), path, n_samples,
                       n_features);
}

template <class T>
void MmapMatrixT<T>::throw_changed_size() const {
    throw ValueError(format("matrix file {} changed size during the call", path_));
}

template <class T>
MmapMatrixT<T>::MmapMatrixT(FileMapping mapping, std::string path, std::size_t n_samples,
                            std::size_t n_features)
    : mapping_(std::move(mapping)),
      path_(std::move(path)),
      values_(static_cast<const T*>(mapping_.base())),
      n_samples_(n_samples),
      n_features_(n_features),
      col_sq_norms_(n_features, 0.0) {
    // the one pass over the file made at open: sum of squares of each column, in row order
    for (std::size_t j = 0; j < n_features_; ++j) {
        want_ahead(j);
        const T* x = values_ + j * n_samples_;
        double ss = 0.0;
        for (std::size_t i = 0; i < n_samples_; ++i) {
            const double v = static_cast<double>(x[i]);
            ss += v * v;
        }
        col_sq_norms_[j] = ss;
    }
    check_intact();
}

template <class T>
void MmapMatrixT<T>::want(std::size_t j0, std::size_t j1) const {
    j1 = std::min(j1, n_features_);
    if (j0 < j1) will_need(values_ + j0 * n_samples_, (j1 - j0) * n_samples_ * sizeof(T));
}

template <class T>
void MmapMatrixT<T>::want_ahead(std::size_t j) const {
    const std::size_t ahead =
        std::max<std::size_t>(1, kReadAheadBytes / (sizeof(T) * n_samples_ + 1));
    if (j == 0)
        want(0, ahead);
    else
        want(j + ahead - 1, j + ahead);
}

template <class T>
std::size_t MmapMatrixT<T>::do_n_samples() const {
    return n_samples_;
}

template <class T>
std::size_t MmapMatrixT<T>::do_n_features() const {
    return n_features_;
}

template <class T>
Vector MmapMatrixT<T>::do_matvec(VecView v) const {
    Vector out(n_samples_, 0.0);
    double* o = out.data();
    for (std::size_t j = 0; j < n_features_; ++j) {
        const double a = v[j];
        // a zero coefficient skips its column, so its pages are never touched
        if (a == 0.0) continue;
        want(j, j + 1);
        const T* x = values_ + j * n_samples_;
        // out += a * X[:, j]
        for (std::size_t i = 0; i < n_samples_; ++i) o[i] += a * static_cast<double>(x[i]);
    }
    check_intact();
    return out;
}

template <class T>
Vector MmapMatrixT<T>::do_rmatvec(VecView r) const {
    DUNMO_CHECK(r.contiguous(), "r must be contiguous");
    Vector out(n_features_, 0.0);
    // the file in order, the next columns asked for while this one is summed
    for (std::size_t j = 0; j < n_features_; ++j) {
        want_ahead(j);
        out[j] = kernels::dot(values_ + j * n_samples_, r.data(), n_samples_);
    }
    check_intact();
    return out;
}

template <class T>
double MmapMatrixT<T>::do_col_dot(std::size_t j, VecView v) const {
    DUNMO_CHECK(v.contiguous(), "v must be contiguous");
    want(j, j + 1);
    // X[:, j] . v
    const double s = kernels::dot(values_ + j * n_samples_, v.data(), n_samples_);
    check_intact();
    return s;
}

template <class T>
double MmapMatrixT<T>::do_col_wdot(std::size_t j, VecView w, VecView v) const {
    want(j, j + 1);
    const T* x = values_ + j * n_samples_;
    // X[:, j] . (w * v)
    double s = 0.0;
    if (w.contiguous() && v.contiguous()) {
        s = kernels::wdot(x, w.data(), v.data(), n_samples_);
    } else {
        for (std::size_t i = 0; i < n_samples_; ++i) s += static_cast<double>(x[i]) * (w[i] * v[i]);
    }
    check_intact();
    return s;
}

template <class T>
double MmapMatrixT<T>::do_col_sq_norm(std::size_t j) const {
    return col_sq_norms_[j];
}

template <class T>
Matrix MmapMatrixT<T>::do_columns(std::span<const std::size_t> idx) const {
    const std::size_t k = idx.size();
    Matrix out(n_samples_, k, Layout::RowMajor);
    double* o = out.data();
    // each column's span asked for at once, not page by page as the copy faults
    for (std::size_t c = 0; c < k; ++c) want(idx[c], idx[c] + 1);
    for (std::size_t c = 0; c < k; ++c) {
        const T* x = values_ + idx[c] * n_samples_;
        for (std::size_t i = 0; i < n_samples_; ++i) o[i * k + c] = static_cast<double>(x[i]);
    }
    check_intact();
    return out;
}

template <class T>
void MmapMatrixT<T>::do_col_axpy(std::size_t j, double alpha, std::span<double> y) const {
    want(j, j + 1);
    const T* x = values_ + j * n_samples_;
    double* yp = y.data();
    // y += alpha * X[:, j]
    for (std::size_t i = 0; i < n_samples_; ++i) yp[i] = alpha * static_cast<double>(x[i]) + yp[i];
    check_intact();
}

template <class T>
bool MmapMatrixT<T>::do_reads_row_blocks() const {
    return true;
}

template <class T>
void MmapMatrixT<T>::do_read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                                  double* out, std::size_t ld) const {
    const std::size_t m = i1 - i0;
    // this block's span of every column, and the next block's (read while this one is copied)
    const std::size_t ahead = std::min(n_samples_, i1 + m) - i0;
    for (std::size_t j : cols) will_need(values_ + j * n_samples_ + i0, ahead * sizeof(T));
    for (std::size_t t = 0; t < cols.size(); ++t) {
        const T* x = values_ + cols[t] * n_samples_ + i0;
        double* o = out + t * ld;
        for (std::size_t i = 0; i < m; ++i) o[i] = static_cast<double>(x[i]);
    }
    check_intact();
}

template <class T>
bool MmapMatrixT<T>::do_holds_in_memory(std::span<const std::size_t> cols) const {
    return cols.empty();
}

template class MmapMatrixT<double>;
template class MmapMatrixT<float>;

}  // namespace dunmo::design
