// Fuzzing of the record reader: valid encodings of a record that holds every kind of field (a feature map, unit,
// newtype and struct variants, lists of every depth, integers, a flag, text, an optional), of head selectors, of
// point rules (nested projected rules included), of mixtures of every family, of the four feature kinds, the tree
// states and the absorption gate in both precisions and of the routing criterion, then cut, bit-flipped, spliced,
// padded with random bytes and given forged lengths, are read from uncompressed bytes, from a gzip member of them
// and inside a state envelope; a valid envelope is also damaged byte by byte in its compressed form. Every feature
// and tree read is checked as a loaded estimator checks it, and every mixture against rows of a few widths.
//
// A case passes when every read returns a value or an error (the sanitizer build adds: without undefined behaviour
// or a leak) and no single allocation exceeds 1 MiB, which with inputs this small only a trusted forged length
// could cause. Both byte sources must agree on every case, and an encoding left intact must read back to the bytes
// it came from.
//
//   fuzz_codec [--seed N] [--cases N]      (or SORVAN_FUZZ_SEED, SORVAN_FUZZ_CASES)
//
// It prints the seed and the number of cases; a failing case prints its index and bytes and exits with status 1.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "io_bytes.hpp"
#include "io_records.hpp"
#include "sorvan/io/envelope.hpp"
#include "sorvan/io/feature_record.hpp"
#include "sorvan/io/gate_record.hpp"
#include "sorvan/io/method_record.hpp"
#include "sorvan/io/mixture_record.hpp"
#include "sorvan/io/rule_record.hpp"
#include "sorvan/io/tree_record.hpp"
#include "sorvan/base/random.hpp"

