/*
 * Turns rows into cluster labels or membership rows by dispatching on the alternative a PointRule
 * holds. Single rows, dense tables and CSR rows meet in label_impl, which sends a projection's
 * code on to its inner rule; dense rows under plain centres skip it when the vector kernels are
 * available. Membership rows follow the same pattern through proba_rows, which first asks
 * proba_width whether the rule has any. The table-level calls check the rule once, before the row
 * loops start. Dense tables are cut into blocks that share the read-only rule, keep their own
 * working buffers and write only their own rows' slots of the output.
 */
#include "rule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "../base/fault.hpp"
#include "fitted_rule.hpp"
#include "../base/kernels.hpp"
#include "../base/pool.hpp"

namespace sorvan {

// ----- Projected: deep copies of the owned inner rule -----

PointRule::Projected::Projected(std::vector<double> center_, std::vector<std::vector<double>> basis_,
                                PointRule inner_)
    : center(std::move(center_)), basis(std::move(basis_)), inner(std::make_unique<PointRule>(std::move(inner_))) {}

// Clones the whole chain of nested projections, since copying the inner PointRule copies its
// variant and so comes back here for a projection inside it. A missing inner rule stays missing.
PointRule::Projected::Projected(const Projected& other)
    : center(other.center),
      basis(other.basis),
      inner(other.inner ? std::make_unique<PointRule>(*other.inner) : nullptr) {}

PointRule::Projected& PointRule::Projected::operator=(const Projected& other) {
    if (this != &other) {
        // The copy is complete before anything here changes, so a failed allocation leaves this
        // object as it was. It also allows assigning from a projection nested inside this one,
        // whose storage is released only by the move that follows.
        Projected copy(other);
        *this = std::move(copy);
    }
    return *this;
}

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Buffers one piece of labelled rows reuses from row to row: the mixture scores and one code buffer per level of
// nested projections.
struct Scratch {
    std::vector<double> scores;
    std::vector<std::vector<double>> codes;

    // Growing `codes` may relocate the vectors in it, so a reference returned for a shallower
    // depth must not be used after a deeper call. A span over that vector's elements stays valid,
    // because relocation moves the vectors and their heap buffers stay put. The recursion in
    // label_impl and proba_row relies on this.
    std::vector<double>& code(std::size_t depth) {
        if (codes.size() <= depth) codes.resize(depth + 1);
        return codes[depth];
    }
};

void require_centers(const std::vector<std::int64_t>& labels, const std::vector<double>& rows, std::size_t d) {
    require(!labels.empty(), "point rule without centres");
    // Dividing avoids overflow in k * d, and the d == 0 test avoids dividing by zero. With 7
    // values and d = 3 the quotient is 2, so two labels pass and three are refused.
    require(d == 0 || rows.size() / d >= labels.size(), "point rule with fewer than k * d centre values");
}

// The checks a rule needs before it labels rows of width d.
void require_rule(const PointRule& rule, std::size_t d) {
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, PointRule::Posterior>) {
                require(!r.mixture.logw.empty(), "posterior rule without components");
            } else if constexpr (std::is_same_v<R, PointRule::Projected>) {
                require(r.inner != nullptr, "projected rule without an inner rule");
                // The inner rule never sees the raw row. Its row width is the number of basis
                // vectors, so the check goes on with that width in place of d.
                require_rule(*r.inner, r.basis.size());
            } else {
                require_centers(r.labels, r.rows, d);
                if constexpr (std::is_same_v<R, PointRule::Lorentz>) {
                    require(d >= 1, "the Lorentz rule needs rows of at least one coordinate");
                }
            }
        },
        rule.value);
}

// Squared distance of x to centre i, in double, index order from 0.
template <std::floating_point T>
double center_sq_dist(const std::vector<double>& rows, std::size_t i, std::span<const T> x) {
    return kernels::center_sq_dist<T>(rows.data(), i, x.data(), x.size());
}

template <std::floating_point T>
std::int64_t nearest_center(const std::vector<std::int64_t>& labels, const std::vector<double>& rows,
                            std::span<const T> x) {
    require_centers(labels, rows, x.size());
    double best = INF;
    // Starting from the first label gives a defined answer when no distance is below infinity, for
    // instance when the row holds a NaN. The read of labels[0] depends on the check above that
    // there is at least one centre.
    std::int64_t label = labels[0];
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const double dist = center_sq_dist(rows, i, x);
        if (dist < best) {
            best = dist;
            label = labels[i];
        }
    }
    return label;
}

