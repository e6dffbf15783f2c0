// The quantile sketch classes KllSketch and DdSketch: one core sketch per object, guarded by its borrow flag.
//
// update, update_many and merge borrow the object exclusively, the queries and attributes shared. Every method
// matches its arguments first, then takes the borrow, then converts, so a borrow conflict is reported ahead of a
// conversion error and a failed call changes nothing. Only update_many releases the lock, after copying its input.

#include "sketches.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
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

// What differs between the two classes beyond their methods.
template <class S>
struct Class;

template <>
struct Class<KllSketch> {
    static constexpr const char* name = "KllSketch";
    static PyObject* type() { return kll_sketch_type(); }
};

template <>
struct Class<DdSketch> {
    static constexpr const char* name = "DdSketch";
    static PyObject* type() { return dd_sketch_type(); }
};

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
        const std::uint64_t k = or_default(a[0], "k", to_u64, std::uint64_t{200});
        const std::uint64_t seed = or_default(a[1], "seed", to_u64, std::uint64_t{0});
        return adopt(type, KllSketch(k, seed));
    });
}

PyObject* dd_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        const auto a = parse(DD_NEW_SIG, args, kwargs);
        // Both conversions come first, so a bad max_bins is reported ahead of a bad alpha.
        const double alpha = or_default(a[0], "alpha", to_f64, 0.01);
        const std::uint64_t max_bins = or_default(a[1], "max_bins", to_u64, std::uint64_t{2048});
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

// ---------------------------------------------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------------------------------------------

template <class S>
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(UPDATE_SIG, args, nargs, kwnames);
        SketchObject<S>& obj = object_of<S>(self);
        ExclusiveBorrow borrow(obj.flag);
        obj.sketch->update(to_f64(a[0], "x"));
        return none();
    });
}

template <class S>
PyObject* update_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(UPDATE_MANY_SIG, args, nargs, kwnames);
        SketchObject<S>& obj = object_of<S>(self);
        ExclusiveBorrow borrow(obj.flag);
        // Copied first: other threads may change the array once the lock is released.
        const std::vector<double> values = array_arg<double>(a[0], "data", 1).copy();
        S& sketch = *obj.sketch;
        without_gil([&] {
            for (const double v : values) sketch.update(v);
        });
        return none();
    });
}

template <class S>
PyObject* merge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(MERGE_SIG, args, nargs, kwnames);
        SketchObject<S>& obj = object_of<S>(self);
        ExclusiveBorrow borrow(obj.flag);
        PyObject* other = a[0];
        if (!PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(Class<S>::type()))) {
            std::string message = "argument 'other': '";
            message += Py_TYPE(other)->tp_name;
            message += "' object cannot be converted to '";
            message += Class<S>::name;
            message += "'";
            raise_type_error(message);
        }
        // Fails for self: the exclusive borrow above is already held.
        SketchObject<S>& source = object_of<S>(other);
        SharedBorrow source_borrow(source.flag);
        if constexpr (std::is_same_v<S, DdSketch>) {
            const Status merged = obj.sketch->merge(*source.sketch);
            if (!merged) raise_value_error(merged.error());
        } else {
            obj.sketch->merge(*source.sketch);
        }
        return none();
    });
}

template <class S>
PyObject* quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(QUANTILE_SIG, args, nargs, kwnames);
        SketchObject<S>& obj = object_of<S>(self);
        SharedBorrow borrow(obj.flag);
        return check(PyFloat_FromDouble(obj.sketch->quantile(to_f64(a[0], "q"))));
    });
}

template <class S>
PyObject* quantiles(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(QUANTILES_SIG, args, nargs, kwnames);
        SketchObject<S>& obj = object_of<S>(self);
        SharedBorrow borrow(obj.flag);
        const std::vector<double> qs = array_arg<double>(a[0], "qs", 1).copy();
        return to_array(obj.sketch->quantiles(qs)).release();
    });
}

PyObject* rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(RANK_SIG, args, nargs, kwnames);
        SketchObject<KllSketch>& obj = object_of<KllSketch>(self);
        SharedBorrow borrow(obj.flag);
        return check(PyLong_FromUnsignedLongLong(obj.sketch->rank(to_f64(a[0], "value"))));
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

constexpr const char* MAX_DOC = "Largest value seen (`NaN` if empty).";
constexpr const char* MIN_DOC = "Smallest value seen (`NaN` if empty).";
constexpr const char* COUNT_DOC = "Total number of values added.";

