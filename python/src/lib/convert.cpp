// Matching of a call's arguments to a parameter list and conversion of each argument by kind.
#include "lib/convert.hpp"

#include <cstdlib>
#include <cstring>

#include "dunmo/format.hpp"
#include "lib/errors.hpp"

namespace dunmo::py {
namespace {

// PyType_GetName returns a new reference, which Ref takes over; a null result means a Python error
// is already pending.
std::string type_name(PyObject* obj) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    if (!name) throw PythonErrorSet{};
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (s == nullptr) throw PythonErrorSet{};
    return s;
}

// Raises e.g. "'list' object cannot be converted to 'str'" from the object's type name.
[[noreturn]] void cannot_convert(PyObject* obj, std::string_view expected) {
    raise_type_error(format("'{}' object cannot be converted to '{}'", type_name(obj), expected));
}

// UTF-8 text of a str; nullopt for any other object.
std::optional<std::string_view> utf8_of(PyObject* obj) {
    // The view points into the str object's own UTF-8 buffer, so it is valid only while obj is
    // alive.
    if (!PyUnicode_Check(obj)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &size);
    if (s == nullptr) throw PythonErrorSet{};
    return std::string_view(s, static_cast<std::size_t>(size));
}

// ---- matching ---------------------------------------------------------------------------

std::string quoted_list(const std::vector<std::string_view>& names) {
    // Two names join as "'a' and 'b'"; three or more as "'a', 'b', and 'c'"; one name is just
    // "'a'".
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

void raise_missing(const Signature& sig, const std::vector<std::string_view>& missing,
                   const char* word) {
    // E.g. "fit() missing 2 required positional arguments: 'x' and 'y'".
    raise_type_error(format("{}() missing {} required {} {}: {}", sig.name, missing.size(), word,
                            missing.size() == 1 ? "argument" : "arguments", quoted_list(missing)));
}

// Fills slots_[i] with the object passed for parameter i (borrowed from the call).
std::vector<PyObject*> match(const Signature& sig, PyObject* args, PyObject* kwargs) {
    // One slot per parameter; a null slot means nothing was passed for it.
    std::vector<PyObject*> slots(sig.params.size(), nullptr);
    const Py_ssize_t n_args = PyTuple_Size(args);
    // PyTuple_Size reports failure as -1 with an error set.
    if (n_args < 0) throw PythonErrorSet{};
    const auto n_given = static_cast<std::size_t>(n_args);
    // Too many positional arguments are rejected before any keyword is looked at.
    if (n_given > sig.n_positional)
        raise_type_error(format("{}() takes {} positional arguments but {} {} given", sig.name,
                                sig.n_positional, n_given, n_given == 1 ? "was" : "were"));
    // Positional arguments fill the first slots in order; PyTuple_GetItem gives borrowed
    // references.
    for (std::size_t i = 0; i < n_given; ++i)
        slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *item = nullptr;
        // Keys and values from PyDict_Next are borrowed from kwargs.
        while (PyDict_Next(kwargs, &pos, &key, &item)) {
            std::optional<std::string_view> name = utf8_of(key);
            // params.size() is the "not found" marker; a key that is not a str keeps it and is
            // reported as unexpected.
            std::size_t index = sig.params.size();
            if (name) {
                // keyword-only parameters first, then the positional-or-keyword ones
                for (std::size_t i = sig.n_positional; i < sig.params.size(); ++i)
                    if (sig.params[i].name == *name) index = i;
                // The positional-or-keyword names are searched only when no keyword-only name
                // matched.
                if (index == sig.params.size())
                    for (std::size_t i = 0; i < sig.n_positional; ++i)
                        if (sig.params[i].name == *name) index = i;
            }
            if (index == sig.params.size()) {
                // The message uses str(key), so a non-str key can still be shown.
                Ref text = Ref::check(PyObject_Str(key));
                std::optional<std::string_view> shown = utf8_of(text.get());
                raise_type_error(format("{}() got an unexpected keyword argument '{}'", sig.name,
                                        shown.value_or("")));
            }
            // Dict keys are unique, so a clash only arises when a keyword names a parameter
            // already filled positionally.
            if (slots[index] != nullptr)
                raise_type_error(format("{}() got multiple values for argument '{}'", sig.name,
                                        sig.params[index].name));
            slots[index] = item;
        }
    }

    // Every positional parameter is required; missing ones are reported first, and only when there
    // are none are missing required keyword-only ones collected into the same (still empty) list.
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < sig.n_positional; ++i)
        if (slots[i] == nullptr) missing.push_back(sig.params[i].name);
    if (!missing.empty()) raise_missing(sig, missing, "positional");
    for (std::size_t i = sig.n_positional; i < sig.params.size(); ++i)
        if (slots[i] == nullptr && sig.params[i].required()) missing.push_back(sig.params[i].name);
    if (!missing.empty()) raise_missing(sig, missing, "keyword");
    return slots;
}

