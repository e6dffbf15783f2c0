#pragma once
// The Bregman-divergence estimator `BregmanSorvan`.

#include "kit/python.hpp"

namespace sorvan::python {

// The type object, created on the first call (the lock is held) and kept for the life of the process.
PyObject* bregman_type();

}  // namespace sorvan::python
