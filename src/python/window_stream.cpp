// The windowed stream WindowStream: one CF-tree per time frame, window queries answered by adding up frames.
//
// The object keeps its constructor values as given and, from the first accepted chunk on, one stream state. Every
// member matches its arguments, takes the borrow of self (exclusive to change the stream, shared to read it), then
// converts them, so a borrow conflict is reported ahead of a conversion error. Results are plain Python values.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "sorvan/clustering/keywords.hpp"
#include "sorvan/streams/window.hpp"
#include "streams.hpp"

namespace sorvan::python {
namespace {

using window::WindowStream;

struct Record {
    window::Settings settings;         // as the constructor received them
    std::optional<WindowStream> state;  // absent until the first accepted chunk
};

struct Object {
    PyObject_HEAD
    BorrowFlag flag;
    Record* record;
};

Object& object_of(PyObject* self) { return *reinterpret_cast<Object*>(self); }

// The constructor's keywords, each the member of window::Settings it is stored in as given and reported from.
constexpr std::array KEYWORDS{
    member_keyword<&window::Settings::frame_width>({"frame_width", "1.0"}),
    member_keyword<&window::Settings::capacity>({"capacity", "64"}),
    member_keyword<&window::Settings::max_micros>({"max_micros", "200"}),
    member_keyword<&window::Settings::threshold>({"threshold", "0.0"}),
    member_keyword<&window::Settings::max_leaves>({"max_leaves", "2000"}),
    member_keyword<&window::Settings::branching>({"branching", "32"}),
    member_keyword<&window::Settings::leaf_cap>({"leaf_cap", "32"}),
    member_keyword<&window::Settings::seed>({"seed", "0"}),
};

constexpr Signature NEW_SIG = signature_of("WindowStream", KEYWORDS, "$type");
constexpr Signature PARTIAL_FIT_SIG{"partial_fit", std::array{Param{"data"}, Param{"times"}}, "$self"};
constexpr Signature CLOSE_FRAME_SIG{"close_frame", std::array<Param, 0>{}, "$self"};
constexpr Signature FRAME_SPANS_SIG{"frame_spans", std::array<Param, 0>{}, "$self"};
constexpr Signature WINDOW_MOMENTS_SIG{"window_moments", std::array{Param{"t0"}, Param{"t1"}}, "$self"};
constexpr Signature CLUSTER_WINDOW_SIG{
    "cluster_window", std::array{Param{"t0"}, Param{"t1"}, Param{"k"}, Param{"max_iter"}}, "$self"};
constexpr Signature GET_PARAMS_SIG{"get_params", std::array<Param, 0>{}, "$self"};

constexpr const char* CLASS_DOC =
    "Streaming **windowed** clusterer: keeps a CF-tree per time frame and answers queries over any time window by\n"
    "summing the frames that reach into it rather than by subtracting snapshots. Beyond `capacity` frames the two\n"
    "oldest are merged, so no row is dropped. Micro-clusters are spherical, in double precision.";
constexpr const char* N_FRAMES_DOC = "Number of closed frames retained.";

Ref float_of(double v) { return Ref::steal(check(PyFloat_FromDouble(v))); }

Ref float_list(std::span<const double> values) {
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), float_of(values[i]).release());
    return list;
}

// A tuple that takes over the given references.
template <class... R>
Ref tuple_of(R&&... items) {
    Ref t = Ref::steal(check(PyTuple_New(sizeof...(items))));
    Py_ssize_t i = 0;
    (PyTuple_SET_ITEM(t.get(), i++, items.release()), ...);
    return t;
}

// Times as float64: a 1-D float64 array is read directly, anything else item by item by the float conversion.
std::vector<double> times_of(PyObject* obj, const char* name) {
    if (auto array = borrow_array_of<double>(obj, 1)) return ArrayArg<double>(std::move(*array)).copy();
    return to_f64_list(obj, name);
}

// ---------------------------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------------------------

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto a = parse(NEW_SIG, args, kwargs);
        // Stored as given; the tree sizes are checked when the first chunk builds the state.
        auto record = std::make_unique<Record>();
        convert_given(KEYWORDS, a, record->settings);
        PyObject* self = check(type->tp_alloc(type, 0));
        Object& obj = object_of(self);
        obj.flag = BorrowFlag{};
        obj.record = record.release();
        return self;
    });
}

void tp_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete object_of(self).record;
    type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------------------------------
// Members
// ---------------------------------------------------------------------------------------------------------------

// Matches the arguments, takes the borrow of self (ExclusiveBorrow or SharedBorrow), then runs body(record, args).
template <class Borrow, std::size_t N, class F>
PyObject* call(PyObject* self, const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               F&& body) {
    return guarded([&] {
        const auto a = parse(sig, args, nargs, kwnames);
        Object& obj = object_of(self);
        Borrow borrow(obj.flag);
        return body(*obj.record, a);
    });
}

PyObject* partial_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<ExclusiveBorrow>(self, PARTIAL_FIT_SIG, args, nargs, kwnames, [](Record& r, const auto& a) {
        // Everything is checked before the state is built or changed, so a refused chunk changes nothing.
        const std::vector<double> times = times_of(a[1], PARTIAL_FIT_SIG.params[1].name);
        const std::optional<double> end = r.state ? r.state->end() : std::nullopt;
        raise_if_failed(WindowStream::check_times(end, WindowStream::effective_width(r.settings.frame_width), times));
        const Rows<double> rows = flat_as<double>(a[0], rows::Mode::AsGiven);
        if (times.size() != rows.n()) raise_value_error("times must carry one timestamp per row of data");
        if (r.state && r.state->dim() != rows.dim()) raise_value_error(MSG_STREAM_DIM_MISMATCH);
        if (!r.state) {
            const window::Settings& s = r.settings;
            raise_if_failed(keywords::check_tree_sizes(s.branching, s.leaf_cap, s.max_leaves));
            r.state.emplace(rows.dim(), s);
        }
        WindowStream& state = *r.state;
        without_gil([&] { state.insert_rows(rows.as_slice(), times); });
        Py_RETURN_NONE;
    });
}

