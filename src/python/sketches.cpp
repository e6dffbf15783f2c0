// The quantile sketch classes KllSketch and DdSketch: one core sketch per object, guarded by its borrow flag.
//
// update, update_many and merge borrow the object exclusively, the queries and attributes shared. Every method
// matches its arguments first, then takes the borrow, then converts, so a borrow conflict is reported ahead of a
// conversion error and a failed call changes nothing. Only update_many releases the lock, after copying its input.

#include "sketches.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "sorvan/base/interrupt.hpp"
#include "sorvan/sketch/ddsketch.hpp"
#include "sorvan/sketch/kll.hpp"

namespace sorvan::python {
namespace {

using sketch::DdSketch;
using sketch::KllSketch;

template <class S>
struct SketchObject {
    PyObject_HEAD
    BorrowFlag flag;
    S* sketch;
};

template <class S>
SketchObject<S>& object_of(PyObject* self) {
    return *reinterpret_cast<SketchObject<S>*>(self);
}

template <class S>
struct Class;

constexpr Signature KLL_NEW_SIG{"KllSketch", std::array{Param{"k", "200"}, Param{"seed", "0"}}, "$type"};
constexpr Signature DD_NEW_SIG{"DdSketch", std::array{Param{"alpha", "0.01"}, Param{"max_bins", "2048"}}, "$type"};
constexpr Signature UPDATE_SIG{"update", std::array{Param{"x"}}, "$self"};
constexpr Signature UPDATE_MANY_SIG{"update_many", std::array{Param{"data"}}, "$self"};
constexpr Signature MERGE_SIG{"merge", std::array{Param{"other"}}, "$self"};
constexpr Signature QUANTILE_SIG{"quantile", std::array{Param{"q"}}, "$self"};
constexpr Signature QUANTILES_SIG{"quantiles", std::array{Param{"qs"}}, "$self"};
constexpr Signature RANK_SIG{"rank", std::array{Param{"value"}}, "$self"};

PyObject* none() { return Py_NewRef(Py_None); }

// ---------------------------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------------------------

template <class S>
PyObject* adopt(PyTypeObject* type, S sketch) {
    auto owned = std::make_unique<S>(std::move(sketch));
    PyObject* self = check(type->tp_alloc(type, 0));
    SketchObject<S>& obj = object_of<S>(self);
    obj.flag = BorrowFlag{};
    obj.sketch = owned.release();
    return self;
}

PyObject* kll_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const auto a = parse(KLL_NEW_SIG, args, kwargs);
        const std::uint64_t k = or_default(a[0], KLL_NEW_SIG.params[0].name, to_u64, std::uint64_t{200});
        const std::uint64_t seed = or_default(a[1], KLL_NEW_SIG.params[1].name, to_u64, std::uint64_t{0});
        return adopt(type, KllSketch(k, seed));
    });
}

PyObject* dd_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const auto a = parse(DD_NEW_SIG, args, kwargs);
        // Both conversions come first, so a bad max_bins is reported ahead of a bad alpha.
        const double alpha = or_default(a[0], DD_NEW_SIG.params[0].name, to_f64, 0.01);
        const std::uint64_t max_bins = or_default(a[1], DD_NEW_SIG.params[1].name, to_u64, std::uint64_t{2048});
        Expected<DdSketch> made = DdSketch::create(alpha, max_bins);
        if (!made) raise_value_error(made.error());
        return adopt(type, std::move(made).value());
    });
}

template <class S>
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete object_of<S>(self).sketch;
    type->tp_free(self);
    Py_DECREF(type);
}

// What differs between the two classes beyond the rank method and the alpha attribute.
template <>
struct Class<KllSketch> {
    static constexpr const char* name = "KllSketch";
    static constexpr const char* qualified_name = "sorvan_cluster._core.KllSketch";
    static constexpr const auto& new_sig = KLL_NEW_SIG;
    static constexpr const char* doc =
        "Streaming **KLL** quantile sketch (rank-error). Standalone `sorvan-sketch` primitive.";
    static constexpr const char* merge_doc = "Merge another KLL sketch into this one.";
    static constexpr newfunc make = kll_new;
};

