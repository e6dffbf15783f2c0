/*
 * Converts a SorvanRecord to bytes and back as one map of 47 named fields. Writing goes straight
 * through the fields in a fixed order. Reading finds each key's position in the key table and
 * hands it to read_value(), which fills the matching member and notes which sizes are already
 * known, so that later lists can be limited by them. decode_record() then parses the feature text
 * and runs check_loaded(), which compares settings, trees, per-leaf tables and point rule with
 * each other; a record that fails any of these is returned as an error, not as a model.
 */
#include "estimator_record.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "arguments.hpp"
#include "estimator.hpp"
#include "sorvan/io/envelope.hpp"
#include "sorvan/io/gate_record.hpp"
#include "sorvan/io/method_record.hpp"
#include "sorvan/io/mixture_record.hpp"
#include "sorvan/io/rule_record.hpp"
#include "sorvan/io/tree_record.hpp"

namespace sorvan::python {
namespace {

using io::RecordReader;
using io::RecordWriter;
using io::Result;

// A key's position is its identity in the reader: the switch in read_value() and the ranges in
// kFields both count from 0 in this order, with `dim` at 35 and `labels` at 38. A key inserted in
// the middle shifts all those after it, so both places, and write_record(), must be changed
// together.
constexpr std::string_view kKeys[] = {
    "feature",     "kind",           "route",          "method",       "distance",
    "min_samples", "min_cluster_size", "n_clusters",   "threshold",    "branching",
    "leaf_cap",    "max_leaves",     "max_iter",       "n_init",       "seed",
    "absorb",      "chi2_p",         "chi2_scale",     "decay",        "normalize",
    "huber_k",     "balance",        "balance_auto",   "resolution",   "covariance_weight",
    "tangent_weight", "tangent_rank", "rank",          "fuzzifier",    "graph_degree",
    "auto_k_max",  "nmf_dim",        "nmf_kl",         "nmf_max_iter", "projection_svd",
    "dim",         "state64",        "state32",        "labels",       "proba",
    "nmf_components", "nmf_reconstruction_err", "rule", "refine",     "route_beam",
    "leaf_refit",  "canonical_order"};
// Guards the table alone. The count in write_record() and the cases in read_value() are separate
// and have to be kept equal to it by hand.
static_assert(std::size(kKeys) == 47);

// Keys 14 and 20 to 35 (counting from 1) and 37 to 47 may be absent; the other 19 are required.
constexpr std::uint64_t bits(std::uint64_t from, std::uint64_t to) {
    // Sets the bits `from` to `to`, both included: bits(2, 4) is 0b11111 with the lowest two bits
    // cleared, 0b11100. `to` must stay below 63, as the shift is by `to + 1`.
    return ((std::uint64_t{1} << (to + 1)) - 1) & ~((std::uint64_t{1} << from) - 1);
}
// `dim` at position 35 falls between the two optional ranges on purpose of the layout: it stays
// required, and the trees, the components and the point rule are measured against it.
constexpr io::Fields kFields{kKeys, bits(13, 13) | bits(19, 34) | bits(36, 46)};

constexpr std::string_view kTuple = "a tuple of size 2";

// ---- Values

io::Status read_text(RecordReader& r, std::string& out) { return r.read_text().into(out); }

// For a field that may be null. A null empties `out` without calling `read`, so an explicit null
// and a missing key both end as an empty optional; the callback lets one function serve every
// value type.
template <class V, class Read>
io::Status read_optional(RecordReader& r, std::optional<V>& out, Read&& read) {
    Result<bool> absent = r.read_absent();
    if (!absent) return std::move(absent).error();
    if (*absent) {
        out.reset();
        return {};
    }
    // `out` is assigned only after the value has been read completely, so a failed read leaves it
    // as it was.
    Result<V> v = read();
    if (!v) return std::move(v).error();
    out = std::move(v).value();
    return {};
}

// [values, k].
Result<Proba> read_proba(RecordReader& r, const io::ListBound& values) {
    // The head is examined before anything else, so a value that is not an array is reported by
    // its own type. `values` limits only the first element of the pair, the table; `k` is a plain
    // number.
    Result<io::Head> h = r.pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    if (!h->is(io::Major::Array)) return io::invalid_type(io::describe(*h), kTuple);
    return r.nested([&]() -> Result<Proba> {
        RecordReader::Container c = RecordReader::container(*h);
        Proba p;
        // Element 0 is the table and element 1 the column count. A list that ends early is refused
        // with the number of elements it had: one holding only the table reports length 1.
        for (std::uint64_t i = 0; i < 2; ++i) {
            Result<bool> more = r.next_item(c);
            if (!more) return std::move(more).error();
            if (!*more) return io::invalid_length(i, kTuple);
            io::Status s = i == 0 ? r.read_float_array<double>(values).into(p.values) : r.read_unsigned().into(p.k);
            if (!s) return std::move(s).error();
        }
        // What a pair cannot hold is refused rather than left for the next key.
        Result<bool> more = r.next_item(c);
        if (!more) return std::move(more).error();
        // Three elements have been taken by now, so adding 3 to what remains gives the declared
        // length: a list of five has 2 remaining and reports 5. A list of indefinite length
        // declares none, so the 3 seen so far are reported.
        if (*more) return io::invalid_length(c.indefinite ? 3 : c.remaining + 3, kTuple);
        return p;
    });
}

Result<double> read_double(RecordReader& r) { return r.read_float(); }

// What the keys read so far tell about the sizes of the lists still to come. In the order the writer keeps, `dim`,
// the trees and `nmf_dim` come before the per-leaf tables and the projection, so their lengths are checked as they
// arrive: a small file cannot declare (or compress) a table of billions of values.
struct Known {
    // Each flag says that the key has arrived, not that it held something: `state64` set while
    // `rec.state64` is empty means the record states that it has no double-precision tree.
    bool dim = false;
    bool state64 = false;
    bool state32 = false;
    bool nmf_dim = false;

