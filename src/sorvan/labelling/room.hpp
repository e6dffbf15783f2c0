#pragma once
// What the leaves of a call and their clustering may take, against what the process may still take.
//
// Every leaf keeps dense vectors of n_features values, and the heads' tables grow with the leaves' width (with its
// square where a head keeps a d x d matrix per leaf or per component), so wide leaves make these the largest part of
// a call. Before they grow, a call compares its peak with what the process may still take (memory::available: under
// a memory control group an allocation never fails, the kernel ends the process once the pages are written; under
// an address-space limit the worker threads' stacks and malloc heaps count as well, in the process's size once the
// pool has started). Every byte a call allocates counts as written. Where the peak does not fit, the call refuses
// with AllocationRefused (a MemoryError) before it takes the leaves that would not fit, naming the peak, the room and
// what to change.
//
// The rooms here: the micro-clusters of the one-shot sparse road (leader_room), the estimator's tree (tree_room:
// measured again as it grows, since a tree takes more than its features), the clustering of the leaves a model
// holds (require_clustering), and the dense one-shot road (require_one_shot). Each counts the clustering its leaves
// will go through (Clustering::at), so that leaves kept after a refusal can still be clustered.
//
// The max_leaves a refusal advises is below the one refused, and is one whose call the same checks let through in a
// fresh process under the same limit: the tree's is reckoned at the bytes per leaf measured up to the refusal, not
// at its own figures, which a tree's nodes, splits and allocator outgrow. Where the leaves' width does not lead the
// peak (rows of a few columns), fewer columns are no advice; fewer leaves and more memory are. Nor is a max_leaves
// below the n_clusters asked: where every one that fits is below it, the refusal says so and names the memory a call
// of max_leaves=n_clusters needs, and the count that fits.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../base/fault.hpp"
#include "../base/memory.hpp"
#include "../clustering/head_fit.hpp"
#include "../clustering/head_memory.hpp"
#include "../clustering/keywords.hpp"
#include "../clustering/method.hpp"

namespace sorvan::room {

// The bytes the process may still take, none when unknown: memory::available, or a stand-in for tests.
using Probe = std::function<std::optional<std::uint64_t>()>;
// memory::available once the worker pool has started (the threads' stacks and malloc heaps are then in the
// process's size) and the allocator has given back the pages it holds free.
std::optional<std::uint64_t> probe_memory();
// The rooms of address space and of resident memory apart, none of each when unknown: memory::rooms, or a stand-in
// for tests.
using RoomsProbe = std::function<memory::Rooms()>;
// memory::rooms as probe_memory reads memory::available: once the pool has started and the allocator has given back.
memory::Rooms probe_rooms();

// Peaks below this are not worth a probe of the limits (tens of microseconds).
inline constexpr double PROBE_FLOOR = double(std::uint64_t{1} << 26);

// The clustering a call's leaves go through, and what it takes at its peak on a given number of them.
struct Clustering {
    Kind kind;
    model::HeadParams head;
    keywords::ProjectionSpec projection;
    model::LeafShape shape;  // the leaves' width, scalar and kind; the count is at()'s
    std::size_t lanes = 1;   // the worker threads

