#pragma once
// Releasing the interpreter lock around pure C++ work.

#include <utility>

#include "python.hpp"

namespace sorvan::python {

// Releases the lock for its lifetime. Nothing inside may touch a Python object.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Runs f without the lock; exceptions propagate after the lock is taken back.
template <class F>
decltype(auto) without_gil(F&& f) {
    GilRelease released;
    return std::forward<F>(f)();
}

}  // namespace sorvan::python