    bool tree(const SorvanRecord& rec) const { return (state64 && rec.state64) || (state32 && rec.state32); }

    // The leaf entries of the record's tree, once both tree keys have been read (or one that holds a tree).
    std::optional<std::uint64_t> leaves(const SorvanRecord& rec) const {
        // A tree already read settles the answer without waiting for the other key. If both keys
        // came and neither held a tree the count is 0, which limits the labels to none. If one was
        // null and the other has not arrived, the count is unknown and no limit can be given.
        if (state64 && rec.state64) return rec.state64->n_leaves();
        if (state32 && rec.state32) return rec.state32->n_leaves();
        if (state64 && state32) return 0;
        return std::nullopt;
    }
};

// Only an upper limit while reading; the exact comparison with the leaf count is made in
// check_fitted(). Where the tree comes after the labels the limit is left open, and that later
// check alone decides.
io::ListBound labels_bound(const SorvanRecord& rec, const Known& known) {
    const std::optional<std::uint64_t> leaves = known.leaves(rec);
    if (!leaves) return {};
    return {*leaves, "the per-leaf labels hold more values than the tree's " + std::to_string(*leaves) +
                         " leaf entries"};
}

// A head gives at most one posterior column per leaf. A table over no leaves is let through up to one value, so
// that the pair's own checks speak first; the check of the whole record refuses it.
io::ListBound proba_bound(const SorvanRecord& rec, const Known& known) {
    const std::optional<std::uint64_t> leaves = known.leaves(rec);
    if (!leaves) return {};
    // Four leaves allow 4 x 4 = 16 values. If the square does not fit in 64 bits no limit is set,
    // since a wrapped product could refuse a valid table.
    std::uint64_t most = 1;
    if (*leaves > 0 && __builtin_mul_overflow(*leaves, *leaves, &most)) return {};
    return {most, "the posterior table holds more values than " + std::to_string(*leaves) +
                      " leaf entries of at most one column per leaf"};
}

// At most `nmf_dim` component rows, each of `dim` values when the record holds a tree (the components of a fit
// whose data, or whose finalisation, failed are dropped; without a tree, those of an earlier width may remain).
std::pair<io::ListBound, io::ListBound> components_bounds(const SorvanRecord& rec, const Known& known) {
    // The two limits are independent, and either may stay open. With nmf_dim 8, dim 100 and a
    // tree, at most 8 rows of at most 100 values are read.
    io::ListBound rows;
    io::ListBound row;
    // A null nmf_dim counts as 0, so a record that asks for no projection cannot bring component
    // rows.
    if (known.nmf_dim) {
        rows = {rec.nmf_dim.value_or(0), "the projection holds more components than nmf_dim " +
                                             std::to_string(rec.nmf_dim.value_or(0))};
    }
    if (known.dim && known.tree(rec)) {
        row = {rec.dim, "a projection component holds more values than dim " + std::to_string(rec.dim)};
    }
    return {std::move(rows), std::move(row)};
}

// Reads the value of the key at position `i` into its member. The flags are set before the value
// is read, which does no harm: they are consulted only for keys 38 to 40, and by then the value of
// an earlier key is in the record.
io::Status read_value(RecordReader& r, SorvanRecord& rec, std::string& feature, Known& known, std::size_t i) {
    switch (i) {
        case 31: known.nmf_dim = true; break;
        case 35: known.dim = true; break;
        case 36: known.state64 = true; break;
        case 37: known.state32 = true; break;
        default: break;
    }
    // The case numbers are positions in kKeys. Nothing in the compiler ties a number to its name,
    // so two swapped cases of the same type would compile and exchange their values.
    switch (i) {
        case 0: return read_text(r, feature);
        case 1: return io::read_kind(r).into(rec.kind);
        case 2: return io::read_route(r).into(rec.route);
        case 3: return read_text(r, rec.method);
        case 4: return read_text(r, rec.distance);
        case 5: return r.read_unsigned().into(rec.min_samples);
        case 6: return r.read_unsigned().into(rec.min_cluster_size);
        case 7: return r.read_unsigned().into(rec.n_clusters);
        case 8: return r.read_float().into(rec.threshold);
        case 9: return r.read_unsigned().into(rec.branching);
        case 10: return r.read_unsigned().into(rec.leaf_cap);
        case 11: return r.read_unsigned().into(rec.max_leaves);
        case 12: return r.read_unsigned().into(rec.max_iter);
        case 13: return read_optional(r, rec.n_init, [&] { return r.read_unsigned(); });
        case 14: return r.read_unsigned().into(rec.seed);
        case 15: return read_text(r, rec.absorb);
        case 16: return r.read_float().into(rec.chi2_p);
        case 17: return r.read_float().into(rec.chi2_scale);
        case 18: return r.read_float().into(rec.decay);
        case 19: return r.read_bool().into(rec.normalize);
        case 20: return read_optional(r, rec.huber_k, [&] { return read_double(r); });
        case 21: return read_optional(r, rec.balance, [&] { return read_double(r); });
        case 22: return r.read_bool().into(rec.balance_auto);
        case 23: return r.read_float().into(rec.resolution);
        case 24: return r.read_float().into(rec.covariance_weight);
        case 25: return r.read_float().into(rec.tangent_weight);
        case 26: return r.read_unsigned().into(rec.tangent_rank);
        case 27: return r.read_unsigned().into(rec.rank);
        case 28: return r.read_float().into(rec.fuzzifier);
        case 29: return r.read_unsigned().into(rec.graph_degree);
        case 30: return r.read_unsigned().into(rec.auto_k_max);
        case 31: return read_optional(r, rec.nmf_dim, [&] { return r.read_unsigned(); });
        case 32: return r.read_bool().into(rec.nmf_kl);
        case 33: return r.read_unsigned().into(rec.nmf_max_iter);
        case 34: return r.read_bool().into(rec.projection_svd);
        case 35: return r.read_unsigned().into(rec.dim);
        case 36: return io::read_state_field<double>(r).into(rec.state64);
        case 37: return io::read_state_field<float>(r).into(rec.state32);
        // The limit is worked out inside the callback, so it is computed only when labels are
        // present, and from what is known at that moment.
        case 38: return read_optional(r, rec.labels, [&] { return r.read_signed_array(labels_bound(rec, known)); });
        case 39: return read_optional(r, rec.proba, [&] { return read_proba(r, proba_bound(rec, known)); });
        case 40: {
            const auto [rows, row] = components_bounds(rec, known);
            return read_optional(r, rec.nmf_components, [&] { return r.read_float_array2<double>(rows, row); });
        }
        case 41: return read_optional(r, rec.nmf_reconstruction_err, [&] { return read_double(r); });
        case 42: return io::read_rule_field(r).into(rec.rule);
        case 43: return r.read_unsigned().into(rec.refine);
        case 44: return r.read_unsigned().into(rec.route_beam);
        case 45: return r.read_unsigned().into(rec.leaf_refit);
        // Position 46, canonical_order, is handled by the default. A key appended to the table
        // needs a case of its own before this line, or its value would be read as this flag.
        default: return r.read_bool().into(rec.canonical_order);
    }
}

// The fields of the record map, whose head the envelope has read. The `feature` text is kept as read and parsed
// once the map has been read, so a text no build knows fails as a corrupt model rather than a syntax problem.
struct Decoded {
    SorvanRecord record;
    std::string feature;
};

// Passed to io::decode as the function that reads the map's body. `known` lives for one map only,
// so nothing learned from one record limits another.
Result<Decoded> read_fields(RecordReader& r, RecordReader::Container map) {
    Decoded d;
    // Set before the fields are read, so a key that is present overwrites it.
    d.record.route_beam = 0;  // the default of an absent key
    Known known;
    Result<std::uint64_t> seen =
        r.read_fields(map, kFields, [&](std::size_t i) { return read_value(r, d.record, d.feature, known, i); });
    if (!seen) return std::move(seen).error();
    return d;
}

// The key is written even for an empty value, with null behind it, because the map's head has
// already promised a fixed number of entries. Types other than double are written as unsigned
// integers, so a signed or text optional needs a branch of its own.
template <class T>
void write_optional(RecordWriter& w, std::string_view key, const std::optional<T>& v) {
    w.write_key(key);
    if (!v) {
        w.write_null();
    } else if constexpr (std::is_same_v<T, double>) {
        w.write_float(*v);
    } else {
        w.write_unsigned(*v);
    }
}

void write_unsigned(RecordWriter& w, std::string_view key, std::uint64_t n) {
    w.write_key(key);
    w.write_unsigned(n);
}

void write_float(RecordWriter& w, std::string_view key, double x) {
    w.write_key(key);
    w.write_float(x);
}

void write_bool(RecordWriter& w, std::string_view key, bool b) {
    w.write_key(key);
    w.write_bool(b);
}

void write_text(RecordWriter& w, std::string_view key, std::string_view text) {
    w.write_key(key);
    w.write_text(text);
}

// Writes the fields in the order of kKeys. The order matters to the reader: the limits on labels,
// posteriors and components work only when `dim`, the trees and `nmf_dim` come before them.
void write_record(RecordWriter& w, const SorvanRecord& r) {
    // The number of entries is stated before any of them is written, so each field below must be
    // written exactly once, with null for an empty one. Adding a field means raising this number
    // too.
    w.begin_map(47);
    // The feature is stored by name and turned back by keywords::parse_feature in decode_record(),
    // so the two functions must agree on the names.
    write_text(w, "feature", feature_name(r.feature));
    io::write_kind_field(w, r.kind);
    io::write_route_field(w, "route", r.route);
    write_text(w, "method", r.method);
    write_text(w, "distance", r.distance);
    write_unsigned(w, "min_samples", r.min_samples);
    write_unsigned(w, "min_cluster_size", r.min_cluster_size);
    write_unsigned(w, "n_clusters", r.n_clusters);
    write_float(w, "threshold", r.threshold);
    write_unsigned(w, "branching", r.branching);
    write_unsigned(w, "leaf_cap", r.leaf_cap);
    write_unsigned(w, "max_leaves", r.max_leaves);
    write_unsigned(w, "max_iter", r.max_iter);
    write_optional(w, "n_init", r.n_init);
    write_unsigned(w, "seed", r.seed);
    write_text(w, "absorb", r.absorb);
    write_float(w, "chi2_p", r.chi2_p);
    write_float(w, "chi2_scale", r.chi2_scale);
    write_float(w, "decay", r.decay);
    write_bool(w, "normalize", r.normalize);
    write_optional(w, "huber_k", r.huber_k);
    write_optional(w, "balance", r.balance);
    write_bool(w, "balance_auto", r.balance_auto);
    write_float(w, "resolution", r.resolution);
    write_float(w, "covariance_weight", r.covariance_weight);
    write_float(w, "tangent_weight", r.tangent_weight);
    write_unsigned(w, "tangent_rank", r.tangent_rank);
    write_unsigned(w, "rank", r.rank);
    write_float(w, "fuzzifier", r.fuzzifier);
    write_unsigned(w, "graph_degree", r.graph_degree);
    write_unsigned(w, "auto_k_max", r.auto_k_max);
    write_optional(w, "nmf_dim", r.nmf_dim);
    write_bool(w, "nmf_kl", r.nmf_kl);
    write_unsigned(w, "nmf_max_iter", r.nmf_max_iter);
    write_bool(w, "projection_svd", r.projection_svd);
    write_unsigned(w, "dim", r.dim);
    // Both tree fields are written, whichever of them is filled. An empty one tells the reader
    // that this tree does not exist, which lets Known::leaves() settle on 0 for a model without a
    // tree.
    io::write_state_field(w, r.state64);
    io::write_state_field(w, r.state32);
    w.write_key("labels");
    // Labels are written as signed numbers because -1 stands for noise. A model without labels
    // writes null, which the reader keeps apart from an empty list.
    if (r.labels) {
        w.begin_array(r.labels->size());
        for (const std::int64_t l : *r.labels) w.write_signed(l);
    } else {
        w.write_null();
    }
    w.write_key("proba");
    if (r.proba) {
        // The pair read_proba() expects: the flat table first, then its number of columns. The row
        // count is not stored; it is the tree's leaf count.
        w.begin_array(2);
        w.write_float_array(std::span<const double>(r.proba->values));
        w.write_unsigned(r.proba->k);
    } else {
        w.write_null();
    }
    w.write_key("nmf_components");
    if (r.nmf_components) {
        // Each component row carries its own length, so the reader can limit the number of rows
        // and the width of a row separately.
        w.begin_array(r.nmf_components->size());
        for (const auto& row : *r.nmf_components) w.write_float_array(std::span<const double>(row));
    } else {
        w.write_null();
    }
    write_optional(w, "nmf_reconstruction_err", r.nmf_reconstruction_err);
    io::write_rule_field(w, r.rule);
    write_unsigned(w, "refine", r.refine);
    write_unsigned(w, "route_beam", r.route_beam);
    write_unsigned(w, "leaf_refit", r.leaf_refit);
    write_bool(w, "canonical_order", r.canonical_order);
}

// ---- The check of a decoded record

std::string corrupt(std::string_view what) { return "corrupt model: " + std::string(what); }

// The centres of a rule that labels rows of width d: at least one, d values each.
std::optional<std::string> check_centers(const std::vector<std::int64_t>& labels, const std::vector<double>& rows,
                                         std::uint64_t d) {
    // Checked first because no centres and no values would pass the size comparison below.
    if (labels.empty()) return corrupt("the point rule has no centres");
    std::uint64_t values = 0;
    // Three labels at d = 4 need 12 values. A product too large for 64 bits counts as a mismatch,
    // so a wrapped number is never compared with the real size.
    if (__builtin_mul_overflow(labels.size(), d, &values) || rows.size() != values) {
        return corrupt("the point rule's centres are not " + std::to_string(d) + "-dimensional");
    }
    return std::nullopt;
}

// Picks the check by the kind of rule. `d` is the width of the rows this rule will be given, which
// for a nested rule differs from the width of the data.
std::optional<std::string> check_rule(const PointRule& rule, std::uint64_t d) {
    return std::visit(
        [&](const auto& v) -> std::optional<std::string> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, PointRule::Posterior>) {
                return io::check_loaded(v.mixture, d);
            } else if constexpr (std::is_same_v<V, PointRule::Projected>) {
                // The projection subtracts nothing and multiplies nothing here; only the shapes
                // are compared. `inner` has to be known to exist before the recursive call below
                // dereferences it, and the centre and each basis vector must have the width of the
                // incoming rows.
                bool fits = v.inner != nullptr && v.center.size() == d;
                for (const auto& b : v.basis) fits = fits && b.size() == d;
                if (!fits) return corrupt("the projected point rule does not match the data dimension");
                // The inner rule works on projected rows, which have one coordinate per basis
                // vector: with d = 100 and 5 vectors, it is checked against width 5.
                return check_rule(*v.inner, v.basis.size());
            } else {
                // The remaining kinds keep labels and centre rows and share check_centers(). The
                // fuzzifier test is written as a negated condition, so NaN is refused along with
                // 1.0 and infinity.
                if constexpr (std::is_same_v<V, PointRule::Fuzzy>) {
                    // The memberships raise distances to the power 2 / (m - 1).
                    if (!(v.m > 1.0 && std::isfinite(v.m))) {
                        return corrupt("the fuzzy point rule's fuzzifier is not finite and above 1");
                    }
                }
                // Needs its own test because check_centers() accepts width 0: three labels times 0
                // columns match an empty table of values.
                if (std::is_same_v<V, PointRule::Lorentz> && d == 0) {
                    return corrupt("the Lorentz point rule needs rows of at least one coordinate");
                }
                return check_centers(v.labels, v.rows, d);
            }
        },
        rule.value);
}

