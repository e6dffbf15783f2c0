#include "args.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ref.hpp"
#include "sorvan/io/text.hpp"

namespace sorvan::python {
namespace detail {

namespace {

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// Prefixes the pending exception's message with "argument 'name': ", keeping its type.
[[noreturn]] void rename_error(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
    std::string message = "argument '";
    message += name;
    message += "': ";
    if (v) {
        Ref text = Ref::steal(PyObject_Str(v.get()));
        if (text) {
            if (const char* utf8 = PyUnicode_AsUTF8(text.get())) message += utf8;
        }
    }
    PyErr_Clear();
    PyObject* as = t ? t.get() : PyExc_TypeError;
    // A codec error is built from five arguments, not from a message: the renamed one is its base, ValueError.
    if (PyErr_GivenExceptionMatches(as, PyExc_UnicodeError)) as = PyExc_ValueError;
    raise(as, message);
}

}  // namespace

void parse_into(const char* fname, const Param* params, std::size_t n, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out) {
    if (static_cast<std::size_t>(nargs) > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", fname, n, nargs);
        throw PythonError{};
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const char* kname = PyUnicode_AsUTF8(key);
        if (kname == nullptr) throw PythonError{};
        std::size_t j = 0;
        while (j < n && std::strcmp(params[j].name, kname) != 0) ++j;
        if (j == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, kname);
            throw PythonError{};
        }
        if (out[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, kname);
            throw PythonError{};
        }
        out[j] = args[nargs + k];
    }
    for (std::size_t j = 0; j < n; ++j) {
        if (out[j] == Py_None && params[j].none_is_omitted) out[j] = nullptr;
        if (out[j] == nullptr && params[j].default_text == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, params[j].name,
                         j + 1);
            throw PythonError{};
        }
    }
}

void parse_tuple_into(const char* fname, const Param* params, std::size_t n, PyObject* args, PyObject* kwargs,
                      PyObject** out) {
    // Laid out as a fast call: the positional values, then the keyword values in the order of their names.
    const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    std::vector<PyObject*> values;
    for (Py_ssize_t i = 0; i < nargs; ++i) values.push_back(PyTuple_GET_ITEM(args, i));
    Ref kwnames;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = Ref::steal(check(PyTuple_New(PyDict_GET_SIZE(kwargs))));
        Py_ssize_t pos = 0, k = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), k++, key);
            values.push_back(value);
        }
    }
    parse_into(fname, params, n, values.data(), nargs, kwnames.get(), out);
}

std::string text_signature(const char* fname, const char* receiver, const Param* params, std::size_t n) {
    // Module functions and classes show only their parameters; methods lead with "$self", which inspect drops.
    std::string s = fname;
    s += '(';
    const bool bound = std::strcmp(receiver, "$self") == 0;
    if (bound) s += receiver;
    for (std::size_t j = 0; j < n; ++j) {
        if (bound || j > 0) s += ", ";
        s += params[j].name;
        if (params[j].default_text != nullptr) {
            s += '=';
            s += params[j].default_text;
        }
    }
    s += ")\n--\n\n";
    return s;
}

}  // namespace detail

namespace {

// A Python int as a refusal shows it: in full up to seven digits, beyond them to three significant digits in
// scientific form, so that a value of a hundred digits stays short.
std::string integer_text(PyObject* index) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (overflow == 0 && v > -10000000 && v < 10000000) return std::to_string(v);
    const double d = PyLong_AsDouble(index);
    if (!(d == -1.0 && PyErr_Occurred())) return io::rounded_decimal(d, 3);
    // Beyond a double: the magnitude's 53 leading bits, exact in a double, and the count of the bits below them.
    PyErr_Clear();
    Ref bits = Ref::steal(check(PyObject_CallMethod(index, "bit_length", nullptr)));
    const long long below = PyLong_AsLongLong(bits.get()) - 53;
    Ref magnitude = Ref::steal(check(PyNumber_Absolute(index)));
    Ref shift = Ref::steal(check(PyLong_FromLongLong(below)));
    Ref top = Ref::steal(check(PyNumber_Rshift(magnitude.get(), shift.get())));
    const double decades = std::log10(PyLong_AsDouble(top.get())) + static_cast<double>(below) * std::log10(2.0);
    long long exponent = static_cast<long long>(std::floor(decades));
    std::string digits = io::rounded_decimal(std::pow(10.0, decades - static_cast<double>(exponent)), 3);
    if (digits == "10") {  // rounded up to the next decade
        digits = "1";
        ++exponent;
    }
    return std::string(overflow < 0 ? "-" : "") + digits + "e+" + std::to_string(exponent);
}

