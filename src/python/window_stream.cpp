// The windowed stream WindowStream: one CF-tree per time frame, window queries answered by adding up frames.
//
// The object keeps its constructor values as given and, from the first accepted chunk on, one stream state. Every
// member matches its arguments, takes the borrow of self (exclusive to change the stream, shared to read it), then
// converts them, so a borrow conflict is reported ahead of a conversion error. Results are plain Python values.

#include <array>
#include <cstdint>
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

constexpr Signature PARTIAL_FIT_SIG{"partial_fit", std::array{Param{"data"}, Param{"times"}}, "$self"};
constexpr Signature CLOSE_FRAME_SIG{"close_frame", std::array<Param, 0>{}, "$self"};
constexpr Signature FRAME_SPANS_SIG{"frame_spans", std::array<Param, 0>{}, "$self"};
constexpr Signature WINDOW_MOMENTS_SIG{"window_moments", std::array{Param{"t0"}, Param{"t1"}}, "$self"};
constexpr Signature CLUSTER_WINDOW_SIG{
    "cluster_window", std::array{Param{"t0"}, Param{"t1"}, Param{"k"}, Param{"max_iter"}}, "$self"};
constexpr Signature GET_PARAMS_SIG{"get_params", std::array<Param, 0>{}, "$self"};

constexpr const char* CLASS_DOC_TEXT =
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
// Members
// ---------------------------------------------------------------------------------------------------------------

Ref partial_fit(Record& r, const Args<2>& a) {
    // Everything is checked before the state is built or changed, so a refused chunk changes nothing; rows that
    // change after their check stop the chunk at the first of them.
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
    stream_chunk([&] { state.insert_rows(rows.as_slice(), times); });
    return Ref::borrow(Py_None);
}

Ref close_frame(Record& r, const Args<0>&) {
    if (r.state) r.state->close_frame();
    return Ref::borrow(Py_None);
}

Ref frame_spans(const Record& r, const Args<0>&) {
    const std::vector<window::Span> spans = r.state ? r.state->frame_spans() : std::vector<window::Span>{};
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(spans.size()))));
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const window::Span& s = spans[i];
        Ref item = tuple_of(float_of(s.t_min), float_of(s.t_max), float_of(s.weight));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

Ref window_moments(const Record& r, const Args<2>& a) {
    const double t0 = to_f64(a[0], WINDOW_MOMENTS_SIG.params[0].name);
    const double t1 = to_f64(a[1], WINDOW_MOMENTS_SIG.params[1].name);
    // Without a state the row length is not fixed yet: an empty mean.
    const window::Moments m = r.state ? r.state->window_moments(t0, t1) : window::Moments{};
    return tuple_of(float_of(m.weight), float_list(m.mean), float_of(m.ssd));
}

Ref cluster_window(const Record& r, const Args<4>& a) {
    const auto& names = CLUSTER_WINDOW_SIG.params;
    const double t0 = to_f64(a[0], names[0].name);
    const double t1 = to_f64(a[1], names[1].name);
    const std::uint64_t k = to_u64(a[2], names[2].name);
    const std::uint64_t max_iter = to_u64(a[3], names[3].name);
    if (!r.state) return Ref::borrow(Py_None);
    const WindowStream& state = *r.state;
    const std::optional<window::Clustering> c =
        without_gil([&] { return state.cluster_window(t0, t1, k, max_iter); });
    if (!c) return Ref::borrow(Py_None);
    const std::span<const double> centers(c->centers);
    Ref rows = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(c->masses.size()))));
    for (std::size_t j = 0; j < c->masses.size(); ++j) {
        Ref row = float_list(centers.subspan(j * c->dim, c->dim));
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(j), row.release());
    }
    return tuple_of(std::move(rows), float_list(c->masses), float_of(c->inertia));
}

Ref get_params(const Record& r, const Args<0>&) { return params_dict(KEYWORDS, r.settings); }

Ref n_frames(const Record& r) { return to_python(std::uint64_t{r.state ? r.state->n_frames() : 0}); }

// ---------------------------------------------------------------------------------------------------------------
// The class
// ---------------------------------------------------------------------------------------------------------------

struct WindowClass {
    using Core = Record;
    using Params = window::Settings;
    static constexpr const char* TYPE_NAME = "sorvan_cluster._core.WindowStream";
    static constexpr const char* CLASS_DOC = CLASS_DOC_TEXT;
    static constexpr const auto& KEYWORDS = python::KEYWORDS;
    using K = Class<WindowClass>;

    // Stored as given; the tree sizes are checked when the first chunk builds the state.
    static Record construct(window::Settings&& s) { return {std::move(s), std::nullopt}; }

    static std::vector<MethodRow> methods() {
        return {
            K::method<PARTIAL_FIT_SIG, partial_fit, WRITE>(
                "Stream a chunk of points with their timestamps (one per row)."),
            K::method<CLOSE_FRAME_SIG, close_frame, WRITE>(
                "Close the frame currently being filled. A no-op if nothing is open."),
            K::method<FRAME_SPANS_SIG, frame_spans, READ>("`(t_min, t_max, weight)` per closed frame, oldest first."),
            K::method<WINDOW_MOMENTS_SIG, window_moments, READ>(
                "`(weight, mean, ssd)` of the closed frames reaching into `[t0, t1]`."),
            K::method<CLUSTER_WINDOW_SIG, cluster_window, READ>(
                "Cluster the window into `k` groups: `(centers, cluster_masses, inertia)`.\n"
                "`None` when the window holds fewer than `k` micro-clusters."),
            K::method<GET_PARAMS_SIG, get_params, READ>(GET_PARAMS_DOC),
        };
    }

    static std::vector<GetterRow> getters() { return {K::getter<n_frames>("n_frames", N_FRAMES_DOC)}; }
};

}  // namespace

PyObject* window_stream_type() { return Class<WindowClass>::type(); }

}  // namespace sorvan::python