// What the fitted state holds beside the tree: labels, posteriors and the tree's width agree with the tree.
template <std::floating_point T>
std::optional<std::string> check_fitted(const SorvanRecord& r, const TreeState<T>& st) {
    // The width is compared before the tables, so a record whose `dim` disagrees with its tree is
    // reported as that and not as a consequence of it.
    if (st.dim() != r.dim) {
        return corrupt("dim " + std::to_string(r.dim) + " differs from the tree's dimension " +
                       std::to_string(st.dim()));
    }
    const std::uint64_t leaves = st.n_leaves();
    if (r.labels) {
        // The count must be exact, as labels belong to leaves by position.
        if (r.labels->size() != leaves) return std::string(estimator::MSG_LABELS_MISMATCH);
        // With 5 leaves the valid labels are -1 to 4, since there cannot be more clusters than
        // leaves. The sign is tested before the conversion to unsigned, which would turn -1 into a
        // huge number.
        for (const std::int64_t l : *r.labels) {
            // A label names a cluster of the leaves, or -1 for noise.
            if (l < -1 || (l >= 0 && static_cast<std::uint64_t>(l) >= leaves)) {
                return corrupt("a per-leaf label lies outside -1 and the leaf count");
            }
        }
    }
    // The table must be full, one row per leaf: 5 leaves with k = 3 need 15 values. An overflowing
    // product is treated as a mismatch.
    std::uint64_t cells = 0;
    if (r.proba && (__builtin_mul_overflow(leaves, r.proba->k, &cells) || r.proba->values.size() != cells)) {
        return std::string(estimator::MSG_PROBA_MISMATCH);
    }
    return std::nullopt;
}

}  // namespace

