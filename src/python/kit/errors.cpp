#include "errors.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "sorvan/base/pool.hpp"
#include "sorvan/base/setting.hpp"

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

namespace {

// Runs the interpreter's signal handlers, taking the lock for it when the call released it; true when one raised.
bool signal_raised() {
    const PyGILState_STATE held = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(held);
    return raised;
}

// The identity of the interpreter's main thread, looked up once (the lock is held).
bool on_main_thread() {
    static const unsigned long main_ident = [] {
        unsigned long ident = 0;
        PyObject* threading = PyImport_ImportModule("threading");
        PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
        PyObject* value = main ? PyObject_GetAttrString(main, "ident") : nullptr;
        if (value != nullptr) ident = PyLong_AsUnsignedLong(value);
        Py_XDECREF(value);
        Py_XDECREF(main);
        Py_XDECREF(threading);
        // Without an answer no check is installed anywhere; the calls still run to their end.
        PyErr_Clear();
        return ident;
    }();
    return main_ident != 0 && PyThread_get_thread_ident() == main_ident;
}

}  // namespace

SignalScope::SignalScope() {
    if (on_main_thread()) scope_.emplace(signal_raised);
}

void report_settings() {
    const auto warn = [](const std::optional<std::string>& text) {
        if (text && PyErr_WarnEx(PyExc_UserWarning, text->c_str(), 1) < 0) throw PythonError{};
    };
    warn(pool::setting_warning());
    warn(setting::check_writes_warning());
}

void report_no_memory(EntryPoint call) noexcept {
    const char* owner = call.owner != nullptr ? call.owner : "";
    if (const char* dot = std::strrchr(owner, '.')) owner = dot + 1;
    // PyErr_Format allocates through the interpreter: should that fail too, its own MemoryError is what is set.
    PyErr_Format(PyExc_MemoryError,
                 "%s%s%s ran out of memory: an allocation it needed could not be made. Free memory, or ask for less: "
                 "fewer rows or leaves (max_leaves), or smaller sizes in the settings of the call.",
                 owner, *owner != '\0' ? "." : "", call.name);
}

void report_fault(const char* message) noexcept {
    std::fprintf(stderr, "sorvan_cluster: program fault: %s\n", message);
    std::fflush(stderr);
    PyObject* type = program_fault_type();
    if (type == nullptr) return;  // the failure to create it is the exception now set
    PyErr_SetString(type, message);
}

}  // namespace sorvan::python
