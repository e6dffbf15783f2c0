#pragma once
// Record values to and from Python, chosen by the value's type (unsigned 64-bit counts, doubles, booleans, texts,
// lists of counts, and optionals of them), and the keyword row that converts them into a record and reports them
// back from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "args.hpp"
#include "ref.hpp"

namespace sorvan::python {

template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

// `obj` (never nullptr) converted by the converter of V, naming `name` in its errors; an optional takes the converter
// of its value type (None reaches it only where the parameter does not take None for omitted).
template <class V>
V from_python(PyObject* obj, const char* name) {
    if constexpr (IsOptional<V>::value) {
        return from_python<typename V::value_type>(obj, name);
    } else if constexpr (std::is_same_v<V, std::uint64_t>) {
        return to_u64(obj, name);
    } else if constexpr (std::is_same_v<V, double>) {
        return to_f64(obj, name);
    } else if constexpr (std::is_same_v<V, bool>) {
        return to_bool(obj, name);
    } else if constexpr (std::is_same_v<V, std::vector<std::uint64_t>>) {
        return to_u64_list(obj, name);
    } else {
        static_assert(std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>);
        return V(to_str(obj, name));
    }
}

// A new reference to the Python value of `value`: int, float, bool, str, a list of ints, or None for an empty
// optional.
inline Ref to_python(std::uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }
inline Ref to_python(double value) { return Ref::steal(PyFloat_FromDouble(value)); }
inline Ref to_python(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
inline Ref to_python(std::string_view value) {
    return Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}
inline Ref to_python(const char* value) { return to_python(std::string_view(value)); }
inline Ref to_python(const std::vector<std::uint64_t>& values) {
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(values[i])));
    }
    return list;
}
template <class V>
Ref to_python(const std::optional<V>& value) {
    return value ? to_python(*value) : Ref::borrow(Py_None);
}

// dict[key] = value; a null value (a failed conversion) raises instead.
inline void set_item(PyObject* dict, const char* key, const Ref& value) {
    check(PyDict_SetItemString(dict, key, check(value.get())));
}

// One keyword of an entry point, described once: its parameter (name and default text, which the text signature
// and the parser read), how a given value is converted into the call's target `Into`, and how get_params reports
// it from `From`. A class's signature, constructor and get_params all read its table of these rows.
template <class Into, class From = Into>
struct KeywordRow {
    Param param;
    // nullptr for a value the entry point takes itself.
    void (*convert)(PyObject* value, const char* name, Into& into) = nullptr;
    // nullptr for a keyword get_params does not report.
    Ref (*report)(const From& from) = nullptr;
};

namespace detail {
template <class M>
struct MemberPointer;
template <class P, class V>
struct MemberPointer<V P::*> {
    using Owner = P;
    using Value = V;
};

template <class Row>
const Row& row_of(const Row& row) {
    return row;
}
template <class Row>
const Row& row_of(const Row* row) {
    return *row;
}
}  // namespace detail

// The row of `Member` (a pointer to a data member of the target aggregate), stored and reported as given.
template <auto Member>
constexpr auto member_keyword(Param param) {
    using P = typename detail::MemberPointer<decltype(Member)>::Owner;
    using V = typename detail::MemberPointer<decltype(Member)>::Value;
    return KeywordRow<P>{param, [](PyObject* value, const char* name, P& into) {
                             into.*Member = from_python<V>(value, name);
                         },
                         [](const P& from) { return to_python(from.*Member); }};
}

// The given arguments of a call converted into a new target, in parameter order; omitted ones keep its defaults.
template <class Into, class From, std::size_t N>
Into converted(const std::array<KeywordRow<Into, From>, N>& rows, const Args<N>& args) {
    Into into;
    for (std::size_t i = 0; i < N; ++i) {
        if (args.given(i) && rows[i].convert != nullptr) rows[i].convert(args[i], rows[i].param.name, into);
    }
    return into;
}

// get_params: a new dict of every row's value, in the rows' order (rows or pointers to them).
template <class Rows, class From>
Ref params_dict(const Rows& rows, const From& from) {
    Ref dict = Ref::steal(check(PyDict_New()));
    for (const auto& row : rows) {
        const auto& k = detail::row_of(row);
        set_item(dict.get(), k.param.name, k.report(from));
    }
    return dict;
}

}  // namespace sorvan::python
