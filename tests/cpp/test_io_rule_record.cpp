/*
 * Checks the CBOR form of a PointRule in both directions, first against fixed bytes and then by
 * reading rules back. Most checks reduce to comparing hex strings: a rule is written out by
 * rule_hex, and an input is read by reread_both, which gives either the writer's hex for the rule
 * it found or the error text. The exact bytes are pinned first, because the reader tests use the
 * writer's output as their measure of equality. Later tests cover alternative encodings, the
 * optional rule field, error messages, the nesting limit under the envelope, and the mixture held
 * by a posterior rule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io_bytes.hpp"
#include "io_check.hpp"
#include "sorvan/io/envelope.hpp"
#include "sorvan/io/rule_record.hpp"

namespace sorvan::io {
namespace {

using namespace testing;

// Builds a short CBOR text string: the head byte is 0x60 plus the length, followed by the
// characters. "rows" gives 64 72 6f 77 73. This holds for at most 23 bytes, since from 0x78 on the
// head announces a separate length field; the longer name in RuleFailures therefore spells out its
// own head.
Bytes t(std::string_view s) { return cat({Bytes{static_cast<std::uint8_t>(0x60 + s.size())}, text_bytes(s)}); }

// {name: body}
Bytes variant(std::string_view name, const Bytes& body) { return cat({hex("a1"), t(name), body}); }

// The message lands between escaped quotes as it stands, so a caller whose message contains quotes
// or backslashes must pass them already escaped. The string body case in RuleFailures does this.
std::string failure(std::string_view message) {
    return "deserialize failed: Semantic(None, \"" + std::string(message) + "\")";
}

// Gives the writer's bytes as spaced hex text, so a mismatch prints readable bytes and two rules
// can be compared as strings.
std::string rule_hex(const PointRule& rule) {
    return written([&](RecordWriter& w) { write_point_rule(w, rule); });
}

// The rule read, as the writer gives it back; a read must consume its record exactly. The writer's bytes are fixed
// by the examples below, so equal bytes mean equal rules, bit for bit.
Result<std::string> reread(RecordReader& r, std::size_t size) {
    Result<PointRule> rule = read_point_rule(r);
    if (!rule) return std::move(rule).error();
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A rule
    // that stops short of the end, or runs past it, fails here even if its value is right.
    EXPECT_EQ(r.offset(), size);
    return rule_hex(*rule);
}

// Folds success and failure into one string, so one table column can hold either the expected hex
// or the expected error. A rule read from input that should fail shows up as its hex in the
// mismatch.
std::string reread_both(const Bytes& cbor) {
    const Result<std::string> r = read_both(cbor, [&](RecordReader& rr) { return reread(rr, cbor.size()); });
    return r.ok() ? *r : outcome(r);
}

// Plain == would reject a NaN that came back intact and would accept 0.0 in place of -0.0;
// comparing the 64-bit patterns does the opposite in both cases. The sizes are compared first
// because std::equal takes its length from a alone and would run past the end of a shorter b.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) {
               return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
           });
}

// Field by field, floats by their bits; a posterior rule compares by its mixture's bytes.
bool same_rule(const PointRule& a, const PointRule& b) {
    // The tags have to match before the std::get calls on b below, which throw if b holds another
    // alternative.
    if (a.tag() != b.tag()) return false;
    if (const auto* p = std::get_if<PointRule::Projected>(&a.value)) {
        const auto& q = std::get<PointRule::Projected>(b.value);
        // The number of basis rows is checked before the loop indexes q.basis by p's count. Rows
        // may differ in length from one another, so same_bits checks the length of each pair.
        if (!same_bits(p->center, q.center) || p->basis.size() != q.basis.size()) return false;
        for (std::size_t i = 0; i < p->basis.size(); ++i) {
            if (!same_bits(p->basis[i], q.basis[i])) return false;
        }
        // Recurses through the nested rule and ends at the first one that is not Projected.
        return same_rule(*p->inner, *q.inner);
    }
    if (const auto* f = std::get_if<PointRule::Fuzzy>(&a.value)) {
        const auto& g = std::get<PointRule::Fuzzy>(b.value);
        // Wrapping m in one-element vectors gives it the same bit comparison as the rows, so a
        // rule whose m is NaN still equals itself.
        return f->labels == g.labels && same_bits(f->rows, g.rows) && same_bits({f->m}, {g.m});
    }
    if (const auto* c = std::get_if<PointRule::Centers>(&a.value)) {
        const auto& d = std::get<PointRule::Centers>(b.value);
        return c->labels == d.labels && same_bits(c->rows, d.rows);
    }
    if (const auto* c = std::get_if<PointRule::Lorentz>(&a.value)) {
        const auto& d = std::get<PointRule::Lorentz>(b.value);
        return c->labels == d.labels && same_bits(c->rows, d.rows);
    }
    return rule_hex(a) == rule_hex(b);
}

// The text head for four bytes and then "rule": the key that write_rule_field puts in front of the
// value.
const Bytes kRuleKey = hex("64 72 75 6c 65");
// Centers with labels [0, 24] and rows [1.5, 0.1].
const Bytes kCenters = hex(
    "a1 67 43 65 6e 74 65 72 73 a2 66 6c 61 62 65 6c 73 82 00 18 18 64 72 6f 77 73 82 f9 3e 00 fb 3f b9 99 99 99 99 99 "
    "9a");
// The rule that kCenters encodes. Between them its values use short and long forms: label 0 fits
// in its head byte while 24 needs a second one (18 18), and 1.5 is exact in half precision (f9 3e
// 00) while 0.1 needs all eight bytes of a double (fb).
const PointRule kCentersRule = PointRule::Centers{{0, 24}, {1.5, 0.1}};

TEST(IoRuleRecord, WriterGivesTheDocumentedBytes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        PointRule rule;
        Bytes bytes;
    };
    // Integers and floats must take their shortest exact form. A negative integer n is stored as
    // -1 - n, so -1 is 20, -25 carries 24 and becomes 38 18, and the lowest int64 becomes 3b 7f ff
    // and so on. 2^32 no longer fits four bytes and takes the eight-byte head 1b. NaN and the
    // infinities shrink to half precision. Empty arrays are still written, as 80, and the fields
    // keep a fixed order.
    const Case cases[] = {
        {kCentersRule, kCenters},
        {PointRule::Projected{{0.0}, {{1.0}}, PointRule::Centers{{-1}, {2.0}}},
         hex("a1 69 50 72 6f 6a 65 63 74 65 64 a3 66 63 65 6e 74 72 65 81 f9 00 00 65 62 61 73 69 73 81 81 f9 3c 00 65 "
             "69 6e 6e 65 72 a1 67 43 65 6e 74 65 72 73 a2 66 6c 61 62 65 6c 73 81 20 64 72 6f 77 73 81 f9 40 00")},
        {PointRule::Lorentz{},
         hex("a1 67 4c 6f 72 65 6e 74 7a a2 66 6c 61 62 65 6c 73 80 64 72 6f 77 73 80")},
        {PointRule::Fuzzy{{0, 1}, {0.25, -3.0}, 2.0},
         hex("a1 65 46 75 7a 7a 79 a3 66 6c 61 62 65 6c 73 82 00 01 64 72 6f 77 73 82 f9 34 00 f9 c2 00 61 6d f9 40 "
             "00")},
        {PointRule::Centers{{-25, std::int64_t{1} << 32, std::numeric_limits<std::int64_t>::min()}, {nan, inf, -inf}},
         cat({hex("a1"), t("Centers"), hex("a2"), t("labels"),
              hex("83 38 18 1b 00 00 00 01 00 00 00 00 3b 7f ff ff ff ff ff ff ff"), t("rows"),
              hex("83 f9 7e 00 f9 7c 00 f9 fc 00")})},
        // A projected rule inside a projected rule: two nested one-entry maps, each with its map of three.
        {PointRule::Projected{{}, {}, PointRule::Projected{{}, {{}, {0.5}}, PointRule::Lorentz{{3}, {}}}},
         cat({hex("a1"), t("Projected"), hex("a3"), t("centre"), hex("80"), t("basis"), hex("80"), t("inner"),
              hex("a1"), t("Projected"), hex("a3"), t("centre"), hex("80"), t("basis"), hex("82 80 81 f9 38 00"),
              t("inner"), hex("a1"), t("Lorentz"), hex("a2"), t("labels"), hex("81 03"), t("rows"), hex("80")})},
    };
    for (const Case& c : cases) EXPECT_EQ(rule_hex(c.rule), hex_of(c.bytes));
    // Guards the hand-typed literal: 1 byte for the outer map, 8 for the name, 1 for the inner
    // map, 11 for the labels with their key and 18 for the rows with theirs.
    EXPECT_EQ(kCenters.size(), 39u);

    // An absent rule still writes its key, with null (f6) as the value, so the entry count of the
    // enclosing map does not depend on whether a rule is present.
    EXPECT_EQ(written([](RecordWriter& w) { write_rule_field(w, std::nullopt); }), "64 72 75 6c 65 f6");
    EXPECT_EQ(written([](RecordWriter& w) { write_rule_field(w, kCentersRule); }), hex_of(cat({kRuleKey, kCenters})));
}

TEST(IoRuleRecord, EveryVariantReadsBackAsWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    std::vector<PointRule> rules;
    // Five labels go with seven row values here, so neither writing nor reading ties the two
    // lengths together. The labels reach both ends of int64, and the floats include -0.0 and the
    // smallest positive double, which a lossy narrowing would change.
    rules.emplace_back(PointRule::Centers{{0, -1, lo, hi, 24}, {1.5, 0.1, nan, -inf, -0.0, 1e300, 5e-324}});
    rules.emplace_back(PointRule::Centers{});
    // The largest finite half-precision value is 65504, and 65520 would round to infinity there,
    // so both rows have to be written in a wider form.
    rules.emplace_back(PointRule::Fuzzy{{2, 0}, {65520.0, 100000.0}, 1.0});
    // A NaN m must survive as well; same_rule can confirm it only because it compares bits.
    rules.emplace_back(PointRule::Fuzzy{{}, {}, nan});
    rules.emplace_back(PointRule::Lorentz{{7, -7}, {1.0, 0.0, 0.0, 1.5430806348152437, 1.1752011936438014, 0.0}});
    rules.emplace_back(PointRule::Projected{{0.5, -0.5}, {{1.0, 0.0}, {}}, PointRule::Fuzzy{{1}, {0.0}, 3.0}});
    // Three projected rules inside one another, with the empty center or basis in a different
    // place at each level, so that swapping fields or levels would show.
    rules.emplace_back(PointRule::Projected{
        {}, {{0.1}}, PointRule::Projected{{1.0}, {}, PointRule::Projected{{}, {}, PointRule::Lorentz{}}}});
    for (const PointRule& rule : rules) {
        Bytes bytes;
        CborSink sink(bytes);
        RecordWriter w(sink);
        write_point_rule(w, rule);
        // Written twice, the same bytes.
        EXPECT_EQ(rule_hex(rule), hex_of(bytes));
        // The same bytes are read directly and through gzip. The decoder and both readers are
        // built anew for each pass, and only the reader bound to r is used.
        for (const bool zipped : {false, true}) {
            const Bytes member = gzip_of(bytes);
            GzipDecoder gz(member);
            RecordReader raw(bytes);
            RecordReader unzipped(gz);
            RecordReader& r = zipped ? unzipped : raw;
            const Result<PointRule> back = read_point_rule(r);
            ASSERT_TRUE(back.ok()) << outcome(back) << " " << hex_of(bytes);
            // The offset counts decompressed bytes, so the same size is expected on the gzip pass.
            EXPECT_EQ(r.offset(), bytes.size());
            EXPECT_TRUE(same_rule(*back, rule)) << hex_of(bytes);
        }
    }
}

// Each input differs from what the writer would produce or orders its fields differently, yet must
// yield the listed rule. The expected side is that rule written again, so the comparison also
// shows that the input's form leaves no trace in the value.
TEST(IoRuleRecord, ReaderAcceptsTheOtherForms) {
    struct Case {
        Bytes cbor;
        PointRule rule;
    };
    // Labels [0, 24] and the rows below, [1.5, 0.1], are the contents of kCentersRule, kept as
    // separate map entries so the cases can reorder them and put unknown keys between them.
    const Bytes labels = cat({t("labels"), hex("82 00 18 18")});
    const Bytes rows = cat({t("rows"), hex("82 f9 3e 00 fb 3f b9 99 99 99 99 99 9a")});
    const Bytes fuzzy_m = cat({t("m"), hex("f9 40 00")});
    const PointRule fuzzy = PointRule::Fuzzy{{0, 24}, {1.5, 0.1}, 2.0};
    const Bytes center = cat({t("centre"), hex("81 f9 00 00")});
    const Bytes basis = cat({t("basis"), hex("81 81 f9 3c 00")});
    const Bytes inner = cat({t("inner"), kCenters});
    const PointRule projected = PointRule::Projected{{0.0}, {{1.0}}, kCentersRule};
    // A body may be a map with its keys in either order or an array in field order, of definite or
    // indefinite length. Keys match by exact case, so "Labels" and "M" are unknown and skipped
    // with their values. A byte string can stand for a number array: 42 01 02 reads as labels [1,
    // 2] and 42 00 ff as rows [0.0, 255.0]. The bignum c3 41 00 means -1 - 0, so it gives label
    // -1. Rows may mix half, single and double widths.
    const Case cases[] = {
        {variant("Centers", cat({hex("a2"), rows, labels})), kCentersRule},
        {cat({hex("a1 47"), text_bytes("Centers"), hex("a2 46"), text_bytes("labels"), hex("82 00 18 18 44"),
              text_bytes("rows"), hex("82 f9 3e 00 fb 3f b9 99 99 99 99 99 9a")}),
         kCentersRule},  // byte-string name and keys
        {cat({hex("c1 a1 c2"), t("Centers"), hex("a2"), labels, rows}), kCentersRule},  // tags before value and name
        {variant("Centers", cat({hex("a4"), labels, t("m"), hex("f9 40 00"), t("Labels"), hex("01"), rows})),
         kCentersRule},
        {variant("Centers", cat({hex("bf"), labels, rows, hex("ff")})), kCentersRule},
        {variant("Centers", hex("82 82 00 18 18 82 f9 3e 00 fb 3f b9 99 99 99 99 99 9a")), kCentersRule},
        {variant("Centers", hex("9f 82 00 c1 18 18 c1 82 f9 3e 00 fb 3f b9 99 99 99 99 99 9a ff")), kCentersRule},
        {variant("Centers", hex("83 80 80 a1 00 f6")), PointRule::Centers{}},  // surplus elements are read through
        {variant("Centers", cat({hex("a2"), t("labels"), hex("42 01 02"), t("rows"), hex("42 00 ff")})),
         PointRule::Centers{{1, 2}, {0.0, 255.0}}},
        {variant("Centers", cat({hex("a2"), t("labels"), hex("82 3b 7f ff ff ff ff ff ff ff c3 41 00"), t("rows"),
                                 hex("83 f9 3c 00 fa 3f c0 00 00 fb 3f f8 00 00 00 00 00 00")})),
         PointRule::Centers{{std::numeric_limits<std::int64_t>::min(), -1}, {1.0, 1.5, 1.5}}},
        {variant("Lorentz", cat({hex("a2"), rows, labels})), PointRule::Lorentz{{0, 24}, {1.5, 0.1}}},
        {variant("Fuzzy", cat({hex("a3"), fuzzy_m, rows, labels})), fuzzy},
        {variant("Fuzzy", cat({hex("a5"), labels, t("inner"), kCenters, t("M"), hex("f9 3c 00"), rows, fuzzy_m})),
         fuzzy},
        {variant("Fuzzy", cat({hex("a3"), labels, rows, hex("41 6d fa 40 00 00 00")})), fuzzy},  // byte-string "m"
        {variant("Fuzzy", cat({hex("a3"), labels, rows, t("m"), hex("c1 c2 fb 40 00 00 00 00 00 00 00")})), fuzzy},
        {variant("Fuzzy", hex("83 82 00 18 18 82 f9 3e 00 fb 3f b9 99 99 99 99 99 9a f9 40 00")), fuzzy},
        {variant("Fuzzy", hex("9f 82 00 18 18 82 f9 3e 00 fb 3f b9 99 99 99 99 99 9a f9 40 00 ff")), fuzzy},
        {variant("Fuzzy", cat({hex("a3"), labels, rows, t("m"), hex("f9 7c 00")})),
         PointRule::Fuzzy{{0, 24}, {1.5, 0.1}, std::numeric_limits<double>::infinity()}},
        {variant("Fuzzy", cat({hex("a3"), labels, rows, t("m"), hex("f9 3c 00")})),
         PointRule::Fuzzy{{0, 24}, {1.5, 0.1}, 1.0}},
        {variant("Projected", cat({hex("a3"), inner, basis, center})), projected},
        {variant("Projected", cat({hex("a3 46"), text_bytes("centre"), hex("81 f9 00 00 45"), text_bytes("basis"),
                                   hex("81 81 f9 3c 00 45"), text_bytes("inner"), kCenters})),
         projected},
        {variant("Projected", cat({hex("a4"), center, t("extra"), hex("81 a1 61 6b 82 01 80"), basis, inner})),
         projected},
        {variant("Projected", cat({hex("83 81 f9 00 00 81 81 f9 3c 00"), kCenters})), projected},
        {variant("Projected", cat({hex("9f 81 f9 00 00 81 81 f9 3c 00"), kCenters, hex("ff")})), projected},
        {variant("Projected", cat({hex("a3"), t("centre"), hex("80"), t("basis"), hex("82 80 82 f9 3c 00 f9 3c 00"),
                                   t("inner"), variant("Lorentz", hex("82 80 80"))})),
         PointRule::Projected{{}, {{}, {1.0, 1.0}}, PointRule::Lorentz{}}},
        // A bare name takes its body from the next item; the writer never writes it.
        {cat({t("Lorentz"), hex("82 80 80")}), PointRule::Lorentz{}},
    };
    for (const Case& c : cases) EXPECT_EQ(reread_both(c.cbor), rule_hex(c.rule)) << hex_of(c.cbor);
}

TEST(IoRuleRecord, RuleFieldIsOptional) {
    // Turns an empty optional into "none", a string that no hex output can equal.
    const auto field = [](RecordReader& r) -> Result<std::string> {
        Result<std::optional<PointRule>> rule = read_rule_field(r);
        if (!rule) return std::move(rule).error();
        return *rule ? rule_hex(**rule) : "none";
    };
    // Null and undefined both mean no rule. The input starts at the value because read_rule_field
    // does not read the key, whereas write_rule_field does write it; the enclosing map reader
    // consumes the key.
    EXPECT_EQ(*read_both(hex("f6"), field), "none");
    EXPECT_EQ(*read_both(hex("f7"), field), "none");
    EXPECT_EQ(*read_both(kCenters, field), hex_of(kCenters));
    EXPECT_EQ(*read_both(cat({hex("c1"), kCenters}), field), hex_of(kCenters));
    // The null test comes before any tag.
    EXPECT_EQ(outcome_of(hex("c1 f6"), field), failure("invalid type: null, expected enum"));
}

// Pins the exact error text and also which error wins when several would apply. Missing fields are
// reported in field order, so a Projected body with only "inner" complains about "centre".
TEST(IoRuleRecord, RuleFailures) {
    struct Case {
        Bytes cbor;
        std::string message;
    };
    const std::string rules = "one of `Centers`, `Fuzzy`, `Posterior`, `Projected`, `Lorentz`";
    // A valid body for Centers or Lorentz, with empty labels and rows. Cases that use it can fail
    // only on what surrounds it: the outer map, the name, or a tag in front of the body.
    const Bytes body = hex("a2 66 6c 61 62 65 6c 73 80 64 72 6f 77 73 80");
    const Bytes labels = cat({t("labels"), hex("80")});
    const Bytes rows = cat({t("rows"), hex("80")});
    const Bytes m = cat({t("m"), hex("f9 40 00")});
    const Bytes center = cat({t("centre"), hex("80")});
    const Bytes basis = cat({t("basis"), hex("80")});
    const Bytes inner = cat({t("inner"), kCenters});
    // The error for a body that is neither a map nor an array. A tag directly before the body also
    // ends here, reported as "enum", although a tag before the whole rule or its name is accepted.
    // A byte string is refused too, even though it may stand for the labels or rows array.
    auto expected = [](std::string_view found, std::string_view variant_name) {
        return failure("invalid type: " + std::string(found) + ", expected struct variant PointRule::" +
                       std::string(variant_name));
    };
    // The error for an array body that ends early: n is the number of elements present and fields
    // the number needed, 2 for Centers and Lorentz and 3 for Fuzzy and Projected.
    auto length = [](int n, std::string_view variant_name, int fields) {
        return failure("invalid length " + std::to_string(n) + ", expected struct variant PointRule::" +
                       std::string(variant_name) + " with " + std::to_string(fields) + " elements");
    };
    // The outer map must have a definite length of one, unlike the body map. A repeated key is
    // refused before its value is read: the value there is 1c, a reserved head that would give
    // another error. Labels stop at int64: 1b 80 00... is 2^63 and 3b 80 00... is -2^63 - 1, each
    // one step too far. The long name has 7 + 4090 = 4097 bytes and is reported by type rather
    // than as an unknown variant. Invalid UTF-8 is replaced in a byte-string name but is a syntax
    // error in a text one.
    const Case cases[] = {
        // The wrapper and the name.
        {hex("a0"), failure("invalid type: map, expected enum")},
        {cat({hex("a2"), t("Centers"), body, t("Lorentz"), body}), failure("invalid type: map, expected enum")},
        {cat({hex("bf"), t("Centers"), body, hex("ff")}), failure("invalid type: map, expected enum")},
        {hex("80"), failure("invalid type: sequence, expected enum")},
        {cat({hex("47"), text_bytes("Centers")}), failure("invalid type: bytes, expected enum")},
        {hex("03"), failure("invalid type: integer `3`, expected enum")},
        {hex("f4"), failure("invalid type: boolean `false`, expected enum")},
        {hex("f9 3e 00"), failure("invalid type: floating point `1.5`, expected enum")},
        {hex("f6"), failure("invalid type: null, expected enum")},
        {hex("f7"), failure("invalid type: undefined, expected enum")},
        {hex("f0"), failure("invalid type: simple, expected enum")},
        {hex("ff"), failure("invalid type: break, expected enum")},
        {cat({hex("a1 03"), body}), failure("invalid type: integer `3`, expected str or bytes")},
        {variant("centers", body), failure("unknown variant `centers`, expected " + rules)},
        {variant("", body), failure("unknown variant ``, expected " + rules)},
        {cat({hex("a1 7f 67"), text_bytes("Centers"), hex("ff"), body}),
         failure("invalid type: string, expected str or bytes")},
        {cat({hex("a1 79 10 01"), text_bytes("Centers"), Bytes(4090, ' '), body}),
         failure("invalid type: string, expected str or bytes")},
        {cat({hex("a1 5f 47"), text_bytes("Centers"), hex("ff"), body}),
         failure("invalid type: bytes, expected str or bytes")},
        {cat({hex("a1 42 ff 41"), body}), failure("unknown variant `\xef\xbf\xbd" "A`, expected " + rules)},
        {cat({hex("a1 62 ff 41"), body}), "deserialize failed: Syntax(1)"},
        // Centers and Lorentz bodies.
        {variant("Centers", hex("a0")), failure("missing field `labels`")},
        {variant("Centers", cat({hex("a1"), labels})), failure("missing field `rows`")},
        {variant("Centers", cat({hex("a2"), t("Labels"), hex("80"), rows})), failure("missing field `labels`")},
        {variant("Centers", cat({hex("a2"), labels, t("labels"), hex("1c")})), failure("duplicate field `labels`")},
        {variant("Centers", cat({hex("a2"), rows, rows})), failure("duplicate field `rows`")},
        {variant("Centers", cat({hex("a2 00 80"), rows})), failure("invalid type: integer `0`, expected str or bytes")},
        {variant("Centers", hex("80")), length(0, "Centers", 2)},
        {variant("Centers", hex("81 80")), length(1, "Centers", 2)},
        {variant("Lorentz", hex("9f 80 ff")), length(1, "Lorentz", 2)},
        {variant("Centers", hex("82 81 f9 3e 00 80")), failure("invalid type: floating point `1.5`, expected integer")},
        {variant("Centers", hex("82 81 1b 80 00 00 00 00 00 00 00 80")), failure("integer too large")},
        {variant("Centers", hex("82 81 3b 80 00 00 00 00 00 00 00 80")), failure("integer too large")},
        {variant("Centers", hex("82 80 81 01")), failure("invalid type: integer `1`, expected float")},
        {variant("Centers", hex("82 f6 80")), failure("invalid type: null, expected array")},
        {variant("Centers", hex("f6")), expected("Option value", "Centers")},
        {variant("Lorentz", hex("f7")), expected("Option value", "Lorentz")},
        {variant("Centers", hex("42 80 80")), expected("byte array", "Centers")},
        {variant("Centers", cat({hex("c1"), body})), expected("enum", "Centers")},
        {variant("Lorentz", hex("63 61 22 62")), expected("string \\\"a\\\\\\\"b\\\"", "Lorentz")},
        // Fuzzy bodies.
        {variant("Fuzzy", cat({hex("a2"), labels, rows})), failure("missing field `m`")},
        {variant("Fuzzy", hex("a0")), failure("missing field `labels`")},
        {variant("Fuzzy", cat({hex("a2"), labels, m})), failure("missing field `rows`")},
        {variant("Fuzzy", cat({hex("a3"), labels, rows, t("M"), hex("f9 40 00")})), failure("missing field `m`")},
        {variant("Fuzzy", cat({hex("a2"), m, t("m"), hex("1c")})), failure("duplicate field `m`")},
        {variant("Fuzzy", cat({hex("a3"), labels, rows, t("m"), hex("02")})),
         failure("invalid type: integer `2`, expected float")},
        {variant("Fuzzy", cat({hex("a3"), labels, rows, t("m"), hex("f6")})),
         failure("invalid type: null, expected float")},
        {variant("Fuzzy", cat({hex("a3"), labels, rows, t("m"), hex("81 f9 40 00")})),
         failure("invalid type: sequence, expected float")},
        {variant("Fuzzy", cat({hex("c1 a3"), labels, rows, m})), expected("enum", "Fuzzy")},
        {variant("Fuzzy", hex("80")), length(0, "Fuzzy", 3)},
        {variant("Fuzzy", hex("82 80 80")), length(2, "Fuzzy", 3)},
        {variant("Fuzzy", hex("83 80 80 02")), failure("invalid type: integer `2`, expected float")},
        {variant("Fuzzy", hex("f9 40 00")), expected("floating point `2.0`", "Fuzzy")},
        {variant("Fuzzy", hex("5f 41 01 ff")), expected("byte array", "Fuzzy")},
        // Projected bodies.
        {variant("Projected", hex("a0")), failure("missing field `centre`")},
        {variant("Projected", cat({hex("a1"), inner})), failure("missing field `centre`")},
        {variant("Projected", cat({hex("a1"), center})), failure("missing field `basis`")},
        {variant("Projected", cat({hex("a2"), center, basis})), failure("missing field `inner`")},
        {variant("Projected", cat({hex("a2"), inner, t("inner"), hex("1c")})), failure("duplicate field `inner`")},
        {variant("Projected", cat({hex("a3"), center, basis, t("inner"), hex("f6")})),
         failure("invalid type: null, expected enum")},
        {variant("Projected", cat({hex("a3"), center, basis, t("inner"), hex("a2"), t("Centers"), body, t("Lorentz"),
                                   body})),
         failure("invalid type: map, expected enum")},
        {variant("Projected", cat({hex("a3"), center, basis, t("inner"), hex("bf"), t("Centers"), body, hex("ff")})),
         failure("invalid type: map, expected enum")},
        {variant("Projected", hex("80")), length(0, "Projected", 3)},
        {variant("Projected", hex("81 80")), length(1, "Projected", 3)},
        {variant("Projected", hex("82 80 80")), length(2, "Projected", 3)},
        {variant("Projected", hex("9f 80 80 ff")), length(2, "Projected", 3)},
        {variant("Projected", hex("9f ff")), length(0, "Projected", 3)},
        {variant("Projected", hex("f5")), expected("boolean `true`", "Projected")},
        {variant("Projected", cat({hex("59 10 00"), Bytes(4096, 1)})), expected("byte array", "Projected")},
        {variant("Projected", hex("c1 a0")), expected("enum", "Projected")},
        {variant("Projected", hex("c2 41 07")), expected("integer `7` as u128", "Projected")},
        // Input that ends inside a rule.
        {variant("Fuzzy", cat({hex("a3"), labels, rows, t("m"), hex("fb 40 00")})), kEof},
        {variant("Projected", cat({hex("a3"), center, basis, t("inner")})), kEof},
    };
    for (const Case& c : cases) EXPECT_EQ(reread_both(c.cbor), c.message) << hex_of(c.cbor);
}

// Projected rules nest as deep as the nesting budget allows: under the state envelope 125 levels around a Centers
// rule read and 126 do not. The writer has no limit of its own.
TEST(IoRuleRecord, NestedProjectedRulesUpToTheBudget) {
    // Builds from the inside out, starting with the Centers rule and wrapping the result so far
    // once per level; zero levels would give the bare Centers rule.
    auto chain = [](std::size_t levels) {
        PointRule rule = PointRule::Centers{{4}, {2.0}};
        for (std::size_t i = 0; i < levels; ++i) rule = PointRule::Projected{{1.0}, {{0.5}}, std::move(rule)};
        return rule;
    };
    constexpr std::string_view kKeys[] = {"rule"};
    auto decode_rule = [&](const Bytes& state) {
        return decode<std::optional<PointRule>>(
            state, [&](RecordReader& r, RecordReader::Container map) -> Result<std::optional<PointRule>> {
                std::optional<PointRule> rule;
                // The table has one key, so the index passed to the callback carries no
                // information and is ignored. If "rule" is absent the callback does not run and
                // the optional stays empty, which is why the test checks has_value as well as ok.
                Result<std::uint64_t> seen =
                    r.read_fields(map, {kKeys, 1}, [&](std::size_t) { return read_rule_field(r).into(rule); });
                if (!seen) return std::move(seen).error();
                return rule;
            });
    };
    // The two depths sit on either side of the limit, so a change of one level in the reader's
    // nesting count makes one of them fail.
    for (const std::size_t levels : {std::size_t{125}, std::size_t{126}}) {
        const PointRule rule = chain(levels);
        Bytes bare;
        CborSink sink(bare);
        RecordWriter w(sink);
        // Spells out the envelope by hand: an array of two holding the number 2 and the state map.
        w.begin_array(2);
        w.write_unsigned(2);
        w.begin_map(1);
        write_rule_field(w, rule);
        // Here the callback supplies just the state map. The hand-built form and encode's output
        // must behave alike in decode, both at the last depth that reads and at the first that
        // does not.
        const auto member = encode([&](RecordWriter& out) {
            out.begin_map(1);
            write_rule_field(out, rule);
        });
        ASSERT_TRUE(member.ok());
        for (const Bytes& state : {bare, *member}) {
            const auto back = decode_rule(state);
            if (levels == 125) {
                ASSERT_TRUE(back.ok()) << back.error();
                ASSERT_TRUE(back->has_value());
                EXPECT_TRUE(same_rule(**back, rule));
            } else {
                ASSERT_FALSE(back.ok());
                // The exact text matters: running too deep must be reported as the recursion limit
                // and not as some other failure.
                EXPECT_EQ(back.error(), "deserialize failed: RecursionLimitExceeded");
            }
        }
    }
}

// A posterior rule holds the mixture record itself, with no map of its own around it.
TEST(IoRuleRecord, PosteriorThroughTheMixtureRecord) {
    Mixture mixture;
    mixture.logw = {-0.5, -1.0};
    mixture.kernel.form = Kernel::Diagonal{{{0.0, 1.0}, {2.0, 3.0}}, {{1.0, 0.5}, {0.25, 4.0}}};
    const PointRule rule = PointRule::Posterior{mixture};
    const std::string bytes = rule_hex(rule);
    // Twelve bytes of spaced hex take 3 * 12 - 1 = 35 characters: one for the outer map, ten for
    // the name with its head, one for the mixture's map of two. Only this prefix is fixed here,
    // showing that the mixture's map follows the name directly.
    EXPECT_EQ(bytes.substr(0, 3 * 12 - 1), hex_of(cat({hex("a1"), t("Posterior"), hex("a2")})));
    const Bytes cbor = hex(bytes);
    EXPECT_EQ(reread_both(cbor), bytes);

    // The smallest mixture the cases need: one log weight of 0.0 and a Vmf kernel with a single
    // one-dimensional mean and one kappa.
    const Bytes logw = cat({t("logw"), hex("81 f9 00 00")});
    const Bytes kernel =
        cat({t("kernel"), hex("a1"), t("Vmf"), hex("a2"), t("means"), hex("81 81 f9 3c 00"), t("kappas"),
             hex("81 f9 3c 00")});
    struct Case {
        Bytes body;
        std::string result;
    };
    // The first two cases expect whatever the body in logw, kernel order gives, so neither key
    // order nor an unknown key may change the result. Unlike the other variants, a mixture is
    // accepted only as a map, and an array body is refused with the mixture reader's own message.
    // Kernel names are case-sensitive, so "vmf" is unknown.
    const Case cases[] = {
        {cat({hex("a2"), kernel, logw}), reread_both(variant("Posterior", cat({hex("a2"), logw, kernel})))},
        {cat({hex("a3"), logw, t("extra"), hex("81 a1 61 6b 80"), kernel}),
         reread_both(variant("Posterior", cat({hex("a2"), logw, kernel})))},
        {hex("a0"), failure("missing field `logw`")},
        {cat({hex("a1"), kernel}), failure("missing field `logw`")},
        {cat({hex("a1"), logw}), failure("missing field `kernel`")},
        {cat({hex("a2"), logw, logw}), failure("duplicate field `logw`")},
        {cat({hex("a2"), kernel, kernel}), failure("duplicate field `kernel`")},
        {hex("82 80 80"), failure("invalid type: sequence, expected map")},
        {cat({hex("a2"), logw, t("kernel"), hex("a1"), t("vmf"), hex("80")}),
         failure("unknown variant `vmf`, expected one of `Diagonal`, `Full`, `Stationary`, `Vmf`, `Watson`, `LowRank`, "
                 "`FactorAnalysis`")},
        {cat({hex("a2"), logw, t("kernel"), hex("f6")}), failure("invalid type: null, expected enum")},
    };
    // The failure text carries no mention of the Posterior wrapper: errors from the mixture record
    // pass through the rule reader unchanged.
    for (const Case& c : cases) EXPECT_EQ(reread_both(variant("Posterior", c.body)), c.result) << hex_of(c.body);
}

}  // namespace
}  // namespace sorvan::io
