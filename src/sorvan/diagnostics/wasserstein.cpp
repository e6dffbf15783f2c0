#include "wasserstein.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SORVAN_W2_X86 1
#endif

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"

namespace sorvan::wasserstein {

namespace {

using linalg::Matrix;
using linalg::MatrixRef;

// Sums start at -0.0, as in linalg, so that a sum of nothing stays -0.0 and a sum of one term is that term.
constexpr double SUM_START = -0.0;

// max(x, 0) where NaN (and -0.0) give +0.
double clamp0(double x) { return x > 0.0 ? x : 0.0; }

// min(x, y) where a NaN operand yields the other operand.
double min_of_numbers(double x, double y) {
    if (std::isnan(x)) return y;
    if (std::isnan(y)) return x;
    return y < x ? y : x;
}

// ------------------------------------------------------------------ transport

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
// A non-basic cell enters only when its reduced cost is below this, so that rounding noise in the potentials is
// not taken for an improvement.
constexpr double ENTER_BELOW = -1e-12;
constexpr double UNIT_ROUNDOFF = std::numeric_limits<double>::epsilon() / 2.0;
constexpr double INF = std::numeric_limits<double>::infinity();
// Pricing keeps a lower bound on the reduced costs of each run of this many cells of a row.
constexpr std::size_t BLOCK = 64;

// The cells from j on one at a time, after a part read several at a time whose smallest value was m.
inline std::size_t first_entering_from(const double* p, const double* v, double u, std::size_t j, std::size_t n,
                                       double m, double& low) {
    for (; j < n; ++j) {
        const double r = (p[j] - u) - v[j];
        if (r < ENTER_BELOW) return j;
        if (r < m) m = r;
    }
    low = m;
    return n;
}

// The index of the first j < n with (p[j] - u) - v[j] < ENTER_BELOW, or n; `low` receives the smallest of those
// values when there is none (NaN values are passed over). The arithmetic of the cell-by-cell test, several cells
// at a time.
inline std::size_t first_entering(const double* p, const double* v, double u, std::size_t n, double& low) {
    std::size_t j = 0;
    double m = INF;
#if defined(__SSE2__)
    const __m128d uu = _mm_set1_pd(u), below = _mm_set1_pd(ENTER_BELOW);
    __m128d m0 = _mm_set1_pd(INF), m1 = m0;
    for (; j + 4 <= n; j += 4) {
        const __m128d r0 = _mm_sub_pd(_mm_sub_pd(_mm_loadu_pd(p + j), uu), _mm_loadu_pd(v + j));
        const __m128d r1 = _mm_sub_pd(_mm_sub_pd(_mm_loadu_pd(p + j + 2), uu), _mm_loadu_pd(v + j + 2));
        const int hit = _mm_movemask_pd(_mm_cmplt_pd(r0, below)) | (_mm_movemask_pd(_mm_cmplt_pd(r1, below)) << 2);
        if (hit != 0) return j + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
        m0 = _mm_min_pd(r0, m0);  // a NaN in r0 leaves m0 as it was
        m1 = _mm_min_pd(r1, m1);
    }
    m0 = _mm_min_pd(m0, m1);
    m = std::min(_mm_cvtsd_f64(m0), _mm_cvtsd_f64(_mm_unpackhi_pd(m0, m0)));
#endif
    return first_entering_from(p, v, u, j, n, m, low);
}

#if defined(SORVAN_W2_X86)
// The same, eight cells at a time.
__attribute__((target("avx2,fma"))) inline std::size_t first_entering_avx2(const double* p, const double* v,
                                                                            double u, std::size_t n, double& low) {
    std::size_t j = 0;
    const __m256d uu = _mm256_set1_pd(u), below = _mm256_set1_pd(ENTER_BELOW);
    __m256d m0 = _mm256_set1_pd(INF), m1 = m0;
    for (; j + 8 <= n; j += 8) {
        const __m256d r0 = _mm256_sub_pd(_mm256_sub_pd(_mm256_loadu_pd(p + j), uu), _mm256_loadu_pd(v + j));
        const __m256d r1 = _mm256_sub_pd(_mm256_sub_pd(_mm256_loadu_pd(p + j + 4), uu), _mm256_loadu_pd(v + j + 4));
        const int hit = _mm256_movemask_pd(_mm256_cmp_pd(r0, below, _CMP_LT_OQ)) |
                        (_mm256_movemask_pd(_mm256_cmp_pd(r1, below, _CMP_LT_OQ)) << 4);
        if (hit != 0) return j + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
        m0 = _mm256_min_pd(r0, m0);  // a NaN in r0 leaves m0 as it was
        m1 = _mm256_min_pd(r1, m1);
    }
    m0 = _mm256_min_pd(m0, m1);
    __m128d h = _mm_min_pd(_mm256_castpd256_pd128(m0), _mm256_extractf128_pd(m0, 1));
    double m = std::min(_mm_cvtsd_f64(h), _mm_cvtsd_f64(_mm_unpackhi_pd(h, h)));
    return first_entering_from(p, v, u, j, n, m, low);
}
#endif

// x + y rounded up: at least the exact sum.
double add_up(double x, double y) { return std::nextafter(x + y, INF); }

// The simplex over one problem. Rows are graph nodes 0..na-1 and columns nodes na..na+nb-1; the basic cells are the
// edges of a spanning tree, kept rooted at row 0 with parent, preorder thread, subtree size and last descendant per
// node, and each node holding the cost and flow of the basic cell to its parent. A tree has one path between two
// nodes, so each potential (computed from its parent's towards row 0) depends only on that path, and a pivot changes
// exactly the potentials of the subtree it re-hangs: only those are recomputed, in the same arithmetic as a walk of
// the whole tree. The cycle of the entering cell is the tree path between its row and column, found by climbing from
// both ends. Pricing scans for the first improving cell in row-major order but skips runs of cells that provably
// hold none (see Pricing below). All of this gives the same pivots, flows and result bits as recomputing everything
// at every iteration. Scratch is sized once per call.
class Simplex {
    using Node = std::uint32_t;
    static constexpr Node NO_NODE = std::numeric_limits<Node>::max();

public:
    Simplex(std::span<const double> a, std::span<const double> b, MatrixRef<double> cost)
        : na_(a.size()), nb_(b.size()), n_(na_ + nb_), price_(na_ * nb_), parent_(n_), thread_(n_),
          rev_thread_(n_), size_(n_), last_(n_), pot_(n_), cup_(n_), flow_(n_), drop_(n_, 0.0) {
        require(na_ >= 1 && nb_ >= 1, "transport needs at least one supply and one demand");
        require(n_ < NO_NODE, "transport has more supplies and demands than it can index");
        require(cost.rows() >= na_, "transport needs a cost row per supply");
        for (std::size_t i = 0; i < na_; ++i) {
            require(cost.row_len(i) >= nb_, "transport needs a cost column per demand");
            std::copy_n(cost.row(i), nb_, price_.begin() + static_cast<std::ptrdiff_t>(i * nb_));
        }
        for (const double c : price_) {
            finite_costs_ = finite_costs_ && std::isfinite(c);
            largest_cost_ = std::max(largest_cost_, std::fabs(c));
        }
        north_west_corner(a, b);
        start_bounds();
#if defined(SORVAN_W2_X86)
        vector_ = kernels::has_vector_path();
#endif
    }