Expected<std::vector<std::uint8_t>> encode_record(const SorvanRecord& r) {
    return io::encode([&](RecordWriter& w) { write_record(w, r); });
}

namespace {

// The settings pass the constructor's own checks, and the parsed forms kept beside the texts are the ones the texts
// give.
std::optional<std::string> check_settings(const SorvanRecord& r) {
    // Rebuilds the settings from the record and puts them through the check the constructor uses,
    // so a limit changed there applies to loaded models as well.
    const Expected<keywords::CheckedSettings> checked = keywords::check_settings(settings_of(r));
    if (!checked) return corrupt(checked.error());
    // The record holds the method both as text and as a parsed selector. The selector is derived
    // again from the text and compared; otherwise a model could name one method and run another.
    // The route is treated the same way below.
    if (!keywords::same_kind(checked->kind, r.kind)) {
        return corrupt("the head selector is not the one method='" + r.method + "' and its keywords give");
    }
    if (checked->route != r.route) {
        return corrupt("the routing distance is not the one distance='" + r.distance + "' gives");
    }
    return std::nullopt;
}

}  // namespace

// Returns the first problem found, or nothing when the record holds together. The order matters:
// each tree is checked on its own before the tables are measured against it, because
// check_fitted() relies on the tree's width and leaf count.
std::optional<std::string> check_loaded(const SorvanRecord& r) {
    if (std::optional<std::string> bad = check_settings(r)) return bad;
    // Both trees are checked, the double-precision one first.
    if (r.state64) {
        if (std::optional<std::string> bad = io::check_loaded(*r.state64)) return bad;
    }
    if (r.state32) {
        if (std::optional<std::string> bad = io::check_loaded(*r.state32)) return bad;
    }
    // Comes after the trees' own checks, so a damaged tree is reported as such even when both
    // precisions are present. Past this line at most one tree exists.
    if (r.state64 && r.state32) return corrupt("the record holds a tree in both precisions");
    if (r.state64) {
        if (std::optional<std::string> bad = check_fitted(r, *r.state64)) return bad;
    } else if (r.state32) {
        if (std::optional<std::string> bad = check_fitted(r, *r.state32)) return bad;
    } else {
        // Without a tree there are no leaves to describe, so labels or posteriors are refused by
        // their mere presence, even if empty.
        if (r.labels) return std::string(estimator::MSG_LABELS_MISMATCH);
        if (r.proba) return std::string(estimator::MSG_PROBA_MISMATCH);
    }
    if (r.rule) {
        // Runs whether or not there is a tree, with the record's own `dim` as the width.
        if (std::optional<std::string> bad = check_rule(*r.rule, r.dim)) return bad;
    }
    // Both or neither: comparing the two has_value() results refuses a record with only one of
    // them.
    if (r.nmf_components.has_value() != r.nmf_reconstruction_err.has_value()) {
        return corrupt("the projection components and their reconstruction error come together");
    }
    return std::nullopt;
}

// The one way from bytes to a record. A malformed map, an unknown feature name and an inconsistent
// record all come back as an Error, and the caller gets a record only after every step has passed.
Expected<SorvanRecord> decode_record(std::span<const std::uint8_t> bytes) {
    Expected<Decoded> d = io::decode<Decoded>(bytes, read_fields);
    if (!d) return Error{d.error()};
    const Expected<FeatureKind> feature = keywords::parse_feature(d->feature);
    if (!feature) return Error{corrupt("unknown feature kind `" + d->feature + "`")};
    // Stored before check_loaded() runs, so the checks see the record complete with its parsed
    // feature.
    d->record.feature = *feature;
    if (std::optional<std::string> bad = check_loaded(d->record)) return Error{std::move(*bad)};
    return std::move(d->record);
}

}  // namespace sorvan::python
