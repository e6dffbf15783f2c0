#pragma once
// Adding names to the module during its execution slot.

#include "ref.hpp"

namespace sorvan::python {

// Appends `name` to the module's __all__ (created as an empty list when missing) and sets the attribute.
// Throws PythonError when __all__ is not a list or the attribute cannot be set.
void add_to_module(PyObject* module, const char* name, Ref value);

// Creates a built-in function from its static definition, owned by the module, and adds it under its name.
void add_function(PyObject* module, PyMethodDef* def);

}  // namespace sorvan::python
