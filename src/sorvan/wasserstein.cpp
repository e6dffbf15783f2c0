#include "wasserstein.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fault.hpp"
#include "interrupt.hpp"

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

// Whether (c[j] - u) - v[j] < ENTER_BELOW for some j < n: the pricing test of n cells of one row, basic cells
// included (so a yes is only a hint), with the arithmetic of the cell-by-cell test.
bool any_enters(const double* c, const double* v, double u, std::size_t n) {
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128d uu = _mm_set1_pd(u), below = _mm_set1_pd(ENTER_BELOW);
    __m128d hit = _mm_setzero_pd();
    for (; j + 4 <= n; j += 4) {
        const __m128d r0 = _mm_sub_pd(_mm_sub_pd(_mm_loadu_pd(c + j), uu), _mm_loadu_pd(v + j));
        const __m128d r1 = _mm_sub_pd(_mm_sub_pd(_mm_loadu_pd(c + j + 2), uu), _mm_loadu_pd(v + j + 2));
        hit = _mm_or_pd(hit, _mm_or_pd(_mm_cmplt_pd(r0, below), _mm_cmplt_pd(r1, below)));
    }
    if (_mm_movemask_pd(hit) != 0) return true;
#endif
    for (; j < n; ++j) {
        if ((c[j] - u) - v[j] < ENTER_BELOW) return true;
    }
    return false;
}

// The simplex over one problem. Rows are graph nodes 0..na-1 and columns nodes na..na+nb-1; the basic cells are
// the edges of a spanning tree of that graph, kept both as dense flags (for pricing) and as neighbour lists (for
// the walks). A tree has one path between two nodes, so the order in which a walk meets neighbours changes neither
// the potentials (each is computed from its neighbour towards row 0) nor the cycle: the lists cut each walk from
// n_a n_b to n_a + n_b steps without changing a bit of the result. Scratch is sized once per call.
class Simplex {
public:
    Simplex(std::span<const double> a, std::span<const double> b, MatrixRef<double> cost)
        : na_(a.size()), nb_(b.size()), cost_(na_ * nb_), flow_(na_ * nb_, 0.0), basic_(na_ * nb_, 0),
          neighbours_(na_ + nb_), u_(na_), v_(nb_), mark_(na_ + nb_), parent_(na_ + nb_) {
        require(na_ >= 1 && nb_ >= 1, "transport needs at least one supply and one demand");
        require(cost.rows() >= na_, "transport needs a cost row per supply");
        for (std::size_t i = 0; i < na_; ++i) {
            require(cost.row_len(i) >= nb_, "transport needs a cost column per demand");
            std::copy_n(cost.row(i), nb_, cost_.begin() + static_cast<std::ptrdiff_t>(i * nb_));
        }
        stack_.reserve(na_ + nb_);
        north_west_corner(a, b);
    }

    double solve() {
        const std::uint64_t cap = 64 * (std::uint64_t{na_} * nb_ + na_ + nb_);
        for (std::uint64_t iteration = 1;; ++iteration) {
            interrupt::poll();
            if (!potentials()) break;
            const std::size_t entering = entering_cell();
            if (entering == NONE) break;
            if (!cycle_through(entering)) break;
            if (!pivot()) break;
            if (iteration >= cap) break;
        }
        double total = SUM_START;
        for (std::size_t c = 0; c < flow_.size(); ++c) total = total + flow_[c] * cost_[c];
        return total;
    }

private:
    std::size_t cell(std::size_t i, std::size_t j) const { return i * nb_ + j; }

    void enter_basis(std::size_t c) {
        basic_[c] = 1;
        const std::size_t row = c / nb_, column = na_ + c % nb_;
        neighbours_[row].push_back(column);
        neighbours_[column].push_back(row);
    }

    void leave_basis(std::size_t c) {
        basic_[c] = 0;
        const std::size_t row = c / nb_, column = na_ + c % nb_;
        const auto drop = [](std::vector<std::size_t>& list, std::size_t node) {
            list.erase(std::find(list.begin(), list.end(), node));
        };
        drop(neighbours_[row], column);
        drop(neighbours_[column], row);
    }

    // Ships as much as possible from the top-left cell onwards: n_a + n_b - 1 basic cells, some possibly empty.
    void north_west_corner(std::span<const double> a, std::span<const double> b) {
        std::vector<double> supply(a.begin(), a.end()), demand(b.begin(), b.end());
        std::size_t i = 0, j = 0;
        for (;;) {
            const double x = min_of_numbers(supply[i], demand[j]);
            flow_[cell(i, j)] = x;
            enter_basis(cell(i, j));
            supply[i] -= x;
            demand[j] -= x;
            if (i + 1 == na_ && j + 1 == nb_) break;
            // A tie moves down while a row is left: the next cell becomes a degenerate basic cell.
            if (j + 1 == nb_ || (supply[i] <= demand[j] && i + 1 < na_)) {
                ++i;
            } else {
                ++j;
            }
        }
    }

