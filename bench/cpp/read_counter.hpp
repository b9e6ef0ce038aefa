// Entries of one watched matrix read through BLAS (see read_counter.cpp); linked only into the
// counting build of the bench drivers (path_bench_counted).
#pragma once

#include <cstddef>

namespace read_counter {

struct Counts {
    double product = 0.0;    // entries read by gemv / gemm / syrk
    double dot = 0.0;        // entries read by column dots
    double axpy_hot = 0.0;   // column updates right after a dot of the same column
    double axpy_cold = 0.0;  // other column updates
};

void watch(const double* begin, std::size_t count);
void reset();
Counts counts();

}  // namespace read_counter
