/*
 * Checks the CBOR form of a fitted Mixture, and check_loaded, which decides whether a mixture that
 * was read may be scored. The first part works on bytes: records are assembled by hand, and reread
 * turns each into rewritten bytes or a failure text, so one string comparison covers both
 * outcomes. The reader takes ragged or mismatched shapes as they come; the second part judges
 * shapes and values afterwards. It starts from the mixtures of fitted, damages one thing at a time
 * and expects a message naming field and component, and ends by scoring random shapes that the
 * check lets through.
 */
#include "sorvan/io/mixture_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "io_bytes.hpp"
#include "io_check.hpp"
#include "sorvan/clustering/gmm_toeplitz.hpp"
#include "sorvan/io/text.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/clustering/method.hpp"
#include "sorvan/clustering/model.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan::io {
namespace {

using namespace testing;
using Matrix = Kernel::Matrix;
using Cov = StationaryCov<double>;
using Fields = std::vector<std::pair<std::string, Bytes>>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// One name per kernel family, spelled as in the records and the failure texts. The body test runs
// over this list, so a family added to Kernel has to be added here to be covered.
constexpr std::string_view kKernelNames[] = {"Diagonal", "Full", "Stationary", "Vmf", "Watson", "LowRank",
                                             "FactorAnalysis"};

// A text string of fewer than 24 bytes, and the byte string of the same bytes.
Bytes t(std::string_view s) { return cat({Bytes{static_cast<std::uint8_t>(0x60 + s.size())}, text_bytes(s)}); }
Bytes b(std::string_view s) { return cat({Bytes{static_cast<std::uint8_t>(0x40 + s.size())}, text_bytes(s)}); }

template <class Write>
Bytes bytes_of(Write write) {
    return hex(written(write));
}

// Float arrays come from the writer's own primitive, so they take its narrowest widths, and
// records assembled from them can be compared byte for byte with those of write_mixture.
Bytes floats(const std::vector<double>& v) { return bytes_of([&](RecordWriter& w) { w.write_float_array(v); }); }

// An array of rows, each with its own length head. Ragged and empty rows are written as they are,
// so {{}, {0.9}} is 82 80 81 and then the double 0.9.
Bytes rows(const Matrix& m) {
    return bytes_of([&](RecordWriter& w) {
        w.begin_array(m.size());
        for (const auto& row : m) w.write_float_array(row);
    });
}

// The outer head is written alone and the matrices are appended to it, which keeps its count and
// the number of matrices tied to the same list. An empty list gives the single byte 80.
Bytes mats(const std::vector<Matrix>& ms) {
    Bytes out = bytes_of([&](RecordWriter& w) { w.begin_array(ms.size()); });
    for (const Matrix& m : ms) out = cat({out, rows(m)});
    return out;
}

Bytes one_float(double x) { return bytes_of([&](RecordWriter& w) { w.write_float(x); }); }

// The count is added straight into the head byte, which works up to 23 fields; 24 would give b8, a
// head that announces a length byte. The order of the list is the order in the bytes, and nothing
// checks for repeated keys.
Bytes map_of(const Fields& fields) {
    Bytes out{static_cast<std::uint8_t>(0xa0 + fields.size())};
    for (const auto& [key, value] : fields) out = cat({out, t(key), value});
    return out;
}

// The positional form: the names are dropped and the values kept in order, so the list has to
// stand in the order in which the family declares its fields.
Bytes array_of(const Fields& fields) {
    Bytes out{static_cast<std::uint8_t>(0x80 + fields.size())};
    for (const auto& f : fields) out = cat({out, f.second});
    return out;
}

// {name: body}
Bytes variant(std::string_view name, const Bytes& body) { return cat({hex("a1"), t(name), body}); }

// A mixture map with empty log-weights around a kernel value.
Bytes with_kernel(const Bytes& kernel) { return cat({hex("a2"), t("logw"), hex("80"), t("kernel"), kernel}); }

// A stationary kernel whose only covariance is `element`.
Bytes with_cov(const Bytes& element) {
    // The covariance sits in the last list of the record, so nothing follows element. The offset
    // expectations in BodyPositionRejectsEveryOtherItem depend on that.
    return with_kernel(variant("Stationary", cat({hex("a2"), t("means"), hex("80"), t("covs"), hex("81"), element})));
}

Bytes mixture_bytes(const Mixture& m) {
    return bytes_of([&](RecordWriter& w) { write_mixture(w, m); });
}

// The mixture read from both sources, written again; a read must consume its record exactly. The writer's bytes
// are fixed by the examples below, and every float takes a width that keeps its bits, so equal bytes mean equal
// mixtures, bit for bit.
std::string reread(const Bytes& cbor) {
    // Gives the hex of the rewritten mixture or the failure text. Cases compare the string with
    // the bytes of an expected mixture or with a message, and a failure where bytes were expected
    // shows up as its text.
    const Result<std::string> r = read_both(cbor, [&](RecordReader& rr) -> Result<std::string> {
        Result<Mixture> m = read_mixture(rr);
        if (!m) return std::move(m).error();
        // Checked inside the callback, while the reader is at hand. A mixture read correctly but
        // short of its end, say before the ff of an indefinite body, fails here and not in the
        // string comparison.
        EXPECT_EQ(rr.offset(), cbor.size()) << hex_of(cbor);
        return hex_of(mixture_bytes(*m));
    });
    return r.ok() ? *r : outcome(r);
}

template <class K>
Mixture mixture(std::vector<double> logw, K k) {
    // Fills the aggregate directly, with no check of shapes or values, so that lists which
    // disagree, such as log-weights without means, can be written and compared.
    return {std::move(logw), Kernel{std::move(k)}};
}

// Both helpers take their lists as given; ar({}, {}) is a value the record can hold although
// check_loaded refuses it.
Cov ar(Matrix phi, std::vector<double> v) { return Cov{Cov::Ar{std::move(phi), std::move(v)}}; }
Cov toeplitz(Matrix chol, double logdet) { return Cov{Cov::Toeplitz{std::move(chol), logdet}}; }

// One layout runs through all cases: a mixture is a map of logw and kernel, and the kernel is a
// one-pair map from the family name to its fields. A change of field order made in writer and
// reader alike shows here, where a round trip would miss it.
TEST(IoMixtureRecord, WriterGivesTheDocumentedBytes) {
    // An open prefix: the a2 head counts two pairs, the second of which has only its key yet.
    // Whatever follows must be exactly one kernel value.
    const Bytes logw_none = cat({hex("a2"), t("logw"), hex("80"), t("kernel")});
    // The same body serves Vmf and Watson, whose fields have the same names and shapes, so only
    // the family name tells the two records apart. f9 41 00 is the concentration 2.5.
    const Bytes vmf_body = hex("a2 65 6d 65 61 6e 73 81 82 f9 3c 00 f9 00 00 66 6b 61 70 70 61 73 81 f9 41 00");
    const Bytes full = hex(
        "a1 64 46 75 6c 6c a2 65 6d 65 61 6e 73 81 82 f9 3c 00 f9 40 00 64 63 68 6f 6c 81 82 82 f9 3c 00 f9 00 00 82 "
        "f9 38 00 f9 40 00");
    // The Toeplitz factor is the 1 x 1 matrix 2 and its log-determinant is 2 ln 2 =
    // 1.3862943611198906, which has no exact shorter form and takes the nine bytes from fb on.
    const Bytes stationary = hex(
        "a2 64 6c 6f 67 77 81 f9 00 00 66 6b 65 72 6e 65 6c a1 6a 53 74 61 74 69 6f 6e 61 72 79 a2 65 6d 65 61 6e 73 "
        "81 f9 3e 00 64 63 6f 76 73 81 a1 68 54 6f 65 70 6c 69 74 7a a2 64 63 68 6f 6c 81 81 f9 40 00 66 6c 6f 67 64 "
        "65 74 fb 3f f6 2e 42 fe fa 39 ef");
    // Guards the literals above against a dropped byte before they serve as expectations. The Vmf
    // body counts 1 for the head, 6 and 8 for means, 7 and 4 for kappas: 26.
    EXPECT_EQ(stationary.size(), 83u);
    EXPECT_EQ(full.size(), 42u);
    EXPECT_EQ(vmf_body.size(), 26u);

    // 24 and 256 are the first counts that need a one-byte and a two-byte length after the head,
    // 98 18 and 99 01 00. Counts up to 23 sit in the head itself.
    std::vector<double> zeros24(24, 0.0);
    std::vector<double> halves256(256, 0.5);
    struct Case {
        Mixture m;
        Bytes bytes;
    };
    // Floats take the narrowest width that keeps their bits. 1.5 fits a half, f9 3e 00; 100000 is
    // beyond the half range and takes fa 47 c3 50 00; 0.1 and 1e300 need all eight bytes. Signed
    // zero, the infinities and NaN fit a half. Several mixtures have lists whose lengths disagree,
    // as writing does not judge shapes.
    const Case cases[] = {
        {mixture({0.0}, Kernel::Stationary{{1.5}, {toeplitz({{2.0}}, 1.3862943611198906)}}), stationary},
        {mixture({}, Kernel::Full{{{1.0, 2.0}}, {{{1.0, 0.0}, {0.5, 2.0}}}}), cat({logw_none, full})},
        {mixture({}, Kernel::Vmf{{{1.0, 0.0}}, {2.5}}), cat({logw_none, hex("a1 63 56 6d 66"), vmf_body})},
        {mixture({}, Kernel::Watson{{{1.0, 0.0}}, {2.5}}), cat({logw_none, hex("a1 66 57 61 74 73 6f 6e"), vmf_body})},
        {mixture({}, Kernel::Watson{{{0.0, 1.0}}, {-3.0}}),
         cat({logw_none, variant("Watson", hex("a2 65 6d 65 61 6e 73 81 82 f9 00 00 f9 3c 00 66 6b 61 70 70 61 73 81 "
                                               "f9 c2 00"))})},
        {mixture({}, Kernel::Diagonal{{{0.0, 1.5}}, {{4.0, 0.25}}}),
         cat({logw_none, variant("Diagonal", hex("a2 65 6d 65 61 6e 73 81 82 f9 00 00 f9 3e 00 67 69 6e 76 5f 76 61 72 "
                                                 "81 82 f9 44 00 f9 34 00"))})},
        // The two covariance forms, each a one-pair map around the map of its fields.
        {mixture({}, Kernel::Stationary{{}, {ar({}, {}), toeplitz({{1.0}}, 0.0)}}),
         cat({logw_none, variant("Stationary", cat({hex("a2"), t("means"), hex("80"), t("covs"),
                                                    hex("82 a1 62 41 72 a2 63 70 68 69 80 61 76 80 a1 68 54 6f 65 70 "
                                                        "6c 69 74 7a a2 64 63 68 6f 6c 81 81 f9 3c 00 66 6c 6f 67 64 "
                                                        "65 74 f9 00 00")}))})},
        {mixture({}, Kernel::Stationary{}),
         cat({logw_none, variant("Stationary", cat({hex("a2"), t("means"), hex("80"), t("covs"), hex("80")}))})},
        {mixture({-1.0}, Kernel::LowRank{{{0.5}}, {{{1.0}}}, {{{2.0}}}, {4.0}}),
         cat({hex("a2"), t("logw"), hex("81 f9 bc 00"), t("kernel"),
              variant("LowRank", cat({hex("a4"), t("means"), hex("81 81 f9 38 00"), t("loads"),
                                      hex("81 81 81 f9 3c 00"), t("m_chol"), hex("81 81 81 f9 40 00"), t("inv_noise"),
                                      hex("81 f9 44 00")}))})},
        {mixture({}, Kernel::FactorAnalysis{{{}}, {{}}, {{}}, {{100000.0, 0.1}}}),
         cat({logw_none, variant("FactorAnalysis",
                                 cat({hex("a4"), t("means"), hex("81 80"), t("proj"), hex("81 80"), t("m_chol"),
                                      hex("81 80"), t("inv_noise"),
                                      hex("81 82 fa 47 c3 50 00 fb 3f b9 99 99 99 99 99 9a")}))})},
        // Ragged rows as held; counts of 24 and 256 take the one- and two-byte heads.
        {mixture({}, Kernel::Full{{}, {{{1.0}, {1.0, 1.0}, {1.0, 1.0, 1.0}}}}),
         cat({logw_none, variant("Full", cat({hex("a2"), t("means"), hex("80"), t("chol"),
                                              hex("81 83 81 f9 3c 00 82 f9 3c 00 f9 3c 00 83 f9 3c 00 f9 3c 00 f9 3c "
                                                  "00")}))})},
        {mixture(zeros24, Kernel::Vmf{{}, halves256}),
         cat({hex("a2"), t("logw"), hex("98 18"), repeat(hex("f9 00 00"), 24), t("kernel"),
              variant("Vmf", cat({hex("a2"), t("means"), hex("80"), t("kappas"), hex("99 01 00"),
                                  repeat(hex("f9 38 00"), 256)}))})},
        {mixture({-0.0, kInf, -kInf, kNan, 1e300}, Kernel::Watson{}),
         cat({hex("a2"), t("logw"),
              hex("85 f9 80 00 f9 7c 00 f9 fc 00 f9 7e 00 fb 7e 37 e4 3c 88 00 75 9c"), t("kernel"),
              variant("Watson", cat({hex("a2"), t("means"), hex("80"), t("kappas"), hex("80")}))})},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_of(mixture_bytes(c.m)), hex_of(c.bytes));
}

// One mixture of each family with its fields as the writer writes them; the forms below must all read back to it.
struct Family {
    Mixture m;
    std::string name;
    // In declaration order, because array_of turns the same list into the positional form.
    Fields fields;
};

// Eight mixtures: one per family and a LowRank with four empty lists. Among the numbers are -0.0,
// NaN, infinity, 1e-300 and 1e300, which a narrower width or a comparison by value could not tell
// apart or keep. One LowRank component has no loadings and an empty factor.
std::vector<Family> families() {
    const Matrix means{{0.0, 1.5}, {2.0, -0.0}};
    const Matrix l1{{1.0, 0.0}, {0.5, 2.0}};
    const Matrix l2{{2.0, 0.0}, {-1.0, 1e-300}};
    const std::vector<double> logw{-0.5, -1.25};
    // Row j of phi holds j values, from the empty row 0 on, and v holds one value per row;
    // check_loaded asks for exactly this shape.
    const Cov cov0 = ar({{}, {0.9}, {0.5, 0.25}}, {1.0, 0.19, 0.1});
    const Cov cov1 = toeplitz(l1, 1.3862943611198906);
    // A covariance is wrapped like a kernel, in a one-pair map from the form's name to its fields.
    // Both forms appear in one list, so the reader has to choose per element.
    const Bytes covs = cat({hex("82"), variant("Ar", map_of({{"phi", rows({{}, {0.9}, {0.5, 0.25}})},
                                                           {"v", floats({1.0, 0.19, 0.1})}})),
                            variant("Toeplitz",
                                    map_of({{"chol", rows(l1)}, {"logdet", one_float(1.3862943611198906)}}))});
    return {
        {mixture(logw, Kernel::Diagonal{means, {{4.0, 0.25}, {1e300, kNan}}}), "Diagonal",
         {{"means", rows(means)}, {"inv_var", rows({{4.0, 0.25}, {1e300, kNan}})}}},
        {mixture(logw, Kernel::Full{means, {l1, l2}}), "Full", {{"means", rows(means)}, {"chol", mats({l1, l2})}}},
        {mixture(logw, Kernel::Stationary{{0.5, -1.0}, {cov0, cov1}}), "Stationary",
         {{"means", floats({0.5, -1.0})}, {"covs", covs}}},
        {mixture(logw, Kernel::Vmf{means, {2.5, kInf}}), "Vmf",
         {{"means", rows(means)}, {"kappas", floats({2.5, kInf})}}},
        {mixture(logw, Kernel::Watson{means, {-3.0, 0.0}}), "Watson",
         {{"means", rows(means)}, {"kappas", floats({-3.0, 0.0})}}},
        {mixture(logw, Kernel::LowRank{means, {{{1.0, 0.0}, {0.0, 1.0}}, {}}, {l1, {}}, {4.0, 0.5}}), "LowRank",
         {{"means", rows(means)},
          {"loads", mats({{{1.0, 0.0}, {0.0, 1.0}}, {}})},
          {"m_chol", mats({l1, {}})},
          {"inv_noise", floats({4.0, 0.5})}}},
        {mixture(logw, Kernel::FactorAnalysis{means, {{{0.5, 0.5}}, {{1.0, 2.0}}}, {{{1.5}}, {{2.0}}},
                                              {{4.0, 0.25}, {1.0, 1.0}}}),
         "FactorAnalysis",
         {{"means", rows(means)},
          {"proj", mats({{{0.5, 0.5}}, {{1.0, 2.0}}})},
          {"m_chol", mats({{{1.5}}, {{2.0}}})},
          {"inv_noise", rows({{4.0, 0.25}, {1.0, 1.0}})}}},
        {mixture({}, Kernel::LowRank{}), "LowRank",
         {{"means", hex("80")}, {"loads", hex("80")}, {"m_chol", hex("80")}, {"inv_noise", hex("80")}}},
    };
}

TEST(IoMixtureRecord, EveryFamilyReadsBackInEveryBodyForm) {
    for (const Family& f : families()) {
        const std::string expected = hex_of(mixture_bytes(f.m));
        const Bytes logw = floats(f.m.logw);
        const Bytes map = map_of(f.fields);
        // Ties the field lists to the writer first: only if the hand-built record equals the
        // writer's bytes do the rearranged forms below say anything about the same mixture.
        EXPECT_EQ(hex_of(cat({hex("a2"), t("logw"), logw, t("kernel"), variant(f.name, map)})), expected);

        // Reversed order, with an entry named Means slipped in after the first. Names are
        // case-sensitive, so it is an unknown field, and its nested value, an array holding a map
        // and a tagged null, has to be skipped whole for the next key to be found.
        Fields reversed(f.fields.rbegin(), f.fields.rend());
        reversed.insert(reversed.begin() + 1, {"Means", hex("82 a1 61 6b 9f 80 ff c1 f6")});  // no field: skipped
        // Three more bodies grow in one pass over the fields. The indefinite ones start with bf or
        // 9f and carry no count; their closing ff is added where they are used, which leaves room
        // for a surplus element before it. byte_keys has a definite head and is complete after the
        // loop.
        Bytes indefinite_map{0xbf};
        Bytes byte_keys{static_cast<std::uint8_t>(0xa0 + f.fields.size())};
        Bytes indefinite_array{0x9f};
        for (const auto& [key, value] : f.fields) {
            indefinite_map = cat({indefinite_map, t(key), value});
            byte_keys = cat({byte_keys, b(key), value});
            indefinite_array = cat({indefinite_array, value});
        }
        const Bytes array = array_of(f.fields);
        Bytes surplus = array;
        // Adds two to the count inside the head byte, 82 to 84 or 84 to 86, to match the two extra
        // elements appended below, a map and a null.
        surplus[0] += 2;
        // Eight ways to write the same body: four maps, in order, reversed, without a count and
        // with byte-string keys, and four arrays, definite and indefinite, each with and without
        // surplus.
        const Bytes bodies[] = {
            map,
            map_of(reversed),
            cat({indefinite_map, hex("ff")}),
            byte_keys,
            array,
            cat({indefinite_array, hex("ff")}),
            cat({surplus, hex("a1 61 6b 80 f6")}),               // surplus elements are read through
            cat({indefinite_array, hex("81 f6 ff")}),            // and so is the break after them
        };
        // Each body is tried in five frames, which makes 40 records per family entry and 320 in
        // all. They must all come back as the writer's canonical bytes, whatever order, tags or
        // string type the input used.
        for (const Bytes& body : bodies) {
            const Bytes kernel = variant(f.name, body);
            for (const Bytes& cbor : {cat({hex("a2"), t("logw"), logw, t("kernel"), kernel}),
                                      cat({hex("a2"), t("kernel"), kernel, t("logw"), logw}),
                                      cat({hex("c1 a2"), t("logw"), logw, t("kernel"), hex("c1 a1 c1"), t(f.name),
                                           body}),  // tags before the mixture, the kernel and the name
                                      cat({hex("a2"), t("logw"), logw, t("kernel"), hex("a1"), b(f.name), body}),
                                      // A bare name takes its body from the next item; the writer never writes it.
                                      cat({hex("a2"), t("logw"), logw, t("kernel"), t(f.name), body})}) {
                EXPECT_EQ(reread(cbor), expected) << f.name << ": " << hex_of(cbor);
            }
        }
    }
}

TEST(IoMixtureRecord, ListsTakeEveryAcceptedForm) {
    struct Case {
        Bytes cbor;
        Mixture m;
    };
    // A byte string stands for a list of its bytes, so 42 02 03 gives 2.0 and 3.0, although the
    // integers 02 and 03 in an ordinary array are refused as floats. 40 and 5f ff are empty lists,
    // and 81 40 is a list with one empty matrix. d8 20 is a tag whose number takes a byte of its
    // own. The numbers 1.0, 1.5 and 1.5 come in half, single and double width and are all
    // rewritten as halves.
    const Case cases[] = {
        // Floats of every width, a byte string standing for its bytes, an empty byte string for an empty list.
        {with_kernel(variant("Vmf", cat({hex("a2"), t("means"),
                                         hex("81 83 f9 3c 00 fa 3f c0 00 00 fb 3f f8 00 00 00 00 00 00"), t("kappas"),
                                         hex("42 02 03")}))),
         mixture({}, Kernel::Vmf{{{1.0, 1.5, 1.5}}, {2.0, 3.0}})},
        {with_kernel(variant("LowRank", cat({hex("a4"), t("means"), hex("40"), t("loads"), hex("5f ff"), t("m_chol"),
                                             hex("81 40"), t("inv_noise"), hex("42 01 02")}))),
         mixture({}, Kernel::LowRank{{}, {}, {{}}, {1.0, 2.0}})},
        {with_kernel(variant("Full", cat({hex("a2"), t("means"), hex("81 42 01 02"), t("chol"), hex("80")}))),
         mixture({}, Kernel::Full{{{1.0, 2.0}}, {}})},
        // Tags before lists and elements are dropped.
        {with_kernel(variant("Diagonal", cat({hex("a2"), t("means"), hex("c1 81 c2 c1 81 c1 f9 3c 00"), t("inv_var"),
                                              hex("d8 20 80")}))),
         mixture({}, Kernel::Diagonal{{{1.0}}, {}})},
        {cat({hex("a2"), t("logw"), hex("9f f9 3c 00 c1 f9 00 00 ff"), t("kernel"),
              variant("Watson", cat({hex("a2"), t("means"), hex("80"), t("kappas"), hex("80")}))}),
         mixture({1.0, 0.0}, Kernel::Watson{})},
        // Shapes are taken as they come: counts that disagree, ragged rows, empty lists.
        {with_kernel(variant("Stationary", hex("82 82 f9 38 00 f9 bc 00 80"))),
         mixture({}, Kernel::Stationary{{0.5, -1.0}, {}})},
        {with_kernel(variant("Full", cat({hex("a2"), t("means"), rows({{1.0}}), t("chol"),
                                          mats({{{1.0, 2.0, 3.0}}, {}, {{1.0}, {}}})}))),
         mixture({}, Kernel::Full{{{1.0}}, {{{1.0, 2.0, 3.0}}, {}, {{1.0}, {}}}})},
        {with_kernel(variant("Vmf", cat({hex("a2"), t("means"), rows({{1.0}, {2.0, 0.0}}), t("kappas"),
                                         floats({kNan})}))),
         mixture({}, Kernel::Vmf{{{1.0}, {2.0, 0.0}}, {kNan}})},
    };
    // Compared with the canonical bytes of the expected mixture and not with the input, which need
    // not be in the form the writer gives.
    for (const Case& c : cases) EXPECT_EQ(reread(c.cbor), hex_of(mixture_bytes(c.m))) << hex_of(c.cbor);
}

TEST(IoMixtureRecord, MixtureAndVariantNameFailures) {
    const std::string kernels =
        "one of `Diagonal`, `Full`, `Stationary`, `Vmf`, `Watson`, `LowRank`, `FactorAnalysis`";
    const Bytes logw = cat({t("logw"), hex("80")});
    // A complete and valid Stationary body with empty means and covs. With it in place, the only
    // thing that can fail in the name cases is the name.
    const Bytes body = hex("a2 65 6d 65 61 6e 73 80 64 63 6f 76 73 80");
    struct Case {
        Bytes cbor;
        std::string message;
    };
    // A repeated logw fails on its key, before the second value is read; 81 01 would otherwise
    // fail as a non-float. Names must match exactly, so a trailing blank makes one unknown. A name
    // in chunks, 7f 62 56 6d 61 66 ff, is refused although it spells Vmf. The offset 15 counts 1
    // for a2, 6 for logw with its empty list, 7 for the kernel key and 1 for a1.
    const Case cases[] = {
        {hex("82 80 80"), semantic("invalid type: sequence, expected map")},
        {hex("f6"), semantic("invalid type: null, expected map")},
        {hex("a0"), semantic("missing field `logw`")},
        {cat({hex("a1"), t("kernel"), variant("Stationary", body)}), semantic("missing field `logw`")},
        {cat({hex("a1"), logw}), semantic("missing field `kernel`")},
        {cat({hex("a2"), logw, b("logw"), hex("f6")}), semantic("duplicate field `logw`")},
        {cat({hex("a2"), logw, t("logw"), hex("81 01")}), semantic("duplicate field `logw`")},
        {cat({hex("a2"), t("logw"), hex("81 01")}), semantic("invalid type: integer `1`, expected float")},
        {cat({hex("a2"), t("logw"), hex("f9 3c 00")}), semantic("invalid type: floating point `1.0`, expected array")},
        {with_kernel(variant("stationary", body)), semantic("unknown variant `stationary`, expected " + kernels)},
        {with_kernel(variant("Stationary ", body)), semantic("unknown variant `Stationary `, expected " + kernels)},
        {with_kernel(variant("", body)), semantic("unknown variant ``, expected " + kernels)},
        {with_kernel(cat({hex("a1 42 ff 41"), body})),
         semantic("unknown variant `\xef\xbf\xbd" "A`, expected " + kernels)},
        {with_kernel(cat({hex("a1 02"), body})), semantic("invalid type: integer `2`, expected str or bytes")},
        {with_kernel(cat({hex("a1 7f 62 56 6d 61 66 ff"), body})),
         semantic("invalid type: string, expected str or bytes")},
        {with_kernel(cat({hex("a2"), t("Stationary"), body, t("Vmf"), body})),
         semantic("invalid type: map, expected enum")},
        {with_kernel(cat({hex("bf"), t("Stationary"), body, hex("ff")})), semantic("invalid type: map, expected enum")},
        {with_kernel(hex("80")), semantic("invalid type: sequence, expected enum")},
        {with_kernel(hex("f6")), semantic("invalid type: null, expected enum")},
        {with_kernel(hex("02")), semantic("invalid type: integer `2`, expected enum")},
        {with_kernel(cat({b("Vmf"), body})), semantic("invalid type: bytes, expected enum")},
        // A text name that is not UTF-8 fails at its head, after the 15 bytes before it.
        {with_kernel(cat({hex("a1 62 ff 41"), body})), "deserialize failed: Syntax(15)"},
    };
    for (const Case& c : cases) EXPECT_EQ(reread(c.cbor), c.message) << hex_of(c.cbor);
}

// Every item that is neither a map nor an array, at the body of each of the seven families and of the two
// covariance forms: the same texts, each naming its variant.
TEST(IoMixtureRecord, BodyPositionRejectsEveryOtherItem) {
    // An empty map is taken as a body, and fails only later for its absent fields; behind the tag
    // d9 d9 f7 it is refused at once as an enum.
    const Bytes valid_map = hex("a0");
    struct Item {
        Bytes body;
        std::string found;  // empty: the message stands alone
        std::string alone;
    };
    // The integer cases walk along the edges of the ranges. 3b 7f and seven ff bytes is -1 - (2^63
    // - 1) = -2^63, the last value of 64 bits, and the next one down is reported as i128. c2 over
    // sixteen ff bytes is 2^128 - 1 and still fits u128; c3 over 80 and fifteen zeros is -1 -
    // 2^127, one below i128, and fails with a text of its own. The single-precision 0.1 is shown
    // as the double it widens to.
    const Item items[] = {
        {hex("05"), "integer `5`", ""},
        {hex("1b ff ff ff ff ff ff ff ff"), "integer `18446744073709551615`", ""},
        {hex("3b 7f ff ff ff ff ff ff ff"), "integer `-9223372036854775808`", ""},
        {hex("3b 80 00 00 00 00 00 00 00"), "integer `-9223372036854775809` as i128", ""},
        {hex("c2 41 05"), "integer `5` as u128", ""},
        {hex("c2 50 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"),
         "integer `340282366920938463463374607431768211455` as u128", ""},
        {hex("c3 40"), "integer `-1` as i128", ""},
        {cat({hex("c3 50 80"), Bytes(15, 0)}), "", semantic("integer too large")},
        {cat({hex("d9 d9 f7"), valid_map}), "enum", ""},
        {hex("c1 a0"), "enum", ""},
        {hex("c2 61 78"), "enum", ""},
        {hex("f9 3c 00"), "floating point `1.0`", ""},
        {hex("f9 7c 00"), "floating point `inf`", ""},
        {hex("fa 3d cc cc cd"), "floating point `0.10000000149011612`", ""},
        {hex("f4"), "boolean `false`", ""},
        {hex("f5"), "boolean `true`", ""},
        {hex("f6"), "Option value", ""},
        {hex("f7"), "Option value", ""},
        {hex("f0"), "", semantic("invalid type: simple, expected known simple value")},
        {hex("ff"), "", semantic("invalid type: break, expected non-break")},
        {hex("40"), "byte array", ""},
        {hex("5f 41 01 ff"), "byte array", ""},
        {hex("61 78"), "string \\\"x\\\"", ""},
        {hex("7f 61 61 61 22 ff"), "string \\\"a\\\\\\\"\\\"", ""},
    };
    for (const Item& item : items) {
        for (const std::string_view name : kKernelNames) {
            // An empty found selects the full message, for items that fail while being parsed,
            // before the expected variant comes into it.
            const std::string expected = item.found.empty()
                                             ? item.alone
                                             : semantic("invalid type: " + item.found +
                                                       ", expected struct variant Kernel::" + std::string(name));
            EXPECT_EQ(reread(with_kernel(variant(name, item.body))), expected) << name << " " << hex_of(item.body);
        }
        for (const std::string_view name : {"Ar", "Toeplitz"}) {
            const std::string expected = item.found.empty()
                                             ? item.alone
                                             : semantic("invalid type: " + item.found +
                                                       ", expected struct variant StationaryCov::" + std::string(name));
            EXPECT_EQ(reread(with_cov(variant(name, item.body))), expected) << name << " " << hex_of(item.body);
        }
    }
    // A text that is not UTF-8 fails at its head.
    auto at_body = [](const Bytes& before) {
        // The argument is the record cut off right where the body would start, so its size is the
        // offset of the body's head. This works because neither with_kernel nor with_cov appends
        // anything after the value it is given.
        return "deserialize failed: Syntax(" + std::to_string(before.size()) + ")";
    };
    EXPECT_EQ(reread(with_kernel(variant("Full", hex("62 ff 41")))), at_body(with_kernel(variant("Full", {}))));
    EXPECT_EQ(reread(with_cov(variant("Ar", hex("62 ff 41")))), at_body(with_cov(variant("Ar", {}))));
}

TEST(IoMixtureRecord, BodyFailures) {
    struct Case {
        std::string name;
        Bytes body;
        std::string message;
    };
    const Bytes means2 = cat({t("means"), hex("80")});
    const Bytes f2 = hex("80");  // an empty list, fine for any field but the Toeplitz logdet
    // The plural is fixed, which holds because the smallest kernel has two fields. n counts the
    // elements found before the end, also for an indefinite array.
    auto length = [](int n, std::string_view name, int fields) {
        return semantic("invalid length " + std::to_string(n) + ", expected struct variant Kernel::" +
                       std::string(name) + " with " + std::to_string(fields) + " elements");
    };
    // Where several fields are absent the first in declaration order is named: LowRank with only
    // means and m_chol lacks loads and inv_noise and reports loads. Two similar families show
    // their differences: loads belongs to LowRank and proj to FactorAnalysis, each unknown to the
    // other, and inv_noise is a list of numbers in the first and of rows in the second. A byte
    // string where rows are expected, 41 05, fails because its byte is an integer and not a
    // sequence.
    const Case cases[] = {
        // Missing fields, in declaration order, after the whole map.
        {"Diagonal", hex("a0"), semantic("missing field `means`")},
        {"Diagonal", cat({hex("a1"), means2}), semantic("missing field `inv_var`")},
        {"Full", cat({hex("a1"), t("chol"), f2}), semantic("missing field `means`")},
        {"Full", cat({hex("a1"), means2}), semantic("missing field `chol`")},
        {"Stationary", cat({hex("a1"), t("means"), hex("81 f9 3e 00")}), semantic("missing field `covs`")},
        {"Stationary", cat({hex("a1"), t("covs"), f2}), semantic("missing field `means`")},
        {"Vmf", cat({hex("a2"), means2, t("kappa"), f2}), semantic("missing field `kappas`")},
        {"Watson", cat({hex("a1"), t("kappas"), f2}), semantic("missing field `means`")},
        {"LowRank", cat({hex("a2"), means2, t("m_chol"), f2}), semantic("missing field `loads`")},
        {"LowRank", cat({hex("a4"), means2, t("proj"), f2, t("m_chol"), f2, t("inv_noise"), f2}),
         semantic("missing field `loads`")},
        {"LowRank", cat({hex("a3"), means2, t("loads"), f2, t("inv_noise"), f2}), semantic("missing field `m_chol`")},
        {"LowRank", cat({hex("a3"), means2, t("loads"), f2, t("m_chol"), f2}), semantic("missing field `inv_noise`")},
        {"FactorAnalysis", cat({hex("a4"), means2, t("loads"), f2, t("m_chol"), f2, t("inv_noise"), f2}),
         semantic("missing field `proj`")},
        {"FactorAnalysis", cat({hex("a3"), t("Means"), f2, t("proj"), f2, t("m_chol"), f2}),
         semantic("missing field `means`")},
        // A repeated field fails before its second value is read, even one that is malformed or equal.
        {"Diagonal", cat({hex("a2"), means2, b("means"), hex("ff")}), semantic("duplicate field `means`")},
        {"Full", cat({hex("a3"), means2, t("chol"), f2, t("chol"), f2}), semantic("duplicate field `chol`")},
        {"Stationary", cat({hex("a3"), t("means"), hex("81 f9 3e 00"), t("means"), hex("81 f9 41 00"), t("covs"), f2}),
         semantic("duplicate field `means`")},
        {"LowRank", cat({hex("a2"), t("m_chol"), f2, t("m_chol"), hex("f6")}), semantic("duplicate field `m_chol`")},
        {"Watson", cat({hex("a2"), t("kappas"), f2, t("kappas"), f2}), semantic("duplicate field `kappas`")},
        {"Vmf", cat({hex("bf"), means2, t("means"), hex("ff")}), semantic("duplicate field `means`")},
        {"Full", cat({hex("a2 00"), f2, means2}), semantic("invalid type: integer `0`, expected str or bytes")},
        // Array forms ending early, definite and indefinite.
        {"Diagonal", hex("80"), length(0, "Diagonal", 2)},
        {"Diagonal", hex("81 80"), length(1, "Diagonal", 2)},
        {"Full", hex("9f ff"), length(0, "Full", 2)},
        {"Full", hex("9f 80 ff"), length(1, "Full", 2)},
        {"Stationary", hex("80"), length(0, "Stationary", 2)},
        {"Stationary", hex("81 81 f9 3e 00"), length(1, "Stationary", 2)},
        {"Vmf", hex("81 80"), length(1, "Vmf", 2)},
        {"Watson", hex("9f 80 ff"), length(1, "Watson", 2)},
        {"LowRank", hex("83 80 80 80"), length(3, "LowRank", 4)},
        {"LowRank", hex("80"), length(0, "LowRank", 4)},
        {"FactorAnalysis", hex("82 80 80"), length(2, "FactorAnalysis", 4)},
        {"FactorAnalysis", hex("9f 80 80 80 ff"), length(3, "FactorAnalysis", 4)},
        // Fields of the wrong shape fail in their list readers.
        {"Stationary", cat({hex("a2"), t("means"), hex("81 81 f9 3e 00"), t("covs"), f2}),
         semantic("invalid type: sequence, expected float")},
        {"LowRank", cat({hex("a4"), means2, t("loads"), f2, t("m_chol"), f2, t("inv_noise"), hex("81 81 f9 38 00")}),
         semantic("invalid type: sequence, expected float")},
        {"FactorAnalysis", cat({hex("a4"), means2, t("proj"), f2, t("m_chol"), f2, t("inv_noise"), hex("81 f9 38 00")}),
         semantic("invalid type: floating point `0.5`, expected array")},
        {"FactorAnalysis", hex("84 80 80 80 81 f9 38 00"),
         semantic("invalid type: floating point `0.5`, expected array")},
        {"LowRank", hex("84 80 80 80 81 81 f9 38 00"), semantic("invalid type: sequence, expected float")},
        {"Vmf", cat({hex("a2"), means2, t("kappas"), hex("82 02 03")}),
         semantic("invalid type: integer `2`, expected float")},
        {"Vmf", cat({hex("a2"), t("means"), hex("81 f9 3c 00"), t("kappas"), f2}),
         semantic("invalid type: floating point `1.0`, expected array")},
        {"Watson", cat({hex("a2"), t("means"), hex("41 05"), t("kappas"), f2}),
         semantic("invalid type: integer `5`, expected a sequence")},
        {"LowRank", cat({hex("a4"), t("means"), hex("41 07"), t("loads"), f2, t("m_chol"), f2, t("inv_noise"), f2}),
         semantic("invalid type: integer `7`, expected a sequence")},
        {"Full", cat({hex("a2"), means2, t("chol"), hex("81 41 01")}),
         semantic("invalid type: integer `1`, expected a sequence")},
        {"Diagonal", cat({hex("a2"), means2, t("inv_var"), hex("81 82 01 02")}),
         semantic("invalid type: integer `1`, expected float")},
        {"Diagonal", cat({hex("a2"), means2, t("inv_var"), hex("f6")}), semantic("invalid type: null, expected array")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reread(with_kernel(variant(c.name, c.body))), c.message) << c.name << " " << hex_of(c.body);
    }
}

TEST(IoMixtureRecord, CovarianceLists) {
    const Bytes ar_empty = variant("Ar", map_of({{"phi", hex("80")}, {"v", hex("80")}}));
    // A complete element: the 1 x 1 factor 1 with log-determinant 0. It stands second, behind
    // another element, which shows that the reader found the end of the one before.
    const Bytes toeplitz_one =
        hex("a1 68 54 6f 65 70 6c 69 74 7a a2 64 63 68 6f 6c 81 81 f9 3c 00 66 6c 6f 67 64 65 74 f9 00 00");
    const Bytes phi = cat({t("phi"), hex("82 80 81 f9 38 00")});
    const Bytes v = cat({t("v"), hex("82 f9 3c 00 f9 34 00")});
    const Cov ar_value = ar({{}, {0.5}}, {1.0, 0.25});
    auto kernel_of = [](const Bytes& covs) {
        return with_kernel(variant("Stationary", cat({hex("a2"), t("means"), hex("80"), t("covs"), covs})));
    };
    auto stationary = [](std::vector<Cov> covs) { return mixture({}, Kernel::Stationary{{}, std::move(covs)}); };
    struct Read {
        Bytes covs;
        Mixture m;
    };
    // Accepted spellings of covariance lists: empty as 80, 9f ff, 40 or 5f 40 ff, tags before
    // list, element and name, swapped fields, an unknown field ell that is skipped, and a
    // positional body with a surplus null. logdet may come as a single or a double, since fa 3f 80
    // 00 00 and fb 3f f0 with six zeros both mean 1.0. The last entry holds empty rows and a NaN,
    // which the reader does not judge.
    const Read reads[] = {
        {hex("80"), stationary({})},
        {hex("9f ff"), stationary({})},
        {hex("40"), stationary({})},
        {hex("5f 40 ff"), stationary({})},
        {cat({hex("c1 82 c1 a1 c1"), t("Ar"), hex("a2"), v, phi, toeplitz_one}),
         stationary({ar_value, toeplitz({{1.0}}, 0.0)})},
        {cat({hex("81 a1"), b("Toeplitz"), hex("a3"), t("ell"), hex("a1 61 6b 80"), t("logdet"), hex("f9 00 00"),
              t("chol"), hex("81 81 fb 3f f0 00 00 00 00 00 00")}),
         stationary({toeplitz({{1.0}}, 0.0)})},
        {cat({hex("81"), variant("Toeplitz", hex("82 81 81 f9 3c 00 fa 3f 80 00 00"))}),
         stationary({toeplitz({{1.0}}, 1.0)})},
        {cat({hex("81"), variant("Toeplitz", hex("9f 81 81 f9 3c 00 fb 3f f0 00 00 00 00 00 00 ff"))}),
         stationary({toeplitz({{1.0}}, 1.0)})},
        {cat({hex("81"), variant("Ar", hex("82 82 80 81 f9 38 00 82 f9 3c 00 f9 34 00"))}), stationary({ar_value})},
        {cat({hex("81"), variant("Ar", hex("83 80 42 01 02 f6"))}), stationary({ar({}, {1.0, 2.0})})},
        {cat({hex("81"), variant("Ar", cat({hex("a2"), t("phi"), hex("40"), t("v"), hex("80")}))}),
         stationary({ar({}, {})})},
        // A bare name in an indefinite list: the name and its body count as one element.
        {cat({hex("9f"), t("Ar"), hex("a2"), phi, v, hex("ff")}), stationary({ar_value})},
        // Shapes scoring cannot use still read.
        {cat({hex("82"), ar_empty, variant("Toeplitz", map_of({{"chol", hex("82 80 80")},
                                                            {"logdet", hex("f9 7e 00")}}))}),
         stationary({ar({}, {}), toeplitz({{}, {}}, kNan)})},
    };
    for (const Read& c : reads) EXPECT_EQ(reread(kernel_of(c.covs)), hex_of(mixture_bytes(c.m))) << hex_of(c.covs);

    struct Case {
        Bytes covs;
        std::string message;
    };
    // A non-empty byte string is taken as a list of integers, so 41 41 reports the integer 65,
    // which is 0x41, and not a wrong list type; a text string is no list at all. That message says
    // enum StationaryCov, whereas an integer element in an ordinary array, 81 00, says just enum.
    // Inside an element the failures match those of a kernel: the name, the kind of body, a
    // repeated or absent field, an array that is too short.
    const Case cases[] = {
        {hex("41 41"), semantic("invalid type: integer `65`, expected enum StationaryCov")},
        {hex("5f 41 07 ff"), semantic("invalid type: integer `7`, expected enum StationaryCov")},
        {t("x"), semantic("invalid type: string, expected array")},
        {hex("a0"), semantic("invalid type: map, expected array")},
        {hex("f6"), semantic("invalid type: null, expected array")},
        {hex("c1 f9 3c 00"), semantic("invalid type: floating point `1.0`, expected array")},
        {cat({hex("81 a2"), t("Ar"), hex("a0"), t("x"), hex("01")}), semantic("invalid type: map, expected enum")},
        {cat({hex("81 bf"), t("Ar"), hex("a0 ff")}), semantic("invalid type: map, expected enum")},
        {hex("81 00"), semantic("invalid type: integer `0`, expected enum")},
        {hex("81 80"), semantic("invalid type: sequence, expected enum")},
        {cat({hex("81"), b("Toeplitz")}), semantic("invalid type: bytes, expected enum")},
        {hex("81 a1 00 a0"), semantic("invalid type: integer `0`, expected str or bytes")},
        {cat({hex("81"), variant("ar", hex("a0"))}), semantic("unknown variant `ar`, expected `Ar` or `Toeplitz`")},
        {cat({hex("81"), variant("toeplitz", hex("a0"))}),
         semantic("unknown variant `toeplitz`, expected `Ar` or `Toeplitz`")},
        {cat({hex("81 a1 42 41 ff a0")}), semantic("unknown variant `A\xef\xbf\xbd`, expected `Ar` or `Toeplitz`")},
        {cat({hex("81"), variant("Toeplitz", cat({hex("a1"), t("chol"), hex("81 81 f9 3c 00")}))}),
         semantic("missing field `logdet`")},
        {cat({hex("81"), variant("Toeplitz", hex("a0"))}), semantic("missing field `chol`")},
        {cat({hex("81"), variant("Ar", cat({hex("a1"), v}))}), semantic("missing field `phi`")},
        {cat({hex("81"), variant("Ar", cat({hex("a1"), phi}))}), semantic("missing field `v`")},
        {cat({hex("81"), variant("Ar", cat({hex("a2"), t("phi"), hex("80"), t("phi"), hex("80")}))}),
         semantic("duplicate field `phi`")},
        {cat({hex("81"), variant("Toeplitz", hex("81 81 81 f9 3c 00"))}),
         semantic("invalid length 1, expected struct variant StationaryCov::Toeplitz with 2 elements")},
        {cat({hex("81"), variant("Toeplitz", hex("9f ff"))}),
         semantic("invalid length 0, expected struct variant StationaryCov::Toeplitz with 2 elements")},
        {cat({hex("81"), variant("Ar", hex("80"))}),
         semantic("invalid length 0, expected struct variant StationaryCov::Ar with 2 elements")},
        {cat({hex("81"), variant("Ar", hex("9f 80 ff"))}),
         semantic("invalid length 1, expected struct variant StationaryCov::Ar with 2 elements")},
        {cat({hex("81"),
              variant("Toeplitz", cat({hex("a2"), t("chol"), hex("81 81 f9 3c 00"), t("logdet"), hex("00")}))}),
         semantic("invalid type: integer `0`, expected float")},
        {cat({hex("81"), variant("Toeplitz", cat({hex("a2"), t("chol"), hex("80"), t("logdet"), hex("80")}))}),
         semantic("invalid type: sequence, expected float")},
        {cat({hex("81"), variant("Ar", cat({hex("a2"), t("phi"), hex("41 00"), t("v"), hex("80")}))}),
         semantic("invalid type: integer `0`, expected a sequence")},
        {cat({hex("81"), variant("Ar", cat({hex("c1 a2"), phi, v}))}),
         semantic("invalid type: enum, expected struct variant StationaryCov::Ar")},
        // A failure in the third element, after two good ones.
        {cat({hex("83"), ar_empty, toeplitz_one, variant("Ar", hex("f5"))}),
         semantic("invalid type: boolean `true`, expected struct variant StationaryCov::Ar")},
    };
    for (const Case& c : cases) EXPECT_EQ(reread(kernel_of(c.covs)), c.message) << hex_of(c.covs);
}

// A declared length is not trusted: 2^62 elements at any level read the elements that are there, then end early
// (the fuzz driver measures the reservation itself: never above 1 MiB).
TEST(IoMixtureRecord, HugeDeclaredLengthsEndEarly) {
    // 9b announces an eight-byte count, here 2^62. A reader that reserved memory from the count
    // alone would fail to allocate before it noticed the end of the input.
    const Bytes huge = hex("9b 40 00 00 00 00 00 00 00");
    // The count stands in turn at the weights, the rows, the numbers in a row, the matrices, the
    // body array and the covariances; 9a 00 0f 42 40 is one million, and bb opens a map. The
    // elements that are present are well-formed, so the outcome must be the early end and no other
    // failure.
    const Bytes cases[] = {
        cat({hex("a2"), t("logw"), huge, hex("f9 00 00")}),
        with_kernel(cat({hex("a1"), t("Diagonal"), hex("a1"), t("means"), huge, hex("80")})),
        with_kernel(cat({hex("a1"), t("Diagonal"), hex("a1"), t("means"), hex("81"), huge, hex("f9 00 00")})),
        with_kernel(cat({hex("a1"), t("Full"), hex("a1"), t("chol"), hex("81 81"), huge})),
        with_kernel(cat({hex("a1"), t("Full"), hex("a1"), t("chol"), huge, hex("80 80")})),
        with_kernel(cat({hex("a1"), t("LowRank"), huge, hex("80")})),
        with_kernel(cat({hex("a1"), t("Stationary"), hex("a1"), t("covs"), huge,
                         variant("Ar", hex("82 80 80"))})),
        with_kernel(cat({hex("a1"), t("Stationary"), hex("a1"), t("covs"), hex("81"),
                         variant("Ar", cat({hex("a1"), t("phi"), huge}))})),
        with_kernel(cat({hex("a1"), t("Stationary"), hex("a1"), t("covs"), hex("9a 00 0f 42 40"),
                         variant("Ar", hex("82 80 80")), variant("Ar", hex("82 80 80"))})),
        with_kernel(cat({hex("a1"), t("Vmf"), hex("bb 40 00 00 00 00 00 00 00")})),
    };
    for (const Bytes& cbor : cases) EXPECT_EQ(reread(cbor), kEof) << hex_of(cbor);
}

TEST(IoMixtureRecord, EveryProperPrefixEndsEarly) {
    for (const Family& f : families()) {
        const Bytes whole = mixture_bytes(f.m);
        // n runs from the empty input to one byte short of the whole. Each cut must be reported as
        // an early end, whether it falls inside a head, a name or a float; no prefix may pass for
        // a complete record or fail for another reason.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(reread(prefix), kEof) << f.name << " " << n;
        }
    }
}

