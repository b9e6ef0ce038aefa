// Declarative parameter lists of the module's functions: each parameter has a name, a
// conversion kind and the default literal shown in the text signature (empty when required).
// Plain data without Python: the registration table, argument matching and the text signatures
// are all generated from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dunmo::py {

enum class Kind : std::uint8_t {
    Float,         // binary64 through the interpreter's float conversion
    Count,         // unsigned 64-bit through the index conversion (bool accepted)
    Acceleration,  // a count, None (off) or omitted (5)
    Flag,          // True / False or a NumPy bool
    Text,          // str, as UTF-8
    F64Array1,     // float64 array with exactly 1 dimension
    F64Array2,     // float64 array with exactly 2 dimensions
    I64Array1,     // int64 array with exactly 1 dimension
    OptF64Array1,  // None (absent) or a float64 1-D array
    OptF64Array2,  // None (absent) or a float64 2-D array
    FloatList,     // a sequence of floats (not a str)
    MatrixList,    // a sequence of float64 2-D arrays (not a str)
    ChunkList,     // a sequence of (path, row count) tuples
};

struct Param {
    std::string_view name;
    Kind kind;
    std::string_view default_literal;  // as written in the signature; empty: required
    bool required() const { return default_literal.empty(); }
};

// A function's parameter list: the first n_positional parameters are positional-or-keyword
// and required; the rest are keyword-only.
struct Signature {
    std::string_view name;
    std::size_t n_positional;
    std::vector<Param> params;

    std::span<const Param> positional() const { return {params.data(), n_positional}; }
    std::span<const Param> keyword_only() const {
        return std::span<const Param>(params).subspan(n_positional);
    }
    // Index of the parameter called `name`, or params.size() when there is none.
    std::size_t index_of(std::string_view param_name) const;
};

// "name(a, b, *, c=1, d=None)"
std::string text_signature(const Signature& sig);

}  // namespace dunmo::py
