// The quantile sketch classes KllSketch and DdSketch: one core sketch per object, guarded by its borrow flag.
//
// update, update_many and merge borrow the object exclusively, the queries and attributes shared. Every method
// matches its arguments first, then takes the borrow, then converts, so a borrow conflict is reported ahead of a
// conversion error and a failed call changes nothing. Only update_many releases the lock, after copying its input.

#include "sketches.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// What differs between the two classes beyond the rank method and the alpha attribute: the constructor's keywords
// (both converted before the sketch is made, so a bad max_bins is reported ahead of a bad alpha), the names and the
// docstrings.
template <class S>
struct Facts;

struct KllParams {
    std::uint64_t k = 200;
    std::uint64_t seed = 0;
};

template <>
struct Facts<KllSketch> {
    using Params = KllParams;
    static constexpr std::array KEYWORDS{
        member_keyword<&KllParams::k>({"k", "200"}),
        member_keyword<&KllParams::seed>({"seed", "0"}),
    };
    static constexpr const char* TYPE_NAME = "sorvan_cluster._core.KllSketch";
    static constexpr const char* CLASS_DOC =
        "Streaming **KLL** quantile sketch (rank-error). Standalone `sorvan-sketch` primitive.";
    static constexpr const char* MERGE_DOC = "Merge another KLL sketch into this one.";
    static KllSketch construct(KllParams&& p) { return KllSketch(p.k, p.seed); }
};

struct DdParams {
    double alpha = 0.01;
    std::uint64_t max_bins = 2048;
};

template <>
struct Facts<DdSketch> {
    using Params = DdParams;
    static constexpr std::array KEYWORDS{
        member_keyword<&DdParams::alpha>({"alpha", "0.01"}),
        member_keyword<&DdParams::max_bins>({"max_bins", "2048"}),
    };
    static constexpr const char* TYPE_NAME = "sorvan_cluster._core.DdSketch";
    static constexpr const char* CLASS_DOC =
        "Streaming **DDSketch** quantile sketch (relative-error). Standalone `sorvan-sketch` primitive.";
    static constexpr const char* MERGE_DOC = "Merge another DDSketch into this one.";
    static DdSketch construct(DdParams&& p) { return value_or_raise(DdSketch::create(p.alpha, p.max_bins)); }
};

template <class S>
struct SketchClass : Facts<S> {
    using Core = S;
    static constexpr bool SUBCLASSABLE = false;
    using K = Class<SketchClass>;

    static constexpr Signature UPDATE_SIG{"update", std::array{Param{"x"}}, "$self"};
    static constexpr Signature UPDATE_MANY_SIG{"update_many", std::array{Param{"data"}}, "$self"};
    static constexpr Signature MERGE_SIG{"merge", std::array{Param{"other"}}, "$self"};
    static constexpr Signature QUANTILE_SIG{"quantile", std::array{Param{"q"}}, "$self"};
    static constexpr Signature QUANTILES_SIG{"quantiles", std::array{Param{"qs"}}, "$self"};
    static constexpr Signature RANK_SIG{"rank", std::array{Param{"value"}}, "$self"};

    // -----------------------------------------------------------------------------------------------------------
    // Methods
    // -----------------------------------------------------------------------------------------------------------

    static Ref update(S& sketch, const Args<1>& a) {
        const double x = to_f64(a[0], "x");
        if (!std::isnan(x) && sketch.room() == 0) raise(PyExc_OverflowError, sketch::MSG_COUNT_OVERFLOW);
        sketch.update(x);
        return Ref::borrow(Py_None);
    }

    static Ref update_many(S& sketch, const Args<1>& a) {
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
        return Ref::borrow(Py_None);
    }

    static Ref merge(S& sketch, const Args<1>& a) {
        PyObject* other = a[0];
        if (!K::is_instance(other)) {
            std::string message = "argument 'other': '";
            message += Py_TYPE(other)->tp_name;
            message += "' object cannot be converted to '";
            message += K::NEW_SIG.name;
            message += "'";
            raise_type_error(message);
        }
        // Fails for self: its exclusive borrow is already held.
        SharedBorrow source_borrow(K::flag_of(other));
        const Status merged = sketch.merge(K::core_of(other));
        if (!merged) {
            const bool overflow = merged.error() == sketch::MSG_COUNT_OVERFLOW;
            raise(overflow ? PyExc_OverflowError : PyExc_ValueError, merged.error());
        }
        return Ref::borrow(Py_None);
    }

    static Ref quantile(const S& sketch, const Args<1>& a) { return to_python(sketch.quantile(to_f64(a[0], "q"))); }

    static Ref quantiles(const S& sketch, const Args<1>& a) {
        const ArrayArg<double> qs = array_arg<double>(a[0], "qs", 1);
        return to_array(sketch.quantiles(qs.copy()));
    }

    static Ref rank(const S& sketch, const Args<1>& a) {
        return to_python(std::uint64_t{sketch.rank(to_f64(a[0], "value"))});
    }

    static std::vector<MethodRow> methods() {
        std::vector<MethodRow> rows{
            K::template method<UPDATE_SIG, update, WRITE>("Add one value."),
            K::template method<UPDATE_MANY_SIG, update_many, WRITE>("Add every value of a 1-D array."),
            K::template method<MERGE_SIG, merge, WRITE>(Facts<S>::MERGE_DOC),
            K::template method<QUANTILE_SIG, quantile, READ>("Estimated `q`-quantile (`q ∈ [0, 1]`)."),
            K::template method<QUANTILES_SIG, quantiles, READ>("Estimated quantiles for an array of `q` values."),
        };
        if constexpr (std::is_same_v<S, KllSketch>) {
            rows.push_back(K::template method<RANK_SIG, rank, READ>("Estimated number of values `≤ value`."));
        }
        return rows;
    }

    // -----------------------------------------------------------------------------------------------------------
    // Attributes
    // -----------------------------------------------------------------------------------------------------------

    static Ref max(const S& s) { return to_python(s.max()); }
    static Ref min(const S& s) { return to_python(s.min()); }
    static Ref count(const S& s) { return to_python(std::uint64_t{s.count()}); }
    static Ref alpha(const S& s) { return to_python(s.alpha()); }

    static std::vector<GetterRow> getters() {
        std::vector<GetterRow> rows{
            K::template getter<max>("max", "Largest value seen (`NaN` if empty)."),
            K::template getter<min>("min", "Smallest value seen (`NaN` if empty)."),
            K::template getter<count>("count", "Total number of values added."),
        };
        if constexpr (std::is_same_v<S, DdSketch>) {
            rows.push_back(
                K::template getter<alpha>("alpha", "Relative accuracy `α` (smaller ⇒ tighter quantiles, more buckets)."));
        }
        return rows;
    }
};

}  // namespace

PyObject* kll_sketch_type() { return Class<SketchClass<KllSketch>>::type(); }

PyObject* dd_sketch_type() { return Class<SketchClass<DdSketch>>::type(); }

}  // namespace sorvan::python