namespace {

// The largest single allocation since the last reset, over every operator new of the process.
std::size_t g_largest = 0;

void* allocate(std::size_t n) {
    if (n > g_largest) g_largest = n;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

// The nothrow forms too: their blocks are freed by the replaced delete, so under ASan they must come from malloc
// as well, or every free of one is reported as a mismatch.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (n > g_largest) g_largest = n;
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace sorvan::io::testing {
namespace {

constexpr std::size_t kAllocationLimit = std::size_t{1} << 20;
constexpr std::uint64_t kDefaultCases = 3000;

double random_double(SplitMix64& g) {
    const double special[] = {0.0,
                              -0.0,
                              1.0,
                              0.1,
                              65504.0,
                              65520.0,
                              1e300,
                              5e-324,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    switch (g.below(4)) {
        case 0: return special[g.below(std::size(special))];
        case 1: return std::bit_cast<double>(g.next_u64());
        case 2: return static_cast<double>(static_cast<float>(g.uniform() * 100.0 - 50.0));
        default: return std::ldexp(static_cast<double>(g.below(2048)), static_cast<int>(g.below(60)) - 40);
    }
}

std::vector<double> random_row(SplitMix64& g, std::size_t max_len) {
    std::vector<double> row(g.below(max_len + 1));
    for (double& x : row) x = random_double(g);
    return row;
}

std::vector<std::int64_t> random_labels(SplitMix64& g) {
    std::vector<std::int64_t> labels(g.below(6));
    for (std::int64_t& l : labels) {
        const std::int64_t extremes[] = {0, -1, 23, -25, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max()};
        l = g.below(2) ? extremes[g.below(6)] : static_cast<std::int64_t>(g.next_u64());
    }
    return labels;
}

std::uint64_t random_count(SplitMix64& g) { return g.next_u64() >> g.below(64); }

Holder random_holder(SplitMix64& g) {
    Holder h;
    h.feature.w = random_double(g);
    h.feature.mean.resize(g.below(7));
    for (float& x : h.feature.mean) x = static_cast<float>(random_double(g));
    h.feature.ssd = random_double(g);
    h.route = g.below(4);
    h.gate = {g.below(8), random_double(g), random_double(g)};
    if (h.gate.kind < 6) h.gate.scale = h.gate.count = 0.0;
    h.kernel.kind = g.below(2);
    for (std::size_t c = g.below(3); c > 0; --c) {
        h.kernel.means.push_back(random_row(g, 4));
        if (h.kernel.kind == 0) {
            h.kernel.inv_var.push_back(random_row(g, 4));
        } else {
            std::vector<std::vector<double>> rows(g.below(4));
            for (auto& row : rows) row = random_row(g, 4);
            h.kernel.chol.push_back(rows);
        }
    }
    h.labels = random_labels(g);
    h.count = random_count(g);
    h.flag = g.below(2) == 1;
    const char* names[] = {"", "diagonal", "caf\xc3\xa9", "\xe2\x98\x83 snow", "a \"quoted\" \\ name"};
    h.name = names[g.below(std::size(names))];
    if (g.below(2)) h.scale = random_double(g);
    return h;
}

Kind random_kind(SplitMix64& g) {
    switch (g.below(4)) {
        case 1: return Kind::Hdbscan{random_count(g), random_count(g), random_count(g)};
        case 2:
            return Kind::DcDist{g.below(2) ? DcObjective::Median : DcObjective::Center, random_count(g),
                                random_count(g)};
        case 3: return Kind::ScaleSpace{};
        default: break;
    }
    const Method methods[] = {Method::KMeans{},      Method::XMeans{},          Method::Gmm{},
                              Method::GmmFull{},     Method::Ward{},            Method::Agglomerative{},
                              Method::Spectral{},    Method::Leiden{},          Method::KMedoids{},
                              Method::FuzzyCMeans{}, Method::SphericalKMeans{}, Method::Movmf{},
                              Method::Watson{},      Method::GmmToeplitz{},     Method::GmmToeplitzFull{},
                              Method::GmmToeplitzGs{}, Method::Mppca{},         Method::Mfa{},
                              Method::Hyperbolic{}};
    Method m = methods[g.below(std::size(methods))];
    if (auto* a = std::get_if<Method::Agglomerative>(&m.value)) a->linkage = static_cast<Linkage>(g.below(5));
    if (auto* l = std::get_if<Method::Leiden>(&m.value)) {
        *l = {random_double(g), g.below(2) == 1, random_double(g), random_double(g), random_count(g)};
    }
    if (auto* f = std::get_if<Method::FuzzyCMeans>(&m.value)) f->fuzzifier = random_double(g);
    if (auto* p = std::get_if<Method::Mppca>(&m.value)) p->rank = random_count(g);
    if (auto* p = std::get_if<Method::Mfa>(&m.value)) p->rank = random_count(g);
    return Kind::Parametric{m};
}

// Centers, Fuzzy, Lorentz, or a projected rule around one of them, nested up to three deep.
PointRule random_rule(SplitMix64& g, int depth = 0) {
    switch (g.below(depth < 3 ? 4 : 3)) {
        case 0: return PointRule::Centers{random_labels(g), random_row(g, 6)};
        case 1: return PointRule::Fuzzy{random_labels(g), random_row(g, 6), random_double(g)};
        case 2: return PointRule::Lorentz{random_labels(g), random_row(g, 6)};
        default: {
            std::vector<std::vector<double>> basis(g.below(3));
            for (auto& row : basis) row = random_row(g, 3);
            return PointRule::Projected{random_row(g, 3), std::move(basis), random_rule(g, depth + 1)};
        }
    }
}

sorvan::Kernel::Matrix random_rows(SplitMix64& g, std::size_t max_rows) {
    sorvan::Kernel::Matrix rows(g.below(max_rows + 1));
    for (auto& row : rows) row = random_row(g, 3);
    return rows;
}

std::vector<sorvan::Kernel::Matrix> random_matrices(SplitMix64& g) {
    std::vector<sorvan::Kernel::Matrix> m(g.below(3));
    for (auto& rows : m) rows = random_rows(g, 3);
    return m;
}

// Any family, with lists of any length: the reader compares none of them.
Mixture random_mixture(SplitMix64& g) {
    Mixture m;
    m.logw = random_row(g, 3);
    switch (g.below(7)) {
        case 0: m.kernel.form = sorvan::Kernel::Diagonal{random_rows(g, 2), random_rows(g, 2)}; break;
        case 1: m.kernel.form = sorvan::Kernel::Full{random_rows(g, 2), random_matrices(g)}; break;
        case 2: {
            sorvan::Kernel::Stationary s{random_row(g, 3), std::vector<StationaryCov<double>>(g.below(3))};
            for (auto& c : s.covs) {
                if (g.below(2)) {
                    c.form = StationaryCov<double>::Ar{random_rows(g, 3), random_row(g, 3)};
                } else {
                    c.form = StationaryCov<double>::Toeplitz{random_rows(g, 3), random_double(g)};
                }
            }
            m.kernel.form = std::move(s);
            break;
        }
        case 3: m.kernel.form = sorvan::Kernel::Vmf{random_rows(g, 2), random_row(g, 2)}; break;
        case 4: m.kernel.form = sorvan::Kernel::Watson{random_rows(g, 2), random_row(g, 2)}; break;
        case 5:
            m.kernel.form =
                sorvan::Kernel::LowRank{random_rows(g, 2), random_matrices(g), random_matrices(g), random_row(g, 2)};
            break;
        default:
            m.kernel.form = sorvan::Kernel::FactorAnalysis{random_rows(g, 2), random_matrices(g), random_matrices(g),
                                                           random_rows(g, 2)};
    }
    return m;
}

template <class Write>
Bytes written_by(Write write) {
    Bytes out;
    CborSink sink(out);
    RecordWriter w(sink);
    write(w);
    return out;
}

Bytes encoded(const Holder& h) {
    return written_by([&](RecordWriter& w) { write_holder(w, h); });
}

// What the fuzzer encodes, damages and reads: a valid encoding at random, and the reader, whose value comes back
// written again.
struct Target {
    Bytes (*random)(SplitMix64&);
    Result<Bytes> (*read)(RecordReader&);
    // A whole record map; otherwise the encoding goes into the envelope as the value of the record's one key "v".
    bool is_record;
};

template <class T>
Result<Bytes> rewritten(Result<T> r, void (*write)(RecordWriter&, const T&)) {
    if (!r) return std::move(r).error();
    return written_by([&](RecordWriter& w) { write(w, *r); });
}

template <std::floating_point T>
std::vector<T> random_values(SplitMix64& g, std::size_t n) {
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(random_double(g));
    return v;
}

// Features as a tree holds them, lengths agreeing or not (the writer writes what it finds), with any values.
template <class F>
Bytes random_feature(SplitMix64& g) {
    using T = typename F::Scalar;
    F f;
    f.w = random_double(g);
    const std::size_t dim = g.below(5);
    f.mean = random_values<T>(g, g.below(8) == 0 ? g.below(5) : dim);
    if constexpr (std::is_same_v<F, sorvan::Spherical<T>>) {
        f.ssd = random_double(g);
    } else if constexpr (std::is_same_v<F, sorvan::Diagonal<T>>) {
        f.ssd = random_values<T>(g, g.below(8) == 0 ? g.below(5) : dim);
    } else if constexpr (std::is_same_v<F, sorvan::Full<T>>) {
        f.dim = g.below(8) == 0 ? g.next_u64() : dim;
        f.scatter = random_values<T>(g, dim * (dim + 1) / 2);
    } else {
        f.dim = dim;
        f.ell = 1 + g.below(4);
        f.sketch = random_values<T>(g, f.ell * dim);
        f.rows = g.below(f.ell + 2);
        f.lost = random_double(g);
    }
    return written_by([&](RecordWriter& w) { write_feature(w, f); });
}

// The writer relies on a sketch of ell buffers of dim values; one read from a damaged record may lack them.
template <class F>
bool writable(const F& f) {
    if constexpr (std::is_same_v<F, sorvan::FdSketch<typename F::Scalar>>) {
        return f.dim == 0 ? f.sketch.empty() : f.sketch.size() % f.dim == 0 && f.sketch.size() / f.dim == f.ell;
    } else {
        return true;
    }
}

// A feature read and then checked as a loaded tree checks it. The check must refuse every sketch the writer cannot
// take (else the writer faults); its refusal stands in the answer as an error.
template <class F>
Result<Bytes> reread_feature(RecordReader& r) {
    Result<F> f = read_feature<F>(r);
    if (!f) return std::move(f).error();
    const std::optional<std::string> refusal = check_loaded(*f, f->mean.size(), {"entry", 0});
    if (refusal && !writable(*f)) return CborError::semantic(*refusal);
    return written_by([&](RecordWriter& w) { write_feature(w, *f); });
}

template <std::floating_point T>
Bytes random_gate(SplitMix64& g) {
    using A = AbsorbKind<T>;
    const MahalanobisChi2<T> numbers{static_cast<T>(random_double(g)), static_cast<T>(random_double(g))};
    const auto tag = static_cast<typename A::Tag>(g.below(8));
    A gate = numbers;
    if (tag == A::Tag::Subspace) gate = SubspaceChi2<T>{numbers};
    if (tag < A::Tag::Chi2) gate = A::of(tag);
    return written_by([&](RecordWriter& w) { write_absorb(w, gate); });
}

template <std::floating_point T>
Result<Bytes> reread_gate(RecordReader& r) {
    Result<AbsorbKind<T>> gate = read_absorb<T>(r);
    if (gate) (void)check_loaded(*gate);
    return rewritten(std::move(gate), write_absorb<T>);
}

// Trees grown from a few rows, of any kind, every one a tree the load check accepts.
template <std::floating_point T>
Bytes random_tree(SplitMix64& g) {
    TreeConfig<T> config;
    config.branching = 2 + g.below(3);
    config.leaf_cap = 2 + g.below(3);
    config.max_leaves = 1 + g.below(12);
    config.threshold = static_cast<T>(g.uniform());
    if (g.below(2)) config.huber_k = T(2);
    const std::uint64_t dim = 1 + g.below(3);
    TreeState<T> state = TreeState<T>::make(static_cast<FeatureKind>(g.below(4)), dim, config);
    const std::size_t n = g.below(30);
    std::vector<T> rows(n * dim);
    for (T& x : rows) x = static_cast<T>(g.uniform() * 8.0 - 4.0);
    state.insert_rows(rows, n, dim, {});
    return written_by([&](RecordWriter& w) { write_tree_state(w, state); });
}

// A tree read and checked as a loaded estimator checks it; the check's refusal stands in the answer as an error.
template <std::floating_point T>
Result<Bytes> reread_tree(RecordReader& r) {
    Result<TreeState<T>> state = read_tree_state<T>(r);
    if (!state) return std::move(state).error();
    if (const std::optional<std::string> refusal = check_loaded(*state)) return CborError::semantic(*refusal);
    return written_by([&](RecordWriter& w) { write_tree_state(w, *state); });
}

const Target kTreeTarget{random_tree<double>, reread_tree<double>, false};

const Target kTargets[] = {
    {[](SplitMix64& g) { return encoded(random_holder(g)); },
     [](RecordReader& r) { return rewritten(read_holder(r), write_holder); }, true},
    {[](SplitMix64& g) {
         const Kind k = random_kind(g);
         return written_by([&](RecordWriter& w) { write_kind(w, k); });
     },
     [](RecordReader& r) { return rewritten(read_kind(r), write_kind); }, false},
    {[](SplitMix64& g) {
         const PointRule rule = random_rule(g);
         return written_by([&](RecordWriter& w) { write_point_rule(w, rule); });
     },
     [](RecordReader& r) { return rewritten(read_point_rule(r), write_point_rule); }, false},
    {[](SplitMix64& g) {
         const Mixture m = random_mixture(g);
         return written_by([&](RecordWriter& w) { write_mixture(w, m); });
     },
     [](RecordReader& r) {
         Result<Mixture> m = read_mixture(r);
         // The load check reads values only where the shapes let scoring read them: any width is safe to ask.
         for (std::uint64_t d = 0; m && d < 4; ++d) (void)check_loaded(*m, d);
         return rewritten(std::move(m), write_mixture);
     },
     false},
    {random_feature<sorvan::Spherical<double>>, reread_feature<sorvan::Spherical<double>>, false},
    {random_feature<sorvan::Spherical<float>>, reread_feature<sorvan::Spherical<float>>, false},
    {random_feature<sorvan::Diagonal<double>>, reread_feature<sorvan::Diagonal<double>>, false},
    {random_feature<sorvan::Diagonal<float>>, reread_feature<sorvan::Diagonal<float>>, false},
    {random_feature<sorvan::Full<double>>, reread_feature<sorvan::Full<double>>, false},
    {random_feature<sorvan::Full<float>>, reread_feature<sorvan::Full<float>>, false},
    {random_feature<sorvan::FdSketch<double>>, reread_feature<sorvan::FdSketch<double>>, false},
    {random_feature<sorvan::FdSketch<float>>, reread_feature<sorvan::FdSketch<float>>, false},
    kTreeTarget,
    {random_tree<float>, reread_tree<float>, false},
    {random_gate<double>, reread_gate<double>, false},
    {random_gate<float>, reread_gate<float>, false},
    {[](SplitMix64& g) {
         const auto route = static_cast<RouteKind>(g.below(4));
         return written_by([&](RecordWriter& w) { write_route(w, route); });
     },
     [](RecordReader& r) -> Result<Bytes> {
         Result<RouteKind> route = io::read_route(r);
         if (!route) return std::move(route).error();
         return written_by([&](RecordWriter& w) { write_route(w, *route); });
     },
     false},
};
const Target& kMixtureTarget = kTargets[3];

// Tree states declaring 2^62 nodes, entries and children, over a few bytes.
std::vector<Bytes> forged_tree_lengths() {
    const Bytes huge = hex("9b 40 00 00 00 00 00 00 00");
    const Bytes tree = hex("a1 64 46 75 6c 6c b0");  // {"Full": {16 pairs ...
    const Bytes nodes = cat({tree, hex("65 6e 6f 64 65 73")});
    // {"cf": {"w": 0.0, "mean": [], "scatter": [], "dim": 0}, "children": ...
    const Bytes node = hex("a4 62 63 66 a4 61 77 f9 00 00 64 6d 65 61 6e 80 67 73 63 61 74 74 65 72 80 63 64 69 6d 00 "
                           "68 63 68 69 6c 64 72 65 6e");
    return {
        cat({nodes, huge, hex("a0")}),
        cat({tree, hex("67 65 6e 74 72 69 65 73"), huge, hex("a0")}),
        cat({nodes, hex("81"), node, huge, hex("00")}),
    };
}

// Mixtures declaring 2^62 elements at each depth of list, and a million covariances, over a few bytes.
std::vector<Bytes> forged_mixture_lengths() {
    const Bytes huge = hex("9b 40 00 00 00 00 00 00 00");
    const Bytes kernel = hex("a2 64 6c 6f 67 77 80 66 6b 65 72 6e 65 6c");  // {"logw": [], "kernel": ...
    const Bytes full = cat({kernel, hex("a1 64 46 75 6c 6c a1 64 63 68 6f 6c")});
    const Bytes covs = cat({kernel, hex("a1 6a 53 74 61 74 69 6f 6e 61 72 79 a1 64 63 6f 76 73")});
    const Bytes ar = hex("a1 62 41 72 82 80 80");
    return {
        cat({hex("a2 64 6c 6f 67 77"), huge, hex("f9 00 00")}),
        cat({full, huge, hex("80")}),
        cat({full, hex("81"), huge, hex("80")}),
        cat({full, hex("81 81"), huge, hex("f9 00 00")}),
        cat({covs, huge, ar}),
        cat({covs, hex("9a 00 0f 42 40"), ar, ar}),
    };
}

// A head with a huge argument: a forged length, count or value.
Bytes forged_head(SplitMix64& g) {
    const std::uint8_t majors[] = {0x1b, 0x3b, 0x5b, 0x7b, 0x9b, 0xbb, 0xdb, 0x5a, 0x9a, 0xba};
    const std::uint8_t initial = majors[g.below(std::size(majors))];
    Bytes head{initial};
    const std::size_t n = (initial & 0x1f) == 27 ? 8 : 4;
    const std::uint64_t v = g.below(2) ? ~std::uint64_t{0} : g.next_u64();
    for (std::size_t i = 0; i < n; ++i) head.push_back(static_cast<std::uint8_t>(v >> (8 * (n - 1 - i))));
    return head;
}

void mutate(Bytes& b, const Bytes& other, SplitMix64& g) {
    for (std::uint64_t m = 1 + g.below(3); m > 0; --m) {
        const std::size_t at = b.empty() ? 0 : g.below(b.size());
        switch (g.below(7)) {
            case 0: b.resize(at); break;
            case 1:
                if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << g.below(8));
                break;
            case 2: {  // splice: this prefix, another encoding's suffix
                const std::size_t from = other.empty() ? 0 : g.below(other.size());
                b.resize(at);
                b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                break;
            }
            case 3: {
                const Bytes head = forged_head(g);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), head.begin(), head.end());
                break;
            }
            case 4:
                for (std::uint64_t k = 1 + g.below(8); k > 0; --k) {
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(g.next_u64()));
                }
                break;
            case 5: {  // deep nesting around the budget
                const std::uint8_t openers[] = {0x81, 0x9f, 0xa1, 0xc1, 0xd8};
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 250 + g.below(12), openers[g.below(5)]);
                break;
            }
            default:
                if (!b.empty()) b[at] = static_cast<std::uint8_t>(g.next_u64());
        }
    }
}

