/*
 * Clusters rows held in CSR form without building their dense matrix. The one-shot call sums
 * repeated columns, scales rows to unit length where the head asks for it, gathers the rows into
 * micro-clusters in one pass, clusters those, and labels each row by a point rule or else by its
 * micro-cluster. The other road writes rows one at a time into a dense buffer, to grow a tree or
 * to look up a row's nearest leaf entry. The loops use columns and row pointers as indices without
 * range checks of their own, so `validate` must have accepted the arrays first.
 */
#include "sparse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "../base/fault.hpp"
#include "../clustering/head_traits.hpp"
#include "../base/interrupt.hpp"
#include "../summary/feature_bounds.hpp"
#include "pipeline.hpp"
#include "../base/pool.hpp"
#include "../summary/rows.hpp"
#include "rule.hpp"

namespace sorvan::sparse {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// acc[j] += x * s[j] for j < k. Every slot is its own sum, so a vectorised loop gives the same bits.
inline void axpy(double x, const double* __restrict s, double* __restrict acc, std::size_t k) {
    // Both callers pass a scratch vector as `acc` and a run of a separate matrix as `s`, which is
    // what __restrict demands: the two must not overlap.
    for (std::size_t j = 0; j < k; ++j) acc[j] = acc[j] + x * s[j];
}

// Whether a row's columns, in stored order, hold no column twice.
bool columns_unique(std::span<const std::int64_t> row, std::vector<std::int64_t>& scratch) {
    bool increasing = true;
    // Strictly increasing columns cannot repeat. Columns 3, 1, 2 fail this test but pass the
    // sorted one below; an empty row or a single entry passes at once.
    for (std::size_t p = 1; p < row.size() && increasing; ++p) increasing = row[p - 1] < row[p];
    if (increasing) return true;  // the common case, sorted CSR, costs one comparison per entry
    scratch.assign(row.begin(), row.end());
    std::sort(scratch.begin(), scratch.end());
    return std::adjacent_find(scratch.begin(), scratch.end()) == scratch.end();
}

// The first row that stores a column twice, the row count where none does. The arrays need not be validated: a row
// whose pointers leave them ends the reading, as if no row did.
std::size_t first_repeating_row(std::span<const std::int64_t> indices, std::span<const std::int64_t> indptr) {
    // n rows are delimited by n + 1 pointers; an empty pointer array counts as no rows, so that
    // the subtraction does not wrap.
    const std::size_t n = indptr.empty() ? 0 : indptr.size() - 1;
    std::vector<std::int64_t> scratch;
    for (std::size_t r = 0; r < n; ++r) {
        const std::int64_t b = indptr[r], e = indptr[r + 1];
        if (b < 0 || e < b || static_cast<std::uint64_t>(e) > indices.size()) return n;
        const auto row = indices.subspan(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
        if (!columns_unique(row, scratch)) return r;
    }
    return n;
}

// What OwnedCsr::sum_repeated_columns copies: the values and columns, and the row pointers.
double summed_copy_size(std::size_t values, std::size_t pointers) {
    // An entry takes 8 bytes for its value and 8 for its column, a pointer 8 more: 100 entries in
    // 10 rows give 1600 + 88 = 1688 bytes.
    return 16.0 * static_cast<double>(values) + 8.0 * static_cast<double>(pointers);
}

// A squared distance expanded into norms and a dot product, which rounding can take below 0.
inline double clamped(double v) { return v > 0.0 ? v : 0.0; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------------------------------------------

double summed_copy_bytes(std::span<const std::int64_t> indices, std::span<const std::int64_t> indptr) {
    // This compares the row found with the row count, without subtracting from the size of an
    // empty pointer array: there the search gives 0, and 1 < 0 is false.
    const bool repeats = first_repeating_row(indices, indptr) + 1 < indptr.size();
    return repeats ? summed_copy_size(indices.size(), indptr.size()) : 0.0;
}

// Returns the first failure met, each check relying on the ones before it. Unsorted rows and
// repeated columns are accepted here; repeated columns are summed later.
Status validate(const Csr& csr) {
    if (csr.n_features < 1) return Error{"n_features must be > 0"};
    if (csr.n_features > MAX_FEATURES) {
        return Error{"n_features " + std::to_string(csr.n_features) + " exceeds the sparse-native cap " +
                     std::to_string(MAX_FEATURES) +
                     ": this path materialises a dense centroid per micro-cluster, so reduce dimensionality first "
                     "(e.g. TruncatedSVD)"};
    }
    if (csr.data.size() != csr.indices.size()) return Error{"CSR data and indices must have equal length"};
    // The emptiness test has to come first, since front() and back() may not be called on an empty
    // span.
    if (csr.indptr.empty() || csr.indptr.front() != 0 ||
        csr.indptr.back() != static_cast<std::int64_t>(csr.data.size())) {
        return Error{"CSR indptr must start at 0 and end at nnz"};
    }
    // With the ends fixed at 0 and nnz, pointers that never decrease all lie in [0, nnz], so each
    // row's range falls inside both arrays.
    for (std::size_t i = 1; i < csr.indptr.size(); ++i) {
        if (csr.indptr[i] < csr.indptr[i - 1]) return Error{"CSR indptr must be non-decreasing"};
    }
    for (const std::int64_t c : csr.indices) {
        // Columns are later used directly as offsets into buffers of n_features slots or runs, so
        // this check is what keeps those reads and writes in bounds.
        if (c < 0 || static_cast<std::uint64_t>(c) >= csr.n_features) return Error{"CSR column index out of range"};
    }
    // The bound of dense rows of n_features columns: these rows reach the same distances and trees.
    switch (rows::scan<double>(csr.data, static_cast<std::size_t>(csr.n_features))) {
        case rows::Scan::Usable:
            return {};
        case rows::Scan::NotFinite:
            return Error{"data contains NaN or infinite values"};
        case rows::Scan::TooLarge:
            break;
    }
    return Error{rows::too_large_message<double>(csr.data, static_cast<std::size_t>(csr.n_features))};
}

std::span<const std::uint64_t> unsigned_view(std::span<const std::int64_t> values) {
    // Signed and unsigned forms of one integer type may alias; validated values are never negative.
    return {reinterpret_cast<const std::uint64_t*>(values.data()), values.size()};
}

// ---------------------------------------------------------------------------------------------------------------
// Owned copies
// ---------------------------------------------------------------------------------------------------------------

double OwnedCsr::sum_repeated_columns(const room::Probe& available, std::string_view call,
                                      std::optional<double> after) {
    // Reads go through this local view and the members change only at the end, so an exception or
    // a refusal midway leaves the object as it was.
    const Csr src = view_;
    const std::size_t n = src.rows();
    const std::size_t first = first_repeating_row(src.indices, src.indptr);
    const double unbounded = std::numeric_limits<double>::infinity();
    // Nothing is copied when no row repeats a column, and infinity leaves the caller's own limit
    // in force when it takes the smaller of the two.
    if (first == n) return unbounded;
    const double copy = summed_copy_size(src.data.size(), src.indptr.size());
    // The room is asked for before the reserves below allocate anything. Without a probe there is
    // nothing to measure, and the result is again infinity.
    const double left =
        available ? room::left_by_copy(copy, room::require_copy(copy, call, "a copy of its rows with each repeated "
                                                                "column summed takes", after, available))
                  : unbounded;

    std::vector<std::int64_t> scratch;
    std::vector<double> data;
    std::vector<std::int64_t> indices;
    std::vector<std::int64_t> indptr;
    // Summing can only shorten a row, so the source sizes are enough and no later append
    // reallocates.
    data.reserve(src.data.size());
    indices.reserve(src.indices.size());
    indptr.reserve(src.indptr.size());
    indptr.push_back(0);
    // Positions of one row sorted by column, ties in stored order; then each column's first position with its sum.
    std::vector<std::size_t> by_column;
    struct Merged {
        std::size_t first;
        std::int64_t column;
        double sum;
    };
    std::vector<Merged> merged;
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t b = src.begin(r), e = src.end(r);
        // Rows before `first` were already found free of repeats, so they are copied without a
        // second look.
        if (r < first || columns_unique(src.indices.subspan(b, e - b), scratch)) {
            data.insert(data.end(), src.data.begin() + static_cast<std::ptrdiff_t>(b),
                        src.data.begin() + static_cast<std::ptrdiff_t>(e));
            indices.insert(indices.end(), src.indices.begin() + static_cast<std::ptrdiff_t>(b),
                           src.indices.begin() + static_cast<std::ptrdiff_t>(e));
        } else {
            by_column.resize(e - b);
            for (std::size_t p = b; p < e; ++p) by_column[p - b] = p;
            // The stable sort keeps entries of one column in stored order. That fixes the order in
            // which they are added, and with it the rounding of the sum.
            std::stable_sort(by_column.begin(), by_column.end(),
                             [&](std::size_t a, std::size_t c) { return src.indices[a] < src.indices[c]; });
            merged.clear();
            for (const std::size_t p : by_column) {
                if (!merged.empty() && merged.back().column == src.indices[p]) {
                    merged.back().sum = merged.back().sum + src.data[p];
                } else {
                    merged.push_back({p, src.indices[p], src.data[p]});
                }
            }
            // Puts the columns back in the order of their first appearance: columns 5, 2, 5 with
            // values 1, 3, 4 become columns 5, 2 with values 5, 3. The first positions are
            // distinct, so no tie can arise. A sum of 0 stays as a stored entry.
            std::sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& c) { return a.first < c.first; });
            for (const Merged& m : merged) {
                indices.push_back(m.column);
                data.push_back(m.sum);
            }
        }
        indptr.push_back(static_cast<std::int64_t>(data.size()));
    }
    // The view is pointed at the new arrays only after the moves, as its spans must refer to the
    // vectors that the object now owns.
    data_ = std::move(data);
    indices_ = std::move(indices);
    indptr_ = std::move(indptr);
    view_.data = data_;
    view_.indices = indices_;
    view_.indptr = indptr_;
    return left;
}

