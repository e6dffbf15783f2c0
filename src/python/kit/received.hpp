#pragma once
// Refusals of array arguments that say what they received: the refusal's own sentence, then the object's type
// (its qualified name: no library is imported to recognise its objects), its dtype and shape where it has them,
// and, when NumPy can make the wanted array of it, the conversion that does.
//
//   data must be a 2-D float32 or float64 array; got pandas.DataFrame of shape (300, 4): pass
//   numpy.asarray(data, dtype=numpy.float64)
//
// Building the text runs on the refusal path only: it may convert the object once to learn what NumPy makes of it.

#include <string>
#include <string_view>

#include "arrays.hpp"

namespace sorvan::python {

// The array a refused argument should have been.
struct WantedArray {
    const char* name;   // the argument, as the conversion writes it
    int type;           // the NumPy type the conversion asks for
    const char* dtype;  // its name ("float64")
    int ndim;           // or ANY_NDIM (any number of dimensions)
    bool rows = false;  // the dense rows intake: float32 passes as well, and sparse rows have entry points of their own
};

template <class T>
constexpr WantedArray wanted_array(const char* name, int ndim) {
    return {name, numpy_type<T>(), dtype_name<T>(), ndim};
}

// "{sentence}; got {what}" followed by ": pass {conversion}" when one exists. Throws PythonError only when the
// inspection is interrupted (KeyboardInterrupt and other exceptions that are not Exception); any other failure
// while looking at the object just leaves that detail out.
std::string with_received(std::string_view sentence, PyObject* received, const WantedArray& wanted);

}  // namespace sorvan::python