// Picks the centre with the largest Lorentz product, space part minus time part, which is the
// nearest one because distance on the hyperboloid falls as this product rises. A row with the
// single space coordinate 0.75 lifts to time sqrt(0.5625 + 1) = 1.25. Against centre (1, 0) it
// scores -1.25, against (1.25, 0.75) it scores 0.5625 - 1.5625 = -1, so the second centre wins; -1
// is the score of a point with itself.
template <std::floating_point T>
std::int64_t lorentz_label(const std::vector<std::int64_t>& labels, const std::vector<double>& rows,
                           std::span<const T> x) {
    const std::size_t d = x.size();
    require(d >= 1, "the Lorentz rule needs rows of at least one coordinate");
    require_centers(labels, rows, d);
    double q = 0.0;
    for (std::size_t j = 1; j < d; ++j) {
        const double v = static_cast<double>(x[j]);
        q = q + v * v;
    }
    // The time coordinate is computed from the space coordinates, which places the row on the
    // hyperboloid whatever its coordinate 0 holds.
    const double t = std::sqrt(q + 1.0);
    double best = -INF;
    std::int64_t label = labels[0];
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const double* c = rows.data() + i * d;
        double s = 0.0;
        for (std::size_t j = 1; j < d; ++j) s = s + static_cast<double>(x[j]) * c[j];
        const double score = s - c[0] * t;
        if (score > best) {
            best = score;
            label = labels[i];
        }
    }
    return label;
}

// code_i = sum over j < min(d, |centre|, |basis_i|) of (x_j - centre_j) basis_i[j].
template <std::floating_point T>
void project_row(const PointRule::Projected& p, std::span<const T> x, std::vector<double>& code) {
    const std::size_t q = p.basis.size();
    code.resize(q);
    for (std::size_t i = 0; i < q; ++i) {
        const std::vector<double>& b = p.basis[i];
        // Stopping at the shortest of the three lengths keeps every read in bounds; coordinates
        // past it add nothing to the code.
        const std::size_t len = std::min({x.size(), p.center.size(), b.size()});
        double s = 0.0;
        for (std::size_t j = 0; j < len; ++j) s = s + (static_cast<double>(x[j]) - p.center[j]) * b[j];
        code[i] = s;
    }
}

template <std::floating_point T>
std::int64_t label_impl(const PointRule& rule, std::span<const T> x, Scratch& scratch, std::size_t depth) {
    return std::visit(
        [&](const auto& r) -> std::int64_t {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, PointRule::Centers> || std::is_same_v<R, PointRule::Fuzzy>) {
                return nearest_center(r.labels, r.rows, x);
            } else if constexpr (std::is_same_v<R, PointRule::Posterior>) {
                require(!r.mixture.logw.empty(), "posterior rule without components");
                r.mixture.template log_joint<T>(x, scratch.scores);
                return model::posterior_choice(r.mixture, scratch.scores);
            } else if constexpr (std::is_same_v<R, PointRule::Projected>) {
                require(r.inner != nullptr, "projected rule without an inner rule");
                std::vector<double>& code = scratch.code(depth);
                project_row(r, x, code);
                // The span is built before the call, so it still points at this code's values if
                // the inner rule is itself a projection and scratch grows. Passing depth + 1 keeps
                // that projection from overwriting the code it is reading.
                return label_impl<double>(*r.inner, std::span<const double>(code), scratch, depth + 1);
            } else {
                return lorentz_label(r.labels, r.rows, x);
            }
        },
        rule.value);
}