    double solve() {
        const std::uint64_t cap = 64 * (std::uint64_t{na_} * nb_ + na_ + nb_);
        for (std::uint64_t iteration = 1;; ++iteration) {
            interrupt::poll();
            const std::size_t entering = entering_cell();
            if (entering == NONE) break;
            cycle_through(entering);
            if (!pivot()) break;
            if (iteration >= cap) break;
        }
        return total();
    }

private:
    std::size_t cell(std::size_t i, std::size_t j) const { return i * nb_ + j; }
    // The basic cell between node x and its parent.
    std::size_t cell_above(Node x) const {
        const Node p = parent_[x];
        return x < na_ ? cell(x, p - na_) : cell(p, x - na_);
    }
    void link(Node x, Node y) {
        thread_[x] = y;
        rev_thread_[y] = x;
    }

    // Ships as much as possible from the top-left cell onwards: n_a + n_b - 1 basic cells, some possibly empty. Each
    // cell after the first brings in one new row or column, attached below the node it shares with the walk so far.
    void north_west_corner(std::span<const double> a, std::span<const double> b) {
        std::vector<double> supply(a.begin(), a.end()), demand(b.begin(), b.end());
        parent_[0] = NO_NODE;
        std::size_t i = 0, j = 0;
        Node newest = static_cast<Node>(na_), older = 0;
        for (;;) {
            const double x = min_of_numbers(supply[i], demand[j]);
            parent_[newest] = older;
            cup_[newest] = price_[cell(i, j)];
            flow_[newest] = x;
            price_[cell(i, j)] = INF;  // basic cells never enter
            supply[i] -= x;
            demand[j] -= x;
            if (i + 1 == na_ && j + 1 == nb_) break;
            // A tie moves down while a row is left: the next cell becomes a degenerate basic cell.
            if (j + 1 == nb_ || (supply[i] <= demand[j] && i + 1 < na_)) {
                ++i;
                newest = static_cast<Node>(i);
                older = static_cast<Node>(na_ + j);
            } else {
                ++j;
                newest = static_cast<Node>(na_ + j);
                older = static_cast<Node>(i);
            }
        }
        // Preorder by a depth-first walk over child lists, then sizes and last descendants from the leaves up.
        std::vector<Node> first(n_ + 1, 0), children(n_ - 1), order;
        for (Node x = 1; x < n_; ++x) ++first[parent_[x] + 1];
        for (std::size_t x = 0; x < n_; ++x) first[x + 1] += first[x];
        std::vector<Node> fill(first.begin(), first.end() - 1);
        for (Node x = 1; x < n_; ++x) children[fill[parent_[x]]++] = x;
        order.reserve(n_);
        std::vector<Node> stack{0};
        while (!stack.empty()) {
            const Node x = stack.back();
            stack.pop_back();
            order.push_back(x);
            for (Node c = first[x]; c < first[x + 1]; ++c) stack.push_back(children[c]);
        }
        for (std::size_t p = 0; p < n_; ++p) link(order[p], order[(p + 1) % n_]);
        for (std::size_t p = n_; p-- > 0;) {
            const Node x = order[p];
            size_[x] += 1;
            if (size_[x] == 1) last_[x] = x;
            if (x != 0) {
                size_[parent_[x]] += size_[x];
                if (size_[parent_[x]] == size_[x]) last_[parent_[x]] = last_[x];  // its last child in preorder
            }
        }
        pot_[0] = 0.0;
        for (std::size_t p = 1; p < n_; ++p) pot_[order[p]] = cup_[order[p]] - pot_[parent_[order[p]]];
    }

