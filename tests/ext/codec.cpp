// The record codec from Python, for cross-checks against cbor2 and the gzip module: Python values written by the
// record writer, CBOR items read back by the record reader, and the state envelope around a dict.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sorvan/io/envelope.hpp"
#include "sorvan/io/estimator_record.hpp"
#include "sorvan/io/method_record.hpp"
#include "sorvan/io/rule_record.hpp"
#include "sorvan/io/text.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// The span points into the bytes object and copies nothing, so it is valid only while that object
// lives. The callers pass an argument of the running call, which stays alive until the call
// returns.
std::span<const std::uint8_t> bytes_of(PyObject* obj) {
    if (!PyBytes_Check(obj)) raise_type_error("expected bytes");
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
}

// Python copies the data, so the vector may be destroyed afterwards.
Ref to_bytes(const std::vector<std::uint8_t>& b) {
    return Ref::steal(check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                      static_cast<Py_ssize_t>(b.size()))));
}

// None, bool, int (-2**63 to 2**64 - 1), float, str, list or tuple, dict with str keys.
void write_value(io::RecordWriter& w, PyObject* obj) {
    // The order of the type tests matters: Python's bool is a subclass of int, so testing for int
    // first would write True as 1.
    if (obj == Py_None) {
        w.write_null();
    } else if (PyBool_Check(obj)) {
        w.write_bool(obj == Py_True);
    } else if (PyLong_Check(obj)) {
        int overflow = 0;
        // overflow becomes 0 when the value fits a signed 64-bit integer, positive when it is too
        // large and negative when it is too small.
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow == 0) {
            // -1 is both a valid value and the error return, so only a pending Python error tells
            // them apart.
            if (v == -1 && PyErr_Occurred()) throw PythonError{};
            w.write_signed(v);
        } else if (overflow > 0) {
            // Reached from 2**63 upwards. Values to 2**64 - 1 fit; 2**64 makes Python set an
            // OverflowError, which the throw below passes on.
            const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
            if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
            w.write_unsigned(u);
        } else {
            raise_value_error("integer below -2**63");
        }
    } else if (PyFloat_Check(obj)) {
        w.write_float(PyFloat_AS_DOUBLE(obj));
    } else if (PyUnicode_Check(obj)) {
        Py_ssize_t n = 0;
        // The buffer belongs to the str object and n counts UTF-8 bytes, not characters: a single
        // "é" gives 2. A string with a lone surrogate cannot be encoded and returns null.
        const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
        if (s == nullptr) throw PythonError{};
        w.write_text({s, static_cast<std::size_t>(n)});
    } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
        // For a list or tuple this yields the same object with a new reference, and the items read
        // from it below are borrowed. The length is written before the elements, so it has to
        // match the number written by the loop.
        Ref seq = Ref::steal(check(PySequence_Fast(obj, "a sequence")));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        w.begin_array(static_cast<std::uint64_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) write_value(w, PySequence_Fast_GET_ITEM(seq.get(), i));
    } else if (PyDict_Check(obj)) {
        // The map header carries the number of pairs, then keys and values follow alternately in
        // the dict's own order.
        w.begin_map(static_cast<std::uint64_t>(PyDict_Size(obj)));
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next hands out borrowed references and requires that the dict keep its keys
        // during the loop.
        while (PyDict_Next(obj, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) raise_type_error("dict keys must be str");
            write_value(w, key);
            write_value(w, value);
        }
    } else {
        raise_type_error("cannot write this type");
    }
}