// Fuzzy memberships of one row, relative to the nearest centre.
template <std::floating_point T>
void fuzzy_row(const PointRule::Fuzzy& f, std::span<const T> x, double* u) {
    const std::size_t k = f.labels.size();
    double dmin = INF;
    for (std::size_t i = 0; i < k; ++i) {
        // `u` first holds the squared distances and is then overwritten in place with the
        // memberships, so no extra buffer is needed.
        u[i] = center_sq_dist(f.rows, i, x);
        if (u[i] < dmin) dmin = u[i];
    }
    // A row lying on a centre would give 0 / 0 below. The coinciding centres share the membership
    // equally instead: two duplicates get 0.5 each and the rest get 0.
    if (dmin <= 0.0) {
        double c = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            if (u[i] <= 0.0) c = c + 1.0;
        }
        for (std::size_t i = 0; i < k; ++i) u[i] = u[i] <= 0.0 ? 1.0 / c : 0.0;
        return;
    }
    // The exponent is 1 / (m - 1) and not 2 / (m - 1) because the distances are already squared.
    // With m = 2 and squared distances 1 and 4, the ratios are 1 and 0.25, their total is 1.25 and
    // the memberships are 0.8 and 0.2. Dividing by the smallest distance keeps each ratio at or
    // below 1.
    const double e = 1.0 / (f.m - 1.0);
    double total = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        u[i] = std::pow(dmin / u[i], e);
        total = total + u[i];
    }
    for (std::size_t i = 0; i < k; ++i) u[i] = u[i] / total;
}

// Posterior probabilities of one row: a softmax of the scores, or one-hot where the largest score is not finite.
template <std::floating_point T>
void posterior_row(const Mixture& mixture, std::span<const T> x, std::vector<double>& s, double* p) {
    const std::size_t k = mixture.logw.size();
    mixture.template log_joint<T>(x, s);
    require(s.size() == k, "mixture scores fewer components than it has weights");
    double mx = -INF;
    for (std::size_t i = 0; i < k; ++i) {
        if (s[i] > mx) mx = s[i];
    }
    if (std::isfinite(mx)) {
        double total = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            // Subtracting the largest score makes the largest term exactly 1, so the total cannot
            // underflow to zero. Scores of -1000 and -1001 would both give exp = 0 as they stand;
            // shifted, they give 1 and about 0.368, hence about 0.731 and 0.269.
            p[i] = std::exp(s[i] - mx);
            total = total + p[i];
        }
        for (std::size_t i = 0; i < k; ++i) p[i] = p[i] / total;
        return;
    }
    // Reached when the largest score is infinite or when no score beats -INF, as with all NaN. The
    // same choice function gives the label in label_impl, so the single 1 falls on the component
    // the row is labelled with.
    const auto a = static_cast<std::size_t>(model::posterior_choice(mixture, s));
    for (std::size_t i = 0; i < k; ++i) p[i] = i == a ? 1.0 : 0.0;
}

// The membership row of one row under a rule that has one (proba_width), as proba_rows gives it; a projection's code
// goes to its inner rule.
template <std::floating_point T>
void proba_row(const PointRule& rule, std::span<const T> x, Scratch& scratch, std::size_t depth, double* p) {
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, PointRule::Fuzzy>) {
                fuzzy_row(r, x, p);
            } else if constexpr (std::is_same_v<R, PointRule::Posterior>) {
                posterior_row(r.mixture, x, scratch.scores, p);
            } else if constexpr (std::is_same_v<R, PointRule::Projected>) {
                std::vector<double>& code = scratch.code(depth);
                project_row(r, x, code);
                // The inner pointer is followed without a check here, because proba_rows has
                // already run proba_width and require_rule, which both refuse a missing inner
                // rule.
                proba_row<double>(*r.inner, std::span<const double>(code), scratch, depth + 1, p);
            } else {
                require(false, "membership row of a rule that has none");
            }
        },
        rule.value);
}

}  // namespace

template <std::floating_point T>
std::int64_t PointRule::label_of(std::span<const T> x, std::vector<double>& scratch) const {
    Scratch s;
    // Swapping lends the caller's buffer to the scratch and hands it back afterwards, so a caller
    // looping over rows keeps its allocation. Code buffers of projections are not kept between
    // calls.
    s.scores.swap(scratch);
    const std::int64_t label = label_impl<T>(*this, x, s, 0);
    s.scores.swap(scratch);
    return label;
}