    // The bytes allocated at the peak of a clustering of `leaves` leaves: the head's (model::head_need), after the
    // projection's own tables when one is set (the head then clusters codes of projection_dim values).
    double bytes(std::uint64_t leaves) const;
    // What that takes of the process: the bytes, and what the allocator keeps of the pages freed meanwhile.
    double at(std::uint64_t leaves) const;
    // What it takes beyond that in a fresh process given the memory a remedy names, whose pool starts the workers
    // a limit on the address space left out of this one's: the parts a head holds per thread, for each of them.
    double fresh_lanes(std::uint64_t leaves) const;
};

// The clustering of a call's settings, on the pool's threads.
Clustering clustering(const Kind& kind, const model::HeadParams& head, const keywords::ProjectionSpec& projection,
                      FeatureKind feature, std::size_t scalar, std::uint64_t n_features);

// What a refusal advises, the one place its words are written.
struct Remedy {
    std::uint64_t max_leaves = 0;  // a max_leaves whose peak fits; 0 when none does
    std::uint64_t held = 0;        // leaves a model holds already, which max_leaves cannot shrink; 0 for none
    double short_by = 0.0;         // what the process lacks for the call as asked
    // Where d x d matrices lead the peak: what keeps them ("method='gmm-full' keeps a 5000 x 5000 matrix per leaf
    // and per component") and what does without them; empty otherwise.
    std::string square;
    std::string instead;
    // Whether fewer columns would help: the leaves' width leads the peak. Where it does not (rows of a few
    // columns), fewer leaves and more memory are the advice.
    bool reduce = true;
    // The n_clusters asked, which a max_leaves below it cannot give; 0 where the head finds its own count. Where the
    // max_leaves that fits is below it, what the process lacks for a call of max_leaves=count (0: not reckoned).
    std::uint64_t count = 0;
    double count_short_by = 0.0;
    // The projection_dim of a call that projects its leaves (0 for none), and whether a smaller one would help: such
    // a call is not told to reduce its columns by a projection it runs already.
    std::uint64_t projection_dim = 0;
    bool smaller_projection = false;
    // Whether the memory named is a least figure rather than one that is enough: a tree's leaves take more per leaf
    // as they grow, past what was measured before the refusal.
    bool at_least = false;
};
// "pass max_leaves=M or fewer, or reduce n_features first (e.g. TruncatedSVD, then ...)" and its variants.
std::string advice(const Remedy& remedy);

// "give the process {bytes} more": the remedy of what a caller cannot ask less of, rounded up, so that a caller
// who gives exactly that much has at least `bytes` more; with, where a limit on the address space kept the pool
// from starting some of its workers, their stacks and malloc arenas, which a fresh process given more starts.
std::string give_more(double bytes);

// What a check of `bytes` requires the process may still take: the bytes, and beside them what the call takes
// meanwhile that no figure names (the kernel's tables of the pages it maps, the interpreter's own objects, a few
// pages more or fewer in a fresh process). A remedy of more memory names this less the room, so that it is what the
// same check asks next time and a little more (checked).
double required(double bytes);

// What a check asks the process may still take: `required(bytes)` less what a fresh process that follows the remedy
// may start apart from this one, so that the remedy followed exactly is let through.
double checked(double bytes);

// The Remedy's `square` and `instead` for a clustering whose peak the d x d matrices lead, or of leaves that keep
// one each (feature="full").
void square_remedy(const Clustering& clustering, Remedy& remedy);

// The most leaves a call's memory holds, and the refusal once it would hold more.
struct LeafRoom {
    std::uint64_t most = UINT64_MAX;  // leaves that fit; UINT64_MAX: not bounded
    // What the refusal names: the settings; the peak at the leaves they allow and the room it was measured against;
    // and what to change.
    std::uint64_t n_features = 0;
    std::uint64_t max_leaves = 0;
    double peak = 0.0;
    double room = 0.0;
    Remedy remedy;

    // With a probe, `most` is measured again each time the leaves reach `next`: from what the process may take
    // then, at the rate (bytes per leaf) the leaves have taken since `start` (at least `each`), less `reserve` for
    // what the call takes whatever its leaves (the held entries' blocks of means, what one insertion may take at
    // once) and what `ahead` says `leaves` leaves will take beyond the tree (their clustering, a rebuild's copies).
    // Of `reserve`, `packed` (the held entries' blocks) is made as the rows start to go in, before the leaves are
    // measured again: from then on it is among what the call took, not still to come.
    // For a one-shot fit, `after` is the clustering of `leaves` leaves, which runs once the rows are in: `ahead` is
    // then only what lies beyond the tree while they go in (a rebuild's copies), and of the two the larger counts.
    Probe probe;
    std::function<double(std::uint64_t)> ahead;
    std::function<double(std::uint64_t)> after;
    double each = 0.0;
    double reserve = 0.0;
    double packed = 0.0;
    double heap_start = 0.0;
    double rate = 0.0;
    std::uint64_t top = 0;
    std::uint64_t next = UINT64_MAX;
    std::uint64_t start = 0;
    std::uint64_t high = 0;
    // With a probe the refusal advises the max_leaves whose call fits a fresh process at the rate measured: what
    // such a call of max_leaves m takes besides its leaves at that rate (`fresh(m)`), what a process without the
    // `start` entries held has besides (their tree), and the entries a call of the same rows can reach.
    std::function<double(std::uint64_t)> fresh;
    // What the clustering of `m` leaves takes beyond `fresh` and `after` in a fresh process given more memory
    // (Clustering::fresh_lanes): counted in the memory a remedy names, not in the max_leaves it advises.
    std::function<double(std::uint64_t)> lanes;
    double kept = 0.0;
    std::uint64_t reach = UINT64_MAX;
    // A stream keeps the leaves taken before a refusal: its refusal then speaks of the leaves the model holds.
    bool stream = false;
    // What a rebuild takes beside the tree. Without the tree's shape, `rebuild(e)` (a copy of every entry). With it,
    // where the caller reads it: a rebuild that only merges takes the refold's scratch; one whose merges bring the
    // count since the last re-insertion to max_leaves re-inserts the entries, and holds copies of them and a new
    // structure beside the old one (a node feature per node, `feature` bytes as an entry's). The room is then
    // measured again each time the entries come back to max_leaves, before the row that may start a rebuild.
    struct Shape {
        std::uint64_t merged = 0;  // merges since the structure was last re-inserted
        std::uint64_t nodes = 0;
    };
    std::function<Shape()> shape;
    std::function<double(std::uint64_t)> rebuild;
    double feature = 0.0;
    // Of `reserve`, what an insertion frees before the rebuild it may start runs (the block a full leaf's means moved
    // from), and whether a rebuild has run in this call (its scratch is then held, among what the call took).
    double freed = 0.0;
    bool rebuilt = false;
    // A one-shot fit under both kinds of limit (fit_tree_room): this measure follows the address space, and the one
    // here (at most one) the resident memory. The call goes on while each fits its own room; check and follow refuse
    // in the words of the one that does not.
    std::vector<LeafRoom> resident;

