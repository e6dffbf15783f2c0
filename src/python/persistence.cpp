// Persistence of Sorvan objects: save and load through a file, pickling through bytes. The byte image is the state
// envelope of the whole estimator (sorvan/io/estimator_record.hpp); a decoded image replaces the estimator only once
// it has been read and checked whole, so a failure, or a stop, leaves the object as it was. A load that drops
// clustering results no fit writes (io::decode_estimator) says so in a UserWarning. A file, or a state, that does not
// fit in what the process may still take is refused with MemoryError before it is held.
//
// What a save writes to, and how, is model_file's: a regular file is replaced whole through a temporary beside it,
// anything else is written through or refused. Every save failure names the path.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "estimator.hpp"
#include "kit/kit.hpp"
#include "model_file.hpp"
#include "sorvan/io/estimator_record.hpp"

namespace sorvan::python {
using namespace estimator_class;

namespace {

constexpr Signature SAVE_SIG{"save", std::array{Param{"path"}}, "$self"};
constexpr Signature LOAD_SIG{"load", std::array{Param{"path"}}, ""};
constexpr Signature GETSTATE_SIG{"__getstate__", std::array<Param, 0>{}, "$self"};
constexpr Signature SETSTATE_SIG{"__setstate__", std::array{Param{"state"}}, "$self"};
constexpr Signature GETNEWARGS_SIG{"__getnewargs__", std::array<Param, 0>{}, "$self"};
constexpr Signature REDUCE_SIG{"__reduce__", std::array<Param, 0>{}, "$self"};

// The path as repr() shows its str: quoted, with what is not printable escaped.
std::string shown(const std::string& path) {
    const Ref text =
        Ref::steal(check(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()))));
    const Ref repr = Ref::steal(check(PyObject_Repr(text.get())));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(repr.get(), &size);
    if (utf8 == nullptr) throw PythonError{};
    return {utf8, static_cast<std::size_t>(size)};
}

// "write failed: {}" naming the path, and the folder when the folder refused the save.
std::string write_failure(const std::string& path, const model_file::FileError& err) {
    std::string message = "write failed: " + err.text + ": " + shown(path);
    if (!err.folder.empty()) {
        message += " is writable, but its folder " + shown(err.folder) +
                   " is not: a save makes the new file in the folder and renames it over the old one";
    }
    return message;
}

std::vector<std::uint8_t> encoded(const Estimator& e) { return value_or_raise(io::encode_estimator(e)); }

Ref save(const Estimator& e, const Args<1>& a) {
    const std::string path = to_path(a[0], "path");
    const std::vector<std::uint8_t> bytes = encoded(e);
    try {
        model_file::write_file(path, bytes);
    } catch (const model_file::FileError& err) {
        raise_value_error(write_failure(path, err));
    }
    return Ref::borrow(Py_None);
}

Ref load(const Args<1>& a) {
    const std::string path = to_path(a[0], "path");
    std::vector<std::uint8_t> bytes;
    try {
        bytes = model_file::read_file(path);
    } catch (const model_file::FileError& err) {
        raise_value_error("read failed: " + err.text);
    }
    io::Loaded loaded = value_or_raise(io::decode_estimator(bytes));
    warn(loaded.warning);
    return Sorvan::adopt(reinterpret_cast<PyTypeObject*>(sorvan_type()), std::move(loaded.estimator));
}

Ref bytes_of(const std::vector<std::uint8_t>& bytes) {
    return Ref::steal(check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<Py_ssize_t>(bytes.size()))));
}

Ref getstate(const Estimator& e, const Args<0>&) { return bytes_of(encoded(e)); }

Ref setstate(Estimator& e, const Args<1>& a) {
    if (!PyBytes_Check(a[0])) {
        raise_type_error(std::string("argument 'state': '") + Py_TYPE(a[0])->tp_name +
                         "' object cannot be converted to 'PyBytes'");
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                                              static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
    // Decoded and checked whole before the old estimator is let go; a warning the filters turn into an error leaves
    // it too.
    io::Loaded loaded = value_or_raise(io::decode_estimator(bytes));
    warn(loaded.warning);
    e = std::move(loaded.estimator);
    return Ref::borrow(Py_None);
}

Ref getnewargs(const Estimator&, const Args<0>&) { return Ref::steal(check(PyTuple_New(0))); }

// copyreg.__newobj__(cls) calls cls.__new__(cls), as pickle protocol 2 does, and then __setstate__ gets the state:
// the same road for every protocol, 0 and 1 included, and for copy.deepcopy.
Ref reduce(PyObject* self, const Estimator& e, const Args<0>&) {
    const std::vector<std::uint8_t> bytes = encoded(e);
    Ref copyreg = Ref::steal(check(PyImport_ImportModule("copyreg")));
    Ref newobj = Ref::steal(check(PyObject_GetAttrString(copyreg.get(), "__newobj__")));
    Ref state = bytes_of(bytes);
    return Ref::steal(
        check(Py_BuildValue("(O(O)O)", newobj.get(), reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get())));
}

}  // namespace

namespace estimator_class {

// Each takes its borrow before matching its arguments.
std::vector<MethodRow> persistence_methods() {
    return {
        Sorvan::method<SAVE_SIG, save, READ_FIRST>(
            "Save the fitted (or partial) estimator to a file as version-tagged CBOR.\n\nA regular file is written "
            "beside `path` and renamed over it: a symbolic link at `path` is followed and its target replaced, and "
            "the new file keeps the owner, group and mode of the file it replaces (the owner and group where the "
            "process may give them). A device, a FIFO or a terminal is written through, never replaced; so is one "
            "of the process's own descriptors (`/dev/stdout`), at its offset. A socket, a FIFO that no process "
            "reads and a file behind another process's descriptor are refused. A failure raises ValueError "
            "\"write failed: ...\" naming the path."),
        Sorvan::static_method<LOAD_SIG, load>("Load an estimator previously written with [`Sorvan::save`]."),
        Sorvan::method<GETSTATE_SIG, getstate, READ_FIRST>("Pickle support: serialize the estimator state to bytes."),
        Sorvan::method<SETSTATE_SIG, setstate, WRITE_FIRST>("Pickle support: restore the estimator state from bytes."),
        Sorvan::method<GETNEWARGS_SIG, getnewargs, READ_FIRST>(
            "Pickle support: reconstruct via the default constructor, then `__setstate__`."),
        Sorvan::method<REDUCE_SIG, reduce, READ_FIRST>(
            "Pickle support, every protocol: rebuild through `__new__` without arguments, then `__setstate__` "
            "with the bytes of `__getstate__`."),
    };
}

}  // namespace estimator_class

}  // namespace sorvan::python
