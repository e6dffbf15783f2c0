#pragma once
// The persisted form of the four clustering features, in both precisions.
//
// A feature is a definite map of its fields in declaration order:
//   Spherical  {w, mean, ssd}                          ssd one number
//   Diagonal   {w, mean, ssd}                          ssd one value per coordinate
//   Full       {w, mean, scatter, dim}                 scatter the packed upper triangle
//   FdSketch   {w, mean, sketch, rows, ell, dim, lost} sketch as ell arrays of dim values
// The weight, the Spherical ssd and lost are doubles in both precisions; every per-coordinate array has the tree's
// precision (a single-precision reader narrows what it reads). Readers take keys in any order, skip keys that name
// no field and take `lost` as +0.0 when it is absent; they check no length and no value (a sketch whose buffers are
// not ell arrays of dim values is kept so that the check refuses it). The loaded tree checks each feature
// afterwards with `check_loaded`.
//
// Entry points, for F = Spherical<T>, Diagonal<T>, Full<T>, FdSketch<T> and T = float, double:
//   write_feature(w, f)        the record of f
//   read_feature<F>(r)         the record at the reader's position
//   feature_expected<F>        "struct Spherical", ...: the expectation text where a feature record is due and a
//                              byte of a byte string stands there
//   check_loaded(f, dim, ...)  the "corrupt model: ..." message for a loaded feature, or nothing
//   read_value / write_value   a feature, or a list of them, as a value in a field table (fields.hpp); a byte of a
//                              byte string standing for such a list fails with `feature_expected<F>`
// They are defined and instantiated for these eight types in feature_record.cpp.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../summary/feature.hpp"
#include "fields.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace sorvan::io {

template <class F>
struct FeatureRecords;

template <class F>
inline void write_feature(RecordWriter& w, const F& f) {
    FeatureRecords<F>::write_feature(w, f);
}

template <class F>
inline Result<F> read_feature(RecordReader& r) {
    return FeatureRecords<F>::read_feature(r);
}

template <class F>
inline constexpr std::string_view feature_expected = {};
template <std::floating_point T>
inline constexpr std::string_view feature_expected<Spherical<T>> = "struct Spherical";
template <std::floating_point T>
inline constexpr std::string_view feature_expected<Diagonal<T>> = "struct Diagonal";
template <std::floating_point T>
inline constexpr std::string_view feature_expected<Full<T>> = "struct Full";
template <std::floating_point T>
inline constexpr std::string_view feature_expected<FdSketch<T>> = "struct FdSketch";

template <class F>
concept SavedFeature = !feature_expected<F>.empty();

template <SavedFeature F>
Status read_value(RecordReader& r, F& f) {
    return read_feature<F>(r).into(f);
}

template <SavedFeature F>
void write_value(RecordWriter& w, const F& f) {
    write_feature(w, f);
}

template <SavedFeature F>
Status read_value(RecordReader& r, std::vector<F>& features) {
    return r
        .read_list<F>([&r] { return read_feature<F>(r); },
                      [](std::uint8_t b) -> Result<F> { return byte_element(b, feature_expected<F>); })
        .into(features);
}

template <SavedFeature F>
void write_value(RecordWriter& w, const std::vector<F>& features) {
    w.begin_array(features.size());
    for (const F& f : features) write_feature(w, f);
}

// Where a feature stands in a loaded tree: "node 3" or "entry 17".
struct FeaturePlace {
    std::string_view role;  // "node" or "entry"
    std::uint64_t index = 0;
};

// The check of one feature of a loaded tree of dimension `tree_dim`, shape first:
//   "corrupt model: {place} holds a {d}-dimensional feature in a {tree_dim}-dimensional tree"
// when its lengths disagree with each other or with the tree (d is the mean's length, or `dim` for Full and
// FdSketch); then its values:
//   "corrupt model: {place} has a weight that is negative or not finite"
//   "corrupt model: {place} has a weight above 2^64, more rows than a tree can take"  (bounds::MOST_WEIGHT; a
//    float32 tree would turn a weight past its range into an infinity, and every centre and score into NaN)
//   "corrupt model: {place} has a non-finite value in `{field}`"  (mean, ssd, scatter, sketch, lost)
//   "corrupt model: {place} holds a value in `{field}` larger than rows of {tree_dim} columns can give: their
//    squared distances would overflow"  (a mean beyond the bound row intake applies, with room for the
//    hyperboloid lift; a spread beyond what w such rows can have)
//   "corrupt model: {place} holds {value} in `ssd`, not a non-negative number"  (and "on the diagonal of
//    `scatter`"; -0.0 passes)
//   "corrupt model: {place} holds {value} in `sketch` past its rows in use, not 0"
//   "corrupt model: {place} holds {value} in `lost`, not at least {least}, minus the energy of its sketch rows"
// with the value as io::rounded_apart writes it beside the bound it fails (three significant digits where they tell
// the two apart). Trees the system builds never hold such values; routing
// through them gives NaN, radii come out NaN, and later fits would overflow.
template <class F>
inline std::optional<std::string> check_loaded(const F& f, std::uint64_t tree_dim, FeaturePlace place) {
    return FeatureRecords<F>::check_loaded(f, tree_dim, place);
}

// The record functions above, compiled once per leaf kind in feature_record.cpp; the free functions forward to them.
template <class F>
struct FeatureRecords {
    static void write_feature(RecordWriter& w, const F& f);
    static Result<F> read_feature(RecordReader& r);
    static std::optional<std::string> check_loaded(const F& f, std::uint64_t tree_dim, FeaturePlace place);
};

}  // namespace sorvan::io
