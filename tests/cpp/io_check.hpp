#pragma once
// Checks shared by the codec and record tests: a read on both byte sources, and outcomes as a load reports them.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "io_bytes.hpp"
#include "sorvan/io/gzip.hpp"
#include "sorvan/io/reader.hpp"
#include "sorvan/io/writer.hpp"

namespace sorvan::io::testing {

inline const std::string kEof =
    R"(deserialize failed: Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))";

// Reads `cbor` as uncompressed bytes and as the content of a gzip member: both give the same value or the same
// error, offsets included. Returns the first.
template <class Read>
auto read_both(const Bytes& cbor, Read read) {
    RecordReader raw(cbor);
    auto a = read(raw);
    const Bytes member = gzip_of(cbor);
    GzipDecoder gz(member);
    RecordReader zipped(gz);
    auto b = read(zipped);
    EXPECT_EQ(a.ok(), b.ok()) << hex_of(cbor);
    if (a.ok() && b.ok()) {
        EXPECT_TRUE(*a == *b) << hex_of(cbor);
    } else if (!a.ok() && !b.ok()) {
        EXPECT_EQ(a.error(), b.error()) << hex_of(cbor);
    }
    return a;
}

// "ok", or the text a load reports.
template <class T>
std::string outcome(const Result<T>& r) {
    return r.ok() ? "ok" : "deserialize failed: " + r.error().render();
}

// The text a load reports for a semantic error with `message`.
inline std::string semantic(const std::string& message) {
    return "deserialize failed: Semantic(None, \"" + message + "\")";
}

template <class Read>
std::string outcome_of(const Bytes& cbor, Read read) {
    return outcome(read_both(cbor, read));
}

// The bytes `write(RecordWriter&)` writes, in hex.
template <class Write>
std::string written(Write write) {
    Bytes out;
    CborSink sink(out);
    RecordWriter w(sink);
    write(w);
    return hex_of(out);
}

}  // namespace sorvan::io::testing