template <std::floating_point T>
std::vector<std::int64_t> PointRule::label_rows(std::span<const T> data, std::size_t n, std::size_t d) const {
    // An empty table returns before the rule is checked, so even a rule without centres accepts
    // it.
    if (n == 0) return {};
    require(d == 0 || data.size() / d >= n, "fewer than n * d row values");
    require_rule(*this, d);
    std::vector<std::int64_t> out(n);
    // The centres of a nearest-centre rule are measured four side by side where the processor can, with the bits
    // of the one-at-a-time loop.
    const std::vector<std::int64_t>* labels = nullptr;
    const std::vector<double>* rows = nullptr;
    // Fuzzy centres are labelled exactly like plain ones, by nearest centre, so both take the
    // vector path. For the other alternatives `labels` stays null and the general loop below runs.
    if (const auto* c = std::get_if<Centers>(&value)) {
        labels = &c->labels;
        rows = &c->rows;
    } else if (const auto* f = std::get_if<Fuzzy>(&value)) {
        labels = &f->labels;
        rows = &f->rows;
    }
    if (labels != nullptr && kernels::has_vector_path()) {
        // The regrouped centres are built once and then only read, so all blocks share them.
        const kernels::CenterGroups groups = kernels::group_centers(rows->data(), labels->size(), d);
        pool::for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                const std::size_t i = kernels::simd_nearest_center<T>(data.data() + r * d, groups);
                // An index outside the labels falls back to the first centre, matching
                // nearest_center when no distance beats its starting value.
                out[r] = (*labels)[i < labels->size() ? i : 0];
            }
        });
        return out;
    }
    pool::for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
        // Each block owns its scratch, since label_impl writes to it for every row; sharing one
        // between threads would be a data race.
        Scratch scratch;
        for (std::size_t r = begin; r < end; ++r) out[r] = label_impl<T>(*this, data.subspan(r * d, d), scratch, 0);
    });
    return out;
}

std::optional<std::size_t> PointRule::proba_width() const {
    return std::visit(
        [&](const auto& r) -> std::optional<std::size_t> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Fuzzy>) {
                return r.labels.size();
            } else if constexpr (std::is_same_v<R, Posterior>) {
                return r.mixture.logw.size();
            } else if constexpr (std::is_same_v<R, Projected>) {
                require(r.inner != nullptr, "projected rule without an inner rule");
                // An absent width passes up through any depth of projections, so the outermost
                // rule reports whether the innermost one has memberships.
                return r.inner->proba_width();
            } else {
                return std::nullopt;
            }
        },
        value);
}

template <std::floating_point T>
void PointRule::proba_rows(std::span<const T> data, std::size_t n, std::size_t d, std::span<double> out) const {
    require(n == 0 || d == 0 || data.size() / d >= n, "fewer than n * d row values");
    const std::optional<std::size_t> width = proba_width();
    // This comes before any early return, so a rule without memberships is refused even for zero
    // rows.
    require(width.has_value(), "membership rows of a rule that has none");
    const std::size_t k = *width;
    // Zero width returns before the division by k on the next line, and before require_rule could
    // refuse a rule without centres or components.
    if (k == 0) return;
    require(out.size() / k >= n, "a membership table of fewer than n * k values");
    require_rule(*this, d);
    // Centers and Lorentz need no branch, because the width check above has already stopped them.
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Fuzzy>) {
                pool::for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i) fuzzy_row(r, data.subspan(i * d, d), &out[i * k]);
                });
            } else if constexpr (std::is_same_v<R, Posterior>) {
                pool::for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
                    std::vector<double> scores;
                    for (std::size_t i = begin; i < end; ++i) {
                        posterior_row(r.mixture, data.subspan(i * d, d), scores, &out[i * k]);
                    }
                });
            } else if constexpr (std::is_same_v<R, Projected>) {
                // Each row's code is scored as it is made: no table of codes beside the memberships.
                pool::for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
                    Scratch scratch;
                    for (std::size_t i = begin; i < end; ++i) {
                        proba_row<T>(*this, data.subspan(i * d, d), scratch, 0, &out[i * k]);
                    }
                });
            }
        },
        value);
}

