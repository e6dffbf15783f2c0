// _planted_faults: a test-only extension module, built only in the sanitizer build, holding one deliberate fault of
// each kind the sanitizers must catch. planted_faults.py calls each in a child interpreter set up as the sanitizer
// job sets up its own, and fails unless the child dies with the sanitizer's report: a job that no longer catches
// faults (instrumentation dropped, runtime not preloaded, reports recovered from or swallowed) fails loudly instead
// of passing every suite.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <memory>

namespace {

// Reads one element past the end of a heap block.
PyObject* read_past_end(PyObject*, PyObject*) {
    constexpr int n = 7;
    const auto block = std::make_unique<int[]>(n);
    volatile int past = n;  // keeps the compiler from seeing the index
    return PyLong_FromLong(block[past]);
}

// Overflows a signed addition.
PyObject* overflow_int(PyObject*, PyObject*) {
    volatile int top = INT_MAX;
    const int sum = top + 1;
    return PyLong_FromLong(sum);
}

// Does nothing wrong: a child that dies calling it shows that loading, not the fault, failed.
PyObject* no_fault(PyObject*, PyObject*) {
    const auto block = std::make_unique<int[]>(7);
    return PyLong_FromLong(block[6]);
}

PyMethodDef methods[] = {
    {"read_past_end", read_past_end, METH_NOARGS, "Reads one element past a heap block."},
    {"overflow_int", overflow_int, METH_NOARGS, "Overflows a signed integer addition."},
    {"no_fault", no_fault, METH_NOARGS, "Returns without a fault."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_planted_faults", "Deliberate faults for checking the sanitizer build.", 0, methods,
    nullptr,               nullptr,           nullptr,                                                  nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__planted_faults() { return PyModule_Create(&module_def); }
