#include "arguments.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include "kit/kit.hpp"
#include "sorvan/head_traits.hpp"
#include "sorvan/keywords.hpp"

namespace sorvan::python {

namespace {

// Exactly the text "auto" (a text that cannot be read as UTF-8 is not it).
bool is_auto(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(utf8, static_cast<std::size_t>(size)) == "auto";
}

void warn(const std::optional<std::string>& message) {
    if (!message) return;
    if (PyErr_WarnEx(PyExc_UserWarning, message->c_str(), 1) < 0) throw PythonError{};
}

}  // namespace

std::uint64_t parse_min_samples(PyObject* obj) {
    static constexpr const char* MESSAGE =
        "min_samples must be an integer >= 1 (a point count), or \"auto\" / None                            to take "
        "it from the leaf mass";
    if (obj == nullptr || obj == Py_None) return 0;
    if (PyUnicode_Check(obj)) {
        if (is_auto(obj)) return 0;
        raise_value_error(MESSAGE);
    }
    Ref index = Ref::steal(PyNumber_Index(obj));
    unsigned long long v = 0;
    if (index) v = PyLong_AsUnsignedLongLong(index.get());
    if (!index || PyErr_Occurred() || v == 0) {
        PyErr_Clear();
        raise_value_error(MESSAGE);
    }
    return v;
}

Balance parse_balance(PyObject* obj) {
    static constexpr const char* MESSAGE =
        "balance must be a number > 0 (multiple of the n / max_leaves ideal), \"auto\" to let the tree decide, or "
        "None to disable";
    if (obj == nullptr || obj == Py_None) return {};
    if (PyUnicode_Check(obj)) {
        if (is_auto(obj)) return {std::nullopt, true};
        raise_value_error(MESSAGE);
    }
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
    else if (v > 0.0) return {v, false};
    raise_value_error(MESSAGE);
}

void warn_leaf_budget(const Kind& kind, std::uint64_t leaves, std::uint64_t n_clusters, std::uint64_t max_leaves) {
    if (head_traits(kind).budgeted) warn(keywords::leaf_budget_warning(leaves, n_clusters, max_leaves));
}

void warn_no_compression(std::uint64_t leaves, std::uint64_t n, std::uint64_t max_leaves) {
    warn(keywords::no_compression_warning(leaves, n, max_leaves));
}

void warn_auto_k_ceiling(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                         std::span<const std::int64_t> labels, std::uint64_t n_leaves) {
    warn(keywords::auto_k_ceiling_warning(kind, n_clusters, auto_k_max, labels, n_leaves));
}

}  // namespace sorvan::python