PyObject* close_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<ExclusiveBorrow>(self, CLOSE_FRAME_SIG, args, nargs, kwnames, [](Record& r, const auto&) {
        if (r.state) r.state->close_frame();
        Py_RETURN_NONE;
    });
}

PyObject* frame_spans(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<SharedBorrow>(self, FRAME_SPANS_SIG, args, nargs, kwnames, [](const Record& r, const auto&) {
        const std::vector<window::Span> spans = r.state ? r.state->frame_spans() : std::vector<window::Span>{};
        Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(spans.size()))));
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const window::Span& s = spans[i];
            Ref item = tuple_of(float_of(s.t_min), float_of(s.t_max), float_of(s.weight));
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return list.release();
    });
}

PyObject* window_moments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<SharedBorrow>(self, WINDOW_MOMENTS_SIG, args, nargs, kwnames, [](const Record& r, const auto& a) {
        const double t0 = to_f64(a[0], WINDOW_MOMENTS_SIG.params[0].name);
        const double t1 = to_f64(a[1], WINDOW_MOMENTS_SIG.params[1].name);
        // Without a state the row length is not fixed yet: an empty mean.
        const window::Moments m = r.state ? r.state->window_moments(t0, t1) : window::Moments{};
        return tuple_of(float_of(m.weight), float_list(m.mean), float_of(m.ssd)).release();
    });
}

PyObject* cluster_window(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<SharedBorrow>(self, CLUSTER_WINDOW_SIG, args, nargs, kwnames, [](const Record& r, const auto& a) {
        const auto& names = CLUSTER_WINDOW_SIG.params;
        const double t0 = to_f64(a[0], names[0].name);
        const double t1 = to_f64(a[1], names[1].name);
        const std::uint64_t k = to_u64(a[2], names[2].name);
        const std::uint64_t max_iter = to_u64(a[3], names[3].name);
        if (!r.state) Py_RETURN_NONE;
        const WindowStream& state = *r.state;
        const std::optional<window::Clustering> c =
            without_gil([&] { return state.cluster_window(t0, t1, k, max_iter); });
        if (!c) Py_RETURN_NONE;
        const std::span<const double> centers(c->centers);
        Ref rows = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(c->masses.size()))));
        for (std::size_t j = 0; j < c->masses.size(); ++j) {
            Ref row = float_list(centers.subspan(j * c->dim, c->dim));
            PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(j), row.release());
        }
        return tuple_of(std::move(rows), float_list(c->masses), float_of(c->inertia)).release();
    });
}

PyObject* get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<SharedBorrow>(self, GET_PARAMS_SIG, args, nargs, kwnames, [](const Record& r, const auto&) {
        return params_dict(KEYWORDS, r.settings).release();
    });
}

PyObject* get_n_frames(PyObject* self, void*) {
    return guarded([&] {
        Object& obj = object_of(self);
        SharedBorrow borrow(obj.flag);
        const Record& r = *obj.record;
        return check(PyLong_FromSize_t(r.state ? r.state->n_frames() : 0));
    });
}

// ---------------------------------------------------------------------------------------------------------------
// The type
// ---------------------------------------------------------------------------------------------------------------

PyMethodDef* methods() {
    static const std::string docs[] = {
        docstring(PARTIAL_FIT_SIG, "Stream a chunk of points with their timestamps (one per row)."),
        docstring(CLOSE_FRAME_SIG, "Close the frame currently being filled. A no-op if nothing is open."),
        docstring(FRAME_SPANS_SIG, "`(t_min, t_max, weight)` per closed frame, oldest first."),
        docstring(WINDOW_MOMENTS_SIG, "`(weight, mean, ssd)` of the closed frames reaching into `[t0, t1]`."),
        docstring(CLUSTER_WINDOW_SIG,
                  "Cluster the window into `k` groups: `(centers, cluster_masses, inertia)`.\n"
                  "`None` when the window holds fewer than `k` micro-clusters."),
        docstring(GET_PARAMS_SIG, GET_PARAMS_DOC),
    };
    static PyMethodDef table[] = {
        method_def("partial_fit", partial_fit, docs[0].c_str()),
        method_def("close_frame", close_frame, docs[1].c_str()),
        method_def("frame_spans", frame_spans, docs[2].c_str()),
        method_def("window_moments", window_moments, docs[3].c_str()),
        method_def("cluster_window", cluster_window, docs[4].c_str()),
        method_def("get_params", get_params, docs[5].c_str()),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

PyGetSetDef* getters() {
    static PyGetSetDef table[] = {
        {"n_frames", get_n_frames, nullptr, N_FRAMES_DOC, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return table;
}

PyObject* create_type() {
    static const std::string doc = docstring(NEW_SIG, CLASS_DOC);
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
        {Py_tp_methods, methods()},
        {Py_tp_getset, getters()},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        "sorvan_cluster._core.WindowStream", static_cast<int>(sizeof(Object)), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots,
    };
    return PyType_FromSpec(&type_spec);
}

}  // namespace

PyObject* window_stream_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = check(create_type());
    return type;
}

}  // namespace sorvan::python