// One item as a Python value: tags dropped, undefined as None, byte strings as bytes.
io::Result<Ref> read_value(io::RecordReader& r) {
    // Failures take two routes in this function: bad input comes back as an io error in the
    // result, while a failed Python call throws through check.
    io::Result<io::Head> h = r.pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    switch (h->major) {
        case io::Major::Unsigned: return Ref::steal(check(PyLong_FromUnsignedLongLong(h->arg)));
        case io::Major::Negative: {
            // CBOR stores a negative integer n as -1 - n, so an argument of 499 means -500. The
            // largest argument, 2**64 - 1, means -2**64, which no 64-bit type holds; hence the
            // 128-bit step and the detour through decimal text.
            const std::string v = io::int_text(-1 - static_cast<io::Int128>(h->arg));
            return Ref::steal(check(PyLong_FromString(v.c_str(), nullptr, 10)));
        }
        case io::Major::Bytes: {
            std::vector<std::uint8_t> b;
            // The string may be delivered in several pieces, which are appended in order of
            // arrival.
            io::Status s = r.read_byte_pieces(*h, [&](std::span<const std::uint8_t> piece) {
                b.insert(b.end(), piece.begin(), piece.end());
                return io::Status();
            });
            if (!s) return std::move(s).error();
            return to_bytes(b);
        }
        case io::Major::Text: {
            std::string t;
            if (io::Status s = r.read_text(*h, t, std::string::npos); !s) return std::move(s).error();
            // The explicit length keeps embedded zero bytes. Text that is not valid UTF-8 fails
            // here as a Python exception.
            return Ref::steal(check(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()))));
        }
        case io::Major::Array:
        case io::Major::Map: {
            const bool map = h->is(io::Major::Map);
            return r.nested([&]() -> io::Result<Ref> {
                Ref out = Ref::steal(check(map ? PyDict_New() : PyList_New(0)));
                io::RecordReader::Container c = io::RecordReader::container(*h);
                // next_item decides when the container ends, so the loop keeps no count. One loop
                // serves both kinds: for an array, first is the element; for a map, it is the key,
                // and a second read fetches the value.
                for (;;) {
                    io::Result<bool> more = r.next_item(c);
                    if (!more) return std::move(more).error();
                    if (!*more) return out;
                    io::Result<Ref> first = read_value(r);
                    if (!first) return std::move(first).error();
                    if (!map) {
                        // The list takes its own reference, so first may drop its one at the end
                        // of the pass.
                        check(PyList_Append(out.get(), first->get()));
                        continue;
                    }
                    io::Result<Ref> second = read_value(r);
                    if (!second) return std::move(second).error();
                    // A repeated key keeps the last value. Keys need not be text here, but one
                    // that cannot be hashed, such as an array read as a list, makes this call fail
                    // with a TypeError.
                    check(PyDict_SetItem(out.get(), first->get(), second->get()));
                }
            });
        }
        // Floats, booleans, null and undefined share the Simple major type, so they leave the
        // switch and are told apart below. Whatever matches none of those tests ends in the
        // invalid type error.
        case io::Major::Tag:
        case io::Major::Simple: break;
    }
    if (h->is_float()) return Ref::steal(check(PyFloat_FromDouble(h->as_double())));
    // The Python singletons are existing objects, not new references, so they are borrowed rather
    // than stolen.
    if (h->is_bool()) return Ref::borrow(h->simple() == io::kTrue ? Py_True : Py_False);
    if (h->is_null_or_undefined()) return Ref::borrow(Py_None);
    return io::invalid_type(io::describe(*h), "a value");
}

PyObject* cbor_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("cbor_dumps(value)");
        // The writer reaches this buffer through the sink, so it is declared first and outlives
        // both.
        std::vector<std::uint8_t> out;
        io::CborSink sink(out);
        io::RecordWriter w(sink);
        write_value(w, args[0]);
        return to_bytes(out).release();
    });
}

PyObject* cbor_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("cbor_loads(data)");
        io::RecordReader r(bytes_of(args[0]));
        io::Result<Ref> v = read_value(r);
        if (!v) raise_value_error(io::deserialize_failed(v.error()).message);
        return std::move(v).value().release();
    });
}

PyObject* envelope_dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        // The count is tested first, so args[0] is read only when it exists.
        if (nargs != 1 || !PyDict_Check(args[0])) raise_type_error("envelope_dumps(record: dict)");
        Expected<std::vector<std::uint8_t>> state = io::encode([&](io::RecordWriter& w) { write_value(w, args[0]); });
        if (!state) raise_value_error(state.error());
        return to_bytes(*state).release();
    });
}

PyObject* envelope_loads(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("envelope_loads(state)");
        // The callback receives the record's map with its head already read, so it starts at
        // next_item and repeats the map branch of read_value.
        Expected<Ref> record =
            io::decode<Ref>(bytes_of(args[0]), [](io::RecordReader& r, io::RecordReader::Container map) {
                Ref out = Ref::steal(check(PyDict_New()));
                for (;;) {
                    io::Result<bool> more = r.next_item(map);
                    // The lambda declares no return type, so every return has to spell out the
                    // same io::Result<Ref> for deduction to succeed.
                    if (!more) return io::Result<Ref>(std::move(more).error());
                    if (!*more) return io::Result<Ref>(std::move(out));
                    io::Result<Ref> key = read_value(r);
                    if (!key) return io::Result<Ref>(std::move(key).error());
                    io::Result<Ref> value = read_value(r);
                    if (!value) return io::Result<Ref>(std::move(value).error());
                    check(PyDict_SetItem(out.get(), key->get(), value->get()));
                }
            });
        if (!record) raise_value_error(record.error());
        return std::move(record).value().release();
    });
}

