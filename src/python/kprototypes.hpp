#pragma once
// The k-prototypes estimator `KPrototypes` for rows that mix numeric, categorical and directional columns.

#include "kit/python.hpp"

namespace sorvan::python {

// The type object, created on the first call (the lock is held) and kept for the life of the process.
PyObject* kprototypes_type();

}  // namespace sorvan::python