    // ---- Pricing
    //
    // Each run of BLOCK cells of a row keeps a lower bound on the reduced costs of its non-basic cells, so that a scan
    // passes over it without reading it. The bounds hold for the reduced costs in exact arithmetic (cost - u - v on the
    // exact potentials of the tree); the computed ones differ from those by at most `margin_`, a bound on the rounding
    // of a potential along a path of at most N nodes. A pivot lowers the reduced costs of one side only: with the
    // re-hung subtree's row potentials shifted by +t and its column potentials by -t (or the reverse), exactly the
    // cells from the subtree's rows to the other columns (or from the other rows to the subtree's columns) drop by t,
    // and nothing else drops. A row's bounds are kept relative to its share of those drops: `drop_[i]` for rows of the
    // subtree, `shared_drop_` for all rows at once (the subtree's rows taking it back through `drop_` when the other
    // rows' cells drop). All bookkeeping rounds towards looser bounds, and with a non-finite cost there are no bounds
    // (every cell is read).

    void start_bounds() {
        blocks_ = (nb_ + BLOCK - 1) / BLOCK;
        key_.assign(na_ * blocks_, -INF);
        row_key_.assign(na_, -INF);
        const double z = largest_cost_;
        const double n = static_cast<double>(n_) + 2.0;
        // A potential t steps below row 0 is at most t z in size and each step rounds by at most u t z, so a potential
        // is off by at most u z N^2 / 2, and a reduced cost by twice that plus its own two roundings.
        margin_ = 2.0 * UNIT_ROUNDOFF * z * n * n;
        magnitude_ = 1.1 * z * (2.0 * n + 1.0) + margin_;
        bounded_ = finite_costs_ && std::isfinite(4.0 * magnitude_) && std::isfinite(margin_);
        margin_ = std::max(margin_, 2e-12);
    }

