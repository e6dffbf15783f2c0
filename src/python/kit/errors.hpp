#pragma once
// Error plumbing between the core, the kit and the interpreter.
//
// Inside an entry point, a kit function that has set a Python exception throws PythonError; `guarded` catches it
// at the boundary and returns the error indicator. Core faults become the ProgramFault exception (a direct
// BaseException subclass, so `except Exception` does not swallow a broken invariant); an allocation that cannot be
// made (std::bad_alloc, or std::length_error for a size beyond what a container can hold) becomes MemoryError, with
// the message of a sorvan::AllocationRefused, which names the setting that asked for it, or else one that names the
// entry point and what a caller can do (either way, what the call freed as it unwound goes back to the system:
// memory::give_back); rows that another thread changed after their check (bounds::RowsChanged) give ValueError.
//
// `guarded` also makes every entry point interruptible: on the main thread it installs an interrupt::Scope whose
// check runs the interpreter's signal handlers, so the core's polls end a long call with the handler's exception
// (KeyboardInterrupt for Ctrl-C) once its work unwinds.

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "sorvan/base/expected.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/base/interrupt.hpp"
#include "sorvan/base/memory.hpp"
#include "sorvan/summary/feature_bounds.hpp"
#include "python.hpp"

namespace sorvan::python {

// A Python exception is set; unwind to the entry point.
struct PythonError {};

[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] inline void raise_value_error(std::string_view message) { raise(PyExc_ValueError, message); }
[[noreturn]] inline void raise_type_error(std::string_view message) { raise(PyExc_TypeError, message); }

// A core error value raised as ValueError with its message.
inline void raise_if_failed(const Status& status) {
    if (!status) raise_value_error(status.error());
}
template <class V>
V value_or_raise(Expected<V> result) {
    if (!result) raise_value_error(result.error());
    return std::move(*result);
}

// Throws PythonError when `result` is null (a C-API call failed and set the exception).
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw PythonError{};
    return result;
}
inline int check(int status) {
    if (status < 0) throw PythonError{};
    return status;
}

// The exception type that program faults are raised as (created on first use, never a module attribute).
PyObject* program_fault_type();

// Prints the fault to standard error and sets the ProgramFault exception.
void report_fault(const char* message) noexcept;

// The entry point a message names: "Sorvan.mapper" (an owner's type name, qualified or not, and the method or
// attribute), or "fit_predict" (no owner).
struct EntryPoint {
    const char* owner = nullptr;
    const char* name = "";
};

// Sets MemoryError for an allocation that failed inside `call` without a refusal of its own.
void report_no_memory(EntryPoint call) noexcept;

// Warns, once per process each, when SORVAN_NUM_THREADS holds no positive integer or more threads than the pool
// takes, and when SORVAN_CHECK_WRITES is neither on nor off; throws PythonError when the warning filters make such a
// warning an error.
void report_settings();

// The interrupt check of the calling thread for the duration of one entry point: installed on the main thread
// only, the one thread whose signal handlers the interpreter runs. Made with the lock held.
class SignalScope {
public:
    SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

private:
    std::optional<interrupt::Scope> scope_;
};

// Runs f, the body of the entry point `call`, at an interpreter boundary; returns f's result, or `failure` with the
// exception set.
template <class R, class F>
R guarded_as(R failure, EntryPoint call, F&& f) noexcept {
    try {
        const SignalScope signals;
        return f();
    } catch (const PythonError&) {
    } catch (const interrupt::Interrupted&) {
        // The handler's exception is set; a stop that no handler asked for reads as Ctrl-C.
        if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const bounds::RowsChanged& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const sorvan::ProgramFault& e) {
        report_fault(e.what());
    } catch (const sorvan::AllocationRefused& e) {
        // What the refused call freed as it unwound goes back to the system, not to the next call's usage.
        memory::give_back();
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        memory::give_back();
        report_no_memory(call);
    } catch (const std::length_error&) {
        memory::give_back();
        report_no_memory(call);
    } catch (const std::exception& e) {
        // Anything else escaping the core is a broken invariant as well.
        report_fault(e.what());
    } catch (...) {
        report_fault("unknown C++ exception");
    }
    return failure;
}

// An entry point: a function, a method, a constructor or an attribute. The first one called also reports a
// SORVAN_NUM_THREADS that the worker pool cannot take and a SORVAN_CHECK_WRITES it cannot read; the module's start-up
// does not, so that importing never warns.
template <class F>
PyObject* guarded(EntryPoint call, F&& f) noexcept {
    return guarded_as<PyObject*>(nullptr, call, [&] {
        report_settings();
        return f();
    });
}

template <class F>
int guarded_status(EntryPoint call, F&& f) noexcept {
    return guarded_as<int>(-1, call, std::forward<F>(f));
}

}  // namespace sorvan::python
