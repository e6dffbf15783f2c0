// The array intake of the binding kit: rows as the entry points receive them, borrow bookkeeping, constraint pairs.

#include <cstdint>

#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// The default text of mode is separate from the fallback that intake passes to or_default, so the
// two have to change together.
constexpr Signature INTAKE_SIG{"intake", std::array{Param{"data"}, Param{"precision"}, Param{"mode", "0"}}};

template <class T>
PyObject* intake_as(PyObject* data, rows::Mode mode) {
    const Rows<T> rows = flat_as<T>(data, mode);
    const auto slice = rows.as_slice();
    // The returned array owns this copy, so it stays valid after rows is destroyed at the end of
    // the call.
    std::vector<T> copy(slice.begin(), slice.end());
    // The address comes from the slice and not from the copy, whose buffer is new. A caller can
    // compare it with the data pointer of its own array to see whether the rows were read in
    // place.
    const auto address = reinterpret_cast<std::uintptr_t>(slice.data());
    Ref array = to_array(std::move(copy), {static_cast<npy_intp>(rows.n()), static_cast<npy_intp>(rows.dim())});
    // N hands over the reference that release() gave up, O adds one to the shared True or False
    // object, and K takes the address as an unsigned 64-bit number.
    return Py_BuildValue("(NOK)", array.release(), rows.is_borrowed() ? Py_True : Py_False,
                         static_cast<unsigned long long>(address));
}

// (rows as a new array, whether they were read in place, the address the rows were read from).
PyObject* intake(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(INTAKE_SIG, args, nargs, kwnames);
        const std::string_view precision = to_str(a[1], "precision");
        const auto mode = static_cast<rows::Mode>(or_default(a[2], "mode", to_u64, std::uint64_t{0}));
        if (precision == "float64") return intake_as<double>(a[0], mode);
        if (precision == "float32") return intake_as<float>(a[0], mode);
        raise_value_error("precision must be 'float64' or 'float32'");
    });
}

PyObject* borrow_count_of(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("borrow_count(array)");
        return PyLong_FromSize_t(borrow_count(args[0]));
    });
}

PyObject* constraint_pairs(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("pairs_from(array)");
        const auto pairs = pairs_from(array_arg<std::int64_t>(args[0], "array", 2));
        // The Ref owns the list while it is being filled, so if building an item fails the partial
        // list is dropped with the items it already holds.
        Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(pairs.size()))));
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            PyObject* item = check(Py_BuildValue("(LL)", static_cast<long long>(pairs[i].first),
                                                 static_cast<long long>(pairs[i].second)));
            // PyList_SET_ITEM takes over the reference to item and does not release an old entry,
            // which suits only the still empty slots of a new list.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

// The values of a 1-D float64 argument, which must be contiguous and aligned.
PyObject* contiguous_sum(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 1) raise_type_error("contiguous_sum(values)");
        const auto values = array_arg<double>(args[0], "values", 1);
        // An empty array gives 0.0. The values are added in order with plain double rounding.
        double s = 0.0;
        for (double v : values.contiguous()) s += v;
        return PyFloat_FromDouble(s);
    });
}

}  // namespace

void add_intake_methods(Methods& m) {
    m.add("intake", intake, docstring(INTAKE_SIG, "Rows of a dense array as the entry points receive them."));
    m.add("borrow_count", borrow_count_of, "How many calls in progress hold a borrow of the array.");
    m.add("pairs_from", constraint_pairs, "Index pairs of an (m, 2) int64 constraint array.");
    m.add("contiguous_sum", contiguous_sum, "Sum of a contiguous 1-D float64 array.");
}

}  // namespace sorvan::testkit
