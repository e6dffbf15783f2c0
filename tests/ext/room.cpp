// The peak the room checks expect of a call, for benchmarks and tests that compare it with what a process takes:
// the estimator's settings as the entry points parse them, and the road the call takes.

#include <cstdint>
#include <string>
#include <string_view>

#include "sorvan/clustering/keywords.hpp"
#include "sorvan/labelling/room.hpp"
#include "sorvan/summary/order.hpp"
#include "sorvan/summary/shard.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

constexpr Signature peak_sig{
    "room_peak",
    std::array{Param{"road"}, Param{"method"}, Param{"n_features"}, Param{"rows", "0"}, Param{"leaves", "0"},
               Param{"max_leaves", "2000"}, Param{"leaf_cap", "32"}, Param{"n_clusters", "8"},
               Param{"n_init", "0"}, Param{"auto_k_max", "0"}, Param{"feature", "'diagonal'"},
               Param{"single", "False"}, Param{"projection", "None", true}, Param{"projection_dim", "64"},
               Param{"covariance_weight", "0.0"}, Param{"tangent_weight", "0.0"}, Param{"rank", "2"},
               Param{"graph_degree", "0"}, Param{"min_samples", "0"}, Param{"n_shards", "1"},
               Param{"canonical_order", "False"}, Param{"balance", "None", true}},
};

template <class T>
T checked(Expected<T> value) {
    if (!value) raise_value_error(value.error());
    return std::move(*value);
}

// room_peak(road, method, n_features, ...) -> float: the bytes the road's check expects, with the settings given as
// Sorvan and fit_predict take them (n_init=0: the head's own count; balance: only 'auto' is read). Roads: 'one-shot'
// (fit_predict on `rows` rows), 'tree' (Sorvan.fit and the CSR fits: `rows` rows into a tree of `leaves` entries),
// 'stream' (the same for a chunk of partial_fit or partial_fit_csr, whose leaves keep room for their clustering),
// 'fit-resident' (the tree's of a whole batch as a fit measures it against resident memory alone, where the
// clustering takes again the pages the tree's blocks of means gave back), 'leader' (fit_predict_sparse on `rows`
// rows), 'clustering' (partial_fit() and fit_constrained on `leaves` leaves) and 'canonical-order' (the canonical
// order of `rows` dense rows, made before the check of a whole batch).
PyObject* room_peak(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(peak_sig, args, nargs, kwnames);
        const std::string road(to_str(a[0], "road"));
        const auto u64 = [&](std::size_t i, std::uint64_t otherwise) {
            return a.given(i) ? to_u64(a[i], peak_sig.params[i].name) : otherwise;
        };
        const auto f64 = [&](std::size_t i) { return a.given(i) ? to_f64(a[i], peak_sig.params[i].name) : 0.0; };
        keywords::HeadKeywords words;
        words.covariance_weight = f64(14);
        words.tangent_weight = f64(15);
        words.rank = u64(16, 2);
        words.graph_degree = u64(17, 0);
        words.min_samples = u64(18, 0);
        const Kind kind = checked(keywords::parse_method(to_str(a[1], "method"), words));
        model::HeadParams head;
        head.n_clusters = u64(7, 8);
        head.n_init = u64(8, 0);
        head.auto_k_max = u64(9, 0);
        keywords::ProjectionSpec projection;
        if (a.given(12)) projection = checked(keywords::parse_projection(to_str(a[12], "projection"), u64(13, 64), 100));
        const FeatureKind feature =
            checked(keywords::parse_feature(a.given(10) ? to_str(a[10], "feature") : std::string_view("diagonal")));
        const bool single = a.given(11) && to_bool(a[11], "single");
        const std::uint64_t n_features = to_u64(a[2], "n_features");
        const std::uint64_t rows = u64(3, 0), leaves = u64(4, 0), max_leaves = u64(5, 2000), leaf_cap = u64(6, 32);
        const auto clustering = [&](FeatureKind kind_of_leaves, std::size_t scalar) {
            return room::clustering(kind, head, projection, kind_of_leaves, scalar, n_features);
        };
        const std::size_t scalar = single ? sizeof(float) : sizeof(double);
        double peak = 0.0;
        if (road == "one-shot") {
            // The trees fit_predict's build holds at once, as labelling/oneshot.cpp counts them.
            const bool canonical = a.given(20) && to_bool(a[20], "canonical_order");
            const bool sharded = shard::requested(rows, u64(19, 1), canonical) >= 2;
            const bool balance_auto = a.given(21) && to_str(a[21], "balance") == "auto";
            peak = room::one_shot_peak(clustering(feature, scalar), leaf_cap, rows, max_leaves,
                                       1 + (sharded ? 1 : 0) + (balance_auto ? 1 : 0));
        } else if (road == "tree" || road == "stream") {
            peak = room::tree_peak(clustering(feature, scalar), leaf_cap, leaves, rows, max_leaves, road == "stream");
        } else if (road == "fit-resident") {
            const room::RoomsProbe resident_only = [] { return memory::Rooms{std::nullopt, UINT64_MAX}; };
            peak = room::fit_tree_room(clustering(feature, scalar), leaf_cap, leaves, rows, max_leaves, resident_only)
                       .peak;
        } else if (road == "leader") {
            peak = room::leader_peak(clustering(FeatureKind::Spherical, sizeof(double)), rows, max_leaves);
        } else if (road == "clustering") {
            peak = clustering(feature, scalar).at(leaves);
        } else if (road == "canonical-order") {
            peak = order::peak_bytes(rows, n_features, scalar);
        } else {
            raise_value_error(
                "road must be 'one-shot', 'tree', 'stream', 'fit-resident', 'leader', 'clustering' or "
                "'canonical-order'");
        }
        return PyFloat_FromDouble(peak);
    });
}

}  // namespace

void add_room_methods(Methods& m) {
    m.add("room_peak", room_peak, docstring(peak_sig, "The bytes a road's room check expects of a call."));
}

}  // namespace sorvan::testkit
