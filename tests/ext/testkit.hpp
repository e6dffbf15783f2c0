#pragma once
// The test-only module _sorvan_testkit: one registration function per component adds that component's methods.

#include <string>
#include <vector>

#include "kit/kit.hpp"

namespace sorvan::testkit {

class Methods {
public:
    // `doc` may start with a text signature; it is kept alive for the process.
    void add(const char* name, python::FastFunction fn, std::string doc);
    void add(const char* name, python::FastKeywordsFunction fn, std::string doc);
    // The table with its terminating entry; stable once registration is over.
    PyMethodDef* table();

private:
    std::vector<PyMethodDef> defs_;
    std::vector<std::string*> docs_;
};

// Returns -1 with an exception set on failure.
using TypeAdder = int (*)(PyObject* module);

void add_kit_methods(Methods& m);
void add_kmeans_methods(Methods& m);
void add_heads_methods(Methods& m);
void add_mixture_methods(Methods& m);
int add_kit_types(PyObject* module);

}  // namespace sorvan::testkit
