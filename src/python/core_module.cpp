// The extension module sorvan_cluster._core: multi-phase initialisation with a single execution slot.

#include "bregman.hpp"
#include "estimator.hpp"
#include "functions.hpp"
#include "kit/kit.hpp"
#include "kprototypes.hpp"
#include "streams.hpp"
#include "sketches.hpp"

namespace sorvan::python {
namespace {

// Importing takes two steps. PyInit__core hands the interpreter the definition core_def, and the
// interpreter then creates the module and runs exec_core through the Py_mod_exec slot, which adds
// the functions, the classes and the docstring.
constexpr const char* MODULE_DOC = "Fast, numerically stable SORVAN clustering.";

// The body reports failure by raising, but the interpreter calls this as a C function and expects
// a status, so the body runs inside guarded_status and gives 0 on success.
int exec_core(PyObject* module) {
    return guarded_status({nullptr, "the import of sorvan_cluster._core"}, [&] {
        if (!PyModule_Check(module)) raise_type_error("expected a module object");
        // Functions, then classes, in their published order; the docstring comes last.
        add_function(module, fit_predict_def());
        add_function(module, fit_predict_sparse_def());
        add_function(module, mixture_w2_def());
        add_function(module, canonical_pilot_rows_def());
        add_to_module(module, "Sorvan", Ref::borrow(sorvan_type()));
        add_to_module(module, "BregmanSorvan", Ref::borrow(bregman_type()));
        add_to_module(module, "DenStream", Ref::borrow(denstream_type()));
        add_to_module(module, "WindowStream", Ref::borrow(window_stream_type()));
        add_to_module(module, "DbStream", Ref::borrow(dbstream_type()));
        add_to_module(module, "KPrototypes", Ref::borrow(kprototypes_type()));
        add_to_module(module, "KllSketch", Ref::borrow(kll_sketch_type()));
        add_to_module(module, "DdSketch", Ref::borrow(dd_sketch_type()));
        // PyUnicode_FromString returns a new reference, so it is stolen here; the type objects
        // above are borrowed because their owners keep them.
        add_to_module(module, "__doc__", Ref::steal(PyUnicode_FromString(MODULE_DOC)));
        return 0;
    });
}

// The zero entry ends the array, so new slots go before it.
PyModuleDef_Slot core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_core)},
    {0, nullptr},
};

// Multi-phase initialisation needs a size that is not negative; 0 means no per-module state.
PyModuleDef core_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    nullptr,
    0,
    nullptr,
    core_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace sorvan::python

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&sorvan::python::core_def); }