// Divides each row by its Euclidean length, so 3, 4 becomes 0.6, 0.8. Only the values are owned
// afterwards; columns and pointers stay wherever the view already found them. Repeated columns
// have to be summed beforehand, because the length is taken entry by entry.
void OwnedCsr::scale_rows_to_unit_length() {
    // Copies only while the view looks at values held elsewhere. After `sum_repeated_columns` has
    // made its copy, the values are scaled in place.
    if (view_.data.data() != data_.data() || data_.size() != view_.data.size()) {
        data_.assign(view_.data.begin(), view_.data.end());
        view_.data = data_;
    }
    for (std::size_t r = 0; r < view_.rows(); ++r) {
        const std::size_t b = view_.begin(r), e = view_.end(r);
        double s = 0.0;
        for (std::size_t p = b; p < e; ++p) s = s + data_[p] * data_[p];
        // A row without entries, with only zeros, or with squares that underflow to 0 has no
        // usable length and keeps its values.
        if (!(s > 0.0)) continue;
        const double norm = std::sqrt(s);
        for (std::size_t p = b; p < e; ++p) data_[p] = data_[p] / norm;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Leader pass
// ---------------------------------------------------------------------------------------------------------------

LeaderSummary leader_pass(const Csr& csr, std::uint64_t max_leaves, double threshold, const room::LeafRoom& room) {
    // Takes the rows in order. A row joins its nearest micro-cluster when the squared distance to
    // its mean is within `threshold`, opens a new one when it is not and there is space, and is
    // otherwise absorbed by an existing one. Since means move as rows arrive, the result depends
    // on the row order.
    const std::size_t n = csr.rows();
    const auto d = static_cast<std::size_t>(csr.n_features);
    LeaderSummary out;
    out.assign.resize(n);
    if (n == 0) return out;

    // There are never more micro-clusters than rows, and a max_leaves of 0 counts as 1, which also
    // keeps the division below away from 0.
    const auto bound = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::max<std::uint64_t>(max_leaves, 1)));
    // The ceiling is 32 times the mean weight at full occupancy: 100000 rows over 1000
    // micro-clusters give 3200. With a bound of 32 or less it is at least n, so no micro-cluster
    // reaches it while rows remain.
    const double ceiling = 32.0 * static_cast<double>(n) / static_cast<double>(bound);
    // Starting narrow avoids allocating d * bound sums when few micro-clusters open; the runs
    // widen on demand below.
    std::size_t stride = std::min<std::size_t>(bound, 16);
    // The first row opens a micro-cluster.
    room.check(1);
    // sums[c * stride + j]: column c of micro-cluster j's sum, so one stored entry meets every micro-cluster in
    // one contiguous run.
    std::vector<double> sums(d * stride, 0.0);
    std::vector<double> w, q, ssd;  // weight, squared norm of the sum, scatter
    std::vector<double> dots, dist;
    std::size_t k = 0;
    std::size_t longest = 0;
    for (std::size_t r = 0; r < n; ++r) longest = std::max(longest, csr.end(r) - csr.begin(r));
    bounds::RowCopy<double> copy(csr.n_features, longest);

    for (std::size_t r = 0; r < n; ++r) {
        interrupt::poll_row(r);
        const std::size_t b = csr.begin(r), e = csr.end(r);
        // The row's values, each read once from the caller's array into a checked copy.
        const std::span<const double> x = copy.take(csr.data.subspan(b, e - b));
        const std::span<const std::int64_t> columns = csr.indices.subspan(b, e - b);
        double nx = 0.0;
        for (const double v : x) nx = nx + v * v;
        dots.assign(k, 0.0);
        // Each stored entry adds its share to the dot products with all k sums at once, so a row
        // costs its entry count times k rather than d times k.
        for (std::size_t p = 0; p < x.size(); ++p) {
            axpy(x[p], sums.data() + static_cast<std::size_t>(columns[p]) * stride, dots.data(), k);
        }
        dist.resize(k);
        std::size_t best = 0;
        double best_d = INF;
        for (std::size_t j = 0; j < k; ++j) {
            // This is |x - S/w|^2 expanded as |x|^2 - 2 x.S/w + |S|^2/w^2, so the mean is never
            // formed. For x = (3, 2), S = (2, 4), w = 2 it gives 13 - 14 + 5 = 4, the same as |(3,
            // 2) - (1, 2)|^2.
            dist[j] = clamped((nx - 2.0 * dots[j] / w[j]) + q[j] / (w[j] * w[j]));
            // The strict comparison gives a tie to the micro-cluster opened earlier.
            if (dist[j] < best_d) {
                best_d = dist[j];
                best = j;
            }
        }

        std::size_t h = best;
        // The test for k == 0 must come first, as `dist` is empty for the first row.
        if (k == 0 || !(dist[best] <= threshold)) {
            if (k < bound) {
                // The extra micro-cluster is cleared with the room before any of its storage is
                // written.
                room.check(k + 1);
                if (k == stride) {
                    // Gigabytes at many columns: filled and copied with polls between blocks of them.
                    const std::size_t wider = std::min(bound, 2 * stride);
                    auto grown = interrupt::filled<std::vector<double>>(d * wider);
                    interrupt::or_release_aside(grown, [&] {
                        interrupt::Work work;
                        for (std::size_t c = 0; c < d; ++c) {
                            work(wider);
                            std::copy_n(sums.data() + c * stride, k, grown.data() + c * wider);
                        }
                    });
                    sums = std::move(grown);
                    // The stride changes only after the copy, which still reads the old layout
                    // through it.
                    stride = wider;
                }
                for (std::size_t p = 0; p < x.size(); ++p) {
                    // Assignment, like the squared norm above, counts on a row holding each column
                    // once: a second value would replace the first. This is why `cluster` sums
                    // repeated columns before the pass.
                    sums[static_cast<std::size_t>(columns[p]) * stride + k] = x[p];
                }
                w.push_back(1.0);
                q.push_back(nx);
                ssd.push_back(0.0);
                out.assign[r] = k;
                ++k;
                continue;
            }
            // Full: the nearest micro-cluster still below the weight ceiling, else the nearest of all.
            double h_d = INF;
            // `h` still holds the nearest of all and keeps it if every micro-cluster has reached
            // the ceiling. The ceiling steers only rows beyond the threshold; a row within it
            // joins its nearest whatever the weight.
            for (std::size_t j = 0; j < k; ++j) {
                if (w[j] < ceiling && dist[j] < h_d) {
                    h_d = dist[j];
                    h = j;
                }
            }
        }

        const double wh = w[h];
        // A point joining a group of weight w raises the scatter by w / (w + 1) times its squared
        // distance to the old mean: weight 3 and distance 4 add 3. Both factors must therefore
        // predate the update of the sum and weight.
        ssd[h] = ssd[h] + (wh / (wh + 1.0)) * dist[h];
        // |S + x|^2 is |S|^2 + 2 x.S + |x|^2, so the norm is kept current without visiting all
        // columns: for S = (2, 4) and x = (3, 2), 20 + 28 + 13 = 61.
        q[h] = q[h] + (2.0 * dots[h] + nx);
        for (std::size_t p = 0; p < x.size(); ++p) {
            double& s = sums[static_cast<std::size_t>(columns[p]) * stride + h];
            s = s + x[p];
        }
        w[h] = wh + 1.0;
        out.assign[r] = h;
    }

    out.features.resize(k);
    interrupt::Work work;
    for (std::size_t j = 0; j < k; ++j) {
        work(d);
        out.features[j].w = w[j];
        out.features[j].ssd = ssd[j];
        out.features[j].mean.resize(d);
    }
    // Columns form the outer loop so that `sums` is read in storage order; only the first k slots
    // of each run are in use.
    for (std::size_t c = 0; c < d; ++c) {
        work(k);
        const double* row = sums.data() + c * stride;
        for (std::size_t j = 0; j < k; ++j) out.features[j].mean[c] = row[j] / w[j];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// SparseRule
// ---------------------------------------------------------------------------------------------------------------

std::optional<SparseRule> SparseRule::centers(std::span<const Spherical<double>> features,
                                              std::span<const std::int64_t> labels, std::uint64_t n_features,
                                              bool unit_length) {
    // A centre is the weighted mean of the leaf means under one label: weights 3 and 1 with means
    // 2 and 6 give (6 + 6) / 4 = 3. Leaves with a negative label take no part, and without any
    // other label there is no rule.
    if (labels.empty() || n_features == 0) return std::nullopt;
    std::int64_t top = -1;
    for (const std::int64_t l : labels) top = std::max(top, l);
    if (top < 0) return std::nullopt;
    // The arrays are sized by the largest label, gaps included. Labels 0, 2, 2 give three slots,
    // and label 1, whose weight stays 0, is dropped when the centres are collected.
    const auto k_all = static_cast<std::size_t>(top) + 1;
    const auto d = static_cast<std::size_t>(n_features);

    // Per label: the weight and the weighted sum of the means, column-major (column i of label L at L + i k_all).
    std::vector<double> weight(k_all, 0.0);
    std::vector<double> sums(d * k_all, 0.0);
    const std::size_t m = std::min(labels.size(), features.size());
    for (std::size_t l = 0; l < m; ++l) {
        if (labels[l] < 0) continue;
        const auto c = static_cast<std::size_t>(labels[l]);
        const Spherical<double>& f = features[l];
        weight[c] = weight[c] + f.w;
        // A mean shorter than n_features adds nothing to the columns it lacks.
        const std::size_t len = std::min(d, f.mean.size());
        for (std::size_t i = 0; i < len; ++i) sums[c + i * k_all] = sums[c + i * k_all] + f.w * f.mean[i];
    }

    Centers out;
    for (std::size_t c = 0; c < k_all; ++c) {
        // Labels are collected in ascending order, and position j here names centre j in `centres`
        // and `sqnorms`.
        if (weight[c] > 0.0) out.labels.push_back(static_cast<std::int64_t>(c));
    }
    const std::size_t k = out.labels.size();
    if (k == 0) return std::nullopt;
    out.centres.resize(d * k);
    out.sqnorms.assign(k, 0.0);
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            const auto c = static_cast<std::size_t>(out.labels[j]);
            const double v = sums[c + i * k_all] / weight[c];
            // The k centres' values for one column lie side by side, the layout `nearest_centre`
            // needs to meet all centres with one stored entry.
            out.centres[i * k + j] = v;
            out.sqnorms[j] = out.sqnorms[j] + v * v;
        }
    }
    if (unit_length) {
        std::vector<double> scale(k);
        for (std::size_t j = 0; j < k; ++j) {
            // A centre at the origin has no direction and keeps a scale of 1. The others get
            // length 1, so for a given row the nearest centre is the one with the largest dot
            // product, which ranks them by cosine.
            scale[j] = out.sqnorms[j] > 0.0 ? 1.0 / std::sqrt(out.sqnorms[j]) : 1.0;
            out.sqnorms[j] = out.sqnorms[j] * (scale[j] * scale[j]);
        }
        for (std::size_t i = 0; i < d; ++i) {
            for (std::size_t j = 0; j < k; ++j) out.centres[i * k + j] = out.centres[i * k + j] * scale[j];
        }
    }
    return SparseRule{std::move(out)};
}