// A count or a size given as a negative integer, refused as a value rather than as an overflow of the type: `what`
// says what the argument takes.
[[noreturn]] void refuse_negative(PyObject* index, const char* name, const char* what) {
    std::string message = name;
    message += " must ";
    message += what;
    message += ", got ";
    message += integer_text(index);
    raise(PyExc_ValueError, message);
}

// A Python int (or an object with __index__) as unsigned 64 bits; a negative one is refused as `what` says, other
// errors are renamed after the argument.
std::uint64_t index_as_u64(PyObject* obj, const char* name, const char* what = "be a non-negative integer") {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) detail::rename_error(name);
    int overflow = 0;
    const long long as_signed = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (as_signed == -1 && overflow == 0 && PyErr_Occurred()) detail::rename_error(name);
    if (overflow < 0 || (overflow == 0 && as_signed < 0)) refuse_negative(index.get(), name, what);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) detail::rename_error(name);
    return v;
}

[[noreturn]] void overflow(const char* name) {
    std::string message = "argument '";
    message += name;
    message += "': Python int too large to convert to C unsigned long";
    raise(PyExc_OverflowError, message);
}

}  // namespace

std::string value_text(PyObject* obj) {
    if (PyLong_Check(obj)) return integer_text(obj);
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
        if (utf8 != nullptr) return io::echoed_quote(std::string_view(utf8, static_cast<std::size_t>(size)));
        PyErr_Clear();  // a lone surrogate: shown by its repr below
    }
    Ref repr = Ref::steal(PyObject_Repr(obj));
    Py_ssize_t size = 0;
    const char* utf8 = repr ? PyUnicode_AsUTF8AndSize(repr.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return Py_TYPE(obj)->tp_name;
    }
    return io::echoed(std::string_view(utf8, static_cast<std::size_t>(size)));
}

std::uint64_t to_u64(PyObject* obj, const char* name) { return index_as_u64(obj, name); }

std::size_t to_usize(PyObject* obj, const char* name) {
    std::uint64_t v = index_as_u64(obj, name);
    if (v > std::numeric_limits<std::size_t>::max()) overflow(name);
    return static_cast<std::size_t>(v);
}

std::uint32_t to_u32(PyObject* obj, const char* name) {
    std::uint64_t v = index_as_u64(obj, name);
    if (v > std::numeric_limits<std::uint32_t>::max()) {
        std::string message = "argument '";
        message += name;
        message += "': out of range integral type conversion attempted";
        raise(PyExc_OverflowError, message);
    }
    return static_cast<std::uint32_t>(v);
}

std::int64_t to_i64(PyObject* obj, const char* name) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) detail::rename_error(name);
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) detail::rename_error(name);
    return v;
}

double to_f64(PyObject* obj, const char* name) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) detail::rename_error(name);
    return v;
}

bool to_bool(PyObject* obj, const char* name) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    std::string message = "argument '";
    message += name;
    message += "': '";
    message += detail::type_name(obj);
    message += "' object cannot be converted to 'PyBool'";
    raise(PyExc_TypeError, message);
}

std::string_view to_str(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) {
        std::string message = "argument '";
        message += name;
        message += "': '";
        message += detail::type_name(obj);
        message += "' object cannot be converted to 'PyString'";
        raise(PyExc_TypeError, message);
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) detail::rename_error(name);
    return {utf8, static_cast<std::size_t>(size)};
}

std::string to_path(PyObject* obj, const char* name) {
    Ref path = Ref::steal(PyOS_FSPath(obj));
    if (!path) detail::rename_error(name);
    if (PyUnicode_Check(path.get())) {
        path = Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
        if (!path) detail::rename_error(name);
    }
    return {PyBytes_AS_STRING(path.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(path.get()))};
}

namespace {

// The items of a sequence argument (not a str, which is a sequence of one-character texts and is refused as a
// whole rather than item by item); `what` names the item type in the refusal.
Ref sequence_items(PyObject* obj, const char* name, const char* what) {
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        std::string message = "argument '";
        message += name;
        message += "': '";
        message += detail::type_name(obj);
        message += "' object cannot be converted to a sequence of ";
        message += what;
        raise(PyExc_TypeError, message);
    }
    Ref items = Ref::steal(PySequence_Fast(obj, ""));
    if (!items) detail::rename_error(name);
    return items;
}

}  // namespace

std::vector<std::uint64_t> to_u64_list(PyObject* obj, const char* name) {
    Ref items = sequence_items(obj, name, "integers");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        out.push_back(index_as_u64(PySequence_Fast_GET_ITEM(items.get(), i), name, "hold non-negative integers"));
    }
    return out;
}

std::vector<double> to_f64_list(PyObject* obj, const char* name) {
    Ref items = sequence_items(obj, name, "numbers");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_f64(PySequence_Fast_GET_ITEM(items.get(), i), name));
    return out;
}

}  // namespace sorvan::python
