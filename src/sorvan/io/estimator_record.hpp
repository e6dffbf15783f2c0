#pragma once
// The persisted form of a `Sorvan` estimator: the map of its 47 fields in their fixed order, inside the state
// envelope, written and read through one field table (estimator_record.cpp).
//
// Keyword texts are written beside their parsed forms and read back independently; optional fields are null when
// absent. The reader takes keys in any order (text or byte strings), skips unknown keys, requires 19 keys and gives
// the others their defaults (`route_beam` 0, which routes like 1). The record is read twice (decode_within): the
// first pass holds no list and learns the sizes, the second holds every list within the bound those sizes give
// (list_bounds.hpp), so no list outgrows them in any key order. A decoded estimator is checked before anyone uses
// it, in two steps. Refused: settings the constructor's own checks fail (estimator::check_settings), or a parsed head
// selector or routing distance other than its texts give; a tree that fails its check (io::check_loaded);
// anything that indexes by the tree or by the data width and disagrees in size (`dim`, the per-leaf labels and
// posterior table, the shapes of the point rule and its mixture, projection components without their error). A
// refusal is "corrupt model: {what}", for a setting "corrupt model: {the constructor's message}". Dropped: the
// clustering results a finalisation writes together (labels, posterior table, point rule, projection results) when
// one of their values is none a fit writes: a label outside -1 and the leaf count, or naming no cluster of the fit
// (past the posterior table's width or the most clusters the settings allow, a cluster of leaves of weight that no
// centre of the point rule stands for, or, for a head that chose its own count and left its labels alone, past a
// cluster no leaf holds), a rule's centre label outside 0 and that most, a posterior that is not a
// probability or a posterior row that does not sum to 1 within 0.01 (bar a fuzzy row of merged clusters, which
// earlier builds wrote), a mixture's value (mixture_record.hpp), the rule's and the projection's values beyond their
// bounds (rule_bounds.hpp): "the point rule's centres hold {value}, not a finite number of magnitude at most 2^{k}"
// (and so for a projected rule's centre, basis and inner centres, and the projection components), "the
// projection's reconstruction error is {value}, not a finite non-negative number". The estimator then holds its tree
// as chunks streamed without a finalisation leave it, and the load warns, naming the value (dropped_clustering),
// values at three significant digits (io::rounded_apart). A posterior table that is kept has each row farther from 1
// than 1e-3 divided by its sum.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../estimator/estimator.hpp"
#include "../base/expected.hpp"

namespace sorvan::io {

// The whole state image: a gzip member holding [2, record].
Expected<std::vector<std::uint8_t>> encode_estimator(const estimator::Estimator& e);

// A loaded estimator, and the warning of clustering results it dropped.
struct Loaded {
    estimator::Estimator estimator;
    std::optional<std::string> warning;
};

// What a load does with the bytes its state will hold at the peak of its load (its lists, what the allocator adds
// to them, and what the reader holds twice while it reads one element), before its second pass holds any list:
// `admit(bytes)` refuses them by throwing.
using Admit = std::function<void(double bytes)>;

// The check of a load's bytes against what the process may take (estimator::require_room): AllocationRefused with
// "the model does not fit in memory: loaded, its state takes about {bytes}, and this process may take {room} more;
// give the process {short} more".
void admit_within_room(double bytes);

// A gzip image or bare CBOR, read and checked; its state's bytes pass `admit` first.
Expected<Loaded> decode_estimator(std::span<const std::uint8_t> bytes, const Admit& admit = admit_within_room);

// Every list the second read of a state meets (RecordReader::limit), in reading order, with the bound it gets: its
// path from the record (keys, variant names, element indices as decimal text) and its ListBound. For tests that
// derive a state per list.
struct SavedList {
    std::vector<std::string> path;
    std::uint64_t most = 0;
    std::uint64_t least = 0;
};
Expected<std::vector<SavedList>> saved_lists(std::span<const std::uint8_t> bytes);

// The check of a decoded estimator, whose record held the trees `state64` and `state32` (the estimator's own tree
// is not read): nothing, or the "corrupt model: ..." message.
std::optional<std::string> check_loaded(const estimator::Estimator& e, const std::optional<TreeState<double>>& state64,
                                        const std::optional<TreeState<float>>& state32);

// After check_loaded: nothing, or the first value of the clustering results that no fit writes, in words.
std::optional<std::string> check_clustering(const estimator::Estimator& e);

// The warning of a load that dropped the clustering results for `what`.
std::string dropped_clustering(std::string_view what);

// What the loader makes of the state `e` holds when its record (bare CBOR: the gzip layer changes nothing the loader
// checks) is read back: nothing when it loads whole, without a warning, and encodes to the same bytes again; else
// the refusal, the warning of the dropped clustering, or the first field that reads back otherwise.
std::optional<std::string> reload_difference(const estimator::Estimator& e);

}  // namespace sorvan::io
