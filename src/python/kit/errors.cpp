#include "errors.hpp"

#include <cstdio>

namespace sorvan::python {

void raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw PythonError{};
}

PyObject* program_fault_type() {
    // Created once per process with the interpreter lock held; deliberately immortal.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "sorvan_cluster._core.ProgramFault",
        "An internal invariant of the native core was violated.", PyExc_BaseException, nullptr);
    return type;
}

void report_fault(const char* message) noexcept {
    std::fprintf(stderr, "sorvan_cluster: program fault: %s\n", message);
    std::fflush(stderr);
    PyObject* type = program_fault_type();
    if (type == nullptr) return;  // the failure to create it is the exception now set
    PyErr_SetString(type, message);
}

}  // namespace sorvan::python
