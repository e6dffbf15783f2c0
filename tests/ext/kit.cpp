// Entry points that exercise the binding kit itself, the random generator and the worker pool.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "sorvan/base/pool.hpp"
#include "sorvan/base/random.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// Only count has no default. A call with count 5 alone returns (5, None, 3, False, 'x', 0), and
// those values come from the fallbacks in parse_demo, which have to agree with the default texts
// here.
constexpr Signature parse_demo_sig{
    "parse_demo",
    std::array{Param{"count"}, Param{"scale", "None", true}, Param{"size", "3"}, Param{"flag", "False"},
               Param{"name", "'x'"}, Param{"offset", "0"}},
};

// Converts each argument and returns the converted values as a tuple.
PyObject* parse_demo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        // The slots follow the order of the Params in the signature, and the slot of an omitted
        // argument is null, as the test on a[4] relies on.
        auto a = parse(parse_demo_sig, args, nargs, kwnames);
        const std::uint64_t count = to_u64(a[0], "count");
        const auto scale = optional_of(a[1], "scale", to_f64);
        const std::size_t size = or_default(a[2], "size", to_usize, std::size_t{3});
        const bool flag = or_default(a[3], "flag", to_bool, false);
        const std::string_view name = a[4] ? to_str(a[4], "name") : std::string_view("x");
        const std::int64_t offset = or_default(a[5], "offset", to_i64, std::int64_t{0});
        // Both branches yield a new reference, because the N in the format below consumes one. A
        // borrowed None would lose a reference on each call.
        PyObject* scale_obj = scale ? PyFloat_FromDouble(*scale) : Py_NewRef(Py_None);
        // The s# unit takes a pointer and a length, so the name needs no terminating zero and may
        // contain zero characters.
        return Py_BuildValue("(KNnNs#L)", static_cast<unsigned long long>(count), scale_obj,
                             static_cast<Py_ssize_t>(size), PyBool_FromLong(flag), name.data(),
                             static_cast<Py_ssize_t>(name.size()), static_cast<long long>(offset));
    });
}

PyObject* raise_fault(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // The return type is spelled out because the body has no return statement. Without it the
    // lambda would be deduced as void.
    return guarded([&]() -> PyObject* {
        if (nargs != 1) raise_type_error("raise_fault takes one argument");
        sorvan::fault(to_str(args[0], "message"));
    });
}

PyObject* raise_bad_alloc(PyObject*, PyObject* const*, Py_ssize_t) {
    return guarded([&]() -> PyObject* { throw std::bad_alloc(); });
}

// A float64 array 0, 1, ..., n-1 taken over from a vector, with the vector's buffer address.
PyObject* owned_range(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("owned_range takes one argument");
        std::vector<double> v(to_usize(args[0], "n"));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
        // The address is read before the move, since v gives up its buffer there. If the array's
        // data pointer equals this number, the array took the buffer over without copying it.
        const auto address = reinterpret_cast<std::uintptr_t>(v.data());
        Ref array = to_array(std::move(v));
        return Py_BuildValue("(NK)", array.release(), static_cast<unsigned long long>(address));
    });
}

PyObject* owned_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 2) raise_type_error("owned_matrix takes two arguments");
        const auto rows = static_cast<npy_intp>(to_usize(args[0], "rows"));
        const auto cols = static_cast<npy_intp>(to_usize(args[1], "cols"));
        // The values count up along the flat buffer, so 2 rows and 3 columns hold 0 to 5.
        std::vector<std::int64_t> v(static_cast<std::size_t>(rows * cols));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(i);
        return to_array(std::move(v), {rows, cols}).release();
    });
}

PyObject* splitmix(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 2) raise_type_error("splitmix takes two arguments");
        // One generator is stepped count times, so output i depends on the i steps before it.
        // pool_map instead starts a fresh generator for each index.
        SplitMix64 g(to_u64(args[0], "seed"));
        std::vector<std::uint64_t> out(to_usize(args[1], "count"));
        for (auto& z : out) z = g.next_u64();
        return to_array(std::move(out)).release();
    });
}

PyObject* pool_size(PyObject*, PyObject* const*, Py_ssize_t) {
    return guarded([&] { return PyLong_FromSize_t(pool::size()); });
}

// A parallel map whose slots depend only on their index; run with the lock released.
PyObject* pool_map(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("pool_map takes one argument");
        const std::size_t n = to_usize(args[0], "n");
        // The work inside touches no Python object, which is what allows the lock to be released.
        // The array is created after this call, with the lock held again.
        auto out = without_gil([&] {
            return pool::map<std::uint64_t>(n, [](std::size_t i) {
                // Seeding with the index makes a slot's value independent of which thread computes
                // it and in what order, so results can be compared between runs and pool sizes.
                SplitMix64 g(i);
                std::uint64_t z = 0;
                for (int r = 0; r < 64; ++r) z ^= g.next_u64();
                return z;
            });
        });
        return to_array(std::move(out)).release();
    });
}

