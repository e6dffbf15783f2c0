#include "ward.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/pool.hpp"
#include "../base/union_find.hpp"
#include "../summary/feature_kinds.hpp"

namespace sorvan::ward {

template <std::floating_point T>
std::vector<std::uint64_t> Ward<T>::labels_at(std::size_t n, std::span<const Merge<T>> merges, std::size_t count) {
    // Full path compression and the root of a's group kept as the root: the cut's own convention, which the
    // ranked union-find would change (the labels would not, being numbered by first appearance over the leaves).
    std::vector<std::size_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
    const std::size_t applied = std::min(count, merges.size());
    for (std::size_t r = 0; r < applied; ++r) {
        const Merge<T>& m = merges[r];
        require(m.a < n && m.b < n, "index out of range");
        const std::size_t ra = find_compressing(parent, m.a);
        const std::size_t rb = find_compressing(parent, m.b);
        if (ra != rb) parent[rb] = ra;
    }
    constexpr std::uint64_t unassigned = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> number(n, unassigned);
    std::vector<std::uint64_t> labels(n);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t root = find_compressing(parent, i);
        if (number[root] == unassigned) number[root] = next++;
        labels[i] = number[root];
    }
    return labels;
}

template <class F>
auto WardLeaves<F>::nearest_active(std::span<const F> clusters, std::span<const std::uint64_t> active,
                                   std::uint64_t a) -> detail::Candidate<T> {
    using C = detail::Candidate<T>;
    const F& top = clusters[a];
    const auto fold = [&](const C& best, std::size_t at) {
        const std::uint64_t j = active[at];
        if (j == a) return best;
        return detail::nearer(best, C{j, detail::cost(top, clusters[j])});
    };
    const std::uint64_t m = active.size();
    const std::uint64_t dim = top.dimension();
    const bool overflows = dim != 0 && m > std::numeric_limits<std::uint64_t>::max() / dim;
    if (overflows || m * dim >= WARD_PARALLEL_MIN) {
        return pool::reduce(m, C{}, fold, [](const C& left, const C& right) { return detail::nearer(left, right); });
    }
    C best;
    for (std::size_t at = 0; at < m; ++at) best = fold(best, at);
    return best;
}

template <class F>
std::vector<Merge<typename F::Scalar>> WardLeaves<F>::dendrogram(std::span<const F> features) {
    using T = typename F::Scalar;
    const std::size_t n = features.size();
    std::vector<Merge<T>> merges;
    if (n <= 1) return merges;
    std::vector<F> clusters;
    clusters.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        interrupt::poll_row(i, features[i].dimension());
        clusters.push_back(features[i]);
    }
    std::vector<std::uint64_t> active(n);
    for (std::size_t i = 0; i < n; ++i) active[i] = i;
    std::vector<std::uint64_t> chain;
    std::vector<char> on_chain(n, 0);
    merges.reserve(n - 1);
    const std::span<const F> view(clusters);
    const auto push = [&](std::uint64_t i) {
        chain.push_back(i);
        on_chain[i] = 1;
    };
    while (active.size() > 1) {
        if (chain.empty()) push(active.front());
        detail::Candidate<T> found;
        for (;;) {
            interrupt::poll();
            found = detail::nearest_active<F>(view, active, chain.back());
            // Only NaN costs leave no candidate; finite input rows cannot produce them.
            require(found.index < n, "no Ward cost between two active clusters is a number");
            // The pair is mutual when the nearest is the entry below the top. Costs taken from each side can
            // differ in the last bit, so three near-equal costs can also close a longer cycle, which the chain
            // would walk forever: the top then merges with its nearest wherever that sits on the chain.
            if (on_chain[found.index]) break;
            push(found.index);
        }
        const std::uint64_t a = chain.back();
        const std::uint64_t b = found.index;
        chain.pop_back();
        chain.erase(std::next(std::find(chain.rbegin(), chain.rend(), b)).base());  // the entry below, as a rule
        on_chain[a] = 0;
        on_chain[b] = 0;
        {
            const F absorbed = clusters[b];  // merge reads a copy, never the slot it may alias
            clusters[a].merge(absorbed);
        }
        active.erase(std::lower_bound(active.begin(), active.end(), b));
        merges.push_back({a, b, found.cost});
    }
    std::stable_sort(merges.begin(), merges.end(),
                     [](const Merge<T>& x, const Merge<T>& y) { return x.height < y.height; });
    return merges;
}

// ----- instantiations -----

template struct Ward<float>;
template struct Ward<double>;
SORVAN_INSTANTIATE_FOR_LEAVES(WardLeaves)

template <class F>
model::HeadFit<typename F::Scalar> WardHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                 const Method::Ward&) {
    using T = typename F::Scalar;
    if (leaves.empty()) return model::HeadFit<T>::hard({});
    const std::vector<Merge<T>> merges = dendrogram<F>(leaves);
    return model::HeadFit<T>::hard(cut_merges<F>(leaves, s, merges));
}

}  // namespace sorvan::ward

template struct sorvan::model::FitEntry<sorvan::ward::WardHead, sorvan::Method::Ward>;
