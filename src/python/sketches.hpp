#pragma once
// The quantile sketch classes `KllSketch` and `DdSketch`.

#include "kit/python.hpp"

namespace sorvan::python {

// The type objects, created on the first call (the lock is held) and kept for the life of the process.
PyObject* kll_sketch_type();
PyObject* dd_sketch_type();

}  // namespace sorvan::python