template <>
struct Class<DdSketch> {
    static constexpr const char* name = "DdSketch";
    static constexpr const char* qualified_name = "sorvan_cluster._core.DdSketch";
    static constexpr const auto& new_sig = DD_NEW_SIG;
    static constexpr const char* doc =
        "Streaming **DDSketch** quantile sketch (relative-error). Standalone `sorvan-sketch` primitive.";
    static constexpr const char* merge_doc = "Merge another DDSketch into this one.";
    static constexpr newfunc make = dd_new;
};

template <class S>
PyObject* type_object();

// ---------------------------------------------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------------------------------------------

// Matches the arguments, takes the borrow of self (ExclusiveBorrow or SharedBorrow), then runs body(sketch, args)
// at the interpreter boundary.
template <class S, class Borrow, std::size_t N, class F>
PyObject* call(PyObject* self, const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               F&& body) {
    return guarded([&] {
        const auto a = parse(sig, args, nargs, kwnames);
        SketchObject<S>& obj = object_of<S>(self);
        Borrow borrow(obj.flag);
        return body(*obj.sketch, a);
    });
}

template <class S>
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<S, ExclusiveBorrow>(self, UPDATE_SIG, args, nargs, kwnames, [](S& sketch, const auto& a) {
        const double x = to_f64(a[0], "x");
        if (!std::isnan(x) && sketch.room() == 0) raise(PyExc_OverflowError, sketch::MSG_COUNT_OVERFLOW);
        sketch.update(x);
        return none();
    });
}

template <class S>
PyObject* update_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<S, ExclusiveBorrow>(self, UPDATE_MANY_SIG, args, nargs, kwnames, [](S& sketch, const auto& a) {
        // Copied first: other threads may change the array once the lock is released. It stays borrowed for the
        // whole call all the same.
        const ArrayArg<double> data = array_arg<double>(a[0], "data", 1);
        const std::vector<double> values = data.copy();
        // NaN is not counted; the whole array is refused before the first value goes in.
        const auto counted = static_cast<std::uint64_t>(
            std::count_if(values.begin(), values.end(), [](double v) { return !std::isnan(v); }));
        if (counted > sketch.room()) raise(PyExc_OverflowError, sketch::MSG_COUNT_OVERFLOW);
        without_gil([&] {
            for (std::size_t i = 0; i < values.size(); ++i) {
                interrupt::poll_row(i);
                sketch.update(values[i]);
            }
        });
        return none();
    });
}

template <class S>
PyObject* merge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<S, ExclusiveBorrow>(self, MERGE_SIG, args, nargs, kwnames, [](S& sketch, const auto& a) {
        PyObject* other = a[0];
        if (!PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(type_object<S>()))) {
            std::string message = "argument 'other': '";
            message += Py_TYPE(other)->tp_name;
            message += "' object cannot be converted to '";
            message += Class<S>::name;
            message += "'";
            raise_type_error(message);
        }
        // Fails for self: its exclusive borrow is already held.
        SketchObject<S>& source = object_of<S>(other);
        SharedBorrow source_borrow(source.flag);
        const Status merged = sketch.merge(*source.sketch);
        if (!merged) {
            const bool overflow = merged.error() == sketch::MSG_COUNT_OVERFLOW;
            raise(overflow ? PyExc_OverflowError : PyExc_ValueError, merged.error());
        }
        return none();
    });
}

template <class S>
PyObject* quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<S, SharedBorrow>(self, QUANTILE_SIG, args, nargs, kwnames, [](const S& sketch, const auto& a) {
        return check(PyFloat_FromDouble(sketch.quantile(to_f64(a[0], "q"))));
    });
}

template <class S>
PyObject* quantiles(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<S, SharedBorrow>(self, QUANTILES_SIG, args, nargs, kwnames, [](const S& sketch, const auto& a) {
        const ArrayArg<double> qs = array_arg<double>(a[0], "qs", 1);
        return to_array(sketch.quantiles(qs.copy())).release();
    });
}

