/*
 * Publishes names on a module by listing each in `__all__` and then setting the attribute;
 * functions are built from their method definitions and take the same path.
 */
#include "module.hpp"

#include "errors.hpp"

namespace sorvan::python {

void add_to_module(PyObject* module, const char* name, Ref value) {
    // A null value stands for a creation that failed, so its exception must already be set.
    if (!value) throw PythonError{};
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = Ref::steal(check(PyList_New(0)));
        check(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (!PyList_Check(all.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyList'", Py_TYPE(all.get())->tp_name);
        throw PythonError{};
    }
    Ref text = Ref::steal(check(PyUnicode_FromString(name)));
    if (PyList_Append(all.get(), text.get()) < 0) {
        PyErr_Clear();
        sorvan::fault("could not append __name__ to __all__");
    }
    check(PyObject_SetAttrString(module, name, value.get()));
}

// `def` must outlive the function, which keeps the pointer, not a copy; the module becomes its
// self argument.
void add_function(PyObject* module, PyMethodDef* def) {
    Ref name = Ref::steal(check(PyModule_GetNameObject(module)));
    Ref fn = Ref::steal(check(PyCMethod_New(def, module, name.get(), nullptr)));
    add_to_module(module, def->ml_name, std::move(fn));
}

}  // namespace sorvan::python