// ---- conversion by kind -----------------------------------------------------------------

double to_real(PyObject* obj) {
    // PyFloat_AsDouble returns -1.0 on failure, so PyErr_Occurred tells a real -1.0 apart from an
    // error.
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred() != nullptr) throw PythonErrorSet{};
    return v;
}

std::uint64_t to_count(PyObject* obj) {
    // PyNumber_Index accepts ints and objects with __index__ but raises TypeError for floats.
    Ref index = Ref::check(PyNumber_Index(obj));
    // A negative or too large value makes PyLong_AsUnsignedLongLong fail with an error set.
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)
        throw PythonErrorSet{};
    return static_cast<std::uint64_t>(v);
}

// A NumPy boolean is recognised by its type name ("bool_" or "bool") together with a "__module__"
// of "numpy"; the built-in bool's module differs, and Py_True and Py_False are handled before this
// is called.
bool is_numpy_bool(PyObject* obj) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    Ref name = Ref::check(PyType_GetName(Py_TYPE(obj)));
    std::optional<std::string_view> n = utf8_of(name.get());
    if (!n || (*n != "bool_" && *n != "bool")) return false;
    Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    // A type without __module__ is simply not a NumPy bool, so that lookup error is cleared rather
    // than raised.
    if (!module) {
        PyErr_Clear();
        return false;
    }
    std::optional<std::string_view> m = utf8_of(module.get());
    return m && *m == "numpy";
}

// Only the two bool singletons and NumPy booleans are accepted; an int such as 1 is a TypeError.
bool to_flag(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    if (is_numpy_bool(obj)) {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) throw PythonErrorSet{};
        return truth == 1;
    }
    cannot_convert(obj, "bool");
}

std::string to_text(PyObject* obj) {
    std::optional<std::string_view> s = utf8_of(obj);
    if (!s) cannot_convert(obj, "str");
    return std::string(*s);
}

// The NumPy array `obj` when it has exactly `ndim` dimensions and dtype `type_num` in native
// byte order; nullptr otherwise.
PyArrayObject* numpy_array(PyObject* obj, int ndim, int type_num) {
    // NumPy's C API must be loaded before any PyArray_* call.
    ensure_numpy();
    if (!PyArray_Check(obj)) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) != ndim) return nullptr;
    // PyArray_DescrFromType returns a new reference, released once compared.
    PyArray_Descr* want = PyArray_DescrFromType(type_num);
    if (want == nullptr) throw PythonErrorSet{};
    // Equivalence rather than identity lets any descriptor of the same native type match.
    const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(arr), want) != 0;
    Py_DECREF(want);
    return equivalent ? arr : nullptr;
}

// Element strides of an aligned array, or nothing when its data or strides are not multiples
// of the element size (views into packed records); such arrays are read through a copy.
template <class T>
bool aligned(PyArrayObject* arr) {
    // Both the data pointer and every stride must be multiples of the element size: a float64
    // column with a 12-byte stride fails and is copied.
    if (reinterpret_cast<std::uintptr_t>(PyArray_DATA(arr)) % alignof(T) != 0) return false;
    for (int d = 0; d < PyArray_NDIM(arr); ++d)
        if (PyArray_STRIDES(arr)[d] % static_cast<npy_intp>(sizeof(T)) != 0) return false;
    return true;
}