// Reads one record with `read` and writes the value back with `write`: the bytes our writer gives for what was
// read, or ValueError with the load's message.
template <class T>
PyObject* rewrite(PyObject* const* args, Py_ssize_t nargs, const char* usage,
                  io::Result<T> (*read)(io::RecordReader&), void (*write)(io::RecordWriter&, const T&)) {
    return guarded([&] {
        if (nargs != 1) raise_type_error(usage);
        io::RecordReader r(bytes_of(args[0]));
        // The write step runs only after a successful read, so a rejected record produces no
        // bytes.
        io::Result<T> v = read(r);
        if (!v) raise_value_error(io::deserialize_failed(v.error()).message);
        std::vector<std::uint8_t> out;
        io::CborSink sink(out);
        io::RecordWriter w(sink);
        write(w, *v);
        return to_bytes(out).release();
    });
}

PyObject* kind_rewrite(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return rewrite<Kind>(args, nargs, "kind_rewrite(data)", io::read_kind, io::write_kind);
}

PyObject* rule_rewrite(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return rewrite<PointRule>(args, nargs, "rule_rewrite(data)", io::read_point_rule, io::write_point_rule);
}

// [(path, least, most)] for every list the loader's second read of a state meets; path is a tuple of keys,
// variant names and element indices (int), as they stand in the record's Python form.
PyObject* saved_lists(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("saved_lists(state)");
        Expected<std::vector<io::SavedList>> lists = io::saved_lists(bytes_of(args[0]));
        if (!lists) raise_value_error(lists.error());
        Ref out = Ref::steal(check(PyList_New(0)));
        for (const io::SavedList& list : *lists) {
            Ref path = Ref::steal(check(PyTuple_New(static_cast<Py_ssize_t>(list.path.size()))));
            for (std::size_t i = 0; i < list.path.size(); ++i) {
                const std::string& step = list.path[i];
                // A step made only of digits becomes an int: "12" gives 12, while "a1" and the
                // empty string stay text.
                const bool index = !step.empty() && step.find_first_not_of("0123456789") == std::string::npos;
                PyObject* item = index ? PyLong_FromString(step.c_str(), nullptr, 10)
                                       : PyUnicode_FromStringAndSize(step.data(), static_cast<Py_ssize_t>(step.size()));
                // PyTuple_SET_ITEM takes over the new reference, so item needs no Ref. check runs
                // before the slot is filled, and if it throws, path can still be freed with its
                // remaining slots null.
                PyTuple_SET_ITEM(path.get(), static_cast<Py_ssize_t>(i), check(item));
            }
            // O adds a reference of its own, so path keeps and later drops its own. K reads an
            // unsigned long long from the variable arguments, which are not converted to the
            // format's type, hence the casts.
            Ref entry = Ref::steal(check(Py_BuildValue("(OKK)", path.get(), static_cast<unsigned long long>(list.least),
                                                       static_cast<unsigned long long>(list.most))));
            check(PyList_Append(out.get(), entry.get()));
        }
        return out.release();
    });
}

}  // namespace

// The functions above have internal linkage, so this registration is how Python reaches them.
void add_codec_methods(Methods& m) {
    m.add("saved_lists", saved_lists, "Every list the loader's second read of a state meets, with its bound.");
    m.add("cbor_dumps", cbor_dumps, "A Python value as CBOR, written by the record writer.");
    m.add("cbor_loads", cbor_loads, "One CBOR item read by the record reader.");
    m.add("envelope_dumps", envelope_dumps, "A state envelope holding the dict as its record.");
    m.add("envelope_loads", envelope_loads, "The record dict of a state envelope.");
    m.add("kind_rewrite", kind_rewrite, "A head selector record read, then written again.");
    m.add("rule_rewrite", rule_rewrite, "A point-rule record read, then written again.");
}

}  // namespace sorvan::testkit
