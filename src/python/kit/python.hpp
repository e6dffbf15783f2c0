#pragma once
// The one place that includes the CPython and NumPy headers for the binding layer.
//
// All binding translation units share one NumPy API table (PY_ARRAY_UNIQUE_SYMBOL); numpy.cpp owns it and fills
// it on first use (ensure_numpy), never at import time.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL sorvan_ARRAY_API
#ifndef SORVAN_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace sorvan::python {
// The fast-call function shapes (public names only from newer CPython versions on).
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
using FastKeywordsFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A method-table entry for either shape.
inline PyMethodDef method_def(const char* name, FastFunction fn, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL, doc};
}
inline PyMethodDef method_def(const char* name, FastKeywordsFunction fn, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS,
            doc};
}
}  // namespace sorvan::python