    // u_i + v_j = cost on every basic cell, u_0 = 0, by a walk of the basis tree from row 0; false when the basic
    // cells do not reach every row and column.
    bool potentials() {
        std::fill(mark_.begin(), mark_.end(), 0);
        u_[0] = 0.0;
        mark_[0] = 1;
        stack_.assign(1, 0);
        while (!stack_.empty()) {
            const std::size_t node = stack_.back();
            stack_.pop_back();
            for (const std::size_t next : neighbours_[node]) {
                if (mark_[next]) continue;
                mark_[next] = 1;
                if (node < na_) {
                    v_[next - na_] = cost_[cell(node, next - na_)] - u_[node];
                } else {
                    u_[next] = cost_[cell(next, node - na_)] - v_[node - na_];
                }
                stack_.push_back(next);
            }
        }
        return std::all_of(mark_.begin(), mark_.end(), [](std::uint8_t m) { return m != 0; });
    }

    // The first non-basic cell in row-major order whose reduced cost is below the tolerance (NaN never enters).
    // Pricing is most of the work: each block of a row is first tested as a whole, and searched cell by cell only
    // when it may hold a candidate.
    std::size_t entering_cell() const {
        constexpr std::size_t BLOCK = 32;
        const double* v = v_.data();
        for (std::size_t i = 0; i < na_; ++i) {
            const double* c = cost_.data() + i * nb_;
            const std::uint8_t* in_basis = basic_.data() + i * nb_;
            const double ui = u_[i];
            for (std::size_t j0 = 0; j0 < nb_; j0 += BLOCK) {
                const std::size_t j1 = std::min(nb_, j0 + BLOCK);
                if (!any_enters(c + j0, v + j0, ui, j1 - j0)) continue;
                for (std::size_t j = j0; j < j1; ++j) {
                    if ((c[j] - ui) - v[j] < ENTER_BELOW && !in_basis[j]) return cell(i, j);
                }
            }
        }
        return NONE;
    }

    // The cycle that the entering cell closes in the basis tree, entering cell first: a search from its column to
    // its row, then the parent chain back. False when the tree does not connect them.
    bool cycle_through(std::size_t entering) {
        const std::size_t row = entering / nb_, root = na_ + entering % nb_;
        std::fill(mark_.begin(), mark_.end(), 0);
        std::fill(parent_.begin(), parent_.end(), NONE);
        mark_[root] = 1;
        stack_.assign(1, root);
        bool found = false;
        while (!stack_.empty()) {
            const std::size_t node = stack_.back();
            stack_.pop_back();
            if (node == row) {
                found = true;
                break;
            }
            for (const std::size_t next : neighbours_[node]) {
                if (mark_[next]) continue;
                mark_[next] = 1;
                parent_[next] = node;
                stack_.push_back(next);
            }
        }
        if (!found) return false;

        path_.assign(1, row);
        while (path_.back() != root) {
            if (path_.size() == na_ + nb_ + 1 || parent_[path_.back()] == NONE) return false;
            path_.push_back(parent_[path_.back()]);
        }
        cycle_.assign(1, entering);
        for (std::size_t p = 0; p + 1 < path_.size(); ++p) {
            const std::size_t x = path_[p], y = path_[p + 1];
            cycle_.push_back(x < na_ ? cell(x, y - na_) : cell(y, x - na_));
        }
        return true;
    }

    // Moves the smallest flow of the odd cycle positions around the cycle; the first such cell leaves the basis.
    // False when no odd cell has a flow below +inf.
    bool pivot() {
        double theta = std::numeric_limits<double>::infinity();
        std::size_t leaving = NONE;
        for (std::size_t p = 1; p < cycle_.size(); p += 2) {
            if (flow_[cycle_[p]] < theta) {
                theta = flow_[cycle_[p]];
                leaving = cycle_[p];
            }
        }
        if (leaving == NONE) return false;
        for (std::size_t p = 0; p < cycle_.size(); ++p) {
            double& f = flow_[cycle_[p]];
            f = p % 2 == 0 ? f + theta : f - theta;
        }
        enter_basis(cycle_[0]);
        leave_basis(leaving);
        flow_[leaving] = 0.0;
        return true;
    }

    std::size_t na_, nb_;
    std::vector<double> cost_;
    std::vector<double> flow_;
    std::vector<std::uint8_t> basic_;
    std::vector<std::vector<std::size_t>> neighbours_;  // per node, the nodes it shares a basic cell with
    // Per-iteration scratch.
    std::vector<double> u_, v_;
    std::vector<std::uint8_t> mark_;
    std::vector<std::size_t> parent_;
    std::vector<std::size_t> stack_;
    std::vector<std::size_t> path_;
    std::vector<std::size_t> cycle_;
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
    for (std::size_t x = 0; x < d; ++x) {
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
    for (std::size_t x = 0; x < d; ++x) {
        for (std::size_t y = 0; y < d; ++y) {
            double acc = SUM_START;
            for (std::size_t k = 0; k < d; ++k) acc = acc + r(x, k) * b(k, y);
            m(x, y) = acc;
        }
    }
    // R B R is symmetric in exact arithmetic; computing one triangle makes it so in floating point too.
    for (std::size_t x = 0; x < d; ++x) {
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
