// Entry points for NumPy cross-checks of the Bregman divergences and the Ward head of BregmanSorvan. The divergence
// is named by its estimator text ("euclidean", "kl", "itakura-saito", "logistic").

#include <cstdint>
#include <string>
#include <vector>

#include "sorvan/bregman/divergence.hpp"
#include "sorvan/bregman/heads.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// The dereference relies on raise_value_error not returning. An unknown name therefore surfaces in
// Python as a ValueError with the parser's own message.
bregman::DivKind kind_of(PyObject* obj) {
    Expected<bregman::DivKind> kind = bregman::parse_divergence(to_str(obj, "divergence"));
    if (!kind) raise_value_error(kind.error());
    return *kind;
}

// bregman_divergence(divergence, x (n, d), y (n, d)) -> (n,): D(x_i, y_i) per row.
PyObject* bregman_divergence(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 3, "bregman_divergence");
        const auto x = in_array<double>(args[1]);
        const auto y = in_array<double>(args[2]);
        const std::size_t d = cols(x, "x");
        // Equal shapes let the loop below slice y with the d and n taken from x.
        if (x.shape != y.shape) raise_value_error("x and y must have one shape");
        // With zero columns the division is skipped and the result is an empty array, whatever the
        // row count.
        const std::size_t n = d == 0 ? 0 : x.values.size() / d;
        // Turns the kind chosen at run time into the template parameter D. The name is parsed only
        // here, so a shape error is reported before an unknown divergence.
        return bregman::with_divergence(kind_of(args[0]), [&]<bregman::Divergence D>() {
            std::vector<double> out(n);
            for (std::size_t i = 0; i < n; ++i)
                out[i] = bregman::divergence<D>(x.values.subspan(i * d, d), y.values.subspan(i * d, d));
            return to_array(std::move(out)).release();
        });
    });
}

// bregman_ward_merges(divergence, means (n, d), weights (n,)) -> (a, b, height) arrays of the complete merge list.
PyObject* bregman_ward_merges(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 3, "bregman_ward_merges");
        const auto means = in_array<double>(args[1]);
        const auto weights = in_array<double>(args[2]);
        const std::size_t d = cols(means, "means");
        // Comparing products avoids dividing by d: 3 weights with d = 2 need exactly 6 mean
        // values.
        if (weights.values.size() * d != means.values.size()) raise_value_error("one weight per mean row");
        return bregman::with_divergence(kind_of(args[0]), [&]<bregman::Divergence D>() {
            std::vector<bregman::BregmanCf<D>> entries;
            for (std::size_t i = 0; i < weights.values.size(); ++i) {
                const auto m = means.values.subspan(i * d, d);
                // Each mean is copied into a vector the entry owns, and the entry's third value
                // starts at zero.
                entries.push_back({std::vector<double>(m.begin(), m.end()), weights.values[i], 0.0});
            }
            const auto merges = bregman::bregman_ward_merges<D>(entries);
            // The merge list is split into parallel columns: position k of a, b and h describes
            // merge k.
            std::vector<std::uint64_t> a, b;
            std::vector<double> h;
            for (const auto& m : merges) {
                a.push_back(m.a);
                b.push_back(m.b);
                h.push_back(m.height);
            }
            // Each array is held by a Ref until all three exist, so an exception on the way frees
            // those already built.
            Ref ra = to_array(std::move(a));
            Ref rb = to_array(std::move(b));
            Ref rh = to_array(std::move(h));
            // The N format takes over the reference it is given, which is why each Ref is released
            // here. With O, which adds a reference of its own, the three arrays would leak.
            return Py_BuildValue("(NNN)", ra.release(), rb.release(), rh.release());
        });
    });
}

}  // namespace

void add_bregman_methods(Methods& m) {
    m.add("bregman_divergence", bregman_divergence, "bregman_divergence(divergence, x, y): D(x_i, y_i) per row.");
    m.add("bregman_ward_merges", bregman_ward_merges,
          "bregman_ward_merges(divergence, means, weights): the Ward head's merge list as (a, b, height).");
}

}  // namespace sorvan::testkit
