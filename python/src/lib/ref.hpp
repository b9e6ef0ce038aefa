// Ref: an owning reference to a Python object (one reference count, released on destruction).
// Entry code holds every PyObject* in a Ref; no bare Py_DECREF outside this header.
#pragma once

#include <utility>

#include "lib/python.hpp"

namespace dunmo::py {

// Thrown when a Python exception is already set; the boundary returns NULL with it.
struct PythonErrorSet {};

class Ref {
public:
    Ref() = default;
    // Takes over a new reference; nullptr means the call that produced it failed.
    static Ref steal(PyObject* p) { return Ref(p); }
    // As steal, but a nullptr throws PythonErrorSet (the Python error is already set).
    static Ref check(PyObject* p) {
        if (p == nullptr) throw PythonErrorSet{};
        return Ref(p);
    }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(p_, nullptr); }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace dunmo::py
