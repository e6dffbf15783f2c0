#pragma once
// Disjoint sets over the indices 0 .. n-1: a parent index and a byte rank per element, find with path halving,
// union by rank. On equal ranks the second root goes under the first, whose rank grows by one, so the roots (and
// with them anything numbered by root) follow from the order of the unions alone.

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

namespace sorvan {

// The root of x in a bare parent table (entry i holds i's parent, a root holds itself), pointing every entry on the
// path from x straight at the root: full path compression, no ranks. For the callers whose union hangs a root of
// their own choosing under the other, which the class below does not allow.
inline std::size_t find_compressing(std::span<std::size_t> parent, std::size_t x) {
    std::size_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
        const std::size_t next = parent[x];
        parent[x] = root;
        x = next;
    }
    return root;
}

class UnionFind {
public:
    explicit UnionFind(std::size_t n) : parent_(n), rank_(n, 0) { std::iota(parent_.begin(), parent_.end(), 0); }

    std::size_t size() const noexcept { return parent_.size(); }

    std::size_t find(std::size_t x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }

    void unite(std::size_t i, std::size_t j) {
        const std::size_t a = find(i), b = find(j);
        if (a == b) return;
        if (rank_[a] > rank_[b]) {
            parent_[b] = a;
        } else if (rank_[a] < rank_[b]) {
            parent_[a] = b;
        } else {
            parent_[b] = a;
            ++rank_[a];  // a rank never passes log2(n), so a byte holds it
        }
    }

private:
    std::vector<std::size_t> parent_;
    std::vector<std::uint8_t> rank_;
};

}  // namespace sorvan