PyObject* rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<KllSketch, SharedBorrow>(self, RANK_SIG, args, nargs, kwnames, [](const KllSketch& s, const auto& a) {
        return check(PyLong_FromUnsignedLongLong(s.rank(to_f64(a[0], "value"))));
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------------------------------------

template <class S, class F>
PyObject* read(PyObject* self, F&& f) {
    return guarded([&] {
        SketchObject<S>& obj = object_of<S>(self);
        SharedBorrow borrow(obj.flag);
        return check(f(static_cast<const S&>(*obj.sketch)));
    });
}

template <class S>
PyObject* get_max(PyObject* self, void*) {
    return read<S>(self, [](const S& s) { return PyFloat_FromDouble(s.max()); });
}

template <class S>
PyObject* get_min(PyObject* self, void*) {
    return read<S>(self, [](const S& s) { return PyFloat_FromDouble(s.min()); });
}

template <class S>
PyObject* get_count(PyObject* self, void*) {
    return read<S>(self, [](const S& s) { return PyLong_FromUnsignedLongLong(s.count()); });
}

PyObject* get_alpha(PyObject* self, void*) {
    return read<DdSketch>(self, [](const DdSketch& s) { return PyFloat_FromDouble(s.alpha()); });
}

// ---------------------------------------------------------------------------------------------------------------
// The types
// ---------------------------------------------------------------------------------------------------------------

constexpr PyMethodDef NO_METHOD = {nullptr, nullptr, 0, nullptr};
constexpr PyGetSetDef NO_GETTER = {nullptr, nullptr, nullptr, nullptr, nullptr};

template <class S>
PyMethodDef* methods_of() {
    constexpr bool kll = std::is_same_v<S, KllSketch>;
    static const std::string docs[] = {
        docstring(UPDATE_SIG, "Add one value."),
        docstring(UPDATE_MANY_SIG, "Add every value of a 1-D array."),
        docstring(MERGE_SIG, Class<S>::merge_doc),
        docstring(QUANTILE_SIG, "Estimated `q`-quantile (`q ∈ [0, 1]`)."),
        docstring(QUANTILES_SIG, "Estimated quantiles for an array of `q` values."),
        docstring(RANK_SIG, "Estimated number of values `≤ value`."),
    };
    static PyMethodDef table[] = {
        method_def("update", update<S>, docs[0].c_str()),
        method_def("update_many", update_many<S>, docs[1].c_str()),
        method_def("merge", merge<S>, docs[2].c_str()),
        method_def("quantile", quantile<S>, docs[3].c_str()),
        method_def("quantiles", quantiles<S>, docs[4].c_str()),
        kll ? method_def("rank", rank, docs[5].c_str()) : NO_METHOD,
        NO_METHOD,
    };
    return table;
}

template <class S>
PyGetSetDef* getters_of() {
    constexpr bool dd = std::is_same_v<S, DdSketch>;
    static PyGetSetDef table[] = {
        {"max", get_max<S>, nullptr, "Largest value seen (`NaN` if empty).", nullptr},
        {"min", get_min<S>, nullptr, "Smallest value seen (`NaN` if empty).", nullptr},
        {"count", get_count<S>, nullptr, "Total number of values added.", nullptr},
        dd ? PyGetSetDef{"alpha", get_alpha, nullptr,
                         "Relative accuracy `α` (smaller ⇒ tighter quantiles, more buckets).", nullptr}
           : NO_GETTER,
        NO_GETTER,
    };
    return table;
}

template <class S>
PyObject* create_type() {
    static const std::string doc = docstring(Class<S>::new_sig, Class<S>::doc);
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(Class<S>::make)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<S>)},
        {Py_tp_methods, methods_of<S>()},
        {Py_tp_getset, getters_of<S>()},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        Class<S>::qualified_name, static_cast<int>(sizeof(SketchObject<S>)), 0, Py_TPFLAGS_DEFAULT, slots,
    };
    return PyType_FromSpec(&type_spec);
}

template <class S>
PyObject* type_object() {
    // Created once per process with the lock held and kept for its lifetime.
    static PyObject* type = nullptr;
    if (type == nullptr) type = check(create_type<S>());
    return type;
}

}  // namespace

PyObject* kll_sketch_type() { return type_object<KllSketch>(); }

PyObject* dd_sketch_type() { return type_object<DdSketch>(); }

}  // namespace sorvan::python