std::vector<std::int64_t> PointRule::label_csr(std::span<const double> data, std::span<const std::uint64_t> indices,
                                               std::span<const std::uint64_t> indptr,
                                               std::size_t n_features) const {
    // The row count is one less than the number of offsets. Zero or one offset means no rows, and
    // testing for that first keeps the unsigned subtraction from wrapping.
    const std::size_t rows = indptr.size() < 2 ? 0 : indptr.size() - 1;
    std::vector<std::int64_t> out(rows);
    if (rows == 0) return out;
    Scratch scratch;
    auto row_range = [&](std::size_t r) {
        const std::uint64_t lo = indptr[r];
        const std::uint64_t hi = indptr[r + 1];
        // A row whose end is not past its start counts as empty and is never read. Otherwise the
        // end must fit both arrays, which bounds the start too.
        require(hi <= lo || (hi <= data.size() && hi <= indices.size()), "CSR row beyond the stored values");
        return std::pair<std::uint64_t, std::uint64_t>(lo, hi);
    };

    if (const auto* p = std::get_if<Projected>(&value)) {
        // The code of a sparse row starts from the centre's code and adds the non-zeros only.
        require(p->inner != nullptr, "projected rule without an inner rule");
        const std::size_t q = p->basis.size();
        require_rule(*p->inner, q);
        // Holds the code of an all-zero row, minus the centre's product with each basis vector, so
        // a row costs work only for its stored values. With centre (1, 2) and basis vector (3, 4)
        // the base is -11; a row with a single 5 in column 0 adds 15 and gets 4, as the dense form
        // (5 - 1) * 3 + (0 - 2) * 4 does.
        std::vector<double> base(q);
        for (std::size_t i = 0; i < q; ++i) {
            const std::vector<double>& b = p->basis[i];
            const std::size_t len = std::min(p->center.size(), b.size());
            double s = 0.0;
            for (std::size_t j = 0; j < len; ++j) s = s + b[j] * p->center[j];
            base[i] = -s;
        }
        std::vector<double> code(q);
        interrupt::for_blocks(rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                const auto [lo, hi] = row_range(r);
                // Restarting from the base drops the previous row's contributions.
                code = base;
                for (std::uint64_t pos = lo; pos < hi; ++pos) {
                    const std::uint64_t col = indices[pos];
                    const double v = data[pos];
                    for (std::size_t i = 0; i < q; ++i) {
                        // Basis vectors may differ in length, so the column is tested against each
                        // one it is about to index.
                        require(col < p->basis[i].size(), "CSR column beyond the projection basis");
                        code[i] = p->basis[i][col] * v + code[i];
                    }
                }
                // The code lives in a local buffer and not in scratch, and depth 1 is the level
                // label_impl would give the inner rule of an outermost projection.
                out[r] = label_impl<double>(*p->inner, std::span<const double>(code), scratch, 1);
            }
        });
        return out;
    }

    // One zeroed row serves the whole call; only the touched columns are reset. Repeated columns add up, as a
    // dense conversion of the CSR matrix would.
    require_rule(*this, n_features);
    std::vector<double> dense(n_features, 0.0);
    interrupt::for_blocks(rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const auto [lo, hi] = row_range(r);
            for (std::uint64_t pos = lo; pos < hi; ++pos) {
                const std::uint64_t col = indices[pos];
                require(col < n_features, "CSR column beyond n_features");
                dense[col] = dense[col] + data[pos];
            }
            out[r] = label_impl<double>(*this, std::span<const double>(dense), scratch, 0);
            // Clearing must wait until the row is labelled and must cover the same stored
            // positions, because the next row adds onto what it finds. Touching only those columns
            // keeps the cost tied to the stored values and not to n_features; clearing a repeated
            // column twice does no harm.
            for (std::uint64_t pos = lo; pos < hi; ++pos) dense[indices[pos]] = 0.0;
        }
    });
    return out;
}

// The member templates are defined in this source file and only declared in the header, so other
// translation units link against these instantiations. Using another floating-point type needs its
// own lines here.
template std::int64_t PointRule::label_of<float>(std::span<const float>, std::vector<double>&) const;
template std::int64_t PointRule::label_of<double>(std::span<const double>, std::vector<double>&) const;
template std::vector<std::int64_t> PointRule::label_rows<float>(std::span<const float>, std::size_t,
                                                                std::size_t) const;
template std::vector<std::int64_t> PointRule::label_rows<double>(std::span<const double>, std::size_t,
                                                                 std::size_t) const;
template void PointRule::proba_rows<float>(std::span<const float>, std::size_t, std::size_t,
                                          std::span<double>) const;
template void PointRule::proba_rows<double>(std::span<const double>, std::size_t, std::size_t,
                                           std::span<double>) const;

}  // namespace sorvan