// How many distinct threads a parallel section uses when every task waits for the others to start.
PyObject* pool_threads_seen(PyObject*, PyObject* const*, Py_ssize_t) {
    return guarded([&] {
        const std::size_t n = pool::size();
        auto ids = without_gil([&] {
            std::atomic<std::size_t> started{0};
            return pool::map<std::thread::id>(n, [&](std::size_t) {
                // A task that has started keeps its thread busy until all n have started, so no
                // thread can take a second task early. When all n run at once, each has a thread
                // of its own.
                ++started;
                // The deadline keeps the section from hanging when fewer than n threads serve it.
                // With n = 4 and two threads, the first two tasks give up after five seconds, the
                // other two then run, and the result is 2.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (started.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                return std::this_thread::get_id();
            });
        });
        // std::unique only merges neighbours, so equal ids must be brought together first: 7, 3, 7
        // becomes 3, 7, 7 and counts as 2.
        std::sort(ids.begin(), ids.end());
        return PyLong_FromSize_t(static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin()));
    });
}

// A type guarded by a borrow flag, to test conflicts.
struct Guarded {
    // The object header has to come first, so that a PyObject pointer and a Guarded pointer name
    // the same address. No C++ constructor runs for flag: PyType_GenericNew returns zero-filled
    // memory, so the all-zero state has to mean that nothing is borrowed.
    PyObject_HEAD
    BorrowFlag flag;
};

// The cast checks nothing. It holds because the functions that use it are reached as methods of
// the Guarded type, where Python has already checked the type of self.
Guarded* self_of(PyObject* self) { return reinterpret_cast<Guarded*>(self); }

PyObject* guarded_read(PyObject* self, PyObject* const*, Py_ssize_t) {
    return guarded([&] {
        // Taking the borrow is the whole test. It is held until the lambda ends, after the result
        // has been made.
        SharedBorrow b(self_of(self)->flag);
        return Py_NewRef(Py_True);
    });
}

PyObject* guarded_write(PyObject* self, PyObject* const*, Py_ssize_t) {
    return guarded([&] {
        ExclusiveBorrow b(self_of(self)->flag);
        return Py_NewRef(Py_True);
    });
}

// Runs a Python callable while the borrow is held, so the callable can use the same object again
// and meet the borrow from inside. The flag is given back when b goes out of scope, whether the
// call succeeds or fails.
template <class Borrow>
PyObject* hold_then_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("expects one callable");
        Borrow b(self_of(self)->flag);
        return check(PyObject_CallNoArgs(args[0]));
    });
}

// Holds an exclusive borrow for `seconds` with the interpreter lock released.
PyObject* guarded_sleep(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("expects seconds");
        // The argument is converted before the borrow is taken, so a bad value leaves the flag
        // untouched.
        const double seconds = to_f64(args[0], "seconds");
        // The borrow starts while the lock is still held and ends after it has been taken again.
        // In between, other Python threads can run and find the object exclusively borrowed.
        ExclusiveBorrow b(self_of(self)->flag);
        without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
        return Py_NewRef(Py_None);
    });
}

// The table has static storage because the type refers to it for as long as it exists, and the
// entry with a null name marks its end.
PyMethodDef guarded_methods[] = {
    method_def("read", guarded_read, nullptr),
    method_def("write", guarded_write, nullptr),
    method_def("hold_shared", hold_then_call<SharedBorrow>, nullptr),
    method_def("hold_exclusive", hold_then_call<ExclusiveBorrow>, nullptr),
    method_def("sleep_exclusive", guarded_sleep, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot guarded_slots[] = {
    {Py_tp_methods, guarded_methods},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {0, nullptr},
};

// The part of the name before the last dot becomes the type's __module__. The flags leave out
// Py_TPFLAGS_BASETYPE, so Python code can't subclass it.
PyType_Spec guarded_spec = {"_sorvan_testkit.Guarded", sizeof(Guarded), 0, Py_TPFLAGS_DEFAULT, guarded_slots};

}  // namespace

void add_kit_methods(Methods& m) {
    m.add("parse_demo", parse_demo, docstring(parse_demo_sig, "Converts each argument."));
    m.add("raise_fault", raise_fault, "Throws a program fault with the given message.");
    m.add("raise_bad_alloc", raise_bad_alloc, "Throws std::bad_alloc.");
    m.add("owned_range", owned_range, "A vector-backed array and the vector's buffer address.");
    m.add("owned_matrix", owned_matrix, "A vector-backed int64 matrix.");
    m.add("splitmix", splitmix, "SplitMix64 outputs from a seed.");
    m.add("pool_size", pool_size, "The worker pool's thread count.");
    m.add("pool_map", pool_map, "A parallel map over n indices.");
    m.add("pool_threads_seen", pool_threads_seen, "Distinct threads that ran one parallel section.");
}

// Follows the CPython convention of 0 for success and -1 for failure with a Python exception set.
int add_kit_types(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &guarded_spec, nullptr);
    if (type == nullptr) return -1;
    // PyModule_AddObject takes over the reference only when it succeeds. The failure path must
    // therefore drop it, while the success path must not.
    if (PyModule_AddObject(module, "Guarded", type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

}  // namespace sorvan::testkit
