// Prints every row of the registration table: the text signature, then one line per parameter
// with its conversion kind, for check_table.py to compare with the naming rules.
#include <cstdio>

#include "table.hpp"

namespace {
const char* kind_name(dunmo::py::Kind k) {
    using dunmo::py::Kind;
    switch (k) {
        case Kind::Float: return "float";
        case Kind::Count: return "count";
        case Kind::Acceleration: return "acceleration";
        case Kind::Flag: return "flag";
        case Kind::Text: return "text";
        case Kind::F64Array1: return "f64_1d";
        case Kind::F64Array2: return "f64_2d";
        case Kind::I64Array1: return "i64_1d";
        case Kind::OptF64Array1: return "opt_f64_1d";
        case Kind::OptF64Array2: return "opt_f64_2d";
        case Kind::FloatList: return "float_list";
        case Kind::MatrixList: return "matrix_list";
        case Kind::ChunkList: return "chunk_list";
    }
    return "?";
}
}  // namespace

int main() {
    for (const dunmo::py::FunctionRow& row : dunmo::py::function_table()) {
        std::printf("%s\n", dunmo::py::text_signature(row.signature).c_str());
        for (const dunmo::py::Param& p : row.signature.params)
            std::printf("  %.*s %s\n", static_cast<int>(p.name.size()), p.name.data(),
                        kind_name(p.kind));
    }
    return 0;
}
