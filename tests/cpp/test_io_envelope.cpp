/*
 * Checks how a record travels in its envelope: the CBOR pair [2, record], either bare or inside
 * one gzip member. A small spherical feature with known bytes is the record; encode_feature and
 * decode_feature move it through the library, and outcome turns a load into one string that the
 * tests compare with an exact message. both_forms loads the same CBOR bare and gzipped, so the two
 * paths must agree. One test calls zlib directly, so that the written member is not judged by the
 * library's own reader.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io_bytes.hpp"
#include "io_records.hpp"
#include "sorvan/io/envelope.hpp"

namespace sorvan::io {
namespace {

using namespace testing;

// Input that stops in the middle of a CBOR item; a gzip member that is cut short has a message of
// its own.
const std::string kEof =
    R"(deserialize failed: Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))";
// One message serves both halves of the trailer, a wrong CRC-32 and a wrong length.
const std::string kTrailer = "corrupt model: the gzip trailer does not match the data";
const std::string kHeader =
    "deserialize failed: Io(invalid gzip header)";

// Each value is exact in half precision, so the record can use three-byte floats (2.0 is f9 40 00)
// and the loaded feature can be compared with ==.
const Spherical<double> kFeature{2.0, {1.0, 0.5}, 0.25};
// a3 opens a map of three entries: "w" with 2.0, "mean" with an array of two floats (82), and
// "ssd" with 0.25. It is 25 bytes long.
const Bytes kRecord = hex("a3 61 77 f9 40 00 64 6d 65 61 6e 82 f9 3c 00 f9 38 00 63 73 73 64 f9 34 00");

// The callback writes the record alone; encode adds the outer array, the version and the gzip
// member around it.
Expected<std::vector<std::uint8_t>> encode_feature(const Spherical<double>& f) {
    return encode([&](RecordWriter& w) { testing::write_spherical(w, f); });
}

// read_fields hands the callback the index of the key it met, so the fields are told apart by
// their place in kSphericalKeys and not by their order in the input.
Expected<Spherical<double>> decode_feature(const Bytes& state) {
    return decode<Spherical<double>>(state, [](RecordReader& r, RecordReader::Container map) {
        Spherical<double> f;
        Result<std::uint64_t> seen = r.read_fields(map, {testing::kSphericalKeys}, [&](std::size_t i) -> Status {
            if (i == 0) return r.read_float().into(f.w);
            if (i == 1) return r.read_float_array<double>().into(f.mean);
            return r.read_float().into(f.ssd);
        });
        // The error moves into a Result of the feature type, since the two Result types differ.
        if (!seen) return Result<Spherical<double>>(std::move(seen).error());
        return Result<Spherical<double>>(f);
    });
}

// "another value" keeps a load that succeeds with wrong numbers apart from a refusal and from a
// right one.
std::string outcome(const Bytes& state) {
    const auto d = decode_feature(state);
    if (!d.ok()) return d.error();
    return *d == kFeature ? "ok" : "another value";
}

// The outcome of `cbor` as bare CBOR, which a gzip member around it must share.
std::string both_forms(const Bytes& cbor) {
    const std::string bare = outcome(cbor);
    EXPECT_EQ(outcome(gzip_of(cbor)), bare) << testing::hex_of(cbor);
    return bare;
}

TEST(IoEnvelope, OneGzipMemberWithFixedHeaderAndTrailer) {
    const auto member = encode_feature(kFeature);
    ASSERT_TRUE(member.ok());
    const Bytes& m = *member;
    // Ten header bytes and eight trailer bytes make 18; more than that means there is a body, and
    // the subtractions below cannot wrap around.
    ASSERT_GT(m.size(), 18u);
    // The magic bytes, method 8 (deflate), no flags, a zero time, zero extra flags and system 255
    // (unknown). With no clock or platform in the header, equal states can give equal bytes.
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 10), hex("1f 8b 08 00 00 00 00 00 00 ff"));
    const Bytes content = cat({hex("82 02"), kRecord});

    // The body is raw deflate of [2, record]; the trailer holds its CRC-32 and length, little-endian.
    z_stream z{};
    // Negative window bits tell zlib to expect raw deflate without a zlib header; 15 allows the
    // full 32 KiB window.
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes out(4096);
    // zlib declares next_in without const by default, though inflate does not write through it.
    z.next_in = const_cast<Bytef*>(m.data() + 10);
    z.avail_in = static_cast<uInt>(m.size() - 18);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH asks for the whole stream in one call, which the 4096-byte buffer allows for 27
    // bytes of content.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    // No input left over means the deflate data ends exactly where the trailer starts.
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    EXPECT_EQ(out, content);
    const uLong crc = crc32(0, content.data(), static_cast<uInt>(content.size()));
    const Bytes trailer(m.end() - 8, m.end());
    // The content is 2 + 25 = 27 bytes, so its length fits the lowest byte and the other three are
    // zero.
    EXPECT_EQ(trailer, (Bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                              static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24),
                              static_cast<std::uint8_t>(content.size()), 0, 0, 0}));

    EXPECT_EQ(*encode_feature(kFeature), m);  // byte-identical every time
    EXPECT_EQ(outcome(m), "ok");
    EXPECT_EQ(outcome(content), "ok");  // the decompressed content loads the same
}

// A value such as 0.1 fits no shorter float and takes nine bytes, so the mean of 100000 values
// runs to hundreds of kilobytes.
TEST(IoEnvelope, LargeStatesStreamThroughTheBuffers) {
    Spherical<double> big{1.0, std::vector<double>(100000), 0.5};
    for (std::size_t i = 0; i < big.mean.size(); ++i) big.mean[i] = 0.1 * static_cast<double>(i);
    const auto member = encode([&](RecordWriter& w) { testing::write_spherical(w, big); });
    ASSERT_TRUE(member.ok());
    const auto back = decode<Spherical<double>>(*member, [](RecordReader& r, RecordReader::Container map) {
        Spherical<double> f;
        Result<std::uint64_t> seen = r.read_fields(map, {testing::kSphericalKeys}, [&](std::size_t i) -> Status {
            if (i == 1) return r.read_float_array<double>().into(f.mean);
            return r.read_float().into(i == 0 ? f.w : f.ssd);
        });
        if (!seen) return Result<Spherical<double>>(std::move(seen).error());
        return Result<Spherical<double>>(f);
    });
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, big);
}

TEST(IoEnvelope, OuterArrayAndVersion) {
    struct Case {
        Bytes cbor;
        std::string outcome;
    };
    // c1 is a tag, skipped before a value; 9f opens an array of indefinite length. The bytes after
    // 9b spell 2^40 and those after 1b spell 2^32, one more than a u32 holds. With version 3 and
    // 17 as the record, the record's type is reported, so the version is judged after the record
    // is opened.
    const Case cases[] = {
        {cat({hex("82 02"), kRecord}), "ok"},
        {cat({hex("c1 82 c1 02 c1"), kRecord}), "ok"},
        {cat({hex("9f 02"), kRecord, hex("1c")}), "ok"},      // nothing is read after the record
        // An array that declares more than the pair is refused; an indefinite one is read no further.
        {cat({hex("83 02"), kRecord, hex("00")}),
         R"(deserialize failed: Semantic(None, "invalid length 3, expected a tuple of size 2"))"},
        {cat({hex("9b 00 00 01 00 00 00 00 00 02"), kRecord}),
         R"(deserialize failed: Semantic(None, "invalid length 1099511627776, expected a tuple of size 2"))"},
        {cat({hex("82 02"), kRecord, hex("ff ff")}), "ok"},
        {cat({hex("82 01"), kRecord}), "unsupported model version 1 (this build expects 2)"},
        {hex("82 03 11"), R"(deserialize failed: Semantic(None, "invalid type: integer `17`, expected map"))"},
        {hex("81 02"), R"(deserialize failed: Semantic(None, "invalid length 1, expected a tuple of size 2"))"},
        {hex("80"), R"(deserialize failed: Semantic(None, "invalid length 0, expected a tuple of size 2"))"},
        {hex("9f ff"), R"(deserialize failed: Semantic(None, "invalid length 0, expected a tuple of size 2"))"},
        {hex("a0"), R"(deserialize failed: Semantic(None, "invalid type: map, expected array"))"},
        {hex("42 02 a0"), R"(deserialize failed: Semantic(None, "invalid type: bytes, expected array"))"},
        {cat({hex("82 1b 00 00 00 01 00 00 00 00"), kRecord}),
         R"(deserialize failed: Semantic(None, "invalid value: integer `4294967296`, expected u32"))"},
        {cat({hex("82 20"), kRecord}), R"(deserialize failed: Semantic(None, "unexpected negative integer"))"},
        {cat({hex("82 f9 40 00"), kRecord}),
         R"(deserialize failed: Semantic(None, "invalid type: floating point `2.0`, expected integer"))"},
        {hex("82 02 a1 61 77 1c"), "deserialize failed: Syntax(5)"},  // offsets count the CBOR bytes
        {hex("82 02 a3 61 77"), kEof},
        {hex(""), kEof},
        {hex("1f"), "deserialize failed: Syntax(0)"},  // too short for gzip: bare CBOR
        {hex("1f 00"), "deserialize failed: Syntax(0)"},
    };
    for (const Case& c : cases) EXPECT_EQ(both_forms(c.cbor), c.outcome) << testing::hex_of(c.cbor);

    // The outer array and the record take two levels of the 256.
    auto nested = [](std::size_t depth) {
        // a4 announces four entries: an extra key "x" holding `depth` one-element arrays around a
        // 0, then the three of kRecord, whose own a3 byte is left off.
        return cat({hex("82 02"), hex("a4 61 78"), repeat(hex("81"), depth), hex("00"),
                    Bytes(kRecord.begin() + 1, kRecord.end())});
    };
    // 254 + 2 = 256 levels still load and 255 + 2 = 257 do not, so nesting counts even under a key
    // the record does not know.
    EXPECT_EQ(both_forms(nested(254)), "ok");
    EXPECT_EQ(both_forms(nested(255)), "deserialize failed: RecursionLimitExceeded");
}

TEST(IoEnvelope, TheGzipMemberIsCheckedToItsTrailer) {
    const Bytes m = *encode_feature(kFeature);
    const std::size_t n = m.size();
    EXPECT_EQ(outcome(cat({m, hex("00 01 02")})), "ok");  // bytes after the member are not read
    // A second complete member is ignored as well, though the gzip format allows members to be
    // joined.
    EXPECT_EQ(outcome(cat({m, m})), "ok");

    Bytes crc = m;
    // The body stays intact, so the CBOR decodes and the stored checksum alone is wrong.
    crc[n - 8] ^= 1;
    EXPECT_EQ(outcome(crc), kTrailer);
    Bytes length = m;
    // The lowest length byte goes from 27 to 26.
    length[n - 4] ^= 1;
    EXPECT_EQ(outcome(length), kTrailer);

    const std::string early =
        "deserialize failed: Io(the compressed data ends early)";
    // Every proper prefix is tried. Without both magic bytes the input counts as bare CBOR; from
    // two to nine bytes the gzip header is incomplete; from ten on, the header is whole and the
    // data or trailer is short.
    for (std::size_t cut = 0; cut < n; ++cut) {
        const std::string got = outcome(Bytes(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(cut)));
        if (cut == 0) {
            EXPECT_EQ(got, kEof);
        } else if (cut == 1) {
            EXPECT_EQ(got, "deserialize failed: Syntax(0)");
        } else if (cut < 10) {
            EXPECT_EQ(got, kHeader) << cut;
        } else {
            // Cut inside its data or inside its trailer, the member ends early.
            EXPECT_EQ(got, early) << cut;
        }
    }
    // A deflate block of the reserved type.
    EXPECT_EQ(outcome(cat({hex("1f 8b 08 00 00 00 00 00 00 ff"), hex("07 00 00")})),
              "deserialize failed: Io(corrupt deflate stream)");
}

TEST(IoEnvelope, OptionalHeaderFieldsAreHonoured) {
    const Bytes m = *encode_feature(kFeature);
    // The deflate data and trailer are reused as they are, because the trailer's CRC covers the
    // content and not the header.
    const Bytes body(m.begin() + 10, m.end());
    // The time, extra flags and system bytes are nonzero here, and a load must accept them.
    auto member = [&](std::uint8_t flags, const Bytes& fields) {
        return cat({hex("1f 8b 08"), Bytes{flags}, hex("5f 1e 6a 66 02 03"), fields, body});
    };
    // Flag 2 announces a header checksum: the low 16 bits of the CRC-32 over the header bytes
    // before it, low byte first.
    auto with_crc = [&](std::uint8_t flags, const Bytes& fields) {
        Bytes head = cat({hex("1f 8b 08"), Bytes{static_cast<std::uint8_t>(flags | 2)}, hex("5f 1e 6a 66 02 03"),
                          fields});
        const uLong crc = crc32(0, head.data(), static_cast<uInt>(head.size()));
        return cat({head, Bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)}, body});
    };
    // A two-byte little-endian length, 4, and then that many bytes.
    const Bytes extra = hex("04 00 41 42 43 44");
    const Bytes name = cat({testing::text_bytes("state.cbor"), hex("00")});
    const Bytes comment = cat({testing::text_bytes("a comment"), hex("00")});
    EXPECT_EQ(outcome(member(0x04, extra)), "ok");
    EXPECT_EQ(outcome(member(0x08, name)), "ok");
    // 0x1c is 0x04 + 0x08 + 0x10, and the fields must follow in that order: extra, name, comment.
    EXPECT_EQ(outcome(member(0x1c, cat({extra, name, comment}))), "ok");
    EXPECT_EQ(outcome(with_crc(0x08, name)), "ok");

    Bytes bad_crc = with_crc(0x08, name);
    // The checksum follows the ten fixed bytes and the name; the name takes 11 bytes with its
    // zero, so byte 21 is changed.
    bad_crc[10 + name.size()] ^= 1;
    EXPECT_EQ(outcome(bad_crc), kHeader);
    EXPECT_EQ(outcome(member(0x20, {})), kHeader);  // a reserved flag
    EXPECT_EQ(outcome(cat({hex("1f 8b 07 00 00 00 00 00 00 ff"), body})), kHeader);  // not deflate
    // The name flag is set but no zero byte ends the name, so the header runs out of input.
    EXPECT_EQ(outcome(cat({hex("1f 8b 08 08 00 00 00 00 00 ff"), testing::text_bytes("no end")})), kHeader);
}

}  // namespace
}  // namespace sorvan::io