// The rule keeps a pointer to `mixture`, so it must not outlive it; in `cluster` the fit that
// holds the mixture lives until the labels are made. A kernel that does not declare itself sparse
// yields no rule.
std::optional<SparseRule> SparseRule::posterior(const Mixture& mixture) {
    return std::visit(
        [&](const auto& kernel) -> std::optional<SparseRule> {
            if constexpr (std::decay_t<decltype(kernel)>::sparse) {
                return SparseRule{Posterior{kernel.sparse_base(), &mixture}};
            } else {
                return std::nullopt;
            }
        },
        mixture.kernel.form);
}

namespace {

// `dots` is the caller's scratch of k values, reused from row to row.
std::int64_t nearest_centre(const SparseRule::Centers& rule, const Csr& csr, std::size_t r, std::vector<double>& dots) {
    // Uses the same expansion as the leader pass, but against finished centres whose squared norms
    // are stored, so no weight enters. A row without entries goes to the centre closest to the
    // origin.
    const std::size_t k = rule.labels.size();
    dots.assign(k, 0.0);
    double nx = 0.0;
    for (std::size_t p = csr.begin(r); p < csr.end(r); ++p) {
        const double x = csr.data[p];
        nx = nx + x * x;
        axpy(x, rule.centres.data() + static_cast<std::size_t>(csr.indices[p]) * k, dots.data(), k);
    }
    double best = INF;
    // Reading the first label needs at least one centre, which `label_rows` requires. It is also
    // the answer if no distance compares below infinity; ties go to the earlier centre.
    std::int64_t label = rule.labels[0];
    for (std::size_t j = 0; j < k; ++j) {
        const double dist = clamped((nx - 2.0 * dots[j]) + rule.sqnorms[j]);
        if (dist < best) {
            best = dist;
            label = rule.labels[j];
        }
    }
    return label;
}

std::int64_t largest_posterior(const SparseRule::Posterior& rule, const Csr& csr, std::size_t r) {
    const std::size_t b = csr.begin(r), e = csr.end(r);
    // The row is passed as two views of its stored entries, next to the `base` computed once when
    // the rule was made.
    const mixture::SparseRow row{csr.data.subspan(b, e - b), csr.indices.subspan(b, e - b)};
    return std::visit(
        [&](const auto& kernel) -> std::int64_t {
            if constexpr (std::decay_t<decltype(kernel)>::sparse) {
                return kernel.sparse_label(rule.mixture->logw, rule.base, row);
            } else {
                // `posterior` makes no rule for such a kernel, but the visitor has to compile for
                // every alternative of the variant.
                fault("sparse posterior rule over a kernel without a sparse score");
            }
        },
        rule.mixture->kernel.form);
}

// Every parameter row a posterior rule reads must cover the columns.
void require_covers(const SparseRule::Posterior& rule, std::uint64_t n_features) {
    // The null check has to precede the visit, which dereferences the mixture.
    require(rule.mixture != nullptr, "sparse posterior rule without a mixture");
    std::visit(
        [&](const auto& kernel) {
            if constexpr (std::decay_t<decltype(kernel)>::sparse) kernel.require_covers(n_features);
        },
        rule.mixture->kernel.form);
}

}  // namespace