// ---- The load-time check

// Mixtures as the heads build them, with their shapes as scoring reads them.
std::vector<Mixture> fitted(std::size_t d) {
    const std::vector<double> w{0.25, 0.75};
    const Matrix means{std::vector<double>(d, 0.5), std::vector<double>(d, -1.0)};
    const Matrix var{std::vector<double>(d, 2.0), std::vector<double>(d, 0.5)};
    // Component 0 gets the identity and component 1 a lower triangle filled with 0.5. Entries
    // above the diagonal stay 0, as check_loaded demands.
    std::vector<Matrix> chol(2, Matrix(d, std::vector<double>(d, 0.0)));
    for (std::size_t i = 0; i < d; ++i) {
        chol[0][i][i] = 1.0;
        for (std::size_t j = 0; j <= i; ++j) chol[1][i][j] = 0.5;
    }
    const std::vector<double> logdets{0.0, -1.0};
    // At least one lag, so that d = 0 still gives the recursion something to start from. For d = 3
    // the lags are 1, 1/2 and 1/3.
    std::vector<double> lags(std::max<std::size_t>(d, 1), 0.0);
    for (std::size_t h = 0; h < lags.size(); ++h) lags[h] = 1.0 / static_cast<double>(h + 1);
    // The order is d - 1; the test for 0 keeps the unsigned subtraction from wrapping to a huge
    // number.
    const Cov ar_cov{gmm_toeplitz::levinson_full<double>(lags, d == 0 ? 0 : d - 1)};
    // Two rows for component 0 and one for component 1, so the factors that go with them are 2 x 2
    // and 1 x 1. Later cases count on these ranks.
    const std::vector<Matrix> loadings{Matrix(2, std::vector<double>(d, 0.25)), Matrix(1, std::vector<double>(d, 1.0))};
    // The second noise is 0, whose plain reciprocal would be infinite. The mixture still has to
    // pass a check that wants inv_noise positive and finite.
    const std::vector<double> noise{0.5, 0.0};
    const std::vector<double> levels{0.0, 1.0};
    // The order must be kept: later tests index this list by kind, from 0 for Diagonal to 6 for
    // FactorAnalysis, and then call std::get for that family, which throws if the places change.
    return {
        Mixture::diagonal<double>(w, means, var),
        Mixture::full<double>(w, means, chol, logdets),
        Mixture::stationary<double>(w, levels, {ar_cov, toeplitz(chol[1], 0.0)}),
        mixture({-1.0, -2.0}, Kernel::Vmf{means, {1.0, 2.0}}),
        mixture({-1.0, -2.0}, Kernel::Watson{means, {1.0, -2.0}}),
        Mixture::low_rank<double>(w, means, loadings, noise),
        Mixture::factor_analysis<double>(w, means, loadings, var),
    };
}