// How the mutated records read, to show the cases reach every kind of answer: values, then the four error kinds.
std::uint64_t g_tally[5] = {};

// The reader's answer as text: the re-encoded value, or the rendered error.
std::string answer(const Target& target, RecordReader& r) {
    Result<Bytes> v = target.read(r);
    if (!v) {
        ++g_tally[1 + static_cast<int>(v.error().kind())];
        return "error: " + v.error().render();
    }
    ++g_tally[0];
    return "value: " + hex_of(*v);
}

struct Failure {
    std::string what;
};

void check(bool ok, std::string what) {
    if (!ok) throw Failure{std::move(what)};
}

void check_allocations() {
    check(g_largest <= kAllocationLimit, "an allocation of " + std::to_string(g_largest) + " bytes");
}

constexpr std::string_view kValueKey[] = {"v"};

std::string decode_outcome(const Target& target, const Bytes& state) {
    if (target.is_record) {
        const Expected<Holder> h = decode<Holder>(state, read_holder_fields);
        return h.ok() ? "value" : h.error();
    }
    const Expected<Bytes> v = decode<Bytes>(state, [&](RecordReader& r, RecordReader::Container map) -> Result<Bytes> {
        Bytes out;
        Result<std::uint64_t> seen =
            r.read_fields(map, {kValueKey}, [&](std::size_t) { return target.read(r).into(out); });
        if (!seen) return std::move(seen).error();
        return out;
    });
    return v.ok() ? "value" : v.error();
}

