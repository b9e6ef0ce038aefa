// PyInit__core: creates the module once per process (single-phase, stable ABI) and registers,
// in table order, every function of the registration table that an entry family implements.
// Each function gets its own C entry (entry<I>), which runs the shared call path with the
// I-th registered row's parameter list and body.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "entries/families.hpp"
#include "lib/errors.hpp"
#include "lib/python.hpp"
#include "table.hpp"

namespace dunmo::py {
namespace {

constexpr std::size_t kMaxFunctions = 97;

struct Registered {
    const Signature* signature;
    Body body;
    std::string name;
    std::string doc;  // text signature, then "\n--\n\n": the interpreter's signature convention
};

// Filled once, before any function object exists; lives for the life of the process.
std::vector<Registered>& registered() {
    static std::vector<Registered> rows;
    return rows;
}
std::array<PyMethodDef, kMaxFunctions>& method_defs() {
    static std::array<PyMethodDef, kMaxFunctions> defs{};
    return defs;
}

template <std::size_t I>
PyObject* entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    const Registered& r = registered()[I];
    return invoke(*r.signature, r.body, args, kwargs);
}

using CEntry = PyObject* (*)(PyObject*, PyObject*, PyObject*);
template <std::size_t... I>
constexpr std::array<CEntry, sizeof...(I)> make_entries(std::index_sequence<I...>) {
    return {&entry<I>...};
}
constexpr auto kEntries = make_entries(std::make_index_sequence<kMaxFunctions>{});

// Every family's exported bodies; a new family adds its line here.
std::vector<EntryBody> all_bodies() {
    std::vector<EntryBody> out;
    for (auto family : std::initializer_list<std::span<const EntryBody>>{
             ls_dense_bodies(),
             ls_sparse_bodies(),
             ls_file_bodies(),
             ls_dense_group_bodies(),
             multitask_bodies(),
             multinomial_bodies(),
             glm_bodies(),
             glasso_bodies(),
         })
        out.insert(out.end(), family.begin(), family.end());
    return out;
}

// Joins the table with the families' bodies (once per process).
void build_registration() {
    if (!registered().empty()) return;
    const std::vector<FunctionRow>& table = function_table();
    DUNMO_CHECK(table.size() <= kMaxFunctions, "registration table holds {} rows", table.size());
    const std::vector<EntryBody> bodies = all_bodies();
    for (const EntryBody& b : bodies) {
        bool known = false;
        for (const FunctionRow& row : table) known = known || row.signature.name == b.name;
        DUNMO_CHECK(known, "entry body '{}' has no row in the registration table", b.name);
    }
    std::vector<Registered> rows;
    for (const FunctionRow& row : table) {
        for (const EntryBody& b : bodies) {
            if (b.name != row.signature.name) continue;
            rows.push_back({&row.signature, b.body, std::string(row.signature.name),
                            text_signature(row.signature) + "\n--\n\n"});
            break;
        }
    }
    registered() = std::move(rows);
    for (std::size_t i = 0; i < registered().size(); ++i) {
        Registered& r = registered()[i];
        method_defs()[i] = PyMethodDef{
            r.name.c_str(),
            // METH_VARARGS | METH_KEYWORDS entries are stored as PyCFunction by convention.
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kEntries[i])),
            METH_VARARGS | METH_KEYWORDS, r.doc.c_str()};
    }
}

// Adds one function to the module and its name to __all__.
void register_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
    Ref func = Ref::check(PyCFunction_NewEx(def, module, module_name));
    Ref name = Ref::check(PyObject_GetAttrString(func.get(), "__name__"));
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
        throw PythonErrorSet{};
    }
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonErrorSet{};
    } else if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "module __all__ is not a list");
        throw PythonErrorSet{};
    }
    DUNMO_CHECK(PyList_Append(all.get(), name.get()) == 0, "could not append __name__ to __all__");
    if (PyObject_SetAttr(module, name.get(), func.get()) < 0) throw PythonErrorSet{};
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",
    0,
    private_module_methods(),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> imported_by{-1};
PyObject* cached_module = nullptr;

PyObject* init_module() noexcept {
    try {
        const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) {
            if (PyErr_Occurred() == nullptr)
                PyErr_SetString(PyExc_SystemError, "could not identify the interpreter");
            return nullptr;
        }
        std::int64_t expected = -1;
        if (!imported_by.compare_exchange_strong(expected, id) && expected != id) {
            PyErr_SetString(PyExc_ImportError,
                            "dunmo_glm._core does not support sub-interpreters; import it from "
                            "the main interpreter only");
            return nullptr;
        }
        if (cached_module != nullptr) return Ref::borrow(cached_module).release();

        build_registration();
        Ref module = Ref::check(PyModule_Create2(&module_def, 3));
        Ref module_name = Ref::check(PyObject_GetAttrString(module.get(), "__name__"));
        for (std::size_t i = 0; i < registered().size(); ++i)
            register_function(module.get(), module_name.get(), &method_defs()[i]);
        cached_module = Ref(module).release();
        return module.release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace
}  // namespace dunmo::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
    return dunmo::py::init_module();
}
