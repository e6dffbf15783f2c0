#pragma once
// The module functions, each a static method definition that the execution slot adds to the module.

#include "kit/python.hpp"

namespace sorvan::python {

PyMethodDef* fit_predict_def();
PyMethodDef* mixture_w2_def();
PyMethodDef* canonical_pilot_rows_def();

}  // namespace sorvan::python