void run_case(const Target& target, const Bytes& cbor, SplitMix64& g) {
    g_largest = 0;
    RecordReader raw(cbor);
    const std::string a = answer(target, raw);
    const Bytes member = gzip_of(cbor);
    g_largest = 0;
    GzipDecoder gz(member);
    RecordReader zipped(gz);
    const std::string b = answer(target, zipped);
    check_allocations();
    check(a == b, "the sources disagree: " + a + " / " + b);

    RecordReader skipping(cbor);
    (void)skipping.skip_value();
    check_allocations();

    const Bytes content = cat({hex(target.is_record ? "82 02" : "82 02 a1 61 76"), cbor});
    const Expected<std::vector<std::uint8_t>> state =
        encode([&](RecordWriter& w) { w.begin_map(0); });  // a member to damage
    g_largest = 0;
    const std::string bare = decode_outcome(target, content);
    const std::string zipped_state = decode_outcome(target, gzip_of(content));
    check_allocations();
    check(bare == zipped_state, "the envelopes disagree: " + bare + " / " + zipped_state);

    // Damage the compressed form of a valid envelope.
    Bytes damaged = gzip_of(content);
    mutate(damaged, *state, g);
    g_largest = 0;
    (void)decode_outcome(target, damaged);
    check_allocations();
}