TEST(IoMixtureRecord, FittedMixturesPassTheCheckAfterAWriteAndARead) {
    for (const std::size_t d : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        for (const Mixture& m : fitted(d)) {
            EXPECT_EQ(check_loaded(m, d), std::nullopt) << "kind " << m.kernel.tag() << ", d " << d;
            const Bytes cbor = mixture_bytes(m);
            RecordReader r(cbor);
            const Result<Mixture> back = read_mixture(r);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(check_loaded(*back, d), std::nullopt);
            EXPECT_EQ(hex_of(mixture_bytes(*back)), hex_of(cbor));
            // The same mixture is refused for one more column, so the check does compare against
            // d. With d = 0 this means empty rows are refused as soon as one column is expected.
            EXPECT_NE(check_loaded(m, d + 1), std::nullopt) << "kind " << m.kernel.tag();
        }
    }
}

// The mixture heads through the head dispatch, on leaves of both precisions: what they fit passes the check, and
// survives a write and a read bit for bit.
template <class T>
void check_heads_fit_the_check() {
    // 60 rows in 4 columns, shifted by 3 for even and by -3 for odd i, give two groups to find;
    // the fixed seed makes runs repeatable. Each leaf holds one point. The cast to T comes last,
    // so both precisions start from the same doubles.
    constexpr std::size_t d = 4;
    SplitMix64 g(5);
    std::vector<Diagonal<T>> leaves;
    for (std::size_t i = 0; i < 60; ++i) {
        std::vector<T> row(d);
        for (std::size_t j = 0; j < d; ++j) row[j] = static_cast<T>(g.uniform() + (i % 2 == 0 ? 3.0 : -3.0));
        leaves.push_back(Diagonal<T>::empty(d));
        leaves.back().add_point(row);
    }
    // Nine methods whose fit carries a mixture. One that gives none does not belong here, as the
    // assertion on has_value below would stop the run.
    const Method heads[] = {Method{Method::Gmm{}},          Method{Method::GmmFull{}},
                            Method{Method::Movmf{}},        Method{Method::Watson{}},
                            Method{Method::GmmToeplitz{}},  Method{Method::GmmToeplitzFull{}},
                            Method{Method::GmmToeplitzGs{}}, Method{Method::Mppca{}},
                            Method{Method::Mfa{}}};
    for (const Method& m : heads) {
        const auto fit = model::fit_head(std::span<const Diagonal<T>>(leaves), m, {2, 20, 1, 3, 0});
        ASSERT_TRUE(fit.ok()) << fit.error();
        ASSERT_TRUE(fit->mixture.has_value()) << method_name(m);
        EXPECT_EQ(check_loaded(*fit->mixture, d), std::nullopt) << method_name(m);
        const Bytes cbor = mixture_bytes(*fit->mixture);
        // reread returns the hex of the mixture it read, so equality with the hex of the input
        // means that the record survived without the loss of a bit.
        EXPECT_EQ(reread(cbor), hex_of(cbor)) << method_name(m);
    }
}