    // The test a bound must pass for its cells to be passed over: above ENTER_BELOW + margin_ after every rounding
    // in the bookkeeping (at most a few, each below u times the magnitudes involved).
    double skip_above() const {
        const double spread = magnitude_ + std::fabs(shared_drop_) + max_drop_;
        return (margin_ * (1.0 + 1e-6) + 1e-12) + 8.0 * UNIT_ROUNDOFF * spread;
    }

    // The first non-basic cell in row-major order whose reduced cost is below the tolerance (NaN never enters).
    std::size_t entering_cell() {
#if defined(SORVAN_W2_X86)
        if (vector_) return entering_cell_avx2();
#endif
        return entering_cell_base();
    }
    __attribute__((flatten)) std::size_t entering_cell_base() { return entering_cell_in<first_entering>(); }
#if defined(SORVAN_W2_X86)
    __attribute__((target("avx2,fma"), flatten)) std::size_t entering_cell_avx2() {
        return entering_cell_in<first_entering_avx2>();
    }
#endif

    template <std::size_t (*scan)(const double*, const double*, double, std::size_t, double&)>
    std::size_t entering_cell_in() {
        if (!bounded_) {
            for (std::size_t i = 0; i < na_; ++i) {
                double low = INF;
                const std::size_t j = scan(&price_[cell(i, 0)], &pot_[na_], pot_[i], nb_, low);
                if (j < nb_) return entering_at(i, j);
            }
            return NONE;
        }
        const double above = skip_above(), shared = shared_drop_;
        const double* row_key = row_key_.data();
        const double* drop = drop_.data();
        for (std::size_t i = 0;; ++i) {
            while (i < na_ && row_key[i] - (shared + drop[i]) >= above) ++i;
            if (i == na_) return NONE;
            const double base = shared + drop[i];
            const double* price = &price_[cell(i, 0)];
            const double* v = &pot_[na_];
            const double u = pot_[i];
            double* key = &key_[i * blocks_];
            double low_key = INF;
            for (std::size_t k = 0; k < blocks_; ++k) {
                if (!(key[k] - base >= above)) {
                    const std::size_t j0 = k * BLOCK, len = std::min(BLOCK, nb_ - j0);
                    double low = INF;
                    const std::size_t j = scan(price + j0, v + j0, u, len, low);
                    if (j < len) {
                        key[k] = -INF;
                        row_key_[i] = -INF;
                        return entering_at(i, j0 + j);
                    }
                    key[k] = (low - margin_) + base;
                }
                low_key = std::min(low_key, key[k]);
            }
            row_key_[i] = low_key;
        }
    }

    std::size_t entering_at(std::size_t i, std::size_t j) {
        entering_rho_ = (price_[cell(i, j)] - pot_[i]) - pot_[na_ + j];
        return cell(i, j);
    }

    // The cycle that the entering cell closes in the tree, as the nodes below its edges: the row's side climbing to
    // the meeting node, then the column's side from the meeting node down. Position p of the cycle (the entering cell
    // is position 0) is the edge above cycle_[p - 1].
    void cycle_through(std::size_t entering) {
        const Node row = static_cast<Node>(entering / nb_), column = static_cast<Node>(na_ + entering % nb_);
        Node x = row, y = column;
        while (x != y) {
            if (size_[x] < size_[y]) {
                x = parent_[x];
            } else {
                y = parent_[y];
            }
        }
        meet_ = x;
        cycle_.clear();
        for (x = row; x != meet_; x = parent_[x]) cycle_.push_back(x);
        row_side_ = cycle_.size();
        for (y = column; y != meet_; y = parent_[y]) cycle_.push_back(y);
        std::reverse(cycle_.begin() + static_cast<std::ptrdiff_t>(row_side_), cycle_.end());
        entering_ = entering;
    }