std::uint64_t setting(int argc, char** argv, std::string_view flag, const char* env, std::uint64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == flag) return std::strtoull(argv[i + 1], nullptr, 10);
    }
    if (const char* v = std::getenv(env)) return std::strtoull(v, nullptr, 10);
    return fallback;
}

int run(int argc, char** argv) {
    const std::uint64_t seed = setting(argc, argv, "--seed", "SORVAN_FUZZ_SEED", 21);
    const std::uint64_t cases = setting(argc, argv, "--cases", "SORVAN_FUZZ_CASES", kDefaultCases);
    std::printf("fuzz_codec: seed %llu, %llu cases\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(cases));
    SplitMix64 g(seed);
    std::vector<std::pair<const Target*, Bytes>> forged;
    for (Bytes& cbor : forged_mixture_lengths()) forged.emplace_back(&kMixtureTarget, std::move(cbor));
    for (Bytes& cbor : forged_tree_lengths()) forged.emplace_back(&kTreeTarget, std::move(cbor));
    for (const auto& [target, cbor] : forged) {
        try {
            run_case(*target, cbor, g);
        } catch (const Failure& f) {
            std::printf("a forged length failed: %s\n  bytes: %s\n", f.what.c_str(), hex_of(cbor).c_str());
            return 1;
        }
    }
    Bytes previous = encoded(random_holder(g));
    for (std::uint64_t i = 0; i < cases; ++i) {
        const Target& target = kTargets[i % std::size(kTargets)];
        const Bytes valid = target.random(g);
        Bytes cbor = valid;
        try {
            // Every fourth case is left intact and must read back as written.
            if (i % 4 == 0) {
                RecordReader r(valid);
                check(answer(target, r) == "value: " + hex_of(valid), "an intact encoding does not read back");
            } else {
                mutate(cbor, previous, g);
            }
            run_case(target, cbor, g);
        } catch (const Failure& f) {
            std::printf("case %llu failed: %s\n  bytes: %s\n", static_cast<unsigned long long>(i), f.what.c_str(),
                        hex_of(cbor).c_str());
            return 1;
        } catch (const std::exception& e) {
            std::printf("case %llu threw: %s\n  bytes: %s\n", static_cast<unsigned long long>(i), e.what(),
                        hex_of(cbor).c_str());
            return 1;
        }
        previous = valid;
    }
    std::printf("fuzz_codec: all %llu cases passed; reads gave %llu values, %llu Io, %llu Syntax, %llu Semantic and "
                "%llu RecursionLimitExceeded\n",
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(g_tally[0]),
                static_cast<unsigned long long>(g_tally[1]), static_cast<unsigned long long>(g_tally[2]),
                static_cast<unsigned long long>(g_tally[3]), static_cast<unsigned long long>(g_tally[4]));
    return 0;
}

}  // namespace
}  // namespace sorvan::io::testing

int main(int argc, char** argv) { return sorvan::io::testing::run(argc, argv); }
