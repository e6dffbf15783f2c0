/*
 * Checks the CBOR form in which a clustering Kind, its Method and its Linkage are stored. Expected
 * bytes are put together by hand from small helpers, so writer and reader are each held to a fixed
 * layout and not merely to one another. The tests start with the writer's exact bytes and a round
 * trip, go on to looser forms that only the reader takes, then pin the text of failures, the
 * nesting levels a read needs and the place of the kind inside the state envelope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "io_bytes.hpp"
#include "io_check.hpp"
#include "sorvan/io/envelope.hpp"
#include "sorvan/io/method_record.hpp"

namespace sorvan::io {
namespace {

using namespace testing;

// A short text item: its head, then its bytes.
Bytes t(std::string_view s) { return cat({Bytes{static_cast<std::uint8_t>(0x60 + s.size())}, text_bytes(s)}); }

// {"Parametric": method}
Bytes parametric(const Bytes& method) { return cat({hex("a1"), t("Parametric"), method}); }
// {name: body}
Bytes variant(std::string_view name, const Bytes& body) { return cat({hex("a1"), t(name), body}); }

// Gives the key and its value without a map head, as they stand inside an enclosing map, while
// kind_value below gives the value alone, where read_kind starts. For ScaleSpace the entry is 5
// bytes of key and 11 of name.
Bytes kind_entry(const Kind& k) {
    Bytes out;
    CborSink sink(out);
    RecordWriter w(sink);
    write_kind_field(w, k);
    // The buffer is returned while the sink still lives and without a flush, so both helpers rely
    // on the writer having put its bytes into it by now.
    return out;
}

Bytes kind_value(const Kind& k) {
    Bytes out;
    CborSink sink(out);
    RecordWriter w(sink);
    write_kind(w, k);
    return out;
}

// read_kind that also checks the value was consumed exactly: nothing of it is left for the enclosing record.
auto read_whole(std::size_t size) {
    // The size is captured by value because the lambda outlives this call; each run checks the
    // reader it is given.
    return [size](RecordReader& r) {
        Result<Kind> k = read_kind(r);
        // Checked after a success only, as a failed read may stop anywhere inside the value. An
        // offset below the size would mean a tail was left behind, such as the ff that closes an
        // indefinite array, and the next field of an enclosing record would then start on it.
        if (k.ok()) {
            EXPECT_EQ(r.offset(), size);
        }
        return k;
    };
}

// Builds the text of a failure that carries no offset, shown as None. The message is pasted in
// unescaped, so a case whose message quotes a string has to write the backslashes itself, as the
// one for the body 61 33 does.
std::string failure(std::string_view message) {
    return "deserialize failed: Semantic(None, \"" + std::string(message) + "\")";
}

const Kind kKMeans = Kind::Parametric{Method::KMeans{}};

// Renaming or reordering fields in both writer and reader would still round-trip, so only literal
// bytes pin the stored layout: a bare name for a variant without settings, else a one-pair map
// from the name to its fields in a fixed order.
TEST(IoMethodRecord, WriterGivesTheDocumentedBytes) {
    struct Case {
        Kind kind;
        Bytes bytes;
    };
    const Bytes key = hex("64 6b 69 6e 64");
    // The first eight entries must keep their places, since sizes are checked by index below. The
    // widths to watch: 0.1 has no exact shorter form and takes fb with eight bytes; 65520 is above
    // the largest half-precision number, 65504, so it takes fa with four; -0.0 fits a half and
    // keeps its sign as f9 80 00. Counts up to 23 sit in the head, so 23 is 17, while 24 needs a
    // byte of its own, 18 18, and 256 needs two, 19 01 00.
    const Case cases[] = {
        {kKMeans, hex("64 6b 69 6e 64 a1 6a 50 61 72 61 6d 65 74 72 69 63 66 4b 4d 65 61 6e 73")},
        {Kind::ScaleSpace{}, hex("64 6b 69 6e 64 6a 53 63 61 6c 65 53 70 61 63 65")},
        {Kind::Parametric{Method::Mppca{2}},
         hex("64 6b 69 6e 64 a1 6a 50 61 72 61 6d 65 74 72 69 63 a1 65 4d 70 70 63 61 a1 64 72 61 6e 6b 02")},
        {Kind::Parametric{Method::FuzzyCMeans{2.0}},
         cat({key, parametric(hex("a1 6b 46 75 7a 7a 79 43 4d 65 61 6e 73 "
                                  "a1 69 66 75 7a 7a 69 66 69 65 72 f9 40 00"))})},
        {Kind::Parametric{Method::Agglomerative{Linkage::Median}},
         cat({key, parametric(cat({hex("a1"), t("Agglomerative"),
                                   hex("a1 67 6c 69 6e 6b 61 67 65 66 4d 65 64 69 61 6e")}))})},
        {Kind::Parametric{Method::Leiden{1.0, false, 0.0, 0.0, 2}},
         cat({key, parametric(cat({hex("a1 66 4c 65 69 64 65 6e a5"), t("resolution"), hex("f9 3c 00"), t("cpm"),
                                   hex("f4"), t("cov_weight"), hex("f9 00 00"), t("tangent_weight"), hex("f9 00 00"),
                                   t("tangent_rank"), hex("02")}))})},
        {Kind::Hdbscan{0, 5, 0}, cat({hex("64 6b 69 6e 64 a1 67 48 64 62 73 63 61 6e a3"), t("min_samples"), hex("00"),
                                      t("min_cluster_size"), hex("05"), t("graph_degree"), hex("00")})},
        {Kind::DcDist{DcObjective::Median, 0, 0},
         cat({hex("64 6b 69 6e 64 a1 66 44 63 44 69 73 74 a3"), t("objective"), t("Median"), t("min_samples"),
              hex("00"), t("graph_degree"), hex("00")})},
        // The linkage Ward is written as the method Ward is, inside the Agglomerative map.
        {Kind::Parametric{Method::Agglomerative{Linkage::Ward}},
         cat({key, parametric(cat({hex("a1"), t("Agglomerative"), hex("a1"), t("linkage"), t("Ward")}))})},
        {Kind::Parametric{Method::Ward{}}, cat({key, parametric(t("Ward"))})},
        // Floats in their narrowest exact width, counts in their shortest head, cpm true as f5.
        {Kind::Parametric{Method::Leiden{0.1, true, 65520.0, -0.0, 24}},
         cat({key, parametric(cat({hex("a1 66 4c 65 69 64 65 6e a5"), t("resolution"),
                                   hex("fb 3f b9 99 99 99 99 99 9a"), t("cpm"), hex("f5"), t("cov_weight"),
                                   hex("fa 47 7f f0 00"), t("tangent_weight"), hex("f9 80 00"), t("tangent_rank"),
                                   hex("18 18")}))})},
        {Kind::Parametric{Method::Mfa{23}},
         cat({key, parametric(cat({hex("a1"), t("Mfa"), hex("a1"), t("rank"), hex("17")}))})},
        {Kind::Hdbscan{24, 256, std::numeric_limits<std::uint64_t>::max()},
         cat({key, hex("a1 67 48 64 62 73 63 61 6e a3"), t("min_samples"), hex("18 18"), t("min_cluster_size"),
              hex("19 01 00"), t("graph_degree"), hex("1b ff ff ff ff ff ff ff ff")})},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_of(kind_entry(c.kind)), hex_of(c.bytes));
    // Guards the hand-written bytes themselves, for KMeans, ScaleSpace and Mppca. The KMeans entry
    // counts 5 for the key, 1 for the map head, 11 for Parametric and 7 for KMeans, 24 in all.
    const std::size_t documented_sizes[] = {24, 16, 31};
    for (std::size_t i = 0; i < std::size(documented_sizes); ++i) {
        EXPECT_EQ(cases[i].bytes.size(), documented_sizes[i]);
    }
    // Leiden, Hdbscan and DcDist with all their fields. For DcDist, 5 for the key, 1 and 7 for the
    // map head and name, 1 for the inner head, 17 for objective with Median, 13 for min_samples
    // and 14 for graph_degree give 58.
    EXPECT_EQ(cases[5].bytes.size(), 91u);
    EXPECT_EQ(cases[6].bytes.size(), 60u);
    EXPECT_EQ(cases[7].bytes.size(), 58u);
}

// Every variant with settings away from their defaults: read back from its own bytes, on both byte sources, it is
// the value written, and writing it again gives the same bytes (so -0.0, NaN and the infinities keep their bits).
TEST(IoMethodRecord, EveryVariantReadsBackAsWritten) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each method but Agglomerative stands here, and the loop below adds that one once per
    // linkage. Leiden comes twice, so that NaN, both infinities, -0.0 and a double-width 1e300
    // pass through its float fields.
    std::vector<Method> methods = {
        Method::KMeans{},          Method::XMeans{},
        Method::Gmm{},             Method::GmmFull{},
        Method::Ward{},            Method::Spectral{},
        Method::Leiden{0.1, true, -0.0, inf, 1u << 20},
        Method::Leiden{nan, false, 1e300, -inf, 0},
        Method::KMedoids{},        Method::FuzzyCMeans{1.5},
        Method::SphericalKMeans{}, Method::Movmf{},
        Method::Watson{},          Method::GmmToeplitz{},
        Method::GmmToeplitzFull{}, Method::GmmToeplitzGs{},
        Method::Mppca{std::numeric_limits<std::uint64_t>::max()},
        Method::Mfa{0},            Method::Hyperbolic{},
    };
    for (const Linkage l : {Linkage::Average, Linkage::Weighted, Linkage::Centroid, Linkage::Median, Linkage::Ward}) {
        methods.push_back(Method::Agglomerative{l});
    }
    std::vector<Kind> kinds = {Kind::Hdbscan{7, 0, 3}, Kind::DcDist{DcObjective::Center, 1, 2},
                               Kind::DcDist{DcObjective::Median, 0, 1u << 31}, Kind::ScaleSpace{}};
    for (const Method& m : methods) kinds.push_back(Kind::Parametric{m});

    // One flag per method tag, so a variant added to Method without an entry in the list above
    // leaves its flag false and fails the count at the end. Kinds that are not Parametric give a
    // null method() and set no flag.
    std::vector<bool> tags_seen(METHOD_VARIANTS);
    for (const Kind& k : kinds) {
        if (const Method* m = k.method()) tags_seen[m->tag()] = true;
        const Bytes bytes = kind_value(k);
        RecordReader raw(bytes);
        const Result<Kind> raw_read = read_whole(bytes.size())(raw);
        ASSERT_TRUE(raw_read.ok()) << outcome(raw_read) << " " << hex_of(bytes);
        // Comparing bytes and not values also covers the entry with a NaN, which is unequal to
        // itself.
        EXPECT_EQ(hex_of(kind_value(*raw_read)), hex_of(bytes));
        // NaN makes a Kind unequal to its own copy, so value comparison is left out for the one
        // Leiden entry whose resolution is NaN. The order of the three conditions matters:
        // method() may be null, and std::get throws when the method is not Leiden.
        const bool has_nan = k.method() && k.method()->is<Method::Leiden>() &&
                             std::isnan(std::get<Method::Leiden>(k.method()->value).resolution);
        if (!has_nan) {
            EXPECT_TRUE(*raw_read == k) << hex_of(bytes);
            EXPECT_TRUE(*read_both(bytes, read_whole(bytes.size())) == k) << hex_of(bytes);
        }
    }
    EXPECT_EQ(std::count(tags_seen.begin(), tags_seen.end(), false), 0);
}

// Forms the writer never produces that the readers take: each gives the same value as the canonical bytes.
TEST(IoMethodRecord, ReaderAcceptsTheOtherForms) {
    struct Case {
        Bytes cbor;
        Kind kind;
    };
    // The fields in the reverse of the writer's order; reading matches them by name, so the same
    // kind must come out.
    const Bytes hdbscan_map =
        cat({hex("a3"), t("graph_degree"), hex("00"), t("min_cluster_size"), hex("05"), t("min_samples"), hex("00")});
    // f6 and f7 are null and undefined, both taken as the empty data of a variant without
    // settings. Tags before a value or a name are dropped, while c2 before a byte string in a
    // count's place makes a big number, so c2 41 03 is 3. In 83 a1 Center f6 c2 41 03 c1 0a the
    // objective is a one-pair map, then come 3 and a tagged 10. An array body is matched by
    // position, 9f needs its ff, and unknown fields or surplus elements are read through, whatever
    // they nest.
    const Case cases[] = {
        {cat({hex("a1"), t("ScaleSpace"), hex("f6")}), Kind::ScaleSpace{}},
        {cat({hex("a1 4a"), text_bytes("ScaleSpace"), hex("f7")}), Kind::ScaleSpace{}},  // a byte-string key
        {variant("Hdbscan", hdbscan_map), Kind::Hdbscan{0, 5, 0}},
        {hex("a1 67 48 64 62 73 63 61 6e 83 00 05 00"), Kind::Hdbscan{0, 5, 0}},  // element 0 is min_samples
        {variant("DcDist", cat({hex("83"), t("Median"), hex("03 0a")})), Kind::DcDist{DcObjective::Median, 3, 10}},
        {variant("DcDist", cat({hex("83 a1"), t("Center"), hex("f6 c2 41 03 c1 0a")})),
         Kind::DcDist{DcObjective::Center, 3, 10}},  // {"Center": null}, a big number and a tagged count
        {variant("Hdbscan", cat({hex("a4"), t("min_samples"), hex("00"), t("min_cluster_size"), hex("05"),
                                 t("graph_degree"), hex("00"), t("alpha"), hex("82 01 02")})),
         Kind::Hdbscan{0, 5, 0}},
        {variant("Hdbscan", hex("83 1b ff ff ff ff ff ff ff ff c2 48 ff ff ff ff ff ff ff ff 00")),
         Kind::Hdbscan{~std::uint64_t{0}, ~std::uint64_t{0}, 0}},  // counts at the top of their range
        {cat({hex("c1 a1 c2"), t("Parametric"), hex("c3"), t("KMeans")}), kKMeans},  // tags before value and names
        {parametric(t("KMeans")), kKMeans},
        {parametric(cat({hex("a1 46"), text_bytes("KMeans"), hex("f6")})), kKMeans},
        {parametric(cat({hex("a1"), t("Watson"), hex("f6")})), Kind::Parametric{Method::Watson{}}},
        {parametric(variant("Mppca", cat({hex("a1"), t("rank"), hex("02")}))), Kind::Parametric{Method::Mppca{2}}},
        {parametric(variant("Leiden", cat({hex("a5"), t("tangent_rank"), hex("03"), t("cpm"), hex("f5"),
                                           t("cov_weight"), hex("f9 38 00"), t("tangent_weight"), hex("f9 34 00"),
                                           t("resolution"), hex("f9 3c 00")}))),
         Kind::Parametric{Method::Leiden{1.0, true, 0.5, 0.25, 3}}},
        {parametric(variant("Leiden", hex("85 f9 3c 00 f5 f9 38 00 f9 34 00 04"))),
         Kind::Parametric{Method::Leiden{1.0, true, 0.5, 0.25, 4}}},
        {parametric(variant("FuzzyCMeans", cat({hex("a1"), t("fuzzifier"), hex("fa 40 00 00 00")}))),
         Kind::Parametric{Method::FuzzyCMeans{2.0}}},
        {parametric(variant("FuzzyCMeans", hex("81 fb 40 00 00 00 00 00 00 00"))),
         Kind::Parametric{Method::FuzzyCMeans{2.0}}},
        {parametric(variant("Mppca", hex("81 03"))), Kind::Parametric{Method::Mppca{3}}},
        {parametric(variant("Mfa", hex("81 00"))), Kind::Parametric{Method::Mfa{0}}},
        {parametric(variant("Mfa", hex("81 c1 07"))), Kind::Parametric{Method::Mfa{7}}},
        {parametric(variant("Mfa", hex("9f 07 ff"))), Kind::Parametric{Method::Mfa{7}}},  // break consumed
        {parametric(variant("Mppca", hex("83 03 a1 00 81 f6 9f ff"))), Kind::Parametric{Method::Mppca{3}}},  // surplus
        {parametric(variant("Mppca", cat({hex("bf"), t("rank"), hex("05 ff")}))), Kind::Parametric{Method::Mppca{5}}},
        {parametric(variant("Mfa", cat({hex("a2"), t("Rank"), hex("09"), t("rank"), hex("04")}))),
         Kind::Parametric{Method::Mfa{4}}},
        {parametric(variant("Mppca", cat({hex("a2"), t("rank"), hex("02"), t("extra"), hex("83 01 a1"), t("k"),
                                          hex("82 f6 f7"), t("text")}))),
         Kind::Parametric{Method::Mppca{2}}},
        {parametric(variant("Agglomerative", cat({hex("81"), t("Average")}))),
         Kind::Parametric{Method::Agglomerative{Linkage::Average}}},
        {parametric(variant("Agglomerative", cat({hex("a1"), t("linkage"), hex("c0"), t("Ward")}))),
         Kind::Parametric{Method::Agglomerative{Linkage::Ward}}},
        {parametric(variant("Agglomerative", cat({hex("a1"), t("linkage"), hex("a1"), t("Centroid"), hex("f6")}))),
         Kind::Parametric{Method::Agglomerative{Linkage::Centroid}}},
        {parametric(variant("Agglomerative", cat({hex("a1"), t("linkage"), t("Median")}))),
         Kind::Parametric{Method::Agglomerative{Linkage::Median}}},
        // A bare name of a variant with data takes its data from the next item; the writer never writes it.
        {cat({t("Hdbscan"), hex("83 00 05 00")}), Kind::Hdbscan{0, 5, 0}},
    };
    for (const Case& c : cases) {
        const auto r = read_both(c.cbor, read_whole(c.cbor.size()));
        ASSERT_TRUE(r.ok()) << outcome(r) << " " << hex_of(c.cbor);
        EXPECT_TRUE(*r == c.kind) << hex_of(c.cbor);
    }
    // NaN and the infinities pass as they are.
    const Bytes leiden = parametric(variant("Leiden", hex("85 f9 7e 00 f4 f9 7c 00 f9 fc 00 00")));
    // Returns the rewritten bytes as text instead of the Kind, because two results that hold a NaN
    // could not be compared by value.
    const auto rewritten = [](RecordReader& rr) -> Result<std::string> {
        Result<Kind> k = read_kind(rr);
        if (!k) return std::move(k).error();
        return hex_of(kind_value(*k));
    };
    EXPECT_TRUE(read_both(leiden, rewritten).ok());  // both sources agree, bit for bit
    RecordReader raw(leiden);
    const Result<Kind> r = read_kind(raw);
    ASSERT_TRUE(r.ok());
    // The array form is positional, so 85 f9 7e 00 f4 f9 7c 00 f9 fc 00 00 is a NaN resolution,
    // cpm false, infinite cov_weight, negative infinite tangent_weight and rank 0.
    const auto& l = std::get<Method::Leiden>(r->method()->value);
    EXPECT_TRUE(std::isnan(l.resolution));
    EXPECT_EQ(l.cov_weight, std::numeric_limits<double>::infinity());
    EXPECT_EQ(l.tangent_weight, -std::numeric_limits<double>::infinity());
}

// Each case fails at the kind level: at its selector, at the name, or in the body of Hdbscan or
// DcDist. The exact text matters, down to the quotes and the order of the listed names.
TEST(IoMethodRecord, HeadSelectorFailures) {
    struct Case {
        Bytes cbor;
        std::string message;
    };
    const std::string kinds = "one of `Parametric`, `Hdbscan`, `DcDist`, `ScaleSpace`";
    // A bare pair without a map head, so the head a case writes must count it: a2 with one more
    // pair, a3 with two. Which pair is left out decides the field reported.
    const Bytes hdbscan_tail = cat({t("graph_degree"), hex("00")});
    const std::string dc_dist_empty = failure("invalid length 0, expected struct variant Kind::DcDist with 3 elements");
    // A text name that is not UTF-8 fails as Syntax with the offset of the string's head, 1 after
    // a1 and 2 after a1 c1; in a byte string the bad byte becomes U+FFFD and the name is merely
    // unknown. That literal is split before A because A would be read as another hex digit of the
    // escape. c2 49 01 and eight zeros is 2^64, one past the largest count, and the 17-byte number
    // 2^128 fails with another text. A negative count fails even when written as a big number.
    const Case cases[] = {
        {t("hdbscan"), failure("unknown variant `hdbscan`, expected " + kinds)},
        {cat({hex("4a"), text_bytes("ScaleSpace")}), failure("invalid type: bytes, expected enum")},
        {hex("01"), failure("invalid type: integer `1`, expected enum")},
        {hex("80"), failure("invalid type: sequence, expected enum")},
        {cat({hex("a2"), t("ScaleSpace"), hex("f6"), t("Hdbscan"), hex("f6")}),
         failure("invalid type: map, expected enum")},
        {cat({hex("bf"), t("ScaleSpace"), hex("f6 ff")}), failure("invalid type: map, expected enum")},
        {cat({hex("a1"), t("ScaleSpace"), hex("00")}), failure("invalid type: integer `0`, expected unit variant")},
        {hex("a1 00 f6"), failure("invalid type: integer `0`, expected str or bytes")},
        {hex("a1 62 ff 41 f6"), "deserialize failed: Syntax(1)"},  // a text name that is not UTF-8
        {hex("a1 c1 62 ff 41 f6"), "deserialize failed: Syntax(2)"},
        {hex("a1 42 ff 41 f6"), failure("unknown variant `\xef\xbf\xbd" "A`, expected " + kinds)},
        {variant("Hdbscan", hex("82 00 05")),
         failure("invalid length 2, expected struct variant Kind::Hdbscan with 3 elements")},
        {variant("DcDist", hex("80")), dc_dist_empty},
        {variant("DcDist", hex("9f ff")), dc_dist_empty},
        {variant("Hdbscan", cat({hex("a2"), t("min_cluster_size"), hex("05"), hdbscan_tail})),
         failure("missing field `min_samples`")},
        {variant("Hdbscan", cat({hex("a2"), t("min_samples"), hex("05"), hdbscan_tail})),
         failure("missing field `min_cluster_size`")},
        {variant("DcDist", cat({hex("a2"), t("min_samples"), hex("01"), hdbscan_tail})),
         failure("missing field `objective`")},
        // The second value is not read: it would fail otherwise.
        {variant("DcDist", cat({hex("a2"), t("objective"), t("Center"), t("objective"), hex("1c")})),
         failure("duplicate field `objective`")},
        {variant("Hdbscan", cat({hex("83 20 05 00")})), failure("unexpected negative integer")},
        {variant("Hdbscan", cat({hex("a1"), t("graph_degree"), hex("f9 40 00")})),
         failure("invalid type: floating point `2.0`, expected integer")},
        {variant("Hdbscan", hex("83 c2 49 01 00 00 00 00 00 00 00 00 00 00")), failure("integer too large")},
        {variant("Hdbscan", cat({hex("83 c2 51 01"), Bytes(16, 0), hex("00 00")})), failure("bigint too large")},
        {variant("Hdbscan", hex("83 c3 41 00 00 00")), failure("unexpected negative integer")},
        {variant("Hdbscan", hex("83 c2 01 00 00")), failure("invalid type: integer `1`, expected bytes")},
        {variant("Hdbscan", hex("05")), failure("invalid type: integer `5`, expected struct variant Kind::Hdbscan")},
        {variant("DcDist", hex("f6")), failure("invalid type: Option value, expected struct variant Kind::DcDist")},
        {variant("Hdbscan", hex("43 00 05 00")),
         failure("invalid type: byte array, expected struct variant Kind::Hdbscan")},
        {variant("Hdbscan", cat({hex("c0 a3"), t("min_samples"), hex("00"), t("min_cluster_size"), hex("05"),
                                 hdbscan_tail})),
         failure("invalid type: enum, expected struct variant Kind::Hdbscan")},
        {variant("DcDist", cat({hex("83"), t("median"), hex("00 00")})),
         failure("unknown variant `median`, expected `Center` or `Median`")},
        {variant("DcDist", cat({hex("83"), t(""), hex("00 00")})),
         failure("unknown variant ``, expected `Center` or `Median`")},
        {variant("DcDist", hex("83 46 4d 65 64 69 61 6e 00 00")), failure("invalid type: bytes, expected enum")},
        {variant("DcDist", hex("83 a2 00 00 01 01 00 00")), failure("invalid type: map, expected enum")},
        // Input that ends inside the value.
        {variant("Hdbscan", hex("83 00 05")), kEof},
        {t("Parametric"), kEof},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome_of(c.cbor, read_kind), c.message) << hex_of(c.cbor);
}

TEST(IoMethodRecord, MethodFailures) {
    struct Case {
        Bytes body;  // the method record under {"Parametric": ...}
        std::string message;
    };
    // The names in the order in which the failure text lists them; a new or moved variant changes
    // this string and with it each case that ends on it.
    const std::string methods =
        "one of `KMeans`, `XMeans`, `Gmm`, `GmmFull`, `Ward`, `Agglomerative`, `Spectral`, `Leiden`, `KMedoids`, "
        "`FuzzyCMeans`, `SphericalKMeans`, `Movmf`, `Watson`, `GmmToeplitz`, `GmmToeplitzFull`, `GmmToeplitzGs`, "
        "`Mppca`, `Mfa`, `Hyperbolic`";
    const std::string linkages = "one of `Average`, `Weighted`, `Centroid`, `Median`, `Ward`";
    const std::string mfa = "struct variant Method::Mfa";
    auto mfa_body = [&](std::string_view found) {
        return failure("invalid type: " + std::string(found) + ", expected " + mfa);
    };
    // The array form with one element puts the value under test straight in the linkage position,
    // so a failure comes from the linkage and not from a field name.
    auto linkage = [](const Bytes& value) { return variant("Agglomerative", cat({hex("81"), value})); };
    // Negative heads hold -1 - n: 22 is -3, and 3b with 2^63 is -9223372036854775809, which no
    // longer fits 64 bits and is reported as i128. Big numbers are reported as u128 or i128 even
    // when small, so c2 41 01 is 1 as u128, and c3 over sixteen ff bytes fits neither. A body
    // behind the tag c1 is reported as enum. An unknown field's value is still parsed, so f0 or a
    // stray ff inside it fails the record.
    const Case cases[] = {
        {t("kmeans"), failure("unknown variant `kmeans`, expected " + methods)},
        {cat({hex("46"), text_bytes("KMeans")}), failure("invalid type: bytes, expected enum")},
        {cat({hex("bf"), t("KMeans"), hex("f6 ff")}), failure("invalid type: map, expected enum")},
        {cat({hex("a2"), t("KMeans"), hex("f6"), t("Gmm"), hex("f6")}), failure("invalid type: map, expected enum")},
        {variant("FuzzyCMeans", cat({hex("a1"), t("fuzzifier"), hex("02")})),
         failure("invalid type: integer `2`, expected float")},
        {variant("FuzzyCMeans", hex("a0")), failure("missing field `fuzzifier`")},
        {variant("Leiden", cat({hex("a1"), t("resolution"), hex("f9 3c 00")})), failure("missing field `cpm`")},
        {variant("Mppca", cat({hex("a2"), t("rank"), hex("02"), t("rank"), hex("03")})),
         failure("duplicate field `rank`")},
        {variant("Mppca", cat({hex("a1"), t("fuzzifier"), hex("f9 40 00")})), failure("missing field `rank`")},
        {variant("Mfa", cat({hex("a1"), t("rank"), hex("20")})), failure("unexpected negative integer")},
        {variant("Mfa", cat({hex("a1"), t("rank"), hex("f9 40 00")})),
         failure("invalid type: floating point `2.0`, expected integer")},
        {variant("Mfa", cat({hex("a2"), t("x"), hex("f0"), t("rank"), hex("01")})),
         failure("invalid type: simple, expected known simple value")},
        {variant("Mfa", cat({hex("a2"), t("x"), hex("81 ff"), t("rank"), hex("01")})),
         failure("invalid type: break, expected non-break")},
        {variant("Mfa", hex("a1 00 01")), failure("invalid type: integer `0`, expected str or bytes")},
        {variant("Leiden", hex("85 f5 f9 3c 00 f9 38 00 f9 34 00 04")),
         failure("invalid type: boolean `true`, expected float")},
        {variant("Leiden", hex("82 f9 3c 00 f5")),
         failure("invalid length 2, expected struct variant Method::Leiden with 5 elements")},
        {variant("FuzzyCMeans", hex("80")),
         failure("invalid length 0, expected struct variant Method::FuzzyCMeans with 1 element")},
        {variant("FuzzyCMeans", hex("81 02")), failure("invalid type: integer `2`, expected float")},
        {variant("Mppca", hex("81 20")), failure("unexpected negative integer")},
        {variant("Mfa", hex("9f ff")), failure("invalid length 0, expected struct variant Method::Mfa with 1 element")},
        // A body of every other kind.
        {variant("Mfa", hex("03")), mfa_body("integer `3`")},
        {variant("Mfa", hex("22")), mfa_body("integer `-3`")},
        {variant("Mfa", hex("f9 41 00")), mfa_body("floating point `2.5`")},
        {variant("Mfa", hex("fb 40 00 00 00 00 00 00 00")), mfa_body("floating point `2.0`")},
        {variant("Mfa", hex("f4")), mfa_body("boolean `false`")},
        {variant("Mfa", hex("f6")), mfa_body("Option value")},
        {variant("Mfa", hex("f7")), mfa_body("Option value")},
        {variant("Mfa", hex("41 03")), mfa_body("byte array")},
        {variant("Mfa", cat({hex("59 13 88"), Bytes(5000, 3)})), mfa_body("byte array")},
        {variant("Mfa", hex("61 33")), mfa_body("string \\\"3\\\"")},
        {variant("Mfa", hex("c1 03")), mfa_body("enum")},
        {variant("Mfa", hex("c2 41 01")), mfa_body("integer `1` as u128")},
        {variant("Mfa", hex("c3 41 00")), mfa_body("integer `-1` as i128")},
        {variant("Mfa", hex("3b 80 00 00 00 00 00 00 00")), mfa_body("integer `-9223372036854775809` as i128")},
        {variant("Mfa", cat({hex("c3 50"), Bytes(16, 0xff)})), failure("integer too large")},
        {variant("Mfa", hex("f0")), failure("invalid type: simple, expected known simple value")},
        {variant("Mfa", hex("ff")), failure("invalid type: break, expected non-break")},
        // Linkage values.
        {linkage(hex("03")), failure("invalid type: integer `3`, expected enum")},
        {linkage(hex("02")), failure("invalid type: integer `2`, expected enum")},
        {linkage(hex("f6")), failure("invalid type: null, expected enum")},
        {linkage(t("median")), failure("unknown variant `median`, expected " + linkages)},
        {linkage(t("MEDIAN")), failure("unknown variant `MEDIAN`, expected " + linkages)},
        {linkage(t(" Median")), failure("unknown variant ` Median`, expected " + linkages)},
        {linkage(t("Median ")), failure("unknown variant `Median `, expected " + linkages)},
        {linkage(hex("46 4d 65 64 69 61 6e")), failure("invalid type: bytes, expected enum")},
        {linkage(hex("a0")), failure("invalid type: map, expected enum")},
        {linkage(cat({hex("a2"), t("Ward"), hex("f6"), t("Median"), hex("f6")})),
         failure("invalid type: map, expected enum")},
        {linkage(cat({hex("bf"), t("Ward"), hex("f6 ff")})), failure("invalid type: map, expected enum")},
        {linkage(hex("7f 64 57 61 72 64 ff")), failure("invalid type: string, expected str or bytes")},
        {linkage(cat({hex("79 10 01"), Bytes(4097, 'W')})), failure("invalid type: string, expected str or bytes")},
        {linkage(hex("a1 42 ff 41 f6")), failure("unknown variant `\xef\xbf\xbd" "A`, expected " + linkages)},
        // Input that ends right after the array head of a body.
        {variant("Mppca", hex("81")), kEof},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome_of(parametric(c.body), read_kind), c.message) << hex_of(c.body);
    }
    // "expected bool" carries the offset of the offending head, in the map and the array form.
    const Bytes map_cpm =
        parametric(variant("Leiden", cat({hex("a2"), t("resolution"), hex("f9 3c 00"), t("cpm"), hex("01")})));
    // The integer 1 is the last byte of the record, so its offset is the size less one.
    EXPECT_EQ(outcome_of(map_cpm, read_kind),
              "deserialize failed: Semantic(Some(" + std::to_string(map_cpm.size() - 1) + "), \"expected bool\")");
    const Bytes array_cpm = parametric(variant("Leiden", hex("85 f9 3c 00 00 f9 38 00 f9 34 00 04")));
    // Here the offending 00 stands in second place and seven bytes follow it, f9 38 00, f9 34 00
    // and 04, hence the size less eight. The integer 0 is not taken for false.
    EXPECT_EQ(outcome_of(array_cpm, read_kind),
              "deserialize failed: Semantic(Some(" + std::to_string(array_cpm.size() - 8) + "), \"expected bool\")");
}

// The method record, its body and a linkage each hold a level of the nesting budget while they are read.
TEST(IoMethodRecord, NestingBudget) {
    // A chain of four levels: the kind, the method, its body, and the linkage written as a map
    // with a null.
    const Bytes agglomerative =
        parametric(variant("Agglomerative", cat({hex("a1"), t("linkage"), hex("a1"), t("Ward"), hex("f6")})));
    // Uses up levels with enter() until only the wanted number is left, then reads. The levels
    // taken here are not given back, so the budget after the read can be compared with left.
    auto with_levels_left = [](int left) {
        return [left](RecordReader& r) -> Result<Kind> {
            while (r.budget() > left) (void)r.enter();
            Result<Kind> k = read_kind(r);
            // Holds after a failed read as well: read_kind must return each level it took, or
            // later values on the same reader would run out early.
            EXPECT_EQ(r.budget(), left);
            return k;
        };
    };
    // Four levels are just enough for the chain above and three are one short. A bare ScaleSpace
    // needs a single level, for the kind itself.
    EXPECT_EQ(outcome_of(agglomerative, with_levels_left(4)), "ok");
    EXPECT_EQ(outcome_of(agglomerative, with_levels_left(3)), "deserialize failed: RecursionLimitExceeded");
    EXPECT_EQ(outcome_of(t("ScaleSpace"), with_levels_left(1)), "ok");
    EXPECT_EQ(outcome_of(t("ScaleSpace"), with_levels_left(0)), "deserialize failed: RecursionLimitExceeded");
}

// Under the state envelope: the kind reads inside the estimator record, and a record without it names it.
TEST(IoMethodRecord, InsideTheStateEnvelope) {
    // The position of a name is the index the field callback receives, 0 for feature and 1 for
    // kind, so the order here and the test on i belong together.
    constexpr std::string_view kKeys[] = {"feature", "kind"};
    auto decode_kind = [&](const Bytes& state) {
        return decode<Kind>(state, [&](RecordReader& r, RecordReader::Container map) -> Result<Kind> {
            Kind kind;
            std::string feature;
            // The returned value is looked at for failure only. Nothing here tests whether kind
            // was seen, so the failure for a record without it has to come out of read_fields;
            // otherwise a default Kind would be returned.
            Result<std::uint64_t> seen = r.read_fields(map, {kKeys}, [&](std::size_t i) -> Status {
                if (i == 0) return r.read_text().into(feature);
                return read_kind(r).into(kind);
            });
            if (!seen) return std::move(seen).error();
            return kind;
        });
    };
    const Kind leiden = Kind::Parametric{Method::Leiden{1.0, true, 0.0, 0.5, 2}};
    // begin_map(2) promises two entries, and write_kind_field supplies both key and value of the
    // second. The count must change with the entries.
    const auto state = encode([&](RecordWriter& w) {
        w.begin_map(2);
        w.write_key("feature");
        w.write_text("spherical");
        write_kind_field(w, leiden);
    });
    ASSERT_TRUE(state.ok());
    const auto back = decode_kind(*state);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(*back == leiden);
    // An array of two items, the integer 2 and a map with the single pair of feature and
    // spherical. It is tried as it is and gzipped, and both must name the same field.
    const Bytes without_kind = cat({hex("82 02 a1"), t("feature"), t("spherical")});
    for (const Bytes& s : {without_kind, gzip_of(without_kind)}) {
        const auto missing = decode_kind(s);
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error(), failure("missing field `kind`"));
    }
}

}  // namespace
}  // namespace sorvan::io