    // The refusal of a call whose model then holds `held` leaves (0: it keeps none); `beside`: the call's other
    // measure, whose advice bounds this one's.
    std::string refusal(std::uint64_t held = 0, const LeafRoom* beside = nullptr) const;
    // Throws AllocationRefused(refusal(held)) when `leaves` is more than `most` (the resident measure's own, past its
    // own `most`).
    void check(std::uint64_t leaves, std::uint64_t held) const;
    void check(std::uint64_t leaves) const { check(leaves, leaves); }
    // check, then, once `leaves` reaches `next`, measures `most` again, sets `next` a quarter of the way to it, and
    // checks the row about to go in against the new measure.
    void follow(std::uint64_t leaves);
    // Reads the tree's shape from `read`, in the resident measure as well.
    void read_shape(const std::function<Shape()>& read);
};

// Runs `insert` (a tree taking rows under `room`): an allocation that fails under a bounded room is the room's
// refusal, since between two measures a rebuild or a split may ask more than is left. `held()` counts the leaves
// the model then holds.
template <class Insert, class Held>
void refusing(const LeafRoom& room, Insert&& insert, Held&& held) {
    if (room.most == UINT64_MAX) {
        insert();
        return;
    }
    try {
        insert();
    } catch (const AllocationRefused&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw AllocationRefused(room.refusal(held()));
    } catch (const std::length_error&) {
        throw AllocationRefused(room.refusal(held()));
    }
}

// The leader pass of `rows` rows and the clustering of its micro-clusters: at j micro-clusters the pass holds the
// centroid sums at their stride (both blocks while the stride doubles) and at its end the j means; the clustering
// then holds the means, the head's tables and the rule; and throughout, 16 bytes a row: the micro-cluster each row
// joins, and its label. `most` is the last j whose peak fits. Its advice fits `left` as well, what the call's
// copies of the rows before it leave (left_by_copy), so that their checks let it through in a fresh process.
LeafRoom leader_room(const Clustering& clustering, std::size_t rows, std::uint64_t max_leaves,
                     const Probe& available = probe_memory,
                     double left = std::numeric_limits<double>::infinity());

// The estimator's tree of clustering.shape's kind, holding `entries` leaf entries, taking `rows` rows, and the
// clustering of its leaves: at E entries it holds their features, a node feature per leaf_cap / 2 entries, and while
// rows go in each node's block of its children's means (growing by doubling); past max_leaves a rebuild copies every
// entry. Measured again as the entries grow (LeafRoom::follow). A `stream` keeps the leaves taken before a refusal,
// and room for their clustering beside what an insertion takes; a one-shot fit clusters its leaves after the rows
// are in, once the blocks of means and a rebuild's copies are freed, and counts the larger of the two.
// Its `peak` is set even where it lies below PROBE_FLOOR and the room is not read.
LeafRoom tree_room(const Clustering& clustering, std::uint64_t leaf_cap, std::uint64_t entries, std::size_t rows,
                   std::uint64_t max_leaves, bool stream, const Probe& available = probe_memory);

// tree_room of a one-shot fit (not a stream) against the address space and the resident memory apart. The clustering
// runs once the rows are in, after the tree has freed its blocks of means. Their pages may stay mapped, so the
// address-space measure is tree_room's. In resident memory the clustering takes them again, since the allocator gives
// them back as the clustering's own check (require_clustering) reads the room: that measure counts the clustering
// less one mean per entry of the fewest entries the tree can hold then, what the blocks surely held, where that check
// reads the room. With one room known, the measure of that room alone.
LeafRoom fit_tree_room(const Clustering& clustering, std::uint64_t leaf_cap, std::uint64_t entries, std::size_t rows,
                       std::uint64_t max_leaves, const RoomsProbe& rooms = probe_rooms);

// The peak each road above and below expects before it probes the room: the leader road's at the micro-clusters
// max_leaves allows (leader_room), the tree's at the entries the rows may bring it to with their clustering
// (tree_room, before it measures again), and the dense one-shot road's (require_one_shot). A model's clustering
// expects Clustering::at of its leaves (require_clustering).
double leader_peak(const Clustering& clustering, std::size_t rows, std::uint64_t max_leaves);
double tree_peak(const Clustering& clustering, std::uint64_t leaf_cap, std::uint64_t entries, std::size_t rows,
                 std::uint64_t max_leaves, bool stream = false);
double one_shot_peak(const Clustering& clustering, std::uint64_t leaf_cap, std::uint64_t rows,
                     std::uint64_t max_leaves, std::uint64_t trees);

// The clustering of the `leaves` leaves a model holds (its tree of leaf_cap and max_leaves): throws
// AllocationRefused, saying what fits, when its peak does not.
void require_clustering(const Clustering& clustering, std::uint64_t leaves, std::uint64_t leaf_cap,
                        std::uint64_t max_leaves, const Probe& available = probe_memory);

// The dense one-shot road on `rows` rows: its trees (`trees` alive at once, each up to max_leaves entries, and a
// rebuild's copies) and the clustering of the leaves: throws AllocationRefused when the peak at min(rows,
// max_leaves + 1) leaves does not fit.
void require_one_shot(const Clustering& clustering, std::uint64_t leaf_cap, std::uint64_t rows,
                      std::uint64_t max_leaves, std::uint64_t trees, const Probe& available = probe_memory);

// A copy a call makes of its rows (a conversion, a transform, its index arrays) before its own check: `bytes`, and
// what the call takes after it as asked, `after` (PROBE_FLOOR where not known: below it the call measures nothing
// itself). Throws AllocationRefused before the copy is made when it does not fit, or when it fits but the rest does
// not and is too small to be measured again: "{call} does not fit in memory: {what} about {bytes}, and this process
// may take {room} more; give the process {bytes + after - room} more", `what` ending in its verb. Where the copy fits
// and the call measures its own peak, that check decides, in the room the copy leaves. Copies of at most
// PROBE_FLOOR are measured alone, from COPY_FLOOR up: refused only where the copy itself does not fit (in a memory
// control group its allocation would not fail, the kernel would end the process). None is measured where the probe
// has no answer. `later`, read only as it refuses, is what the call may copy after this check that its own check
// does not count (0 where it copies nothing more): the memory a refusal names covers it too, so that it is not
// refused again when followed. The room it read where its verdict weighed `after`, else none.
inline constexpr double COPY_FLOOR = PROBE_FLOOR / 4;
std::optional<double> require_copy(double bytes, std::string_view call, std::string_view what,
                                   std::optional<double> after, const Probe& available = probe_memory,
                                   const std::function<double()>& later = {});

// What a copy of `bytes` whose check read `room` leaves the rest of the call in a fresh process: a figure `after` that
// the call checks as advisable in this much passes that copy's check again. Unbounded where nothing was read.
double left_by_copy(double bytes, std::optional<double> room);

// The refusal of a copy whose own allocation failed (require_copy's text, in the room the probe then reads), for a
// copy below PROBE_FLOOR under a limit tighter still, or one the probe let through; none where the probe has no
// answer.
std::optional<std::string> failed_copy(double bytes, std::string_view call, std::string_view what,
                                       std::optional<double> after, const Probe& available = probe_memory);

// Makes a copy of `bytes` through `make`; where its allocation fails, refused as require_copy refuses it, naming its
// bytes, rather than as a MemoryError without them.
template <class Make>
auto copying(double bytes, std::string_view call, std::string_view what, std::optional<double> after, Make&& make,
             const Probe& available = probe_memory) {
    try {
        return make();
    } catch (const AllocationRefused&) {
        throw;
    } catch (const std::bad_alloc&) {
        std::optional<std::string> refusal = failed_copy(bytes, call, what, after, available);
        if (!refusal) throw;
        throw AllocationRefused(std::move(*refusal));
    }
}

// The copy measured first (require_copy), then made as copying makes it.
template <class Make>
auto copied(double bytes, std::string_view call, std::string_view what, std::optional<double> after, Make&& make) {
    require_copy(bytes, call, what, after);
    return copying(bytes, call, what, after, std::forward<Make>(make));
}

// "the canonical order of its 3000000 rows takes": what a refusal of the canonical order names.
std::string canonical_order_text(std::size_t rows);

}  // namespace sorvan::room
