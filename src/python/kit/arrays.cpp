#define SORVAN_NUMPY_API_OWNER
#include "arrays.hpp"

#include "errors.hpp"

namespace sorvan::python {

void ensure_numpy() {
    // The table is filled once; the lock is held, so no two threads race here.
    if (PyArray_API != nullptr) return;
    if (_import_array() < 0) throw PythonError{};
}

namespace detail {

namespace {

struct Owned {
    void* cell;
    void (*destroy)(void*);
};

void release_capsule(PyObject* capsule) {
    auto* owned = static_cast<Owned*>(PyCapsule_GetPointer(capsule, "sorvan_cluster.buffer"));
    if (owned == nullptr) {
        PyErr_Clear();
        return;
    }
    owned->destroy(owned->cell);
    delete owned;
}

}  // namespace

PyObject* adopt(void* cell, void (*destroy)(void*), void* data, int type, int ndim, const npy_intp* dims) {
    auto* owned = new Owned{cell, destroy};
    PyObject* capsule = PyCapsule_New(owned, "sorvan_cluster.buffer", release_capsule);
    if (capsule == nullptr) {
        destroy(cell);
        delete owned;
        throw PythonError{};
    }
    PyObject* array = PyArray_SimpleNewFromData(ndim, const_cast<npy_intp*>(dims), type, data);
    if (array == nullptr) {
        Py_DECREF(capsule);
        throw PythonError{};
    }
    // Steals the capsule reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
        Py_DECREF(array);
        throw PythonError{};
    }
    return array;
}

}  // namespace detail
}  // namespace sorvan::python