    // Moves the smallest flow of the odd cycle positions around the cycle; the first such cell leaves the basis,
    // and the entering cell's edge replaces it in the tree. False when no odd cell has a flow below +inf.
    bool pivot() {
        double theta = INF;
        std::size_t leaving = NONE;
        for (std::size_t p = 0; p < cycle_.size(); p += 2) {  // positions 1, 3, 5, ...
            if (flow_[cycle_[p]] < theta) {
                theta = flow_[cycle_[p]];
                leaving = p;
            }
        }
        if (leaving == NONE) return false;
        for (std::size_t p = 0; p < cycle_.size(); ++p) {
            double& f = flow_[cycle_[p]];
            f = p % 2 == 1 ? f + theta : f - theta;
        }
        const Node row = static_cast<Node>(entering_ / nb_), column = static_cast<Node>(na_ + entering_ % nb_);
        // The side of the leaving edge away from row 0 is re-hung from the entering cell's other end.
        const bool row_moves = leaving < row_side_;
        rehang(cycle_[leaving], row_moves ? row : column, row_moves ? column : row, 0.0 + theta);
        return true;
    }

    // Cuts the edge above `out`, turns its subtree so that `inner` (inside it) becomes the subtree's root, hangs it
    // below `outer` by the entering cell's edge, and recomputes the subtree's potentials.
    void rehang(Node out, Node inner, Node outer, double entering_flow) {
        const Node old_parent = parent_[out];
        const std::size_t leaving = cell_above(out);
        price_[leaving] = cup_[out];  // the leaving cell may enter again
        const double entering_cost = price_[entering_];
        price_[entering_] = INF;
        const Node moved = size_[out];

        // The path inner = path_[0], ..., path_[m] = out, with the old threading around each of its nodes.
        path_.clear();
        for (Node x = inner;; x = parent_[x]) {
            path_.push_back(x);
            if (x == out) break;
        }
        const std::size_t m = path_.size() - 1;
        old_last_.resize(m + 1);
        old_after_last_.resize(m + 1);
        old_before_.resize(m + 1);
        old_size_.resize(m + 1);
        for (std::size_t t = 0; t <= m; ++t) {
            old_last_[t] = last_[path_[t]];
            old_after_last_[t] = thread_[old_last_[t]];
            old_before_[t] = rev_thread_[path_[t]];
            old_size_[t] = size_[path_[t]];
        }

        // Sizes on the cycle below the meeting node: the old branch loses the subtree, the new one gains it.
        for (Node x = old_parent; x != meet_; x = parent_[x]) size_[x] -= moved;
        for (Node x = outer; x != meet_; x = parent_[x]) size_[x] += moved;

        // Unthread the subtree, fixing the last descendant of the ancestors it ended.
        const Node before = old_before_[m], subtree_last = old_last_[m];
        link(before, old_after_last_[m]);
        for (Node x = old_parent; x != NO_NODE && last_[x] == subtree_last; x = parent_[x]) last_[x] = before;

        // Reverse the path: each path node becomes the last child of the one below it, so the new preorder is the old
        // subtree of inner, then for each next path node itself with its other children before and after.
        Node tail = old_last_[0];
        for (std::size_t t = 1; t <= m; ++t) {
            link(tail, path_[t]);
            tail = old_before_[t - 1];
            if (old_last_[t - 1] != old_last_[t]) {
                link(tail, old_after_last_[t - 1]);
                tail = old_last_[t];
            }
        }
        for (std::size_t t = m; t >= 1; --t) {
            parent_[path_[t]] = path_[t - 1];
            cup_[path_[t]] = cup_[path_[t - 1]];
            flow_[path_[t]] = flow_[path_[t - 1]];
            size_[path_[t]] = moved - old_size_[t - 1];
        }
        for (std::size_t t = 0; t <= m; ++t) last_[path_[t]] = tail;
        parent_[inner] = outer;
        cup_[inner] = entering_cost;
        flow_[inner] = entering_flow;
        size_[inner] = moved;

        // Thread the subtree in as the first child of outer.
        const Node next = thread_[outer];
        const bool outer_was_last = last_[outer] == outer;
        link(outer, inner);
        link(tail, next);
        if (outer_was_last) {
            for (Node x = outer; x != NO_NODE && last_[x] == outer; x = parent_[x]) last_[x] = tail;
        }

        // New potentials in the subtree, and its rows' share of the pricing drops.
        double row_drop = 0.0;
        if (bounded_) {
            // The entering edge shifts the subtree by -rho: its columns' potentials by rho when inner is a column
            // (its rows' cells to other columns drop), its rows' by rho when inner is a row (every other row's cells
            // to its columns drop).
            const double drop = add_up(margin_, -entering_rho_);
            if (inner >= na_) {
                row_drop = drop;
            } else {
                shared_drop_ = add_up(shared_drop_, drop);
                row_drop = -drop;
            }
            row_drop = add_up(row_drop, 4.0 * UNIT_ROUNDOFF * (max_drop_ + std::fabs(row_drop)));
            max_drop_ = add_up(max_drop_, std::fabs(row_drop));
        }
        Node x = inner;
        for (Node k = 0; k < moved; ++k) {
            pot_[x] = cup_[x] - pot_[parent_[x]];
            drop_[x] += row_drop;
            x = thread_[x];
        }

        // The leaving cell is non-basic again: its own reduced cost bounds its run.
        if (bounded_) {
            const std::size_t i = leaving / nb_, j = leaving % nb_;
            const double rho = (price_[leaving] - pot_[i]) - pot_[na_ + j];
            const double key = (rho - margin_) + (shared_drop_ + drop_[i]);
            double& k = key_[i * blocks_ + j / BLOCK];
            k = std::min(k, key);
            row_key_[i] = std::min(row_key_[i], key);
        }
    }

