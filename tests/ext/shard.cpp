// The one-shot tree build, exposed so that a test can compare trees built under different pool sizes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sorvan/summary/distance.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/summary/order.hpp"
#include "sorvan/summary/shard.hpp"
#include "sorvan/summary/tree.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// Builds one tree in precision T and flattens it to a dict of arrays. `rows` holds n rows of d
// values back to back. Weights, means and ssd are widened to float64, so that builds in either
// precision can be compared array by array.
template <class T>
PyObject* build_and_describe(std::span<const T> rows, std::size_t n, std::size_t d, std::uint64_t n_shards,
                             bool canonical, double threshold, std::uint64_t max_leaves) {
    using Tree = CFTree<T, Spherical>;
    // Declared out here because the span passed to the build only views it; it must live until the
    // build returns. Without `canonical` it stays empty and the build gets no order.
    std::optional<order::Permutation> perm;
    if (canonical) {
        auto p = order::canonical_permutation<T>(rows, n, d);
        if (!p) raise_value_error(p.error());
        perm = std::move(*p);
    }
    // The build runs with the GIL released, so nothing inside may touch a Python object. The
    // permutation's error is raised before this point, and the arrays are made after it.
    Tree tree = without_gil([&] {
        const std::optional<std::span<const std::uint32_t>> o =
            perm ? std::optional<std::span<const std::uint32_t>>(*perm) : std::nullopt;
        const TreeConfig<T> config{
            .branching = 16, .leaf_cap = 16, .threshold = static_cast<T>(threshold), .max_leaves = max_leaves};
        return pipeline::build_once<Tree>(rows, n, d, config, n_shards, o);
    });
    std::vector<double> weights, means, ssd;
    for (const auto& e : tree.entries) {
        weights.push_back(e.w);
        ssd.push_back(e.ssd);
        means.insert(means.end(), e.mean.begin(), e.mean.end());
    }
    // Records follow each other without separators and differ in length: an inner node with
    // children 4 and 7 adds 0, 2, 4, 7. A reader has to use the count to find the next record.
    std::vector<std::int64_t> links;  // per node: leaf flag, child count, children
    for (const auto& node : tree.nodes) {
        links.push_back(node.leaf ? 1 : 0);
        links.push_back(static_cast<std::int64_t>(node.children.size()));
        links.insert(links.end(), node.children.begin(), node.children.end());
    }
    const auto k = static_cast<npy_intp>(tree.entries.size());
    // The "N" format takes over the reference, hence release() on each array. The means were
    // appended entry by entry, so 3 entries with d = 2 give 6 values, shaped (3, 2).
    return Py_BuildValue("{s:N,s:N,s:N,s:N,s:K,s:d}", "weights", to_array(std::move(weights)).release(), "means",
                         to_array(std::move(means), {k, static_cast<npy_intp>(d)}).release(), "ssd",
                         to_array(std::move(ssd)).release(), "links", to_array(std::move(links)).release(), "root",
                         static_cast<unsigned long long>(tree.root), "threshold",
                         static_cast<double>(tree.threshold));
}

constexpr Signature build_once_sig{
    "build_once",
    std::array{Param{"rows"}, Param{"n_shards", "1"}, Param{"canonical", "False"}, Param{"threshold", "0.5"},
               Param{"max_leaves", "2000"}, Param{"single", "False"}},
};

// Builds the spherical tree of the rows (branching and leaf_cap 16, Euclidean routing and gate) and returns its
// entries and links.
PyObject* build_once(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto p = parse(build_once_sig, args, nargs, kwnames);
        const auto rows = in_array<double>(p[0]);
        if (rows.shape.size() != 2) raise_value_error("rows must be 2-D");
        const auto n = static_cast<std::size_t>(rows.shape[0]);
        const auto d = static_cast<std::size_t>(rows.shape[1]);
        // The fallbacks here repeat the default texts in build_once_sig; change both together.
        const std::uint64_t n_shards = or_default(p[1], "n_shards", to_u64, std::uint64_t{1});
        const bool canonical = or_default(p[2], "canonical", to_bool, false);
        const double threshold = or_default(p[3], "threshold", to_f64, 0.5);
        const std::uint64_t max_leaves = or_default(p[4], "max_leaves", to_u64, std::uint64_t{2000});
        if (or_default(p[5], "single", to_bool, false)) {
            // The input was already converted to float64, so single precision needs its own copy,
            // which lives until the call returns.
            const std::vector<float> narrow(rows.values.begin(), rows.values.end());
            return build_and_describe<float>(narrow, n, d, n_shards, canonical, threshold, max_leaves);
        }
        return build_and_describe<double>(rows.values, n, d, n_shards, canonical, threshold, max_leaves);
    });
}

}  // namespace

void add_shard_methods(Methods& m) {
    m.add("build_once", build_once, docstring(build_once_sig, "The one-shot CF-tree of the rows."));
}

}  // namespace sorvan::testkit
