#include "received.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "errors.hpp"
#include "ndarray.hpp"
#include "ref.hpp"

namespace sorvan::python {

namespace {

// Drops the exception that a look at the object raised, so the detail is left out; one that is not an Exception
// (KeyboardInterrupt, SystemExit) is passed on instead.
void drop_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
    PyErr_Clear();
}

// The attribute, or nothing.
Ref attribute(PyObject* obj, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!value) drop_error();
    return value;
}

// The text of a str object, or nothing.
std::string text_of(PyObject* str) {
    if (str == nullptr || !PyUnicode_Check(str)) return {};
    const char* utf8 = PyUnicode_AsUTF8(str);
    if (utf8 == nullptr) {
        drop_error();
        return {};
    }
    return utf8;
}

std::string str_of(PyObject* obj) {
    Ref text = Ref::steal(PyObject_Str(obj));
    if (!text) drop_error();
    return text_of(text.get());
}

// "numpy.ndarray", "pandas.core.frame.DataFrame"; a builtin type by its bare name ("list"), None as itself.
std::string qualified_type_name(PyObject* obj) {
    if (obj == Py_None) return "None";
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    std::string name = text_of(attribute(type, "__qualname__").get());
    if (name.empty()) return Py_TYPE(obj)->tp_name;
    const std::string module = text_of(attribute(type, "__module__").get());
    if (!module.empty() && module != "builtins") name = module + "." + name;
    return name;
}

// "(300, 4)", "(5,)", "()": NumPy's own notation.
std::string shape_text(const npy_intp* dims, int ndim) {
    std::string text = "(";
    for (int i = 0; i < ndim; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(dims[i]);
    }
    if (ndim == 1) text += ",";
    return text + ")";
}

// The `shape` attribute of an object that is not an array, when it is a tuple of integers.
std::string shape_attribute(PyObject* obj) {
    Ref shape = attribute(obj, "shape");
    if (!shape || !PyTuple_Check(shape.get())) return {};
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.get());
    std::vector<npy_intp> dims(static_cast<std::size_t>(ndim));
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        PyObject* item = PyTuple_GET_ITEM(shape.get(), i);
        if (!PyLong_Check(item)) return {};
        dims[static_cast<std::size_t>(i)] = static_cast<npy_intp>(PyLong_AsSsize_t(item));
        if (PyErr_Occurred()) {
            drop_error();
            return {};
        }
    }
    return shape_text(dims.data(), static_cast<int>(ndim));
}

// The `dtype` attribute of an object that is not an array, when it is a NumPy dtype (a pandas frame answers with a
// column called "dtype", if it has one).
Ref dtype_attribute(PyObject* obj) {
    Ref dtype = attribute(obj, "dtype");
    if (dtype && !PyArray_DescrCheck(dtype.get())) return {};
    return dtype;
}

// The type name followed by dtype and shape as far as the object has them.
std::string description(PyObject* obj, std::string what) {
    if (obj == Py_None) return what;
    std::string dtype, shape;
    if (PyArray_Check(obj)) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        dtype = str_of(reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
        shape = shape_text(PyArray_DIMS(a), PyArray_NDIM(a));
    } else {
        if (Ref d = dtype_attribute(obj)) dtype = str_of(d.get());
        shape = shape_attribute(obj);
    }
    if (!dtype.empty()) what += " of dtype " + dtype + (shape.empty() ? "" : " and shape " + shape);
    else if (!shape.empty()) what += " of shape " + shape;
    return what;
}

// Whether NumPy turns values of kind `from` into the wanted kind without changing what they mean: any real number
// into a float, integers into an integer.
bool converts(char from, char to) {
    const char* kinds = to == 'f' ? "biuf" : "iu";
    return from != '\0' && std::strchr(kinds, from) != nullptr;
}

// Whether values of this dtype pass as they are.
bool passes(PyArray_Descr* dtype, PyArray_Descr* want, bool rows) {
    if (rows) return dtype->type_num == NPY_FLOAT64 || dtype->type_num == NPY_FLOAT32;
    return PyArray_EquivTypes(dtype, want) != 0;
}

// The expression that gives the wanted array from `source`, an expression whose values NumPy sees as an array of
// `dtype` with `ndim` dimensions (an ndarray when `is_array`), or nothing when no plain conversion does.
std::string converted(const std::string& source, bool is_array, PyArray_Descr* dtype, int ndim,
                      const WantedArray& wanted, PyArray_Descr* want) {
    if (!converts(dtype->kind, want->kind)) return {};
    const bool typed = is_array && passes(dtype, want, wanted.rows);
    const std::string values =
        typed ? source : "numpy.asarray(" + source + ", dtype=numpy." + wanted.dtype + ")";
    if (wanted.ndim == ANY_NDIM || ndim == wanted.ndim) return values == wanted.name ? std::string() : values;
    // Rows of one value each, or one row: which one the caller means is theirs to say.
    if (wanted.rows && ndim == 1) return values + ".reshape(-1, 1) (one column) or " + values + "[None, :] (one row)";
    return {};
}

// The conversion of a SciPy sparse matrix: its dense form, or for rows the entry points that take it sparse.
std::string sparse_conversion(PyObject* obj, const WantedArray& wanted, PyArray_Descr* want) {
    Ref dtype = dtype_attribute(obj);
    if (!dtype || (wanted.ndim != 2 && wanted.ndim != ANY_NDIM)) return {};
    const std::string dense = std::string(wanted.name) + ".toarray()";
    std::string hint = converted(dense, true, reinterpret_cast<PyArray_Descr*>(dtype.get()), 2, wanted, want);
    if (!hint.empty() && wanted.rows) hint += ", or keep it sparse with fit_predict_sparse or the Sorvan *_csr methods";
    return hint;
}

// What NumPy makes of the object when no dtype is asked for (the object itself when it is an array), or nothing.
Ref as_array(PyObject* obj) {
    if (PyArray_Check(obj)) return Ref::borrow(obj);
    Ref array = Ref::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
    if (!array) drop_error();
    return array;
}

std::string conversion(PyObject* obj, const std::string& type_name, const WantedArray& wanted) {
    Ref want = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(wanted.type)));
    if (!want) throw PythonError{};
    auto* want_descr = reinterpret_cast<PyArray_Descr*>(want.get());
    if (type_name.starts_with("scipy.sparse.")) return sparse_conversion(obj, wanted, want_descr);
    Ref array = as_array(obj);
    if (!array) return {};
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    return converted(wanted.name, PyArray_Check(obj), PyArray_DESCR(a), PyArray_NDIM(a), wanted, want_descr);
}

}  // namespace

std::string with_received(std::string_view sentence, PyObject* received, const WantedArray& wanted) {
    ensure_numpy();
    std::string message(sentence);
    const std::string type_name = qualified_type_name(received);
    message += "; got ";
    message += description(received, type_name);
    if (std::string hint = conversion(received, type_name, wanted); !hint.empty()) {
        message += ": pass ";
        message += hint;
    }
    return message;
}

}  // namespace sorvan::python
