// Result arrays over our own buffers, dictionaries and tuples.
#include "lib/results.hpp"

#include <memory>

#include "dunmo/error.hpp"

namespace dunmo::py {
namespace {

// PyCapsule_GetPointer in free_buffer must be given the same name that PyCapsule_New received, or
// it returns no pointer.
constexpr const char* kBufferCapsule = "dunmo_glm._core.buffer";

// The Buffer type here must match the one array_over boxed, so the destructor deletes the object
// with its real type.
template <class Buffer>
void free_buffer(PyObject* capsule) {
    delete static_cast<Buffer*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
}

// Moves `buffer` (a vector of doubles, or a matrix's storage) into a capsule and creates the
// array over it with the given shape and element strides; the capsule becomes the array's base.
template <class Buffer>
Ref array_over(Buffer buffer, int ndim, const npy_intp* dims, const npy_intp* elem_strides) {
    // This comes first because NumPy's function table is looked up lazily and every PyArray_ call
    // below needs it.
    ensure_numpy();
    // For example, a path with zero lambdas still gets a real pointer, so its (0,) array also
    // takes the capsule as its base.
    if (buffer.capacity() == 0) buffer.reserve(1);  // NumPy allocates its own memory for NULL
    // The buffer is moved onto the heap before its data pointer is taken; the heap object is not
    // moved again, so data stays valid for the array's life.
    auto owned = std::make_unique<Buffer>(std::move(buffer));
    double* data = owned->data();
    // If PyCapsule_New fails, Ref::check throws while `owned` still holds the buffer, and the
    // unique_ptr frees it.
    Ref capsule = Ref::check(PyCapsule_New(owned.get(), kBufferCapsule, &free_buffer<Buffer>));
    owned.release();  // the capsule frees it from now on

    // NumPy takes byte strides: element strides times sizeof(double). For example, a row-major 3×4
    // matrix with strides {4, 1} gives {32, 8}. A 1-D array leaves the second entry unused.
    npy_intp strides[2] = {0, 0};
    for (int d = 0; d < ndim; ++d) strides[d] = elem_strides[d] * npy_intp{sizeof(double)};
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);  // stolen by the call below
    if (descr == nullptr) throw PythonErrorSet{};
    // The data pointer is passed in with only NPY_ARRAY_WRITEABLE set, so NumPy does not own the
    // memory; the capsule base is what frees it.
    Ref array =
        Ref::check(PyArray_NewFromDescr(&PyArray_Type, descr, ndim, const_cast<npy_intp*>(dims),
                                        strides, data, NPY_ARRAY_WRITEABLE, nullptr));
    // PyArray_SetBaseObject steals the capsule reference, so it is released from its Ref here
    // rather than kept.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
        throw PythonErrorSet{};
    return array;
}

// A new list of n items, item i made by make(i).
template <class Make>
Ref list_of(std::size_t n, Make make) {
    // If make(i) throws partway, the list Ref drops the partly filled list.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
        Ref item = make(i);
        // PyList_SetItem steals the item reference
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0)
            throw PythonErrorSet{};
    }
    return list;
}

// This guards every size before the cast, so a size above NPY_MAX_INTP cannot wrap to a negative
// dimension.
npy_intp as_npy(std::size_t n) {
    DUNMO_CHECK(n <= static_cast<std::size_t>(NPY_MAX_INTP), "array dimension {} too large", n);
    return static_cast<npy_intp>(n);
}

}  // namespace

Ref to_numpy(std::vector<double> values) {
    const npy_intp dims[1] = {as_npy(values.size())};
    const npy_intp strides[1] = {1};
    return array_over(std::move(values), 1, dims, strides);
}

// Dims and strides are read from m before its storage is released. The size check makes sure the
// storage holds exactly rows × cols elements, so the strides cover all of it.
Ref to_numpy(Matrix m) {
    const npy_intp dims[2] = {as_npy(m.rows()), as_npy(m.cols())};
    const npy_intp strides[2] = {as_npy(m.row_stride()), as_npy(m.col_stride())};
    DUNMO_CHECK_EQ(m.size(), m.rows() * m.cols(), "matrix storage size");
    return array_over(m.release(), 2, dims, strides);
}

// Each matrix is moved out of the vector by index, leaving `matrices` emptied element by element.
Ref to_numpy_list(std::vector<Matrix> matrices) {
    return list_of(matrices.size(),
                   [&](std::size_t i) { return to_numpy(std::move(matrices[i])); });
}

Ref to_python(double v) { return Ref::check(PyFloat_FromDouble(v)); }
Ref to_python(std::uint64_t v) {
    return Ref::check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
}
Ref to_python_bool(bool v) { return Ref::check(PyBool_FromLong(v ? 1 : 0)); }

Dict::Dict() : dict_(Ref::check(PyDict_New())) {}

// The key is built with an explicit length, so string_view needs no terminating NUL.
// PyDict_SetItem adds its own references, so k and value release theirs on return.
void Dict::set(std::string_view key, Ref value) {
    Ref k =
        Ref::check(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    if (PyDict_SetItem(dict_.get(), k.get(), value.get()) < 0) throw PythonErrorSet{};
}

void Dict::set_list(std::string_view key, const std::vector<double>& values) {
    set(key, list_of(values.size(), [&](std::size_t i) { return to_python(values[i]); }));
}
// Each size_t is widened to uint64_t to pick the unsigned-long-long overload.
void Dict::set_list(std::string_view key, const std::vector<std::size_t>& values) {
    set(key,
        list_of(values.size(), [&](std::size_t i) { return to_python(std::uint64_t{values[i]}); }));
}
void Dict::set_list(std::string_view key, const std::vector<bool>& values) {
    set(key, list_of(values.size(), [&](std::size_t i) { return to_python_bool(values[i]); }));
}

// Each Ref is released into the tuple, since PyTuple_SetItem steals it, and the caller's Refs are
// left empty. An empty item is rejected before anything is stored.
Ref make_tuple(std::initializer_list<Ref*> items) {
    Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Ref* item : items) {
        DUNMO_CHECK(static_cast<bool>(*item), "result tuple item {} is empty", i);
        if (PyTuple_SetItem(tuple.get(), i++, item->release()) < 0) throw PythonErrorSet{};
    }
    return tuple;
}

}  // namespace dunmo::py