// ---------------------------------------------------------------------------------------------------------------
// The types
// ---------------------------------------------------------------------------------------------------------------

constexpr const char* UPDATE_DOC = "Add one value.";
constexpr const char* UPDATE_MANY_DOC = "Add every value of a 1-D array.";
constexpr const char* QUANTILE_DOC = "Estimated `q`-quantile (`q ∈ [0, 1]`).";
constexpr const char* QUANTILES_DOC = "Estimated quantiles for an array of `q` values.";

template <class S>
PyObject* create_type(const char* qualified_name, const char* doc, newfunc make, PyMethodDef* methods,
                      PyGetSetDef* getters) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(make)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<S>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getters},
        {Py_tp_doc, const_cast<char*>(doc)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        qualified_name, static_cast<int>(sizeof(SketchObject<S>)), 0, Py_TPFLAGS_DEFAULT, slots,
    };
    return PyType_FromSpec(&spec);
}

PyObject* create_kll_type() {
    static const std::string docs[] = {
        docstring(KLL_NEW_SIG,
                  "Streaming **KLL** quantile sketch (rank-error). Standalone `sorvan-sketch` primitive."),
        docstring(UPDATE_SIG, UPDATE_DOC),
        docstring(UPDATE_MANY_SIG, UPDATE_MANY_DOC),
        docstring(MERGE_SIG, "Merge another KLL sketch into this one."),
        docstring(QUANTILE_SIG, QUANTILE_DOC),
        docstring(QUANTILES_SIG, QUANTILES_DOC),
        docstring(RANK_SIG, "Estimated number of values `≤ value`."),
    };
    static PyMethodDef methods[] = {
        method_def("update", update<KllSketch>, docs[1].c_str()),
        method_def("update_many", update_many<KllSketch>, docs[2].c_str()),
        method_def("merge", merge<KllSketch>, docs[3].c_str()),
        method_def("quantile", quantile<KllSketch>, docs[4].c_str()),
        method_def("quantiles", quantiles<KllSketch>, docs[5].c_str()),
        method_def("rank", rank, docs[6].c_str()),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getters[] = {
        {"max", get_max<KllSketch>, nullptr, MAX_DOC, nullptr},
        {"min", get_min<KllSketch>, nullptr, MIN_DOC, nullptr},
        {"count", get_count<KllSketch>, nullptr, COUNT_DOC, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return create_type<KllSketch>("sorvan_cluster._core.KllSketch", docs[0].c_str(), kll_new, methods, getters);
}

PyObject* create_dd_type() {
    static const std::string docs[] = {
        docstring(DD_NEW_SIG,
                  "Streaming **DDSketch** quantile sketch (relative-error). Standalone `sorvan-sketch` primitive."),
        docstring(UPDATE_SIG, UPDATE_DOC),
        docstring(UPDATE_MANY_SIG, UPDATE_MANY_DOC),
        docstring(MERGE_SIG, "Merge another DDSketch into this one."),
        docstring(QUANTILE_SIG, QUANTILE_DOC),
        docstring(QUANTILES_SIG, QUANTILES_DOC),
    };
    static PyMethodDef methods[] = {
        method_def("update", update<DdSketch>, docs[1].c_str()),
        method_def("update_many", update_many<DdSketch>, docs[2].c_str()),
        method_def("merge", merge<DdSketch>, docs[3].c_str()),
        method_def("quantile", quantile<DdSketch>, docs[4].c_str()),
        method_def("quantiles", quantiles<DdSketch>, docs[5].c_str()),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getters[] = {
        {"max", get_max<DdSketch>, nullptr, MAX_DOC, nullptr},
        {"min", get_min<DdSketch>, nullptr, MIN_DOC, nullptr},
        {"alpha", get_alpha, nullptr, "Relative accuracy `α` (smaller ⇒ tighter quantiles, more buckets).", nullptr},
        {"count", get_count<DdSketch>, nullptr, COUNT_DOC, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return create_type<DdSketch>("sorvan_cluster._core.DdSketch", docs[0].c_str(), dd_new, methods, getters);
}

}  // namespace

PyObject* kll_sketch_type() {
    // Created once per process with the lock held and kept for its lifetime.
    static PyObject* type = nullptr;
    if (type == nullptr) type = check(create_kll_type());
    return type;
}

PyObject* dd_sketch_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = check(create_dd_type());
    return type;
}

}  // namespace sorvan::python
