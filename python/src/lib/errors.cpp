// The one catch ladder of the binding, and the internal-error exception class.
#include "lib/errors.hpp"

#include <new>
#include <stdexcept>

#include "dunmo/error.hpp"
#include "dunmo/interrupt.hpp"

namespace dunmo::py {
namespace {

constexpr const char* kInternalDoc =
    "Raised when the native code of dunmo_glm fails an internal check (a bug, not a usage "
    "error). Derived from BaseException so that `except Exception` does not swallow it.";
constexpr const char* kNoText = "an internal failure occurred in dunmo_glm's native code";

// The class is no module attribute, so pickle cannot name it: copyreg gets a reducer that
// rebuilds an instance through dunmo_glm._core._internal_error (with the same arguments), and
// the exception travels between processes (multiprocessing) with its type name and text.
PyObject* reduce_internal_error(PyObject* /*self*/, PyObject* exc) noexcept {
    const Ref args = Ref::steal(PyObject_GetAttrString(exc, "args"));
    if (!args) return nullptr;
    const Ref module = Ref::steal(PyImport_ImportModule("dunmo_glm._core"));
    if (!module) return nullptr;
    const Ref rebuild = Ref::steal(PyObject_GetAttrString(module.get(), "_internal_error"));
    if (!rebuild) return nullptr;
    return PyTuple_Pack(2, rebuild.get(), args.get());
}

PyMethodDef kReduceDef = {"_reduce_internal_error", reduce_internal_error, METH_O,
                          "Pickles the internal-error exception."};

// copyreg.pickle(type, reducer); a failure only leaves the class unpicklable.
void register_reducer(PyObject* type) noexcept {
    const Ref reducer = Ref::steal(PyCFunction_NewEx(&kReduceDef, nullptr, nullptr));
    const Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
    if (reducer && copyreg) {
        const Ref done =
            Ref::steal(PyObject_CallMethod(copyreg.get(), "pickle", "OO", type, reducer.get()));
        (void)done;
    }
    PyErr_Clear();
}

// _core._internal_error(*args): a new instance of the class (created if need be).
PyObject* rebuild_internal_error(PyObject* /*module*/, PyObject* args) noexcept {
    const Ref type = Ref::steal(internal_error_type());
    if (!type) return nullptr;
    return PyObject_CallObject(type.get(), args);
}

void set_internal_error(const char* text) noexcept {
    PyObject* type = internal_error_type();
    if (type == nullptr) return;  // its creation failed and set an error
    PyErr_SetString(type, (text != nullptr && *text != '\0') ? text : kNoText);
    Py_DECREF(type);
}

}  // namespace

void raise_type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw PythonErrorSet{};
}

void rethrow_python_error(const char* what) {
    if (PyErr_Occurred() != nullptr) throw PythonErrorSet{};
    ::dunmo::detail::internal_failure(__FILE__, __LINE__,
                                      std::string(what) + " failed without setting an error");
}

// PyErr_Fetch / PyErr_Restore are the 3.11 stable-ABI way; newer headers mark them deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
PendingError fetch_error() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type != nullptr) PyErr_NormalizeException(&type, &value, &tb);
    return {Ref::steal(type), Ref::steal(value), Ref::steal(tb)};
}

void restore_error(PendingError error) {
    PyErr_Restore(error.type.release(), error.value.release(), error.traceback.release());
}
#pragma GCC diagnostic pop

std::string take_error_text() {
    PendingError e = fetch_error();
    if (!e.type) return "no error set";
    const Ref& v = e.value;
    std::string out;
    if (Ref name = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(e.type.get())))) {
        if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr)) out = s;
    }
    if (v) {
        if (Ref str = Ref::steal(PyObject_Str(v.get()))) {
            if (const char* s = PyUnicode_AsUTF8AndSize(str.get(), nullptr)) {
                out += ": ";
                out += s;
            }
        }
    }
    PyErr_Clear();
    return out;
}

PyObject* internal_error_type() noexcept {
    // Created once per process, on the first internal failure; never added to the module.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc("dunmo_glm._core.InternalError", kInternalDoc,
                                         PyExc_BaseException, nullptr);
        if (type == nullptr) return nullptr;
        register_reducer(type);
    }
    Py_INCREF(type);
    return type;
}

static PyMethodDef kPrivateMethods[] = {
    {"_internal_error", rebuild_internal_error, METH_VARARGS,
     "Rebuilds the internal-error exception from its arguments (used by pickle)."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef* private_module_methods() { return kPrivateMethods; }

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const ::dunmo::Interrupted&) {
        // the signal handler's exception is set; a hook that stopped without one says so
        if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const PythonErrorSet&) {
        if (PyErr_Occurred() == nullptr)
            PyErr_SetString(PyExc_SystemError, "error reported without an exception set");
    } catch (const ::dunmo::ValueError& e) {
        // the whole text: a path quoted in it may hold a NUL byte
        const std::string& text = e.text();
        const Ref message = Ref::steal(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (message) PyErr_SetObject(PyExc_ValueError, message.get());  // else: MemoryError
    } catch (const ::dunmo::DunmoError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const ::dunmo::InternalError& e) {
        set_internal_error(e.what());
    } catch (const ::dunmo::OutOfMemory& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {  // a container asked for more than it can ever hold
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in dunmo_glm");
    }
}

}  // namespace dunmo::py
