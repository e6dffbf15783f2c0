/*
 * Checks the CBOR record of a tree state: the bytes written, and what reading accepts or refuses
 * and with which message. It also covers the separate check that a loaded tree can be routed
 * through. The record tests hold the example tree as key and value pairs, change them with `with`
 * or `without`, join them in `state_of` and read the bytes through `reread`, which writes the
 * result again so that trees compare as bytes. The load-check tests grow a tree from fixed random
 * rows, edit it in memory and compare the answer of `check_loaded`. Reading does not run that
 * check itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io_bytes.hpp"
#include "io_check.hpp"
#include "sorvan/io/tree_record.hpp"
#include "sorvan/base/random.hpp"
#include "sorvan/summary/tree_state.hpp"

namespace sorvan::io {
namespace {

using testing::Bytes;
using testing::cat;
using testing::hex;
using testing::hex_of;
using testing::kEof;
using testing::outcome;
using testing::outcome_of;
using testing::read_both;
using testing::semantic;
using testing::text_bytes;

// Gives the whole field, key included: `state64` for double and `state32` for float, then the tree
// or null. Callers that need the value alone drop the first 8 bytes, one head byte and the seven
// letters of the key.
template <std::floating_point T>
Bytes field_bytes(const std::optional<TreeState<T>>& state) {
    return hex(testing::written([&](RecordWriter& w) { write_state_field(w, state); }));
}

// Reads the value of a state key and answers with the field written again, which compares trees bit for bit.
template <std::floating_point T>
Result<Bytes> reread(RecordReader& r) {
    // The reader must stand just after the key. The inner optional tells null from a tree and the
    // outer Result carries a failure; both forms of success go back through `field_bytes`, so the
    // answer has the key that the input lacked.
    Result<std::optional<TreeState<T>>> state = read_state_field<T>(r);
    if (!state) return std::move(state).error();
    return field_bytes(*state);
}

// Reduces a read to one string, "ok" or the text of the error, so a table of cases can hold each
// expected outcome as plain text.
template <std::floating_point T>
std::string load(const Bytes& value) {
    return outcome_of(value, reread<T>);
}

// The tree of the worked example: one empty root leaf over two columns.
template <std::floating_point T>
TreeState<T> example_tree() {
    // `huber_k`, `balance` and `auto_balance` keep their defaults, which the record shows as null,
    // null and false.
    TreeConfig<T> config;
    config.branching = 50;
    config.leaf_cap = 50;
    config.threshold = T(0.5);
    config.max_leaves = 100;
    return TreeState<T>::make(FeatureKind::Spherical, 2, config);
}

// Its 16 pairs as written, key then value.
struct Pair {
    std::string key;
    Bytes value;
};

// The feature of a node that has taken no rows, over two columns. The flag test adds its size into
// an expected offset, so that offset follows a change here.
const Bytes kEmptySpherical = hex("a3 61 77 f9 00 00 64 6d 65 61 6e 82 f9 00 00 f9 00 00 63 73 73 64 f9 00 00");

// Encodes a CBOR text string. Below 24 bytes the length sits in the head byte, so "root" starts
// with 0x64. From 24 on the head is 0x78 and one length byte follows, so the 24 letters of
// "inserts_since_auto_check" start with 78 18. One length byte reaches to 255.
Bytes t(std::string_view s) {
    Bytes b{static_cast<std::uint8_t>(s.size() < 24 ? 0x60 + s.size() : 0x78)};
    if (s.size() >= 24) b.push_back(static_cast<std::uint8_t>(s.size()));
    return cat({b, text_bytes(s)});
}

// `pairs_head` must match the number of pairs that end up in the node: a4 for the four here, a5
// when a caller appends a fifth. `parent` has to stay last with its one-byte null, because the
// malformed-tree test overwrites the final byte.
Bytes root_node(const Bytes& pairs_head = hex("a4")) {
    return cat({pairs_head, t("cf"), kEmptySpherical, t("children"), hex("80"), t("leaf"), hex("f5"), t("parent"),
                hex("f6")});
}

// The order is the writer's, as the worked example compares these pairs with its output byte for
// byte. The flag test counts back from the end, so `auto_balance` must stay next to last and
// `inserts_since_auto_check` last. Numbers from 24 to 255 take a second byte: 50 is 18 32.
std::vector<Pair> example_pairs() {
    return {{"nodes", cat({hex("81"), root_node()})},
            {"entries", hex("80")},
            {"root", hex("00")},
            {"dim", hex("02")},
            {"branching", hex("18 32")},
            {"leaf_cap", hex("18 32")},
            {"threshold", hex("f9 38 00")},
            {"max_leaves", hex("18 64")},
            {"rebuilds", hex("00")},
            {"dist", t("Euclidean")},
            {"abs", t("Euclidean")},
            {"huber_k", hex("f6")},
            {"merged_since_rebalance", hex("00")},
            {"balance", hex("f6")},
            {"auto_balance", hex("f4")},
            {"inserts_since_auto_check", hex("00")}};
}

// {"Spherical": {pairs}} as a definite map.
Bytes state_of(const std::vector<Pair>& pairs) {
    // The map head adds the pair count to 0xa0, so 16 pairs give 0xb0; this short form ends at 23
    // pairs. The head lands at index 11, after one byte for the outer map and ten for the name,
    // and tests patch it there.
    Bytes b = cat({hex("a1"), t("Spherical"), Bytes{static_cast<std::uint8_t>(0xa0 + pairs.size())}});
    for (const Pair& p : pairs) b = cat({b, t(p.key), p.value});
    return b;
}

// The example with `key`'s value replaced (or removed, for an empty value); a new key is appended.
std::vector<Pair> with(std::vector<Pair> pairs, const std::string& key, const Bytes& value) {
    // An empty `value` means removal, which is free to use because no CBOR item is zero bytes
    // long. The same emptiness test further down keeps the removed key from being appended again.
    std::erase_if(pairs, [&](const Pair& p) { return p.key == key && value.empty(); });
    bool found = false;
    for (Pair& p : pairs) {
        if (p.key == key) {
            p.value = value;
            found = true;
        }
    }
    if (!found && !value.empty()) pairs.push_back({key, value});
    return pairs;
}

// A name that matches no pair changes nothing and raises no error, so a misspelt key here would
// test the unchanged example.
std::vector<Pair> without(std::vector<Pair> pairs, std::initializer_list<std::string> keys) {
    for (const std::string& k : keys) pairs = with(std::move(pairs), k, {});
    return pairs;
}

// Lower-case hex with one space between bytes, the form `hex_of` returns, so byte i starts at
// character 3 * i. The 8 key bytes fill 23 characters, and `substr(23)` begins with the space
// after them.
const std::string kExampleField =
    "67 73 74 61 74 65 36 34 a1 69 53 70 68 65 72 69 63 61 6c b0 65 6e 6f 64 65 73 81 a4 62 63 66 a3 61 77 f9 00 00 "
    "64 6d 65 61 6e 82 f9 00 00 f9 00 00 63 73 73 64 f9 00 00 68 63 68 69 6c 64 72 65 6e 80 64 6c 65 61 66 f5 66 70 "
    "61 72 65 6e 74 f6 67 65 6e 74 72 69 65 73 80 64 72 6f 6f 74 00 63 64 69 6d 02 69 62 72 61 6e 63 68 69 6e 67 18 "
    "32 68 6c 65 61 66 5f 63 61 70 18 32 69 74 68 72 65 73 68 6f 6c 64 f9 38 00 6a 6d 61 78 5f 6c 65 61 76 65 73 18 "
    "64 68 72 65 62 75 69 6c 64 73 00 64 64 69 73 74 69 45 75 63 6c 69 64 65 61 6e 63 61 62 73 69 45 75 63 6c 69 64 "
    "65 61 6e 67 68 75 62 65 72 5f 6b f6 76 6d 65 72 67 65 64 5f 73 69 6e 63 65 5f 72 65 62 61 6c 61 6e 63 65 00 67 "
    "62 61 6c 61 6e 63 65 f6 6c 61 75 74 6f 5f 62 61 6c 61 6e 63 65 f4 78 18 69 6e 73 65 72 74 73 5f 73 69 6e 63 65 "
    "5f 61 75 74 6f 5f 63 68 65 63 6b 00";

// The written example without its key: the value the readers take.
Bytes example_value() {
    const Bytes field = hex(kExampleField);
    return Bytes(field.begin() + 8, field.end());
}

TEST(IoTreeRecord, TheWorkedExampleIsWrittenByteForByteAndReadsBack) {
    const Bytes field = field_bytes<double>(example_tree<double>());
    EXPECT_EQ(field.size(), 271u);
    EXPECT_EQ(hex_of(field), kExampleField);
    // The same text is reached from two sides, the writer and the hand-built pairs. If this
    // comparison fails while the one above holds, the helpers are at fault and not the writer.
    EXPECT_EQ(hex_of(cat({t("state64"), state_of(example_pairs())})), kExampleField);
    EXPECT_EQ(load<double>(example_value()), "ok");
    EXPECT_EQ(hex_of(*read_both(example_value(), reread<double>)), kExampleField);

    // Every number of the example is exact in half precision, so the single-precision field differs in its key only.
    const Bytes field32 = field_bytes<float>(example_tree<float>());
    EXPECT_EQ(hex_of(field32), "67 73 74 61 74 65 33 32" + kExampleField.substr(23));
    // The value carries no sign of its precision; the key alone does. The same bytes therefore
    // read into a float tree, which writes them back under `state32`.
    EXPECT_EQ(hex_of(*read_both(example_value(), reread<float>)), hex_of(field32));
}

TEST(IoTreeRecord, NoTreeIsTheKeyAndNull) {
    EXPECT_EQ(hex_of(field_bytes<double>(std::nullopt)), "67 73 74 61 74 65 36 34 f6");
    EXPECT_EQ(hex_of(field_bytes<float>(std::nullopt)), "67 73 74 61 74 65 33 32 f6");
    EXPECT_EQ(hex_of(*read_both(hex("f6"), reread<double>)), "67 73 74 61 74 65 36 34 f6");
    // f7 is CBOR's undefined. It reads as no tree, just like null, and is written back as f6, so
    // the two can't be told apart after a round trip.
    EXPECT_EQ(hex_of(*read_both(hex("f7"), reread<float>)), "67 73 74 61 74 65 33 32 f6");
}

// Optional numbers, the flag and the gate in both precisions: the narrowest exact width, null when absent.
TEST(IoTreeRecord, OptionalNumbersFlagAndGateAreWrittenInTheirWidths) {
    auto tail = [](const TreeState<double>& state) {
        const std::string s = hex_of(field_bytes<double>(state));
        return s.substr(s.find("64 64 69 73 74"));  // from "dist" on
    };
    TreeState<double> wide = example_tree<double>();
    auto& tree = std::get<CFTree<double, Spherical>>(wide.tree());
    // The values force different widths: 1.5 fits a half (f9 3e 00), 0.1 needs all eight bytes of
    // a double (fb), 300 is past one byte and takes two (19 01 2c), and 2^32 is the first count
    // past four bytes and takes eight (1b).
    tree.huber_k = 1.5;
    tree.balance = 0.1;
    tree.auto_balance = true;
    tree.merged_since_rebalance = 300;
    tree.inserts_since_auto_check = std::uint64_t{1} << 32;
    tree.abs = MahalanobisChi2<double>{0.1, 2.0};
    EXPECT_EQ(tail(wide),
              "64 64 69 73 74 69 45 75 63 6c 69 64 65 61 6e 63 61 62 73 a1 64 43 68 69 32 a2 6b 70 72 69 6f 72 5f 73 "
              "63 61 6c 65 fb 3f b9 99 99 99 99 99 9a 6b 70 72 69 6f 72 5f 63 6f 75 6e 74 f9 40 00 67 68 75 62 65 72 "
              "5f 6b f9 3e 00 76 6d 65 72 67 65 64 5f 73 69 6e 63 65 5f 72 65 62 61 6c 61 6e 63 65 19 01 2c 67 62 61 "
              "6c 61 6e 63 65 fb 3f b9 99 99 99 99 99 9a 6c 61 75 74 6f 5f 62 61 6c 61 6e 63 65 f5 78 18 69 6e 73 65 "
              "72 74 73 5f 73 69 6e 63 65 5f 61 75 74 6f 5f 63 68 65 63 6b 1b 00 00 00 01 00 00 00 00");

    TreeState<float> narrow = example_tree<float>();
    auto& tree32 = std::get<CFTree<float, Spherical>>(narrow.tree());
    // 0.1f does not fit a half, so it takes the single form, fa with the bits 3dcccccd. The -0.0f
    // below does fit one and must keep its sign: f9 80 00, not f9 00 00.
    tree32.balance = 0.1f;
    tree32.threshold = -0.0f;
    tree32.abs = SubspaceChi2<float>{{0.1f, 2.0f}};
    const std::string s = hex_of(field_bytes<float>(narrow));
    EXPECT_NE(s.find("74 68 72 65 73 68 6f 6c 64 f9 80 00"), std::string::npos) << s;
    EXPECT_NE(s.find("63 61 62 73 a1 68 53 75 62 73 70 61 63 65 a1 68 64 69 61 67 6f 6e 61 6c a2 6b 70 72 69 6f 72 "
                     "5f 73 63 61 6c 65 fa 3d cc cc cd"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("67 62 61 6c 61 6e 63 65 fa 3d cc cc cd"), std::string::npos) << s;
}

// Trees grown from rows, of every kind and both precisions: several levels, rebuilt, read back bit for bit from both
// sources, and accepted by the load check.
template <std::floating_point T>
TreeState<T> grown(FeatureKind kind, std::uint64_t dim, std::size_t n) {
    // With a branching of 3 and at most 12 leaves, 200 scattered rows give a tree of several
    // levels that was rebuilt at least once. The tests below depend on both, so larger limits or
    // fewer rows could leave them without the shapes they need.
    TreeConfig<T> config;
    config.branching = 3;
    config.leaf_cap = 3;
    config.max_leaves = 12;
    config.threshold = T(0.01);
    config.huber_k = T(3);
    config.auto_balance = true;
    TreeState<T> state = TreeState<T>::make(kind, dim, config);
    // The seed is fixed, so calls with the same arguments yield the same tree with the same node
    // numbers. The load-check test needs this: it takes indices from one grown tree and uses them
    // to edit another.
    SplitMix64 g(7);
    std::vector<T> rows(n * dim);
    // Maps a draw u to 10u - 5, so 0.25 becomes -2.5. The sum is done in double and narrowed last,
    // so both precisions start from the same draws.
    for (T& x : rows) x = static_cast<T>(g.uniform() * 10.0 - 5.0);
    state.insert_rows(rows, n, dim, {});
    return state;
}

template <std::floating_point T>
void expect_round_trips() {
    for (const FeatureKind kind : {FeatureKind::Spherical, FeatureKind::Diagonal, FeatureKind::Full, FeatureKind::Fd}) {
        const TreeState<T> state = grown<T>(kind, 3, 200);
        // Guards the test itself: without a rebuild, the round trip would no longer cover a
        // rebuilt tree.
        EXPECT_GT(state.rebuilds(), 0u);
        EXPECT_EQ(check_loaded(state), std::nullopt);
        const Bytes field = field_bytes<T>(state);
        const Bytes value(field.begin() + 8, field.end());
        const auto back = read_both(value, reread<T>);
        // ASSERT leaves this function before the failed Result is dereferenced. It skips the
        // remaining kinds too, but the caller still goes on to the other precision. The macro
        // needs a function that returns void.
        ASSERT_TRUE(back.ok()) << outcome(back);
        EXPECT_EQ(*back, field) << feature_name(kind);
        // The pass above compared bytes. This one keeps the typed state, so the load check and the
        // kind are examined on the tree that was loaded, not on the one that was grown.
        RecordReader r(value);
        Result<TreeState<T>> loaded = read_tree_state<T>(r);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(check_loaded(*loaded), std::nullopt);
        EXPECT_EQ(loaded->feature(), kind);
    }
}

TEST(IoTreeRecord, GrownTreesOfEveryKindReadBackBitForBit) {
    expect_round_trips<double>();
    expect_round_trips<float>();
    // An Fd tree's record starts with its variant name.
    EXPECT_EQ(hex_of(field_bytes<double>(grown<double>(FeatureKind::Fd, 2, 5))).substr(24, 14), "a1 62 46 64 b0");
}

TEST(IoTreeRecord, KeysInAnyOrderAndDefaultsReadTheSameTree) {
    const std::string expected = kExampleField;
    // Reversing puts the last written key first, so a reader that counted on the written order
    // would fail here.
    std::vector<Pair> reversed = example_pairs();
    std::reverse(reversed.begin(), reversed.end());
    // The five optional keys left out take exactly the values the example writes for them.
    const std::vector<Pair> required = without(
        example_pairs(), {"huber_k", "merged_since_rebalance", "balance", "auto_balance", "inserts_since_auto_check"});
    // Byte-string keys, keys that name no field, tags in front of values.
    std::vector<Pair> odd = with(example_pairs(), "Nodes", hex("9f 9f ff ff"));
    // c1 is a tag; the reader steps over it and takes the 0 behind it.
    odd = with(odd, "root", hex("c1 00"));
    // d9 d9 f7 is a tag with a two-byte number. Behind it stands an array of indefinite length,
    // 9f, that ends at once with ff: the same empty list as 80.
    odd = with(odd, "entries", hex("d9 d9 f7 9f ff"));
    Bytes odd_bytes = state_of(odd);
    odd_bytes[odd_bytes.size() - 27] = 0x58;  // "inserts_since_auto_check" as a byte string: 58 18 ...
    // Undefined for the optional numbers, indefinite maps, a node without `parent`.
    std::vector<Pair> lax = with(example_pairs(), "huber_k", hex("f7"));
    // bf opens a map without a count and the final ff closes it, so no pair number has to change
    // when `parent` is left out. The missing `parent` reads as null, or the rewritten bytes would
    // differ from the example.
    const Bytes node = cat({hex("bf"), t("cf"), kEmptySpherical, t("children"), hex("80"), t("leaf"), hex("f5 ff")});
    lax = with(lax, "nodes", cat({hex("9f"), node, hex("ff")}));
    Bytes lax_bytes = state_of(lax);
    // Turns the head of the 16-pair map into the indefinite form; the ff pushed next is the break
    // that closes it. The outer map, which names the kind, could not be changed this way: it must
    // declare exactly one pair.
    lax_bytes[11] = 0xbf;
    lax_bytes.push_back(0xff);

    // The writer has one form for a tree, so whatever form came in, each variant must come out as
    // the worked example itself.
    for (const Bytes& value : {state_of(reversed), state_of(required), odd_bytes, lax_bytes}) {
        const auto back = read_both(value, reread<double>);
        ASSERT_TRUE(back.ok()) << outcome(back) << "\n" << hex_of(value);
        EXPECT_EQ(hex_of(*back), expected);
    }
}

// `nodes` given as a byte string, `children` as one.
TEST(IoTreeRecord, ListsMayBeByteStrings) {
    // 40 is a byte string of length zero and gives an empty list, written back as 80; the 67 after
    // it opens the next key, `entries`. The tree now has no root node, which reading allows and
    // the load check refuses.
    const auto no_nodes = read_both(state_of(with(example_pairs(), "nodes", hex("40"))), reread<double>);
    ASSERT_TRUE(no_nodes.ok());
    EXPECT_NE(hex_of(*no_nodes).find("65 6e 6f 64 65 73 80 67"), std::string::npos);

    Bytes node = root_node();
    const Bytes key = t("children");
    // Finds the byte just after the key `children`, the 80 of the empty list. It becomes 42, a
    // byte string of two, and the inserted 01 02 read as the children 1 and 2. `entries` is still
    // empty, so reading does not compare indices with it.
    const auto at = std::search(node.begin(), node.end(), key.begin(), key.end()) + key.size();
    *at = 0x42;
    // The insertion may move the vector's storage, so `at` must not be used after it.
    node.insert(at + 1, {0x01, 0x02});
    const auto two = read_both(state_of(with(example_pairs(), "nodes", cat({hex("81"), node}))), reread<double>);
    ASSERT_TRUE(two.ok());
    EXPECT_NE(hex_of(*two).find("68 63 68 69 6c 64 72 65 6e 82 01 02"), std::string::npos);
}

TEST(IoTreeRecord, MalformedTreesFailWithTheirTexts) {
    const std::vector<Pair> ex = example_pairs();
    // The root node with a fifth pair, and with its parent given as `parent`.
    auto node_with = [](std::string_view key, const Bytes& value) {
        // In the cases below the added pair repeats a key the node already has. The head a5 counts
        // it; under a4 the node would end before it.
        return cat({hex("81"), root_node(hex("a5")), t(key), value});
    };
    // Replaces the final byte, the null of `parent`, with the first byte of `value` and appends
    // the rest, so `value` must not be empty. For c1 f6 the node then ends in a tagged null.
    auto parent = [](const Bytes& value) {
        Bytes node = root_node();
        node.back() = value[0];
        node.insert(node.end(), value.begin() + 1, value.end());
        return cat({hex("81"), node});
    };
    struct Case {
        Bytes value;
        std::string message;
    };
    // 300 arrays, each holding the next, around a single 0. The value of an unknown key is still
    // walked while it is skipped, and this depth runs past the reader's nesting limit.
    const Bytes deep = cat({Bytes(300, 0x81), hex("00")});
    const Bytes whole = state_of(ex);
    const Bytes head = cat({hex("a1"), t("Spherical"), hex("b0")});
    const Bytes huge = hex("9b 40 00 00 00 00 00 00 00");
    // Some rows sit at a limit: c2 with the nine bytes 01 00 ... 00 is 2^64, one past the largest
    // 64-bit count, while 17 bytes are more than 128 bits can hold and get another text. `huber_k`
    // may be null, yet c1 f6, a null behind a tag, counts as a value and fails as a float. The row
    // without `nodes` reports the wrong type of `root`, as that is met before the map ends.
    const Case cases[] = {
        // Missing keys: the first absent in declaration order, only once the map has ended.
        {state_of(without(ex, {"root", "abs"})), semantic("missing field `root`")},
        {state_of(without(ex, {"dim", "dist"})), semantic("missing field `dim`")},
        {state_of(without(ex, {"entries", "threshold"})), semantic("missing field `entries`")},
        {state_of(without(ex, {"threshold", "rebuilds"})), semantic("missing field `threshold`")},
        {state_of(without(ex, {"abs"})), semantic("missing field `abs`")},
        {state_of(with(without(ex, {"nodes"}), "root", hex("f9 3c 00"))),
         semantic("invalid type: floating point `1.0`, expected integer")},
        // Counts.
        {state_of(with(ex, "root", hex("20"))), semantic("unexpected negative integer")},
        {state_of(with(ex, "root", hex("c2 49 01 00 00 00 00 00 00 00 00"))), semantic("integer too large")},
        {state_of(with(ex, "root", cat({hex("c2 51"), Bytes(17, 1)}))), semantic("bigint too large")},
        {state_of(with(ex, "root", hex("c2 05"))), semantic("invalid type: integer `5`, expected bytes")},
        {state_of(with(ex, "max_leaves", hex("f6"))), semantic("invalid type: null, expected integer")},
        // Floats.
        {state_of(with(ex, "threshold", hex("00"))), semantic("invalid type: integer `0`, expected float")},
        {state_of(with(ex, "threshold", hex("22"))), semantic("invalid type: integer `-3`, expected float")},
        {state_of(with(ex, "huber_k", hex("c1 f6"))), semantic("invalid type: null, expected float")},
        {state_of(with(ex, "balance", hex("f5"))), semantic("invalid type: boolean `true`, expected float")},
        // Gates.
        {state_of(with(ex, "dist", t("ward"))),
         semantic("unknown variant `ward`, expected one of `Euclidean`, `Manhattan`, `Ward`, `Average`")},
        {state_of(with(ex, "abs", t("radius"))),
         semantic("unknown variant `radius`, expected one of `Euclidean`, `Manhattan`, `Average`, `Diameter`, "
                  "`Ward`, `Radius`, `Chi2`, `Subspace`")},
        // Lists and nodes.
        {state_of(with(ex, "nodes", hex("f6"))), semantic("invalid type: null, expected array")},
        {state_of(with(ex, "nodes", hex("a0"))), semantic("invalid type: map, expected array")},
        {state_of(with(ex, "entries", t("x"))), semantic("invalid type: string, expected array")},
        {state_of(with(ex, "nodes", hex("41 07"))), semantic("invalid type: integer `7`, expected struct Node")},
        {state_of(with(ex, "entries", hex("41 00"))),
         semantic("invalid type: integer `0`, expected struct Spherical")},
        {state_of(with(ex, "nodes", hex("81 84 a0 80 f5 f6"))), semantic("invalid type: sequence, expected map")},
        {state_of(with(ex, "nodes", hex("81 a0"))), semantic("missing field `cf`")},
        {state_of(with(ex, "nodes", cat({hex("81 a1"), t("parent"), hex("00")}))), semantic("missing field `cf`")},
        {state_of(with(ex, "nodes", cat({hex("81 a2"), t("cf"), kEmptySpherical, t("parent"), hex("f6")}))),
         semantic("missing field `children`")},
        {state_of(with(ex, "nodes", node_with("leaf", hex("f5")))), semantic("duplicate field `leaf`")},
        {state_of(with(ex, "nodes", node_with("cf", hex("00")))), semantic("duplicate field `cf`")},
        {state_of(with(ex, "nodes", node_with("parent", hex("f6")))), semantic("duplicate field `parent`")},
        {state_of(with(ex, "nodes", parent(hex("c1 f6")))), semantic("invalid type: null, expected integer")},
        {state_of(with(ex, "nodes", parent(hex("20")))), semantic("unexpected negative integer")},
        {state_of(with(ex, "nodes", parent(t("3")))), semantic("invalid type: string, expected integer")},
        {state_of(with(ex, "nodes", hex("82 a0"))), semantic("missing field `cf`")},
        {state_of(with(ex, "nodes", cat({hex("82"), root_node()}))),
         semantic("invalid type: string, expected map")},
        // Skipped values must still be items, within the budget.
        {state_of(with(ex, "extra", hex("ff"))), semantic("invalid type: break, expected non-break")},
        {state_of(with(ex, "extra", hex("f8 10"))), semantic("invalid type: simple, expected known simple value")},
        {state_of(with(ex, "extra", deep)), "deserialize failed: RecursionLimitExceeded"},
        // Declared lengths are not trusted, and a cut record ends early.
        {Bytes(whole.begin(), whole.begin() + 60), kEof},
        // 2^62 elements announced, one given, then the input ends: nothing of the announced size is reserved.
        {cat({head, t("nodes"), huge, root_node()}), kEof},
        {cat({head, t("entries"), huge, kEmptySpherical}), kEof},
        {cat({head, t("nodes"), hex("81 a4"), t("cf"), kEmptySpherical, t("children"), huge, hex("00")}), kEof},
    };
    // Several rows share a message, such as the three with a missing `cf`, so the input is printed
    // to tell them apart.
    for (const Case& c : cases) EXPECT_EQ(load<double>(c.value), c.message) << hex_of(c.value);

    // A key given twice fails before its second value is read, null or malformed.
    Bytes twice = state_of(ex);
    // b1 declares 17 pairs, so the pair appended in each check below belongs to the map. Under b0
    // the map would end before it and the repeated key would not be seen.
    twice[11] = 0xb1;
    // ff alone is no value, so a reader that took the value before judging the key would report
    // the break and not the duplicate.
    EXPECT_EQ(load<double>(cat({twice, t("root"), hex("ff")})), semantic("duplicate field `root`"));
    EXPECT_EQ(load<double>(cat({twice, t("huber_k"), hex("f6")})), semantic("duplicate field `huber_k`"));
}

// A flag is false or true; anything else fails at the offset of its head.
TEST(IoTreeRecord, FlagsFailAtTheOffsetOfTheirHead) {
    const std::vector<Pair> ex = example_pairs();
    const Bytes value = state_of(with(ex, "auto_balance", hex("c1 01")));
    // Counted from the end: 26 bytes for the last key (78 18 and 24 letters), one for its value
    // and one for the 01 itself. The value here is 264 bytes long, so the offset is 236.
    const std::size_t at = value.size() - 26 - 1 - 1;  // the 01 after the tag, before the last pair
    EXPECT_EQ(load<double>(value), "deserialize failed: Semantic(Some(" + std::to_string(at) + "), \"expected bool\")");
    const Bytes leaf = state_of(with(ex, "nodes", cat({hex("81 a2"), t("cf"), kEmptySpherical, t("leaf"), hex("f6")})));
    // The bytes before the flag's value: outer head 1, name 10, inner head 1, key `nodes` 6, array
    // head 1, node head 1, key `cf` 3, the feature 25, key `leaf` 5, in all 53. The f6 at that
    // offset fails because a flag, unlike `parent`, has no null form.
    const std::size_t leaf_at = 1 + 10 + 1 + 6 + 1 + 1 + 3 + kEmptySpherical.size() + 5;
    EXPECT_EQ(load<double>(leaf),
              "deserialize failed: Semantic(Some(" + std::to_string(leaf_at) + "), \"expected bool\")");
}

TEST(IoTreeRecord, TheTreeStateNamesItsKind) {
    const Bytes tree = state_of(example_pairs());
    // Drops 11 bytes, the a1 head and the ten bytes of `Spherical`, so that `named` can put
    // another name, or something that is no name, in front of the same tree.
    const Bytes map(tree.begin() + 11, tree.end());  // the CF-tree map
    auto named = [&](const Bytes& name) { return cat({hex("a1"), name, map}); };
    const std::string one_of = ", expected one of `Spherical`, `Diagonal`, `Full`, `Fd`";
    struct Case {
        Bytes value;
        std::string message;
    };
    // The number in Syntax is the offset of the bad text's head: 1 behind the a1, 2 when a tag
    // comes first. Bad bytes in a byte string are no syntax error; ff shows as U+FFFD in the
    // message. A map names a kind only with a definite count of one, so a0, a2 and bf fail alike.
    // A bare string is taken as the name, and the item after it is then read as the tree.
    const Case cases[] = {
        {named(t("FdSketch")), semantic("unknown variant `FdSketch`" + one_of)},
        {named(t("spherical")), semantic("unknown variant `spherical`" + one_of)},
        {named(hex("40")), semantic("unknown variant ``" + one_of)},
        {named(hex("41 ff")), semantic("unknown variant `\xef\xbf\xbd`" + one_of)},
        {named(hex("62 c3 28")), "deserialize failed: Syntax(1)"},
        {named(hex("c1 62 c3 28")), "deserialize failed: Syntax(2)"},
        {named(hex("00")), semantic("invalid type: integer `0`, expected str or bytes")},
        {cat({hex("a1"), t("Spherical"), hex("80")}), semantic("invalid type: sequence, expected map")},
        {cat({hex("a1"), t("Spherical"), hex("f6")}), semantic("invalid type: null, expected map")},
        {cat({hex("a1"), t("Spherical"), hex("a0")}), semantic("missing field `nodes`")},
        {cat({t("Spherical"), t("dim")}), semantic("invalid type: string, expected map")},
        {hex("a0"), semantic("invalid type: map, expected enum")},
        {cat({hex("a2"), t("Spherical"), map}), semantic("invalid type: map, expected enum")},
        {cat({hex("bf"), t("Spherical"), map, hex("ff")}), semantic("invalid type: map, expected enum")},
        {hex("80"), semantic("invalid type: sequence, expected enum")},
        {hex("02"), semantic("invalid type: integer `2`, expected enum")},
        {hex("40"), semantic("invalid type: bytes, expected enum")},
        {hex("c1 f6"), semantic("invalid type: null, expected enum")},
    };
    for (const Case& c : cases) EXPECT_EQ(load<double>(c.value), c.message) << hex_of(c.value);

    // A byte-string name and tags before the value, the name and the record are taken.
    const auto back = read_both(cat({hex("c1 a1 c1 49"), text_bytes("Spherical"), hex("c1"), map}), reread<double>);
    ASSERT_TRUE(back.ok()) << outcome(back);
    EXPECT_EQ(hex_of(*back), kExampleField);
    // The reader stops after the tree: what follows is the record's next key.
    const Bytes followed = cat({tree, t("state32")});
    RecordReader r(followed);
    ASSERT_TRUE(read_state_field<double>(r).ok());
    EXPECT_EQ(r.offset(), tree.size());
}

// Single-precision numbers are the nearest single to the double read, with the double's sign.
TEST(IoTreeRecord, SinglePrecisionNarrowsToTheNearestSingle) {
    // Compares bits because float equality would take -0.0 for 0.0 and never match a NaN. The
    // lambda returns a value, where gtest's ASSERT macros do not compile, so it uses EXPECT.
    auto threshold_bits = [](const Bytes& number) -> std::uint32_t {
        const Bytes value = state_of(with(example_pairs(), "threshold", number));
        RecordReader r(value);
        Result<TreeState<float>> s = read_tree_state<float>(r);
        EXPECT_TRUE(s.ok()) << outcome(s);
        return std::bit_cast<std::uint32_t>(s->threshold());
    };
    auto dbl = [](double x) {
        Bytes b{0xfb};
        const auto bits = std::bit_cast<std::uint64_t>(x);
        // CBOR puts the highest byte first: i = 7 shifts by 56 and gives the top byte, i = 0 gives
        // the lowest.
        for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        return b;
    };
    EXPECT_EQ(threshold_bits(dbl(0.1)), 0x3dcccccdu);
    // 16777217 is 2^24 + 1, midway between the singles 2^24 and 2^24 + 2. The tie goes to the one
    // with the even significand, 2^24.
    EXPECT_EQ(threshold_bits(dbl(16777217.0)), std::bit_cast<std::uint32_t>(16777216.0f));
    // 2^128 - 2^103 lies midway between the largest single, 2^128 - 2^104, and 2^128, and the tie
    // rounds up to infinity. The next double below it, used in the following check, is nearer to
    // the largest single and gives 7f7fffff.
    EXPECT_EQ(threshold_bits(dbl(std::ldexp(1.0, 128) - std::ldexp(1.0, 103))), 0x7f800000u);
    EXPECT_EQ(threshold_bits(dbl(std::nextafter(std::ldexp(1.0, 128) - std::ldexp(1.0, 103), 0.0))), 0x7f7fffffu);
    // 1e-40 is below the smallest normal single, about 1.18e-38, and must come out as a subnormal
    // and not as zero.
    EXPECT_EQ(threshold_bits(dbl(1e-40)), 0x000116c2u);
    EXPECT_EQ(threshold_bits(dbl(-1e39)), 0xff800000u);
    const std::uint32_t nan = threshold_bits(dbl(-std::numeric_limits<double>::quiet_NaN()));
    // The other bits of the NaN are left open: it must stay a NaN and keep its sign, which is bit
    // 31.
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(nan)) && (nan >> 31) == 1u);
    EXPECT_EQ(threshold_bits(hex("f9 3e 00")), std::bit_cast<std::uint32_t>(1.5f));
    EXPECT_EQ(threshold_bits(hex("fa 3d cc cc cd")), 0x3dcccccdu);
    // c2 announces a big number, yet in front of a float the tag is passed over and the float is
    // read as usual.
    EXPECT_EQ(threshold_bits(hex("c2 fa 3d cc cc cd")), 0x3dcccccdu);
    // A half NaN reads as a NaN in double precision too.
    const Bytes half_nan = state_of(with(example_pairs(), "threshold", hex("f9 7e 00")));
    RecordReader r(half_nan);
    Result<TreeState<double>> wide = read_tree_state<double>(r);
    ASSERT_TRUE(wide.ok());
    EXPECT_TRUE(std::isnan(wide->threshold()));
}


// ---- The load check

using DiagonalTree = CFTree<double, Diagonal>;

// The check of a grown tree (inner root, several levels) after `edit`.
template <class Edit>
std::string checked(Edit edit) {
    // Each call grows a tree of its own, so an edit cannot carry over into the next case.
    TreeState<double> state = grown<double>(FeatureKind::Diagonal, 3, 200);
    auto& t = std::get<DiagonalTree>(state.tree());
    edit(t);
    return check_loaded(state).value_or("ok");
}

// The first inner node below the root, and a leaf.
std::uint64_t inner_child(const DiagonalTree& t) {
    // Looks at the root's direct children only. A failure is recorded with ADD_FAILURE because a
    // function that returns a value cannot use ASSERT.
    for (const std::uint64_t c : t.nodes[t.root].children) {
        if (!t.nodes[c].leaf) return c;
    }
    ADD_FAILURE() << "the grown tree has no inner node below the root";
    return 0;
}

// Goes through the arena in index order and not from the root, so this is the leaf with the lowest
// number. The `children` of a leaf are indices into `entries`, those of an inner node indices into
// `nodes`.
std::uint64_t a_leaf(const DiagonalTree& t) {
    for (std::uint64_t i = 0; i < t.nodes.size(); ++i) {
        if (t.nodes[i].leaf) return i;
    }
    return 0;
}

// Earlier builds wrote +inf for a float32 threshold given beyond float32's range: that threshold loads; no other
// threshold past the range, nor NaN or a negative one, does. A huber_k or balance past the range is +inf as the
// constructor takes it, and loads.
TEST(IoTreeRecord, AFloat32ThresholdOfPlusInfinityLoads) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const std::string refused = "corrupt model: threshold is not a finite non-negative number";
    // The largest finite float stands at the upper edge of the ordinary range. The rows for
    // -infinity, NaN and -1 show that the exception covers +infinity alone.
    const std::pair<float, std::string> thresholds[] = {
        {kInf, "ok"}, {std::numeric_limits<float>::max(), "ok"}, {-kInf, refused}, {std::nanf(""), refused},
        {-1.0f, refused}};
    for (const auto& [threshold, message] : thresholds) {
        TreeState<float> state = grown<float>(FeatureKind::Diagonal, 3, 200);
        std::get<CFTree<float, Diagonal>>(state.tree()).threshold = threshold;
        EXPECT_EQ(check_loaded(state).value_or("ok"), message) << threshold;
    }
    TreeState<float> state = grown<float>(FeatureKind::Diagonal, 3, 200);
    std::get<CFTree<float, Diagonal>>(state.tree()).huber_k = kInf;
    std::get<CFTree<float, Diagonal>>(state.tree()).balance = kInf;
    EXPECT_EQ(check_loaded(state).value_or("ok"), "ok");
}

TEST(IoTreeRecord, TheLoadCheckRefusesWhatRoutingOrInsertionCannotPass) {
    const TreeState<double> base_state = grown<double>(FeatureKind::Diagonal, 3, 200);
    const auto& base = std::get<DiagonalTree>(base_state.tree());
    // Counts and indices come from an unedited tree and hold for the edited ones, which are grown
    // with the same arguments. An index equal to the count is the first one out of range, so `n`
    // appears twice in messages such as "root is node n of n".
    const std::string n = std::to_string(base.nodes.size());
    const std::string m = std::to_string(base.entries.size());
    const std::uint64_t root = base.root;
    const std::uint64_t inner = inner_child(base);
    const std::uint64_t leaf = a_leaf(base);
    // Being constexpr, `kInf` can be read by value in a lambda without a capture, as the
    // `threshold` row does. Assigning it to an optional such as `huber_k` would bind a reference
    // to it and need a capture.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const auto at = [](const std::string& s) { return "corrupt model: " + s; };
    const auto node = [](std::uint64_t i) { return "node " + std::to_string(i); };

    // The unedited tree must pass first; otherwise a refusal below could come from the tree and
    // not from the edit.
    ASSERT_EQ(checked([](DiagonalTree&) {}), "ok");
    EXPECT_EQ(check_loaded(example_tree<double>()), std::nullopt);
    struct Case {
        std::function<void(DiagonalTree&)> edit;
        std::string message;
    };
    // The rows for the walk use indices in range, so the index check lets them by. Listed among
    // its own children, `inner` is met under a parent it does not name, since its parent is the
    // root. Its first child listed twice names the right parent and is caught as a second visit.
    // In the row that shortens `ssd`, the 3 in the message is not the length of `ssd`, which is no
    // longer 3.
    const Case cases[] = {
        {[](DiagonalTree& t) { t.nodes.clear(); }, at("the node arena is empty; a tree always has a root")},
        {[](DiagonalTree& t) { t.root = t.nodes.size(); }, at("root is node " + n + " of " + n)},
        // Sizes: those of the tree-size check.
        {[](DiagonalTree& t) { t.branching = 1; },
         at("branching 1, leaf_cap 3, max_leaves 12: an insert cannot terminate")},
        {[](DiagonalTree& t) { t.max_leaves = 0; },
         at("branching 3, leaf_cap 3, max_leaves 0: an insert cannot terminate")},
        // Numbers: finite and not below zero; -0.0 passes.
        {[](DiagonalTree& t) { t.threshold = -0.0; }, "ok"},
        {[](DiagonalTree& t) { t.threshold = kInf; }, at("threshold is not a finite non-negative number")},
        {[](DiagonalTree& t) { t.huber_k = -1.0; }, at("huber_k is not a finite non-negative number")},
        {[](DiagonalTree& t) { t.huber_k.reset(); }, "ok"},
        {[](DiagonalTree& t) { t.huber_k = std::numeric_limits<double>::infinity(); }, "ok"},
        {[](DiagonalTree& t) { t.balance = -std::numeric_limits<double>::infinity(); },
         at("balance is not a finite non-negative number")},
        {[](DiagonalTree& t) { t.balance = std::nan(""); }, at("balance is not a finite non-negative number")},
        {[](DiagonalTree& t) { t.abs = MahalanobisChi2<double>{1.0, 0.0}; },
         at("the absorption gate has a prior_count that is not positive and finite")},
        // Indices in arena order, then features.
        {[](DiagonalTree& t) { t.nodes[1].parent = t.nodes.size(); }, at(node(1) + " has parent " + n + " of " + n)},
        {[=](DiagonalTree& t) { t.nodes[leaf].children.push_back(t.entries.size()); },
         at(node(leaf) + " has child " + m + " of " + m + " entries")},
        {[=](DiagonalTree& t) { t.nodes[inner].children.push_back(t.nodes.size()); },
         at(node(inner) + " has child " + n + " of " + n + " nodes")},
        {[](DiagonalTree& t) { t.entries[2].ssd.pop_back(); },
         at("entry 2 holds a 3-dimensional feature in a 3-dimensional tree")},
        {[](DiagonalTree& t) { t.nodes[0].cf.mean.push_back(0.0); },
         at("node 0 holds a 4-dimensional feature in a 3-dimensional tree")},
        {[](DiagonalTree& t) { t.entries[1].w = -1.0; }, at("entry 1 has a weight that is negative or not finite")},
        // 2^64 rows at most: a float32 tree would turn a weight past its range into NaN centres and scores.
        {[](DiagonalTree& t) { t.entries[1].w = 0x1p64; }, "ok"},
        {[](DiagonalTree& t) { t.entries[1].w = 0x1.000001p64; },
         at("entry 1 has a weight above 2^64, more rows than a tree can take")},
        // The walk from the root: a node met twice, and what routing and insertion cannot pass through.
        {[=](DiagonalTree& t) { t.nodes[inner].children.push_back(inner); },
         at(node(inner) + " is a child of " + node(inner) + " but names another parent")},
        {[=](DiagonalTree& t) { t.nodes[inner].children.push_back(t.nodes[inner].children[0]); },
         at(node(base.nodes[inner].children[0]) + " is reachable twice; the arena has a cycle")},
        {[=](DiagonalTree& t) { t.nodes[root].parent = inner; }, at("the root " + node(root) + " has a parent")},
        {[=](DiagonalTree& t) { t.nodes[inner].children.clear(); }, at("inner " + node(inner) + " has no children")},
        {[=](DiagonalTree& t) { t.nodes[leaf].children.clear(); }, at("leaf " + node(leaf) + " holds no entries")},
        // Unreachable nodes, entries no leaf lists and leaves over their caps route as they are.
        {[](DiagonalTree& t) { t.nodes.push_back(t.nodes[0]); }, "ok"},
        {[](DiagonalTree& t) { t.entries.push_back(t.entries[0]); }, "ok"},
        {[=](DiagonalTree& t) { t.nodes[leaf].children.push_back(0); }, "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(checked(c.edit), c.message);
    // leaf_cap 1 is refused as every configured tree refuses it.
    EXPECT_EQ(checked([](DiagonalTree& t) { t.leaf_cap = 1; }).rfind(at("leaf_cap 1 leaves no sibling"), 0), 0u);
}

}  // namespace
}  // namespace sorvan::io
