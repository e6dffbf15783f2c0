#pragma once
// Table-driven argument parsing for fast-call entry points.
//
// Each entry point declares one constexpr Signature: its name and its parameters in order, each with the text of
// its default as the signature shows it. The same table drives the parser (all parameters positional-or-keyword)
// and the text signature at the head of the docstring, so the two cannot drift. Converters name the failing
// argument in their errors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace sorvan::python {

struct Param {
    const char* name;
    // The default as the text signature shows it; nullptr marks a required parameter.
    const char* default_text = nullptr;
    // Whether None stands for an omitted value. For other parameters None reaches the converter and fails there.
    bool none_is_omitted = false;
};

template <std::size_t N>
struct Signature {
    const char* name;
    std::array<Param, N> params;
    // "$self" for methods, "$module" for module functions, "$type" for classes (their constructor).
    const char* receiver = "$module";
};

template <std::size_t N>
Signature(const char*, std::array<Param, N>, const char* = "$module") -> Signature<N>;

// The parsed arguments: borrowed references, nullptr where the caller gave nothing (or None for a parameter whose
// None means omitted).
template <std::size_t N>
struct Args {
    std::array<PyObject*, N> slot{};

    PyObject* operator[](std::size_t i) const { return slot[i]; }
    bool given(std::size_t i) const { return slot[i] != nullptr; }
};

namespace detail {
void parse_into(const char* fname, const Param* params, std::size_t n, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out);
void parse_tuple_into(const char* fname, const Param* params, std::size_t n, PyObject* args, PyObject* kwargs,
                      PyObject** out);
std::string text_signature(const char* fname, const char* receiver, const Param* params, std::size_t n);
}  // namespace detail

// The signature of an entry point described by a table of keyword rows, each carrying its `param`.
template <class Row, std::size_t N>
constexpr Signature<N> signature_of(const char* name, const std::array<Row, N>& rows,
                                    const char* receiver = "$module") {
    std::array<Param, N> params{};
    for (std::size_t i = 0; i < N; ++i) params[i] = rows[i].param;
    return {name, params, receiver};
}

// Fills the slots from a METH_FASTCALL | METH_KEYWORDS call; throws PythonError with TypeError set on a bad call.
template <std::size_t N>
Args<N> parse(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args<N> out;
    detail::parse_into(sig.name, sig.params.data(), N, args, nargs, kwnames, out.slot.data());
    return out;
}

// The same from a classic call (a tuple and a dict or nullptr), as a type's tp_new receives it.
template <std::size_t N>
Args<N> parse(const Signature<N>& sig, PyObject* args, PyObject* kwargs) {
    Args<N> out;
    detail::parse_tuple_into(sig.name, sig.params.data(), N, args, kwargs, out.slot.data());
    return out;
}

// "name(a, b=None)\n--\n\n" (methods: "name($self, a, b=None)"; a class shows how it is called, without its
// receiver) followed by the body: the text-signature convention that inspect.signature reads.
template <std::size_t N>
std::string docstring(const Signature<N>& sig, std::string_view body) {
    std::string doc = detail::text_signature(sig.name, sig.receiver, sig.params.data(), N);
    doc += body;
    return doc;
}

// Converters. Each throws PythonError with an exception naming `name` when obj does not convert. The unsigned ones
// refuse a negative integer with ValueError "{name} must be a non-negative integer, got {value}" (a list: "{name}
// must hold non-negative integers, got {value}"), the value in full up to seven digits and to three significant
// digits beyond; a value above the type keeps the interpreter's OverflowError.
std::uint64_t to_u64(PyObject* obj, const char* name);
std::size_t to_usize(PyObject* obj, const char* name);
std::uint32_t to_u32(PyObject* obj, const char* name);
std::int64_t to_i64(PyObject* obj, const char* name);
double to_f64(PyObject* obj, const char* name);
bool to_bool(PyObject* obj, const char* name);
// A view of the UTF-8 text, valid while obj lives.
std::string_view to_str(PyObject* obj, const char* name);
// A file system path as the operating system takes it: the bytes of a bytes path, a str encoded as open() encodes
// it (os.fsencode), either one given by an os.PathLike. A NUL byte is kept for the caller to refuse.
std::string to_path(PyObject* obj, const char* name);
// A value a refusal echoes: an int in full up to seven digits and to three significant digits beyond; a str
// quoted with escapes (io::quote), at most io::ECHOED_MOST characters of it (io::echoed); another object by the
// first characters of its repr, as many.
std::string value_text(PyObject* obj);
// Any sequence but a str (list, tuple, ...) of integers in 0 .. 2^64 - 1, each converted as to_u64 does.
std::vector<std::uint64_t> to_u64_list(PyObject* obj, const char* name);
// Any sequence but a str of numbers, each converted as to_f64 does, in iteration order.
std::vector<double> to_f64_list(PyObject* obj, const char* name);

// `obj` may be nullptr (omitted): the fallback is returned.
template <class F, class T>
T or_default(PyObject* obj, const char* name, F convert, T fallback) {
    return obj == nullptr ? fallback : convert(obj, name);
}

// nullopt when omitted.
template <class F>
auto optional_of(PyObject* obj, const char* name, F convert) -> std::optional<decltype(convert(obj, name))> {
    if (obj == nullptr) return std::nullopt;
    return convert(obj, name);
}

}  // namespace sorvan::python
