/*
 * Gathers the methods of the test components into one table and presents them to Python as an
 * extension module. The init function only returns the module definition; Python then runs the
 * exec slot, which adds the functions first and the types after them. The table is filled on first
 * use and kept in a static, because the function objects made from it go on pointing at its
 * entries and docstrings.
 */
#include "testkit.hpp"

namespace sorvan::testkit {

void Methods::add(const char* name, python::FastFunction fn, std::string doc) {
    auto* kept = new std::string(std::move(doc));  // lives as long as the process, like the method table
    docs_.push_back(kept);
    defs_.push_back(python::method_def(name, fn, kept->c_str()));
}

void Methods::add(const char* name, python::FastKeywordsFunction fn, std::string doc) {
    auto* kept = new std::string(std::move(doc));
    docs_.push_back(kept);
    defs_.push_back(python::method_def(name, fn, kept->c_str()));
}

PyMethodDef* Methods::table() {
    // The terminator is appended only when the last entry is not one already, so a second call
    // returns the same table. An entry added after this would lie behind the terminator, where
    // Python stops reading.
    if (defs_.empty() || defs_.back().ml_name != nullptr) defs_.push_back({nullptr, nullptr, 0, nullptr});
    return defs_.data();
}

namespace {

PyMethodDef* all_methods() {
    static Methods methods = [] {
        Methods m;
        add_kit_methods(m);
        add_kmeans_methods(m);
        add_heads_methods(m);
        add_directional_methods(m);
        add_mixture_methods(m);
        add_model_methods(m);
        add_order_methods(m);
        add_intake_methods(m);
        add_distance_methods(m);
        add_pipeline_methods(m);
        add_shard_methods(m);
        add_wasserstein_methods(m);
        add_toeplitz_methods(m);
        add_codec_methods(m);
        add_graph_methods(m);
        add_nmf_methods(m);
        add_bregman_methods(m);
        add_topology_methods(m);
        add_density_methods(m);
        add_room_methods(m);
        return m;
    }();
    return methods.table();
}

int exec_testkit(PyObject* module) {
    if (PyModule_AddFunctions(module, all_methods()) < 0) return -1;
    for (TypeAdder add : {add_kit_types}) {
        if (add(module) < 0) return -1;
    }
    return 0;
}

PyModuleDef_Slot testkit_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_testkit)},
    {0, nullptr},
};

PyModuleDef testkit_def = {
    PyModuleDef_HEAD_INIT, "_sorvan_testkit", "Test-only access to the native core.", 0, nullptr, testkit_slots,
    nullptr,               nullptr,           nullptr,
};

}  // namespace
}  // namespace sorvan::testkit

PyMODINIT_FUNC PyInit__sorvan_testkit() { return PyModuleDef_Init(&sorvan::testkit::testkit_def); }