TEST(IoMixtureRecord, WhatTheHeadsFitPassesTheCheck) {
    check_heads_fit_the_check<double>();
    check_heads_fit_the_check<float>();
}

TEST(IoMixtureRecord, CraftedMixturesAreRefusedAtLoad) {
    const std::vector<Mixture> base = fitted(2);
    struct Case {
        std::size_t kind;
        std::function<void(Mixture&)> craft;
        std::string what;
    };
    // One weight too many is blamed on means, the first list held against logw. Dropping a row of
    // loads[0] lowers its rank from 2 to 1, and the unchanged 2 x 2 m_chol is then what no longer
    // fits. A ragged triangle such as {{1}, {0.5, 2}} is refused even though it holds the whole
    // lower part, and so are 0.25 and NaN above the diagonal. Row and component numbers in the
    // messages count from 0.
    const Case cases[] = {
        {0, [](Mixture& m) { m.logw.clear(); }, "the mixture has no components"},
        {0, [](Mixture& m) { m.logw.push_back(0.0); }, "the mixture has 3 components but `means` holds 2"},
        {0, [](Mixture& m) { std::get<Kernel::Diagonal>(m.kernel.form).inv_var.pop_back(); },
         "the mixture has 2 components but `inv_var` holds 1"},
        {0, [](Mixture& m) { std::get<Kernel::Diagonal>(m.kernel.form).means[1].push_back(0.0); },
         "`means` of mixture component 1 holds 3 values, expected 2"},
        {0, [](Mixture& m) { std::get<Kernel::Diagonal>(m.kernel.form).inv_var[0].resize(1); },
         "`inv_var` of mixture component 0 holds 1 value, expected 2"},
        {1, [](Mixture& m) { std::get<Kernel::Full>(m.kernel.form).chol.push_back({}); },
         "the mixture has 2 components but `chol` holds 3"},
        {1, [](Mixture& m) { std::get<Kernel::Full>(m.kernel.form).chol[0].pop_back(); },
         "`chol` of mixture component 0 is not a lower-triangular 2 x 2 factor"},
        {1, [](Mixture& m) { std::get<Kernel::Full>(m.kernel.form).chol[1] = {{1.0}, {0.5, 2.0}}; },
         "`chol` of mixture component 1 is not a lower-triangular 2 x 2 factor"},
        {1, [](Mixture& m) { std::get<Kernel::Full>(m.kernel.form).chol[1][0][1] = 0.25; },
         "`chol` of mixture component 1 is not a lower-triangular 2 x 2 factor"},
        {1, [](Mixture& m) { std::get<Kernel::Full>(m.kernel.form).chol[1][0][1] = kNan; },
         "`chol` of mixture component 1 is not a lower-triangular 2 x 2 factor"},
        {1, [](Mixture& m) { std::get<Kernel::Full>(m.kernel.form).chol[0][1].push_back(0.0); },
         "`chol` of mixture component 0 is not a lower-triangular 2 x 2 factor"},
        {2, [](Mixture& m) { std::get<Kernel::Stationary>(m.kernel.form).covs.pop_back(); },
         "the mixture has 2 components but `covs` holds 1"},
        {2, [](Mixture& m) { std::get<Kernel::Stationary>(m.kernel.form).means.push_back(0.0); },
         "the mixture has 2 components but `means` holds 3"},
        {2, [](Mixture& m) { std::get<Kernel::Stationary>(m.kernel.form).covs[0] = ar({}, {}); },
         "`phi` of mixture component 0 holds no predictor"},
        {2, [](Mixture& m) { std::get<Kernel::Stationary>(m.kernel.form).covs[0] = ar({{}, {0.5, 0.5}}, {1.0, 1.0}); },
         "row 1 of `phi` of mixture component 0 holds 2 values, expected 1"},
        {2, [](Mixture& m) { std::get<Kernel::Stationary>(m.kernel.form).covs[0] = ar({{0.5}}, {1.0}); },
         "row 0 of `phi` of mixture component 0 holds 1 value, expected 0"},
        {2, [](Mixture& m) { std::get<Kernel::Stationary>(m.kernel.form).covs[0] = ar({{}, {0.5}}, {1.0}); },
         "`v` of mixture component 0 holds 1 value, expected 2"},
        {2, [](Mixture& m) { std::get<Kernel::Stationary>(m.kernel.form).covs[1] = toeplitz({{1.0}}, 0.0); },
         "`chol` of mixture component 1 is not a lower-triangular 2 x 2 factor"},
        {3, [](Mixture& m) { std::get<Kernel::Vmf>(m.kernel.form).kappas.pop_back(); },
         "the mixture has 2 components but `kappas` holds 1"},
        {4, [](Mixture& m) { std::get<Kernel::Watson>(m.kernel.form).means[0].clear(); },
         "`means` of mixture component 0 holds 0 values, expected 2"},
        {5, [](Mixture& m) { std::get<Kernel::LowRank>(m.kernel.form).inv_noise.pop_back(); },
         "the mixture has 2 components but `inv_noise` holds 1"},
        {5, [](Mixture& m) { std::get<Kernel::LowRank>(m.kernel.form).loads[0][1].push_back(1.0); },
         "row 1 of `loads` of mixture component 0 holds 3 values, expected 2"},
        {5, [](Mixture& m) { std::get<Kernel::LowRank>(m.kernel.form).m_chol[1].clear(); },
         "`m_chol` of mixture component 1 is not a lower-triangular 1 x 1 factor"},
        {5, [](Mixture& m) { std::get<Kernel::LowRank>(m.kernel.form).loads[0].pop_back(); },
         "`m_chol` of mixture component 0 is not a lower-triangular 1 x 1 factor"},
        {6, [](Mixture& m) { std::get<Kernel::FactorAnalysis>(m.kernel.form).proj.pop_back(); },
         "the mixture has 2 components but `proj` holds 1"},
        {6, [](Mixture& m) { std::get<Kernel::FactorAnalysis>(m.kernel.form).proj[1][0].pop_back(); },
         "row 0 of `proj` of mixture component 1 holds 1 value, expected 2"},
        {6, [](Mixture& m) { std::get<Kernel::FactorAnalysis>(m.kernel.form).m_chol[0][0].push_back(0.0); },
         "`m_chol` of mixture component 0 is not a lower-triangular 2 x 2 factor"},
        {6, [](Mixture& m) { std::get<Kernel::FactorAnalysis>(m.kernel.form).inv_noise[1].pop_back(); },
         "`inv_noise` of mixture component 1 holds 1 value, expected 2"},
    };
    for (const Case& c : cases) {
        Mixture m = base[c.kind];
        // Confirms the starting point before it is damaged, so a refusal afterwards can only come
        // from craft.
        ASSERT_EQ(check_loaded(m, 2), std::nullopt);
        c.craft(m);
        EXPECT_EQ(check_loaded(m, 2), "corrupt model: " + c.what);
    }
    // A component that did not factor keeps no loadings and an empty factor: a 0 x 0 one.
    Mixture fallback = base[5];
    auto& lr = std::get<Kernel::LowRank>(fallback.kernel.form);
    // Both lists have to be cleared together: the rank is the number of rows of loads, here 0, and
    // the factor must have as many rows. Clearing m_chol alone is refused, as a case above shows.
    lr.loads[1].clear();
    lr.m_chol[1].clear();
    EXPECT_EQ(check_loaded(fallback, 2), std::nullopt);
}

