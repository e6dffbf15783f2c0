#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io_bytes.hpp"
#include "io_check.hpp"
#include "sorvan/io/fields.hpp"

namespace sorvan::io {
namespace {

using testing::Bytes;
using testing::cat;
using testing::hex;
using testing::hex_of;
using testing::outcome;
using testing::read_both;
using testing::semantic;
using testing::text_bytes;

// A saved struct with one field of each kind a table knows.
struct Toy {
    double x = 0.0;                       // required
    std::vector<float> values;            // required, single precision
    std::optional<std::uint64_t> limit;   // required, written as null when empty
    bool flag = true;                     // may be absent: keeps its initialiser
    std::uint64_t count = 9;              // may be absent: then 3
    std::uint64_t lo = 0;                 // with `hi`, saved as the one array [lo, hi]
    std::uint64_t hi = 0;
    bool operator==(const Toy&) const = default;
};

// What a reader may keep beside the struct: the rows read so far, and what the span reader saw of them.
struct ToyContext {
    std::uint64_t seen = 0;
    bool x_before_span = false;
};

void write_span(RecordWriter& w, const Toy& t) { write_value(w, std::vector<std::uint64_t>{t.lo, t.hi}); }

constexpr auto kToy = field_table<Toy>(
    field("x", &Toy::x), field("values", &Toy::values), field("limit", &Toy::limit),
    field("flag", &Toy::flag, may_be_absent), field("count", &Toy::count, defaults_to(std::uint64_t{3})),
    field("span", write_span, [](RecordReader& r, Toy& t, auto& ctx) -> Status {
        if constexpr (requires { ctx.x_before_span; }) ctx.x_before_span = (ctx.seen & 1) != 0;
        std::vector<std::uint64_t> v;
        if (Status s = read_value(r, v); !s) return s;
        if (v.size() != 2) return invalid_length(v.size(), "a span of 2");
        t.lo = v[0];
        t.hi = v[1];
        return {};
    }));

static_assert(kToy.count == 6);
static_assert(kToy.may_be_absent_mask == 0b11000);
static_assert(kToy.index_of("count") == 4 && kToy.index_of("nothing") == 6);

Bytes t(std::string_view s) { return cat({Bytes{static_cast<std::uint8_t>(0x60 + s.size())}, text_bytes(s)}); }

// The six pairs as written: x 1.5, values [0.25], limit null, flag false, count 7, span [2, 5].
const Bytes kX = cat({t("x"), hex("f9 3e 00")});
const Bytes kValues = cat({t("values"), hex("81 f9 34 00")});
const Bytes kLimit = cat({t("limit"), hex("f6")});
const Bytes kFlag = cat({t("flag"), hex("f4")});
const Bytes kCount = cat({t("count"), hex("07")});
const Bytes kSpan = cat({t("span"), hex("82 02 05")});

Toy example() {
    Toy toy;
    toy.x = 1.5;
    toy.values = {0.25f};
    toy.flag = false;
    toy.count = 7;
    toy.lo = 2;
    toy.hi = 5;
    return toy;
}

Result<Toy> read_toy(RecordReader& r) {
    Toy toy;
    if (Status s = read_fields(r, kToy, toy); !s) return std::move(s).error();
    return toy;
}

// Written in table order, the map length from the table; read back whatever the key order.
TEST(IoFields, WritesInTableOrderAndReadsAnyOrder) {
    const Toy toy = example();
    Bytes out;
    CborSink sink(out);
    RecordWriter w(sink);
    write_fields(w, kToy, toy);
    EXPECT_EQ(hex_of(out), hex_of(cat({hex("a6"), kX, kValues, kLimit, kFlag, kCount, kSpan})));

    const Bytes shuffled = cat({hex("a6"), kSpan, kCount, kLimit, kX, kFlag, kValues});
    const Result<Toy> back = read_both(shuffled, read_toy);
    ASSERT_TRUE(back.ok()) << back.error().render();
    EXPECT_EQ(*back, toy);
}

// Each rule of the reader, as the reader words it.
TEST(IoFields, ReadsByTheReaderRules) {
    struct Case {
        const char* what;
        Bytes cbor;
        std::string outcome;
    };
    const Case cases[] = {
        {"an unknown key is skipped, nested values included", cat({hex("a7"), kX, t("extra"), hex("a1 61 61 80"),
                                                                   kValues, kLimit, kFlag, kCount, kSpan}),
         "ok"},
        {"a missing required key, the first in table order", cat({hex("a3"), kSpan, kLimit, kX}),
         semantic("missing field `values`")},
        {"a key named twice fails at its second name", cat({hex("a4"), kX, kValues, kX, hex("ff")}),
         semantic("duplicate field `x`")},
        {"a reader of the table's own refuses its value", cat({hex("a4"), kX, kValues, kLimit, t("span"), hex("81 02")}),
         semantic("invalid length 1, expected a span of 2")},
        {"a record is a map", hex("80"), semantic("invalid type: sequence, expected map")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(read_both(c.cbor, read_toy)), c.outcome) << c.what << ": " << hex_of(c.cbor);
    }
}

// Absent optional rows: `flag` keeps what the struct held, `count` takes its default, whatever it held before.
TEST(IoFields, DefaultsApplyToAbsentKeys) {
    const Bytes cbor = cat({hex("a4"), kX, kValues, kLimit, kSpan});
    for (const bool flag : {false, true}) {
        Toy toy;
        toy.flag = flag;
        toy.count = 11;
        RecordReader r(cbor);
        ASSERT_TRUE(read_fields(r, kToy, toy).ok());
        EXPECT_EQ(toy.flag, flag);
        EXPECT_EQ(toy.count, 3u);
    }
}

// A context with `seen` learns which rows came before a reader: here whether `x` preceded `span`.
TEST(IoFields, ContextTracksTheRowsRead) {
    for (const bool x_first : {true, false}) {
        const Bytes cbor = x_first ? cat({hex("a4"), kX, kSpan, kValues, kLimit})
                                   : cat({hex("a4"), kSpan, kX, kValues, kLimit});
        RecordReader r(cbor);
        Toy toy;
        ToyContext ctx;
        ASSERT_TRUE(read_fields(r, kToy, toy, ctx).ok());
        EXPECT_EQ(ctx.x_before_span, x_first);
        EXPECT_EQ(ctx.seen, 0b100111u);
    }
}

}  // namespace
}  // namespace sorvan::io