    // Sum of flow * cost over every cell in row-major order from -0.0; non-basic cells carry flow 0.
    double total() const {
        std::vector<std::pair<std::size_t, Node>> basic;
        basic.reserve(n_ - 1);
        for (Node x = 1; x < n_; ++x) basic.emplace_back(cell_above(x), x);
        std::sort(basic.begin(), basic.end());
        double total = SUM_START;
        std::size_t next = 0;
        for (std::size_t c = 0; c < price_.size(); ++c) {
            if (next < basic.size() && basic[next].first == c) {
                total = total + flow_[basic[next].second] * cup_[basic[next].second];
                ++next;
            } else {
                total = total + 0.0 * price_[c];
            }
        }
        return total;
    }

    std::size_t na_, nb_, n_;
    // The costs, with +inf on the basic cells (whose costs are in cup_).
    std::vector<double> price_;
    // Per node: the tree and the basic cell to the parent.
    std::vector<Node> parent_, thread_, rev_thread_, size_, last_;
    std::vector<double> pot_;   // the potential: u of a row, v of a column
    std::vector<double> cup_;   // cost of the cell to the parent
    std::vector<double> flow_;  // flow on the cell to the parent
    // Pricing runs the AVX2 scan when the processor has it (chosen once per call; both give the same answers).
    bool vector_ = false;
    // Pricing bounds.
    bool finite_costs_ = true;
    double largest_cost_ = 0.0;
    bool bounded_ = false;
    double margin_ = 0.0, magnitude_ = 0.0;
    std::size_t blocks_ = 0;
    std::vector<double> key_, row_key_;
    std::vector<double> drop_;  // per row node; the column entries are unused
    double shared_drop_ = 0.0, max_drop_ = 0.0;
    // The current pivot.
    std::size_t entering_ = NONE;
    double entering_rho_ = 0.0;
    std::vector<Node> cycle_;
    std::size_t row_side_ = 0;
    Node meet_ = 0;
    std::vector<Node> path_, old_last_, old_after_last_, old_before_, old_size_;
};

// ------------------------------------------------------------------ pair costs

// The component count and dimension of a mixture whose parts agree, or nothing.
struct Shape {
    std::size_t k;
    std::size_t d;
};

std::optional<Shape> shape_of(const MixtureParams& m) {
    const std::size_t k = m.weights.size();
    if (k == 0 || m.means.rows() != k || m.spreads.size() != k) return std::nullopt;
    const std::size_t d = m.means.row_len(0);
    for (std::size_t i = 0; i < k; ++i) {
        if (m.means.row_len(i) != d || m.spreads[i].dim() != d) return std::nullopt;
    }
    return Shape{k, d};
}

// The weights clamped at 0 and divided by their total; nothing when the total is not positive.
std::optional<std::vector<double>> normalised(std::span<const double> weights) {
    std::vector<double> p(weights.size());
    double total = SUM_START;
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = clamp0(weights[i]);
        total = total + p[i];
    }
    if (!(total > 0.0)) return std::nullopt;
    for (double& x : p) x = x / total;
    return p;
}

double trace(const Spread& s) {
    double t = SUM_START;
    if (const auto* diag = std::get_if<Spread::Diagonal>(&s.value)) {
        for (double v : diag->variances) t = t + v;
    } else {
        const MatrixRef<double>& rows = std::get<Spread::Full>(s.value).rows;
        for (std::size_t x = 0; x < rows.rows(); ++x) t = t + rows.row(x)[x];
    }
    return t;
}

bool is_diagonal(const Spread& s) { return std::holds_alternative<Spread::Diagonal>(s.value); }

// The symmetric square root V diag(sqrt(max(lambda, 0))) V^T, each entry below the diagonal computed once.
Matrix<double> psd_sqrt(const Matrix<double>& a) {
    const std::size_t d = a.rows();
    const linalg::Eigen<double> eig = linalg::jacobi_eigen(MatrixRef<double>(a));
    std::vector<double> s(d);
    for (std::size_t m = 0; m < d; ++m) s[m] = std::sqrt(clamp0(eig.values[m]));
    Matrix<double> r(d, d);
    // The products of d x d matrices here and in bures_dense poll by the values a row of them reads.
    interrupt::Work work;
    for (std::size_t x = 0; x < d; ++x) {
        work((x + 1) * d);
        for (std::size_t y = 0; y <= x; ++y) {
            double acc = SUM_START;
            for (std::size_t m = 0; m < d; ++m) acc = acc + (eig.vectors(x, m) * s[m]) * eig.vectors(y, m);
            r(x, y) = acc;
            r(y, x) = acc;
        }
    }
    return r;
}

// The Bures term tr A + tr B - 2 tr (R B R)^(1/2) with R = A^(1/2); m and g are d x d scratch.
double bures_dense(const Matrix<double>& r, double trace_a, const Matrix<double>& b, double trace_b,
                   Matrix<double>& m, Matrix<double>& g) {
    const std::size_t d = r.rows();
    interrupt::Work work;
    for (std::size_t x = 0; x < d; ++x) {
        work(d * d);
        for (std::size_t y = 0; y < d; ++y) {
            double acc = SUM_START;
            for (std::size_t k = 0; k < d; ++k) acc = acc + r(x, k) * b(k, y);
            m(x, y) = acc;
        }
    }
    // R B R is symmetric in exact arithmetic; computing one triangle makes it so in floating point too.
    for (std::size_t x = 0; x < d; ++x) {
        work((x + 1) * d);
        for (std::size_t y = 0; y <= x; ++y) {
            double acc = SUM_START;
            for (std::size_t k = 0; k < d; ++k) acc = acc + m(x, k) * r(k, y);
            g(x, y) = acc;
            g(y, x) = acc;
        }
    }
    const linalg::Eigen<double> eig = linalg::jacobi_eigen(MatrixRef<double>(g));
    double tau = SUM_START;
    for (double nu : eig.values) tau = tau + std::sqrt(clamp0(nu));
    return (trace_a + trace_b) - (tau + tau);
}

// The closed form for two diagonal covariances: sum of (sqrt(va) - sqrt(vb))^2.
double bures_diagonal(std::span<const double> va, std::span<const double> vb) {
    double beta = SUM_START;
    for (std::size_t t = 0; t < va.size(); ++t) {
        const double diff = std::sqrt(clamp0(va[t])) - std::sqrt(clamp0(vb[t]));
        beta = beta + diff * diff;
    }
    return beta;
}

double squared_distance(const double* x, const double* y, std::size_t d) {
    double delta = SUM_START;
    for (std::size_t t = 0; t < d; ++t) {
        const double diff = x[t] - y[t];
        delta = delta + diff * diff;
    }
    return delta;
}

// The k_a x k_b squared 2-Wasserstein distances between the components. The square root of a component of a and
// the dense form of a component of b are computed once, when a pair first needs them.
Matrix<double> pair_costs(const MixtureParams& a, const MixtureParams& b, std::size_t d) {
    const std::size_t ka = a.weights.size(), kb = b.weights.size();
    Matrix<double> cost(ka, kb);
    std::vector<Matrix<double>> dense_b(kb);
    std::vector<double> trace_b(kb);
    std::vector<std::uint8_t> have_b(kb, 0);
    Matrix<double> m(d, d), g(d, d);
    for (std::size_t i = 0; i < ka; ++i) {
        interrupt::poll();
        const Spread& sa = a.spreads[i];
        Matrix<double> dense_a, root_a;
        double trace_a = 0.0;
        bool have_a = false;
        for (std::size_t j = 0; j < kb; ++j) {
            const Spread& sb = b.spreads[j];
            const double delta = squared_distance(a.means.row(i), b.means.row(j), d);
            double beta;
            if (is_diagonal(sa) && is_diagonal(sb)) {
                beta = bures_diagonal(std::get<Spread::Diagonal>(sa.value).variances,
                                      std::get<Spread::Diagonal>(sb.value).variances);
            } else {
                if (!have_a) {
                    dense_a = sa.dense();
                    root_a = psd_sqrt(dense_a);
                    trace_a = trace(sa);
                    have_a = true;
                }
                if (!have_b[j]) {
                    dense_b[j] = sb.dense();
                    trace_b[j] = trace(sb);
                    have_b[j] = 1;
                }
                // Equal covariances cost exactly nothing, as in the diagonal closed form; the general form would
                // leave a rounding residue that the final square root lifts to about 1e-8 of the spread.
                beta = dense_a == dense_b[j] ? 0.0 : bures_dense(root_a, trace_a, dense_b[j], trace_b[j], m, g);
            }
            cost(i, j) = clamp0(clamp0(beta) + delta);
        }
    }
    return cost;
}

}  // namespace