// Numbers no head writes, one per case, each refused with the field, the component and the value; and the edges a
// head does write, accepted. Rows of 2 columns lie below sqrt(2) 2^494: means below 2^496, factor entries below
// 2^503.
TEST(IoMixtureRecord, ValuesAFitNeverWritesAreRefused) {
    const std::vector<Mixture> base = fitted(2);
    // Both bounds are exclusive, so std::nextafter towards 0 gives the largest double that still
    // passes. Cases below stand on either side of each bound.
    const double mean_bound = std::ldexp(1.0, 496);
    const double factor_bound = std::ldexp(1.0, 503);
    const std::string mean_words = ", not a finite number below 2^496 in magnitude";
    // The expected text for a diagonal entry that is positive and finite but too small to divide
    // by, with the value printed through rounded_decimal.
    const auto tiny_diagonal = [](std::size_t c, double v) {
        return "`chol` of mixture component " + std::to_string(c) + " holds " + rounded_decimal(v, 3) +
               " on its diagonal, too small: the substitution of vectors within 2^497 overflows";
    };
    struct Case {
        std::size_t kind;
        std::function<void(Mixture&)> craft;
        std::string what;  // empty: accepted
    };
    // Shorthands for the form a case expects to find. std::get throws on a wrong kind index, so a
    // mismatch stops the test instead of changing another list.
    const auto diag = [](Mixture& m) -> Kernel::Diagonal& { return std::get<Kernel::Diagonal>(m.kernel.form); };
    const auto full = [](Mixture& m) -> Kernel::Full& { return std::get<Kernel::Full>(m.kernel.form); };
    const auto stat = [](Mixture& m) -> Kernel::Stationary& { return std::get<Kernel::Stationary>(m.kernel.form); };
    const auto vmf = [](Mixture& m) -> Kernel::Vmf& { return std::get<Kernel::Vmf>(m.kernel.form); };
    const auto watson = [](Mixture& m) -> Kernel::Watson& { return std::get<Kernel::Watson>(m.kernel.form); };
    const auto lr = [](Mixture& m) -> Kernel::LowRank& { return std::get<Kernel::LowRank>(m.kernel.form); };
    const auto fa = [](Mixture& m) -> Kernel::FactorAnalysis& {
        return std::get<Kernel::FactorAnalysis>(m.kernel.form);
    };
    // Worked numbers for the small diagonals: a row lies below 2^497, about 4.1e149, from a mean;
    // divided by 1e-160 that is 4.1e309, above the largest double of about 1.8e308, while 1e-150
    // gives 4.1e299. The low-rank cases change loads, noise or factor one at a time, which breaks
    // the match between them. Flipping the sign of one entry in a one-row loads keeps the row's
    // length, and the factor still fits; flipping one in m_chol does not.
    const Case cases[] = {
        // Log-weights: -inf for a component no leaf took.
        {0, [](Mixture& m) { m.logw[1] = kNan; },
         "`logw` of mixture component 1 holds NaN, not a finite number or -inf"},
        {0, [](Mixture& m) { m.logw[0] = kInf; },
         "`logw` of mixture component 0 holds inf, not a finite number or -inf"},
        {0, [](Mixture& m) { m.logw[0] = -kInf; }, ""},
        // Means within what the rows give; precisions above 0, however large.
        {0, [&](Mixture& m) { diag(m).means[1][0] = mean_bound; },
         // On 2^496, beside the largest mean below it: the digits that tell the two apart.
         "`means` of mixture component 1 holds " + rounded_apart(mean_bound, std::nextafter(mean_bound, 0.0)).first +
             mean_words},
        {0, [&](Mixture& m) { diag(m).means[1][0] = -std::nextafter(mean_bound, 0.0); }, ""},
        {0, [&](Mixture& m) { diag(m).inv_var[0][1] = -0.0; },
         "`inv_var` of mixture component 0 holds -0, not a positive finite number"},
        {0, [&](Mixture& m) { diag(m).inv_var[0][1] = 1e308; }, ""},
        // A factor's diagonal above 0, its entries within what the rows give.
        {1, [&](Mixture& m) { full(m).chol[1][1][1] = 0.0; },
         "`chol` of mixture component 1 holds 0, not a positive number below 2^503"},
        {1, [&](Mixture& m) { full(m).chol[1][1][0] = -factor_bound; },
         "`chol` of mixture component 1 holds " +
             rounded_apart(-factor_bound, -std::nextafter(factor_bound, 0.0)).first +
             ", not a finite number below 2^503 in magnitude"},
        {1, [&](Mixture& m) { full(m).chol[0][1][0] = -std::nextafter(factor_bound, 0.0); }, ""},
        {1, [&](Mixture& m) { full(m).means[0][1] = -kInf; },
         "`means` of mixture component 0 holds -inf" + mean_words},
        // A diagonal so small that the substitution of a row within the limit (below 2^497 from a mean) overflows.
        {1, [&](Mixture& m) { full(m).chol[0][0][0] = 5e-324; }, tiny_diagonal(0, 5e-324)},
        {1, [&](Mixture& m) { full(m).chol[1][1][1] = 1e-160; }, tiny_diagonal(1, 1e-160)},
        {1, [&](Mixture& m) { full(m).chol[1][1][1] = 1e-150; }, ""},
        // Levels, predictors, innovation variances, and the Toeplitz factor with its log-determinant.
        {2, [&](Mixture& m) { stat(m).means[1] = kNan; }, "`means` of mixture component 1 holds NaN" + mean_words},
        {2, [&](Mixture& m) { std::get<Cov::Ar>(stat(m).covs[0].form).phi[1][0] = kInf; },
         "`phi` of mixture component 0 holds inf, not a finite number"},
        {2, [&](Mixture& m) { std::get<Cov::Ar>(stat(m).covs[0].form).v[1] = -1.0; },
         "`v` of mixture component 0 holds -1, not a positive finite number"},
        {2, [&](Mixture& m) { std::get<Cov::Toeplitz>(stat(m).covs[1].form).logdet = kNan; },
         "`logdet` of mixture component 1 holds NaN, not a finite number"},
        {2, [&](Mixture& m) { std::get<Cov::Toeplitz>(stat(m).covs[1].form).chol[0][0] = -0.5; },
         "`chol` of mixture component 1 holds -0.5, not a positive number below 2^503"},
        {2, [&](Mixture& m) { std::get<Cov::Toeplitz>(stat(m).covs[1].form).chol[0][0] = 5e-324; },
         tiny_diagonal(1, 5e-324)},
        // Unit directions; concentrations within the heads' caps.
        {3, [&](Mixture& m) { vmf(m).means[0][1] = 2.5; },
         "`means` of mixture component 0 holds 2.5, not a number from -2 to 2"},
        {3, [&](Mixture& m) { vmf(m).kappas[1] = -1.0; },
         "`kappas` of mixture component 1 holds -1, not a number from 0 to 1000000"},
        {3, [&](Mixture& m) { vmf(m).kappas[1] = 2e6; },
         "`kappas` of mixture component 1 holds 2e+06, not a number from 0 to 1000000"},
        {3, [&](Mixture& m) { vmf(m).kappas = {0.0, 1e6}; }, ""},
        {4, [&](Mixture& m) { watson(m).kappas[0] = -10000.5; },
         "`kappas` of mixture component 0 holds -10000.5, not a number from -10000 to 10000"},
        {4, [&](Mixture& m) { watson(m).kappas = {-1e4, 1e4}; }, ""},
        // Noise precisions above 0, and a factor that factors what its rows and noise give.
        {5, [&](Mixture& m) { lr(m).inv_noise[0] = 0.0; },
         "`inv_noise` of mixture component 0 holds 0, not a positive finite number"},
        {5, [&](Mixture& m) { lr(m).m_chol[0][0][0] = -1.0; },
         "`m_chol` of mixture component 0 holds -1, not a positive finite number"},
        {5, [&](Mixture& m) { lr(m).loads[0][1][0] = 1e308; },
         "row 1 of `m_chol` of mixture component 0 does not factor the matrix `loads` and `inv_noise` give"},
        {5, [&](Mixture& m) { lr(m).m_chol[0][1][0] += 0.5; },
         "row 1 of `m_chol` of mixture component 0 does not factor the matrix `loads` and `inv_noise` give"},
        {5, [&](Mixture& m) { lr(m).inv_noise[0] *= 2.0; },
         "row 0 of `m_chol` of mixture component 0 does not factor the matrix `loads` and `inv_noise` give"},
        {5, [&](Mixture& m) { lr(m).loads[1][0][1] = -lr(m).loads[1][0][1]; }, ""},  // the same length
        {6, [&](Mixture& m) { fa(m).inv_noise[1][0] = kNan; },
         "`inv_noise` of mixture component 1 holds NaN, not a positive finite number"},
        {6, [&](Mixture& m) { fa(m).proj[1][0][1] *= 3.0; },
         "row 0 of `m_chol` of mixture component 1 does not factor the matrix `proj` and `inv_noise` give"},
        {6, [&](Mixture& m) { fa(m).inv_noise[0][1] *= 1.5; },
         "row 0 of `m_chol` of mixture component 0 does not factor the matrix `proj` and `inv_noise` give"},
        // A row of the right length turned: the labels change.
        {6, [&](Mixture& m) { fa(m).m_chol[0][1][0] = -fa(m).m_chol[0][1][0]; },
         "row 1 of `m_chol` of mixture component 0 does not factor the matrix `proj` and `inv_noise` give"},
    };
    for (const Case& c : cases) {
        Mixture m = base[c.kind];
        ASSERT_EQ(check_loaded(m, 2), std::nullopt);
        c.craft(m);
        // Cases with an empty text are accepted, so no message at all is expected for them.
        const std::optional<std::string> expected =
            c.what.empty() ? std::nullopt : std::optional<std::string>("corrupt model: " + c.what);
        EXPECT_EQ(check_loaded(m, 2), expected);
    }
    // The codes of a projection take their own bound; a limit that is not a positive finite number bounds nothing.
    Mixture m = base[0];
    // The third argument is the limit from which the bound on means is made. With 0.5 the bound is
    // 2^0 = 1 and 1.5 is refused; with 0.75 the same mean is accepted. Without the argument the
    // bound is the 2^496 used above.
    diag(m).means[0][0] = 1.5;
    EXPECT_EQ(check_loaded(m, 2, 0.75), std::nullopt);
    EXPECT_EQ(check_loaded(m, 2, 0.5),
              "corrupt model: `means` of mixture component 0 holds 1.5, not a finite number below 2^0 in magnitude");
    diag(m).means[0][0] = 1e308;
    // An infinite or NaN limit turns the bound off, so even 1e308 passes, but a mean must still be
    // finite, as the last expectation shows.
    EXPECT_EQ(check_loaded(m, 2, kInf), std::nullopt);
    EXPECT_EQ(check_loaded(m, 2, kNan), std::nullopt);
    diag(m).means[0][0] = kInf;
    EXPECT_EQ(check_loaded(m, 2, kInf),
              "corrupt model: `means` of mixture component 0 holds inf, not a finite number");
}