template <class T>
T read_unaligned(const char* p) {
    T v;
    // memcpy reads an element at any address without an aligned load.
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T, class Arg>
Arg to_array1(PyObject* obj, int type_num, std::string_view expected) {
    PyArrayObject* arr = numpy_array(obj, 1, type_num);
    if (arr == nullptr) cannot_convert(obj, expected);
    Arg out;
    // The array is kept alive through owner while the view points into it.
    out.owner = Ref::borrow(obj);
    const auto n = static_cast<std::size_t>(PyArray_DIMS(arr)[0]);
    const npy_intp stride = PyArray_STRIDES(arr)[0];
    const char* base = static_cast<const char*>(PyArray_DATA(arr));
    if (aligned<T>(arr)) {
        // Byte strides become element strides: a 16-byte stride on float64 is 2, i.e. every second
        // element; negative strides keep their sign.
        out.view = StridedView<T>(reinterpret_cast<const T*>(base), n,
                                  static_cast<std::ptrdiff_t>(stride / npy_intp{sizeof(T)}));
    } else {
        // The copy holds n elements read at the array's own byte stride, and the view then covers
        // it contiguously.
        out.unaligned_copy.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            out.unaligned_copy[i] = read_unaligned<T>(base + static_cast<npy_intp>(i) * stride);
        out.view = StridedView<T>(out.unaligned_copy);
    }
    return out;
}

ArrayArg2 to_array2(PyObject* obj, std::string_view expected) {
    PyArrayObject* arr = numpy_array(obj, 2, NPY_DOUBLE);
    if (arr == nullptr) cannot_convert(obj, expected);
    ArrayArg2 out;
    out.owner = Ref::borrow(obj);
    const auto rows = static_cast<std::size_t>(PyArray_DIMS(arr)[0]);
    const auto cols = static_cast<std::size_t>(PyArray_DIMS(arr)[1]);
    const npy_intp rs = PyArray_STRIDES(arr)[0], cs = PyArray_STRIDES(arr)[1];
    const char* base = static_cast<const char*>(PyArray_DATA(arr));
    if (aligned<double>(arr)) {
        // Dividing by 8, the size of a double, turns byte strides into element strides.
        out.view =
            MatrixView{reinterpret_cast<const double*>(base), rows, cols,
                       static_cast<std::ptrdiff_t>(rs / 8), static_cast<std::ptrdiff_t>(cs / 8)};
    } else {
        // checked_mul guards rows * cols against overflow before allocating.
        out.unaligned_copy.resize(checked_mul(rows, cols, "array size"));
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j)
                out.unaligned_copy[i * cols + j] = read_unaligned<double>(
                    base + static_cast<npy_intp>(i) * rs + static_cast<npy_intp>(j) * cs);
        // The copy is row-major: row stride cols, column stride 1.
        out.view =
            MatrixView{out.unaligned_copy.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
    }
    return out;
}

// Items of a sequence argument (a str is not a sequence of characters here).
std::vector<Ref> sequence_items(PyObject* obj, std::string_view expected) {
    // A str passes PySequence_Check, so it is rejected explicitly.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) cannot_convert(obj, expected);
    Ref iter = Ref::check(PyObject_GetIter(obj));
    std::vector<Ref> items;
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) items.push_back(std::move(item));
    if (PyErr_Occurred() != nullptr) throw PythonErrorSet{};
    return items;
}

// A chunk list: a sequence (not a str) of (path str, row count) tuples. A tuple of another
// length is a ValueError (not re-worded); every other mismatch is a TypeError.
std::vector<ChunkSpec> to_chunk_list(PyObject* obj) {
    std::vector<ChunkSpec> out;
    for (const Ref& item : sequence_items(obj, "sequence of (str, int) tuples")) {
        // Only tuples are accepted as items; a list of two is a TypeError.
        if (!PyTuple_Check(item.get())) cannot_convert(item.get(), "tuple");
        const Py_ssize_t size = PyTuple_Size(item.get());
        if (size < 0) throw PythonErrorSet{};
        if (size != 2)
            throw ValueError(
                format("expected tuple of length {}, but got tuple of length {}", 2, size));
        PyObject* path = PyTuple_GetItem(item.get(), 0);
        PyObject* rows = PyTuple_GetItem(item.get(), 1);
        if (path == nullptr || rows == nullptr) throw PythonErrorSet{};
        ChunkSpec chunk;
        // The path goes through to_text and the row count through to_count, so a float count is a
        // TypeError from PyNumber_Index.
        chunk.path = to_text(path);
        chunk.n_rows = to_count(rows);
        out.push_back(std::move(chunk));
    }
    return out;
}

