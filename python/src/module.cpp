// Module initialization of dunmo_glm._core (placeholder until the binding layer lands).
#include <Python.h>

static PyModuleDef dunmo_module = {PyModuleDef_HEAD_INIT, "_core", nullptr, -1, nullptr,
                                   nullptr, nullptr, nullptr, nullptr};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
    return PyModule_Create(&dunmo_module);
}
