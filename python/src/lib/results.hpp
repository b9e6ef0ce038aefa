// Results handed back to Python: float64 arrays that take over our buffers (no copy; a capsule
// base object frees the buffer with the last array using it), per-lambda lists and scalars in
// dictionaries, and the result tuples.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "dunmo/array.hpp"
#include "lib/ref.hpp"

namespace dunmo::py {

// A new writeable 1-D float64 array over `values`' buffer.
Ref to_numpy(std::vector<double> values);
// A new writeable 2-D float64 array over the matrix' buffer, in its layout.
Ref to_numpy(Matrix m);
// A new list of such arrays, one per matrix, in order.
Ref to_numpy_list(std::vector<Matrix> matrices);

Ref to_python(double v);
Ref to_python(std::uint64_t v);
Ref to_python_bool(bool v);

// A dictionary filled in insertion order.
class Dict {
public:
    Dict();
    void set(std::string_view key, Ref value);
    void set_list(std::string_view key, const std::vector<double>& values);
    void set_list(std::string_view key, const std::vector<std::size_t>& values);
    void set_list(std::string_view key, const std::vector<bool>& values);
    Ref take() { return std::move(dict_); }

private:
    Ref dict_;
};

// A new tuple holding `items` (each must be set).
Ref make_tuple(std::initializer_list<Ref*> items);

}  // namespace dunmo::py