// The copy supplies the terminating null that strtod needs and a string_view lacks.
double parse_real_literal(std::string_view lit) {
    return std::strtod(std::string(lit).c_str(), nullptr);
}

std::uint64_t parse_count_literal(std::string_view lit) {
    return static_cast<std::uint64_t>(std::strtoull(std::string(lit).c_str(), nullptr, 10));
}

// This is reached only for parameters not passed; match has already raised for every required one.
Value default_value(const Param& p) {
    const std::string_view lit = p.default_literal;
    switch (p.kind) {
        case Kind::Float: return parse_real_literal(lit);
        case Kind::Count: return parse_count_literal(lit);
        case Kind::Acceleration: return std::uint64_t{5};  // "..." : Anderson memory 5
        // Only the exact literal "True" gives true.
        case Kind::Flag: return lit == "True";
        // A default literal such as 'efron' becomes efron.
        case Kind::Text: return std::string(lit.substr(1, lit.size() - 2));  // strip the quotes
        case Kind::OptF64Array1:
        // Optional arrays default to absent.
        case Kind::OptF64Array2: return std::monostate{};
        default: break;
    }
    ::dunmo::detail::internal_failure(__FILE__, __LINE__,
                                      format("parameter '{}' has no usable default", p.name));
}

Value convert(const Param& p, PyObject* obj) {
    switch (p.kind) {
        case Kind::Float: return to_real(obj);
        case Kind::Count: return to_count(obj);
        case Kind::Acceleration:
            // None turns acceleration off; omitting it gives the default memory of 5.
            if (obj == Py_None) return std::monostate{};
            return to_count(obj);
        case Kind::Flag: return to_flag(obj);
        case Kind::Text: return to_text(obj);
        case Kind::OptF64Array1:
            // None means absent; anything else falls through and must be a float64 1-D array.
            if (obj == Py_None) return std::monostate{};
            [[fallthrough]];
        case Kind::F64Array1:
            return to_array1<double, ArrayArg1>(obj, NPY_DOUBLE, "float64 1-D array");
        case Kind::OptF64Array2:
            if (obj == Py_None) return std::monostate{};
            [[fallthrough]];
        case Kind::F64Array2: return to_array2(obj, "float64 2-D array");
        case Kind::I64Array1:
            return to_array1<std::int64_t, IndexArrayArg>(obj, NPY_INT64, "int64 1-D array");
        case Kind::FloatList: {
            std::vector<double> out;
            // Each item is converted with to_real, so ints and objects with __float__ are
            // accepted.
            for (const Ref& item : sequence_items(obj, "sequence of floats"))
                out.push_back(to_real(item.get()));
            return out;
        }
        case Kind::MatrixList: {
            std::vector<ArrayArg2> out;
            // Each converted item keeps its own reference in owner, so its view outlives the
            // temporary items vector.
            for (const Ref& item : sequence_items(obj, "sequence of float64 2-D arrays"))
                out.push_back(to_array2(item.get(), "float64 2-D array"));
            return out;
        }
        case Kind::ChunkList: return to_chunk_list(obj);
    }
    ::dunmo::detail::internal_failure(
        __FILE__, __LINE__, format("no conversion for the kind of parameter '{}'", p.name));
}

