// Argument matching and conversion: the positional tuple and keyword dictionary of a call are
// matched to the function's parameter list, then every argument is converted by its kind, in
// parameter order, before the function's own work starts. Arrays are read-only views of the
// caller's buffers (any strides), held for the call and never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/intake.hpp"
#include "lib/params.hpp"
#include "lib/ref.hpp"

namespace dunmo::py {

// A float64 array argument: a view of the caller's buffer, or of a private aligned copy when the
// buffer is not aligned for float64.
struct ArrayArg1 {
    Ref owner;
    VecView view;
    std::vector<double> unaligned_copy;
};
struct ArrayArg2 {
    Ref owner;
    MatrixView view;
    std::vector<double> unaligned_copy;
};
struct IndexArrayArg {
    Ref owner;
    StridedView<std::int64_t> view;
    std::vector<std::int64_t> unaligned_copy;
};

// One converted argument; monostate is an absent optional (None or omitted; for acceleration:
// None, i.e. off).
using Value = std::variant<std::monostate, double, std::uint64_t, bool, std::string, ArrayArg1,
                           ArrayArg2, IndexArrayArg, std::vector<double>, std::vector<ArrayArg2>,
                           std::vector<ChunkSpec>>;

// The converted arguments of one call, looked up by parameter name.
class Args {
public:
    // Matches and converts; failures raise the Python error (PythonErrorSet).
    Args(const Signature& sig, PyObject* args, PyObject* kwargs);

    double real(std::string_view name) const;
    std::uint64_t count(std::string_view name) const;
    std::optional<std::size_t> acceleration() const;
    bool flag(std::string_view name) const;
    const std::string& text(std::string_view name) const;
    VecView array1(std::string_view name) const;
    std::optional<VecView> opt_array1(std::string_view name) const;
    MatrixView array2(std::string_view name) const;
    std::optional<MatrixView> opt_array2(std::string_view name) const;
    StridedView<std::int64_t> index_array(std::string_view name) const;
    const std::vector<double>& float_list(std::string_view name) const;
    std::vector<MatrixView> matrix_list(std::string_view name) const;
    // The (path, row count) pairs of a chunk list, in list order.
    const std::vector<ChunkSpec>& chunk_list(std::string_view name) const;

    const Signature& signature() const { return sig_; }

private:
    const Value& value(std::string_view name) const;

    const Signature& sig_;
    std::vector<Value> values_;
};

}  // namespace dunmo::py