std::size_t Spread::dim() const noexcept {
    if (const auto* diag = std::get_if<Diagonal>(&value)) return diag->variances.size();
    return std::get<Full>(value).rows.rows();
}

Matrix<double> Spread::dense() const {
    const std::size_t d = dim();
    Matrix<double> out(d, d);
    if (const auto* diag = std::get_if<Diagonal>(&value)) {
        for (std::size_t t = 0; t < d; ++t) out(t, t) = diag->variances[t];
        return out;
    }
    const MatrixRef<double>& rows = std::get<Full>(value).rows;
    for (std::size_t x = 0; x < d; ++x) {
        require(rows.row_len(x) >= d, "a full covariance row is shorter than its dimension");
        std::copy_n(rows.row(x), d, out[x].begin());
    }
    return out;
}

std::optional<double> mixture_w2(const MixtureParams& a, const MixtureParams& b) {
    const auto shape_a = shape_of(a);
    if (!shape_a) return std::nullopt;
    const auto shape_b = shape_of(b);
    if (!shape_b || shape_a->d != shape_b->d) return std::nullopt;
    const auto p = normalised(a.weights);
    if (!p) return std::nullopt;
    const auto q = normalised(b.weights);
    if (!q) return std::nullopt;
    const Matrix<double> cost = pair_costs(a, b, shape_a->d);
    return std::sqrt(clamp0(transport(*p, *q, cost)));
}