// Replaces a pending TypeError (exactly that type) by TypeError "argument '{name}': {text}",
// keeping its cause; other errors stay as they are.
void reword_type_error(std::string_view name) {
    // PyErr_ExceptionMatches also matches subclasses; the exact-type check below leaves those
    // untouched.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PendingError e = fetch_error();
    // Subclasses and errors without a value are put back unchanged.
    if (e.type.get() != PyExc_TypeError || !e.value) {
        restore_error(std::move(e));
        return;
    }
    const Ref& v = e.value;
    Ref text = Ref::check(PyObject_Str(v.get()));
    std::optional<std::string_view> s = utf8_of(text.get());
    const std::string message = format("argument '{}': {}", name, s.value_or(""));
    // The message is passed with an explicit length, so it need not be null-terminated.
    Ref args =
        Ref::check(Py_BuildValue("(s#)", message.data(), static_cast<Py_ssize_t>(message.size())));
    Ref replacement = Ref::check(PyObject_CallObject(PyExc_TypeError, args.get()));
    if (PyObject* cause = PyException_GetCause(v.get()))  // new reference, stolen below
        PyException_SetCause(replacement.get(), cause);
    // The replacement error is restored without the old traceback.
    restore_error({Ref::borrow(PyExc_TypeError), std::move(replacement), Ref()});
}

}  // namespace

// All matching errors are raised first; then arguments are converted in parameter order, so
// values_[i] always belongs to sig.params[i].
Args::Args(const Signature& sig, PyObject* args, PyObject* kwargs) : sig_(sig) {
    const std::vector<PyObject*> slots = match(sig, args, kwargs);
    values_.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Param& p = sig.params[i];
        if (slots[i] == nullptr) {
            values_.push_back(default_value(p));
            continue;
        }
        try {
            values_.push_back(convert(p, slots[i]));
        } catch (const PythonErrorSet&) {
            // Rewording prefixes the parameter name, e.g. "argument 'ties': 'int' object cannot be
            // converted to 'str'", and the rethrow keeps the Python error pending.
            reword_type_error(p.name);
            throw;
        }
    }
}

const Value& Args::value(std::string_view name) const {
    const std::size_t i = sig_.index_of(name);
    // Any index at or past values_.size() fails the check, naming the function and the parameter.
    DUNMO_CHECK(i < values_.size(), "{}() has no parameter '{}'", sig_.name, name);
    return values_[i];
}

namespace {
template <class T>
const T& get_as(const Value& v, std::string_view name) {
    const T* p = std::get_if<T>(&v);
    // get_if is null when the stored alternative differs from the type asked for.
    DUNMO_CHECK(p != nullptr, "parameter '{}' read as the wrong kind", name);
    return *p;
}
}  // namespace

double Args::real(std::string_view name) const { return get_as<double>(value(name), name); }

std::uint64_t Args::count(std::string_view name) const {
    return get_as<std::uint64_t>(value(name), name);
}

std::optional<std::size_t> Args::acceleration() const {
    const Value& v = value("acceleration");
    // Absent means acceleration is off.
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return static_cast<std::size_t>(get_as<std::uint64_t>(v, "acceleration"));
}

bool Args::flag(std::string_view name) const { return get_as<bool>(value(name), name); }

const std::string& Args::text(std::string_view name) const {
    return get_as<std::string>(value(name), name);
}

VecView Args::array1(std::string_view name) const {
    // The returned view points into the caller's buffer or this argument's private copy, so it is
    // valid only while this Args lives.
    return get_as<ArrayArg1>(value(name), name).view;
}

std::optional<VecView> Args::opt_array1(std::string_view name) const {
    const Value& v = value(name);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return get_as<ArrayArg1>(v, name).view;
}

MatrixView Args::array2(std::string_view name) const {
    return get_as<ArrayArg2>(value(name), name).view;
}

std::optional<MatrixView> Args::opt_array2(std::string_view name) const {
    const Value& v = value(name);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return get_as<ArrayArg2>(v, name).view;
}

StridedView<std::int64_t> Args::index_array(std::string_view name) const {
    return get_as<IndexArrayArg>(value(name), name).view;
}

const std::vector<double>& Args::float_list(std::string_view name) const {
    return get_as<std::vector<double>>(value(name), name);
}

const std::vector<ChunkSpec>& Args::chunk_list(std::string_view name) const {
    return get_as<std::vector<ChunkSpec>>(value(name), name);
}

std::vector<MatrixView> Args::matrix_list(std::string_view name) const {
    // A fresh vector of views is built on each call; the views share the lifetime rule of array1.
    std::vector<MatrixView> out;
    for (const ArrayArg2& a : get_as<std::vector<ArrayArg2>>(value(name), name))
        out.push_back(a.view);
    return out;
}

}  // namespace dunmo::py