std::vector<std::int64_t> SparseRule::label_rows(const Csr& csr) const {
    const std::size_t n = csr.rows();
    if (const auto* c = std::get_if<Centers>(&value)) {
        // The label list is tested first because the width check divides by its size. That
        // quotient is the number of columns covered: 12 values for 3 centres cover 4 columns.
        require(!c->labels.empty() && c->sqnorms.size() >= c->labels.size() &&
                    c->centres.size() / c->labels.size() >= csr.n_features,
                "sparse centre rule narrower than the rows");
        std::vector<std::int64_t> out(n);
        pool::for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
            // Each block has its own scratch, so blocks share only `out`, where each writes its
            // own rows.
            std::vector<double> dots;
            for (std::size_t r = begin; r < end; ++r) out[r] = nearest_centre(*c, csr, r, dots);
        });
        return out;
    }
    const auto& p = std::get<Posterior>(value);
    // The width is checked once here, before the loop over the rows, rather than for each row.
    require_covers(p, csr.n_features);
    return pool::map_row_blocks<std::int64_t>(n, [&](std::size_t r) { return largest_posterior(p, csr, r); });
}

// ---------------------------------------------------------------------------------------------------------------
// The one-shot road
// ---------------------------------------------------------------------------------------------------------------

namespace {

// The SparseRule of the point rule the head's traits name, when the head's result allows one.
std::optional<SparseRule> rule_for(const Kind& kind, const LeaderSummary& summary,
                                   const pipeline::LeafClustering& fit, std::uint64_t n_features) {
    // The two centre rules differ only in the scaling to unit length. An empty result sends
    // `cluster` on to the labels of the micro-clusters.
    switch (head_traits(kind).rule) {
        case model::Rule::Centers:
            return SparseRule::centers(summary.features, fit.labels, n_features, false);
        case model::Rule::SphericalCenters:
            return SparseRule::centers(summary.features, fit.labels, n_features, true);
        case model::Rule::Posterior:
            if (fit.mixture) return SparseRule::posterior(*fit.mixture);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace

// The caller's arrays are left unwritten: the two steps that alter values work on copies held by
// `owned`.
Expected<Result> cluster(const Csr& csr, const Params& params, const room::Probe& available) {
    OwnedCsr owned(csr);
    // The micro-clusters are spherical features in double precision.
    const room::Clustering clustering = room::clustering(params.kind, params.head, params.projection,
                                                         FeatureKind::Spherical, sizeof(double), csr.n_features);
    // The copies below were measured before they are made where they are large, with the pass's figure after them,
    // so that the memory a refusal names is what the whole call asks; a tighter limit still refuses them naming
    // their bytes.
    const double nnz = static_cast<double>(csr.data.size());
    const double pass = room::leader_peak(clustering, csr.rows(), params.max_leaves);
    double left = params.left;
    room::copying(
        summed_copy_size(csr.data.size(), csr.indptr.size()), "fit_predict_sparse",
        "a copy of its rows with each repeated column summed takes", pass,
        [&] { left = std::min(left, owned.sum_repeated_columns(available, "fit_predict_sparse", pass)); },
        available);
    // Scaling has to follow the summing: a row storing one column twice, with 3 and 1, has length
    // 4, whereas its separate entries would give sqrt(10). Only values are copied, hence 8 bytes
    // for each.
    if (head_traits(params.kind).rows == rows::Mode::UnitLength) {
        room::copying(
            8.0 * nnz, "fit_predict_sparse",
            "a copy of its " + std::to_string(csr.data.size()) + " values scaled to unit length takes", std::nullopt,
            [&] { owned.scale_rows_to_unit_length(); }, available);
    }
    // The view is taken after both steps, since either may point it at new arrays. Its spans may
    // refer to vectors inside `owned`, which therefore has to live as long as `rows` is read.
    const Csr rows = owned.view();

    const room::LeafRoom room = room::leader_room(clustering, rows.rows(), params.max_leaves, available, left);
    const LeaderSummary summary = leader_pass(rows, params.max_leaves, params.threshold, room);
    auto fit = pipeline::label_features_proba<Spherical<double>>(std::span<const Spherical<double>>(summary.features),
                                                                 params.kind, params.head, params.projection);
    if (!fit) return Error{fit.error()};

    Result out;
    out.microclusters = summary.features.size();
    out.clusters = pipeline::cluster_count(fit->labels);
    out.auto_count = keywords::auto_count(params.kind, params.head.n_clusters, params.head.auto_k_max,
                                          std::span<const std::int64_t>(fit->labels), out.microclusters);
    std::optional<SparseRule> rule;
    pipeline::LeafOfRows leaf_of_rows;
    // The first route that applies wins: the fit's own rule, then a sparse rule, then the
    // micro-clusters. A projection excludes the second, because that rule compares rows in their
    // original columns.
    if (fit->rule) {
        out.labels = fit->rule->label_csr(rows.data, unsigned_view(rows.indices), unsigned_view(rows.indptr),
                                          rows.n_features);
    } else if (!params.projection.kind && (rule = rule_for(params.kind, summary, *fit, rows.n_features))) {
        out.labels = rule->label_rows(rows);
    } else {
        // The micro-cluster route, which the warnings count.
        require(fit->labels.size() >= summary.features.size(), "fewer labels than micro-clusters");
        out.labels.resize(summary.assign.size());
        // A row takes the label of the micro-cluster it was assigned to: a row in micro-cluster 7
        // gets labels[7].
        for (std::size_t r = 0; r < summary.assign.size(); ++r) out.labels[r] = fit->labels[summary.assign[r]];
        // The lambda refers to `summary`, which is still alive when the warnings are gathered
        // below. On the other two routes the function stays empty.
        leaf_of_rows = [&summary] {
            return std::vector<std::int64_t>(summary.assign.begin(), summary.assign.end());
        };
    }
    out.warnings = pipeline::fit_warnings<Spherical<double>>(summary.features, params.kind, fit->labels,
                                                             fit->hdbscan_trials, fit->codes_variance, leaf_of_rows);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// The estimator's tree
// ---------------------------------------------------------------------------------------------------------------

namespace {

// Calls f(r, row) with each CSR row r written into one dense buffer; the buffer holds the sum of a repeated
// column's values, as a dense conversion would.
template <class F>
void for_dense_rows(const Csr& csr, F&& f) {
    // One buffer serves all rows and must be all zeros whenever a row begins. `f` may use its span
    // only during the call, as the next row overwrites it.
    std::vector<double> row(static_cast<std::size_t>(csr.n_features), 0.0);
    interrupt::for_blocks(csr.rows(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const std::size_t b = csr.begin(r), e = csr.end(r);
            for (std::size_t p = b; p < e; ++p) {
                double& v = row[static_cast<std::size_t>(csr.indices[p])];
                v = v + csr.data[p];
            }
            f(r, std::span<const double>(row));
            // Only the columns just written are cleared, so the cost follows the stored entries
            // and not the width.
            for (std::size_t p = b; p < e; ++p) row[static_cast<std::size_t>(csr.indices[p])] = 0.0;
        }
    });
}

}  // namespace

void insert_rows(TreeState<double>& state, const Csr& csr, std::span<const std::uint32_t> order,
                 room::LeafRoom room) {
    // A tree's width is fixed, so rows of another width are refused before any is inserted.
    require(state.dim() == csr.n_features, "CSR rows of another width than the tree");
    const std::size_t n = csr.rows();
    require(order.empty() || order.size() == n, "row order of another length than the rows");
    const bool bounded = room.most != UINT64_MAX;
    // `room` is this function's own copy, so the reader set here, which refers to `state`, does
    // not stay behind in the caller's object.
    room.read_shape([&state] { return room::LeafRoom::Shape{state.merged_since_rebalance(), state.n_nodes()}; });
    // Each row written whole, a repeated column's values summed, as a dense conversion would.
    const auto fill = [&](std::size_t i, std::span<double> row) {
        // The leaf count is reported as each row is about to go in, so a bounded room follows the
        // tree while it grows and not just at the end.
        if (bounded) room.follow(state.n_leaves());
        // An empty `order` means stored order; an order of 2, 0, 1 inserts row 2 first. The index
        // is checked before it reaches the row pointers.
        const std::size_t r = order.empty() ? i : order[i];
        require(r < n, "row order names a row outside the rows");
        // The whole span is cleared, unlike in `for_dense_rows`, because it belongs to the tree
        // and nothing is known here of its earlier contents.
        std::fill(row.begin(), row.end(), 0.0);
        for (std::size_t p = csr.begin(r), e = csr.end(r); p < e; ++p) {
            double& v = row[static_cast<std::size_t>(csr.indices[p])];
            v = v + csr.data[p];
        }
    };
    room::refusing(room, [&] { state.insert_filled(n, fill); }, [&] { return state.n_leaves(); });
    // No row is filled after the last insertion, so the leaves it may have added are checked here.
    room.check(state.n_leaves());
}

std::vector<std::int64_t> route(const TreeState<double>& state, std::span<const std::int64_t> labels, const Csr& csr,
                                std::uint64_t route_beam) {
    // `labels` holds one label for each leaf entry, in the numbering that `nearest_entry` returns.
    require(state.dim() == csr.n_features, "CSR rows of another width than the tree");
    std::vector<std::int64_t> out(csr.rows());
    for_dense_rows(csr, [&](std::size_t r, std::span<const double> row) {
        const std::uint64_t e = state.nearest_entry(row, route_beam);
        // The index is tested before the read, so a label list shorter than the tree's entries
        // stops the call instead of being read past its end.
        require(e < labels.size(), "leaf entry without a label");
        out[r] = labels[e];
    });
    return out;
}

}  // namespace sorvan::sparse