double transport(std::span<const double> a, std::span<const double> b, MatrixRef<double> cost) {
    return Simplex(a, b, cost).solve();
}

SafeMagnitudes safe_magnitudes(std::size_t d, std::size_t components) {
    // With K components in all and every |mean| <= M, |covariance entry| <= C:
    // - a pair cost is at most 4 d M^2 (squared mean difference) + 2 d C (the two traces; the Bures term is
    //   clamped at 0 and tau >= 0), kept below big / (4 K), so the simplex potentials, sums of at most K costs
    //   along a path of the basis tree, and every reduced cost stay finite;
    // - with R = A^(1/2), |R| <= sqrt(d C), |R B| <= d sqrt(d C) C and |R B R| <= d^3 C^2, so the Frobenius norm
    //   that the eigen solver's rotations preserve stays below d^4 C^2 <= big / 4;
    // - each mixture's weights sum to at most big / 2.
    const double big = std::numeric_limits<double>::max();
    const double dim = static_cast<double>(std::max<std::size_t>(d, 1));
    const double k = static_cast<double>(std::max<std::size_t>(components, 1));
    return {
        big / (2.0 * k),
        std::sqrt(big / (32.0 * k * dim)),
        std::min(big / (16.0 * k * dim), std::sqrt(big / 4.0) / (dim * dim)),
    };
}

}  // namespace sorvan::wasserstein
