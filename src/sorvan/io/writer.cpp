/*
 * Encodes typed values as CBOR and hands the bytes to a vector or a gzip encoder. Integers, text,
 * arrays and maps start with a head from write_head, while floats, booleans and null go straight
 * to the sink. No count is checked against the items that follow, so callers must keep the two
 * equal.
 */
#include "writer.hpp"

#include <array>

#include "gzip.hpp"

namespace sorvan::io {

void CborSink::write(std::span<const std::uint8_t> bytes) {
    if (error_) return;
    if (out_ != nullptr) {
        work_(bytes.size());
        out_->insert(out_->end(), bytes.begin(), bytes.end());
    } else if (Status s = gzip_->write(bytes); !s) {
        error_ = std::move(s).error();
    }
}

Status CborSink::status() const {
    if (error_) return *error_;
    return {};
}

// The top three bits of the first byte hold the major type, the low five either `arg` itself or a
// code for how many big-endian bytes follow.
void RecordWriter::write_head(Major major, std::uint64_t arg) {
    std::array<std::uint8_t, 9> b{};
    const auto m = static_cast<std::uint8_t>(static_cast<unsigned>(major) << 5);
    std::size_t n = 0;
    if (arg < 24) {
        b[0] = static_cast<std::uint8_t>(m | arg);
    } else {
        const std::uint8_t info = arg <= 0xff ? 24 : arg <= 0xffff ? 25 : arg <= 0xffffffffu ? 26 : 27;
        // Codes 24 to 27 give 1, 2, 4 or 8 bytes: an array of 500 items has code 25 and head 99 01
        // f4.
        n = std::size_t{1} << (info - 24);
        b[0] = static_cast<std::uint8_t>(m | info);
        for (std::size_t i = 0; i < n; ++i) b[1 + i] = static_cast<std::uint8_t>(arg >> (8 * (n - 1 - i)));
    }
    put(std::span<const std::uint8_t>(b.data(), n + 1));
}

void RecordWriter::write_signed(std::int64_t n) {
    // -1 - n is the bitwise complement, which cannot overflow.
    if (n >= 0) {
        write_head(Major::Unsigned, static_cast<std::uint64_t>(n));
    } else {
        // For n = -500 the complement is 499, written 39 01 f3.
        write_head(Major::Negative, ~static_cast<std::uint64_t>(n));
    }
}

void RecordWriter::write_float(double x) {
    const FloatBytes f = encode_float(x);
    put(std::span<const std::uint8_t>(f.bytes.data(), f.size));
}

void RecordWriter::write_text(std::string_view s) {
    // The length counts bytes, not characters.
    write_head(Major::Text, s.size());
    put(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

void RecordWriter::write_bool(bool b) {
    const std::uint8_t byte = b ? 0xf5 : 0xf4;
    put(std::span<const std::uint8_t>(&byte, 1));
}

void RecordWriter::write_null() {
    const std::uint8_t byte = 0xf6;
    put(std::span<const std::uint8_t>(&byte, 1));
}

void RecordWriter::begin_newtype_variant(std::string_view name) {
    begin_map(1);
    write_text(name);
}

void RecordWriter::begin_struct_variant(std::string_view name, std::uint64_t field_count) {
    begin_newtype_variant(name);
    // This map is the outer pair's value, so it is written even for zero fields.
    begin_map(field_count);
}

void RecordWriter::write_float_array(std::span<const double> values) {
    begin_array(values.size());
    for (const double x : values) write_float(x);
}

void RecordWriter::write_float_array(std::span<const float> values) {
    begin_array(values.size());
    for (const float x : values) write_float(x);
}

}  // namespace sorvan::io
