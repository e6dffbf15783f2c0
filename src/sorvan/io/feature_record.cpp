#include "feature_record.hpp"

#include <span>
#include <utility>
#include <vector>

#include "../base/fault.hpp"
#include "../summary/feature_bounds.hpp"
#include "text.hpp"

namespace sorvan::io {
namespace {

// ell * dim, the length of a flat sketch, or nothing when it overflows.
std::optional<std::uint64_t> sketch_cells(std::uint64_t ell, std::uint64_t dim) {
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(ell, dim, &cells)) return std::nullopt;
    return cells;
}

// Every one of the ell buffers is written, those past `rows` included.
template <std::floating_point T>
void write_sketch(RecordWriter& w, const FdSketch<T>& f) {
    require(sketch_cells(f.ell, f.dim) == f.sketch.size(), "feature writer: a sketch holds ell buffers of dim values");
    const auto dim = static_cast<std::size_t>(f.dim);
    w.begin_array(f.ell);
    for (std::size_t b = 0; b < f.ell; ++b) w.write_float_array(std::span<const T>(f.sketch).subspan(b * dim, dim));
}

// The buffers as read; they are laid flat once `ell` and `dim` are known, after the whole record.
template <std::floating_point T>
struct SketchBuffers {
    std::vector<std::vector<T>> buffers;
};

template <std::floating_point T>
Status read_sketch(RecordReader& r, FdSketch<T>&, SketchBuffers<T>& read) {
    return read_value(r, read.buffers);
}

// The fields of each kind in the persisted order. The weight, the Spherical ssd and lost are doubles in both
// precisions; the per-coordinate arrays have the tree's precision.
template <class F>
struct Table;

template <std::floating_point T>
struct Table<Spherical<T>> {
    using F = Spherical<T>;
    static constexpr auto fields = field_table<F>(field("w", &F::w), field("mean", &F::mean), field("ssd", &F::ssd));
};

template <std::floating_point T>
struct Table<Diagonal<T>> {
    using F = Diagonal<T>;
    static constexpr auto fields = field_table<F>(field("w", &F::w), field("mean", &F::mean), field("ssd", &F::ssd));
};

template <std::floating_point T>
struct Table<Full<T>> {
    using F = Full<T>;
    static constexpr auto fields = field_table<F>(field("w", &F::w), field("mean", &F::mean),
                                                  field("scatter", &F::scatter), field("dim", &F::dim));
};

template <std::floating_point T>
struct Table<FdSketch<T>> {
    using F = FdSketch<T>;
    static constexpr auto fields =
        field_table<F>(field("w", &F::w), field("mean", &F::mean), field("sketch", &write_sketch<T>, &read_sketch<T>),
                       field("rows", &F::rows), field("ell", &F::ell), field("dim", &F::dim),
                       field("lost", &F::lost, defaults_to(0.0)));
};

// The flat sketch holds ell buffers of dim values, so a record whose buffers have another shape cannot be stored
// as it is. It is kept flat with a length other than ell * dim: the shape check of the loaded tree then refuses
// it with the same message as every sketch of the wrong shape, after the whole state has been read.
template <std::floating_point T>
std::vector<T> flat_sketch(const std::vector<std::vector<T>>& buffers, std::uint64_t ell, std::uint64_t dim) {
    std::size_t cells = 0;
    for (const std::vector<T>& b : buffers) cells += b.size();
    std::vector<T> flat;
    flat.reserve(cells);
    bool fits = buffers.size() == ell;
    for (const std::vector<T>& b : buffers) {
        fits = fits && b.size() == dim;
        flat.insert(flat.end(), b.begin(), b.end());
    }
    if (!fits && sketch_cells(ell, dim) == flat.size()) flat.push_back(T(0));
    return flat;
}

// ---- Checks of a loaded feature

std::string corrupt(FeaturePlace place, std::string_view what) {
    std::string s = "corrupt model: ";
    s += place.role;
    s += ' ';
    s += std::to_string(place.index);
    s += what;
    return s;
}

std::string wrong_dimension(FeaturePlace place, std::uint64_t feature_dim, std::uint64_t tree_dim) {
    return corrupt(place, " holds a " + std::to_string(feature_dim) + "-dimensional feature in a " +
                              std::to_string(tree_dim) + "-dimensional tree");
}

// The feature's dimension as the shape message names it, or nothing when its lengths agree.
template <std::floating_point T>
std::optional<std::uint64_t> misshapen(const Spherical<T>& f, std::uint64_t tree_dim) {
    if (f.mean.size() != tree_dim) return f.mean.size();
    return std::nullopt;
}

template <std::floating_point T>
std::optional<std::uint64_t> misshapen(const Diagonal<T>& f, std::uint64_t tree_dim) {
    if (f.ssd.size() != f.mean.size() || f.mean.size() != tree_dim) return f.mean.size();
    return std::nullopt;
}

template <std::floating_point T>
std::optional<std::uint64_t> misshapen(const Full<T>& f, std::uint64_t tree_dim) {
    // dim equals the mean's length before the triangle is counted, so dim (dim + 1) / 2 cannot overflow.
    if (f.dim != f.mean.size() || f.scatter.size() != f.dim * (f.dim + 1) / 2 || f.dim != tree_dim) return f.dim;
    return std::nullopt;
}

template <std::floating_point T>
std::optional<std::uint64_t> misshapen(const FdSketch<T>& f, std::uint64_t tree_dim) {
    const bool fits = f.mean.size() == f.dim && f.ell >= 1 && f.rows <= f.ell &&
                      sketch_cells(f.ell, f.dim) == f.sketch.size() && f.dim == tree_dim;
    if (!fits) return f.dim;
    return std::nullopt;
}

}  // namespace

