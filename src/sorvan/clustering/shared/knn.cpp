#include "knn.hpp"

namespace sorvan::knn {

void Graph::insert_near(std::size_t a, Neighbour p) {
    Neighbour* first = near_.data() + a * k_;
    std::size_t& count = near_count_[a];
    for (std::size_t t = 0; t < count; ++t) {
        if (first[t].index == p.index) return;
    }
    // The first link not nearer than p (plain comparison), so p goes before links of equal distance.
    const std::size_t at = static_cast<std::size_t>(
        std::lower_bound(first, first + count, p, [](const Neighbour& x, const Neighbour& y) {
            return x.distance < y.distance;
        }) - first);
    if (at >= k_) return;
    const std::size_t kept = std::min(count, k_ - 1);  // a full list drops its last link
    std::copy_backward(first + at, first + kept, first + kept + 1);
    first[at] = p;
    count = kept + 1;
}

NeighbourLists symmetrise(const NeighbourLists& lists) {
    const std::size_t n = lists.size();
    // Every pair lands in both lists; a counting pass sizes them, a second fills them in input order.
    std::vector<std::size_t> fill(n + 1, 0);
    for (std::size_t a = 0; a < n; ++a) {
        for (const Neighbour& p : lists.list(a)) {
            require(p.index < n, "knn::symmetrise: neighbour index out of range");
            ++fill[a + 1];
            ++fill[p.index + 1];
        }
    }
    for (std::size_t a = 0; a < n; ++a) fill[a + 1] += fill[a];
    std::vector<Neighbour> all(fill[n]);
    std::vector<std::size_t> at(fill.begin(), fill.end() - 1);
    for (std::size_t a = 0; a < n; ++a) {
        for (const Neighbour& p : lists.list(a)) {
            all[at[a]++] = p;
            all[at[p.index]++] = Neighbour{a, p.distance};
        }
    }
    NeighbourLists out;
    out.offsets.reserve(n + 1);
    out.pairs.reserve(all.size());
    for (std::size_t a = 0; a < n; ++a) {
        const auto first = all.begin() + static_cast<std::ptrdiff_t>(fill[a]);
        const auto last = all.begin() + static_cast<std::ptrdiff_t>(fill[a + 1]);
        // Both copies of a pair carry the same distance, so the copies of a neighbour end up side by side.
        std::stable_sort(first, last, detail::before);
        for (auto it = first; it != last; ++it) {
            if (it != first && it->index == (it - 1)->index) continue;
            out.pairs.push_back(*it);
        }
        out.offsets.push_back(out.pairs.size());
    }
    return out;
}

}  // namespace sorvan::knn