// The substitution bound of a factor: the comparison matrix's where it holds, the exact rows of |L^-1| where
// strong correlations compound the comparison past it (here 3 2^524 against the exact 2^524 + 2^22, within 2^525).
TEST(IoMixtureRecord, AFactorIsRefusedWhereTheSubstitutionCanOverflow) {
    using mixture::detail::solvable;
    // The exponent of the largest vector entry. A row of |L^-1| may sum to at most 2^525, so a
    // result stays within 2^496 2^525 = 2^1021, below the end of the double range near 2^1024.
    constexpr int k = 496;  // most 2^525
    const auto refused = [](double v) {
        return "`chol` of mixture component 0 holds " + rounded_decimal(v, 3) +
               " on its diagonal, too small: the substitution of vectors within 2^496 overflows";
    };
    // 1 x 1 factors, where the inverse is just the reciprocal: 2^-525 lands on the limit 2^525 and
    // passes, 2^-526 gives 2^526 and is refused, and the reciprocal of 5e-324 is beyond the double
    // range.
    EXPECT_EQ(solvable("chol", 0, {{5e-324}}, k), refused(5e-324));
    EXPECT_EQ(solvable("chol", 0, {{std::ldexp(1.0, -525)}}, k), std::nullopt);
    EXPECT_EQ(solvable("chol", 0, {{std::ldexp(1.0, -526)}}, k), refused(std::ldexp(1.0, -526)));
    const double b = std::ldexp(1.0, -22);
    // The signs cancel in the exact inverse. Row 1 of L^-1 is (-2^22, 2^22, 0); in row 2 the first
    // entry is -(2^502 - 2^480 2^22) 2^22 = 0, the second is -2^480 2^22 2^22 = -2^524 and the
    // third 2^22. The comparison matrix adds magnitudes instead, so its first entry is 2^525 and
    // the row comes to 3 2^524 and a little.
    const Matrix compounding = {{1.0, 0.0, 0.0}, {1.0, b, 0.0}, {std::ldexp(1.0, 502), std::ldexp(1.0, 480), b}};
    EXPECT_EQ(solvable("chol", 0, compounding, k), std::nullopt);
    Matrix past = compounding;
    // A quarter of the last diagonal entry makes the exact row four times as large, 2^526 + 2^24,
    // which is past the limit by either measure. The message names this entry.
    past[2][2] = b / 4.0;
    EXPECT_EQ(solvable("chol", 0, past, k), refused(b / 4.0));
}