template <class F>
void FeatureRecords<F>::write_feature(RecordWriter& w, const F& f) {
    write_fields(w, Table<F>::fields, f);
}

template <class F>
Result<F> FeatureRecords<F>::read_feature(RecordReader& r) {
    F f;
    if constexpr (std::is_same_v<F, FdSketch<typename F::Scalar>>) {
        SketchBuffers<typename F::Scalar> read;
        if (Status s = read_fields(r, Table<F>::fields, f, read); !s) return std::move(s).error();
        f.sketch = flat_sketch(read.buffers, f.ell, f.dim);
    } else if (Status s = read_fields(r, Table<F>::fields, f); !s) {
        return std::move(s).error();
    }
    return f;
}

template <class F>
std::optional<std::string> FeatureRecords<F>::check_loaded(const F& f, std::uint64_t tree_dim, FeaturePlace place) {
    if (const std::optional<std::uint64_t> d = misshapen(f, tree_dim)) return wrong_dimension(place, *d, tree_dim);
    const std::optional<bounds::Unreachable> beyond = bounds::first_unreachable(f, tree_dim);
    if (!beyond) return std::nullopt;
    const std::string field(beyond->field);
    // "{place} holds {value} ...", the value as the project's messages print figures, apart from the bound it fails.
    const auto holds = [&](std::string_view what, double bound = 0.0) {
        return corrupt(place, " holds " + rounded_apart(beyond->value, bound).first + std::string(what));
    };
    switch (beyond->why) {
        case bounds::Beyond::Weight:
            return corrupt(place, " has a weight that is negative or not finite");
        case bounds::Beyond::Heavy:
            return corrupt(place, " has a weight above 2^64, more rows than a tree can take");
        case bounds::Beyond::NotFinite:
            return corrupt(place, " has a non-finite value in `" + field + "`");
        case bounds::Beyond::TooLarge:
            break;
        case bounds::Beyond::Negative:
            return holds(" in `" + field + "`, not a non-negative number");
        case bounds::Beyond::NegativeDiagonal:
            return holds(" on the diagonal of `" + field + "`, not a non-negative number");
        case bounds::Beyond::UnusedRow:
            return holds(" in `" + field + "` past its rows in use, not 0");
        case bounds::Beyond::LostBelowRows: {
            const auto [value, least] = rounded_apart(beyond->value, beyond->least);
            return corrupt(place, " holds " + value + " in `" + field + "`, not at least " + least +
                                      ", minus the energy of its sketch rows");
        }
    }
    return corrupt(place, " holds a value in `" + field + "` larger than rows of " + std::to_string(tree_dim) +
                              (tree_dim == 1 ? " column" : " columns") +
                              " can give: their squared distances would overflow");
}

SORVAN_INSTANTIATE_FOR_LEAVES(FeatureRecords)

}  // namespace sorvan::io