// Random shapes around the fitted ones: whatever the check lets through scores rows of `dim` values with one score
// per component and no read outside a list (which the sanitizer build would report).
TEST(IoMixtureRecord, WhatPassesTheCheckScores) {
    constexpr std::size_t d = 3;
    SplitMix64 g(23);
    // Three of the twelve draws change the size, by one up, one down or to nothing; the others set
    // it to n. The guard in case 1 keeps n - 1 from wrapping when the list is meant to be empty.
    // Grown lists get zeros or empty rows.
    auto resize = [&](auto& list, std::size_t n) {
        // Mostly right, sometimes one more, one fewer or empty.
        switch (g.below(12)) {
            case 0: list.resize(n + 1); break;
            case 1: list.resize(n == 0 ? 0 : n - 1); break;
            case 2: list.clear(); break;
            default: list.resize(n);
        }
    };
    std::size_t passed = 0;
    std::size_t refused = 0;
    for (int round = 0; round < 3000; ++round) {
        // fitted returns a temporary list; the chosen mixture is copied out before it goes away,
        // so each round starts from an unchanged one.
        Mixture m = fitted(d)[g.below(7)];
        // Taken before logw is resized: the other lists are sized around the original count, so a
        // changed logw disagrees with them.
        const std::size_t k = m.logw.size();
        resize(m.logw, k);
        std::visit(
            [&](auto& ker) {
                using K = std::decay_t<decltype(ker)>;
                resize(ker.means, k);
                // Stationary means are plain numbers, with no rows to resize, so the branch has to
                // be settled at compile time; the other families take the else part.
                if constexpr (std::is_same_v<K, Kernel::Stationary>) {
                    resize(ker.covs, k);
                    for (Cov& c : ker.covs) {
                        if (auto* a = std::get_if<Cov::Ar>(&c.form)) {
                            resize(a->phi, a->phi.size());
                            // Row j of phi should hold j values, so row 0 is meant to be empty.
                            for (std::size_t j = 0; j < a->phi.size(); ++j) resize(a->phi[j], j);
                            resize(a->v, a->v.size());
                        } else {
                            auto& t = std::get<Cov::Toeplitz>(c.form);
                            resize(t.chol, d);
                            for (auto& row : t.chol) resize(row, d);
                        }
                    }
                } else {
                    for (auto& mu : ker.means) resize(mu, d);
                }
                if constexpr (std::is_same_v<K, Kernel::Diagonal>) {
                    resize(ker.inv_var, k);
                    for (auto& row : ker.inv_var) resize(row, d);
                } else if constexpr (std::is_same_v<K, Kernel::Full>) {
                    resize(ker.chol, k);
                    for (auto& l : ker.chol) {
                        resize(l, d);
                        for (auto& row : l) resize(row, d);
                    }
                } else if constexpr (std::is_same_v<K, Kernel::Vmf> || std::is_same_v<K, Kernel::Watson>) {
                    resize(ker.kappas, k);
                } else if constexpr (std::is_same_v<K, Kernel::LowRank> || std::is_same_v<K, Kernel::FactorAnalysis>) {
                    // loads and proj have the same type, so one reference lets both families share
                    // the code below. The return type is spelled out because the lambda would
                    // otherwise return a copy, to which auto& could not bind.
                    auto& rows_of = [&]() -> std::vector<Matrix>& {
                        if constexpr (std::is_same_v<K, Kernel::LowRank>) {
                            return ker.loads;
                        } else {
                            return ker.proj;
                        }
                    }();
                    resize(rows_of, k);
                    resize(ker.m_chol, k);
                    resize(ker.inv_noise, k);
                    for (std::size_t c = 0; c < rows_of.size(); ++c) {
                        // The rank before this component's rows are resized. m_chol is sized
                        // around it as well, so the two agree unless one of them is changed.
                        const std::size_t q = rows_of[c].size();
                        resize(rows_of[c], q);
                        for (auto& row : rows_of[c]) resize(row, d);
                        // m_chol was resized apart from rows_of and may be shorter, so c can lie
                        // past its end.
                        if (c < ker.m_chol.size()) {
                            resize(ker.m_chol[c], q);
                            for (auto& row : ker.m_chol[c]) resize(row, q);
                        }
                    }
                    // In FactorAnalysis inv_noise holds a row per component; in LowRank it holds
                    // one number each, with nothing further to resize.
                    if constexpr (std::is_same_v<K, Kernel::FactorAnalysis>) {
                        for (auto& row : ker.inv_noise) resize(row, d);
                    }
                }
            },
            m.kernel.form);
        if (check_loaded(m, d)) {
            ++refused;
            continue;
        }
        ++passed;
        std::vector<double> scores;
        // The row has d = 3 values, and both precisions are scored. scores starts out empty, so
        // log_joint has to give it its size.
        m.log_joint<double>(std::vector<double>{0.5, -1.0, 2.0}, scores);
        EXPECT_EQ(scores.size(), m.logw.size());
        m.log_joint<float>(std::vector<float>{0.5f, -1.0f, 2.0f}, scores);
        EXPECT_EQ(scores.size(), m.logw.size());
    }
    // The fixture reaches both answers.
    EXPECT_GT(passed, 100u);
    EXPECT_GT(refused, 100u);
}

}  // namespace
}  // namespace sorvan::io
