#pragma once
// The record writer: CBOR as every persisted record writes it.
//
// Records are definite maps of their fields in declaration order with text keys; a unit variant is its name, a
// newtype or struct variant a one-pair map {name: data}. Heads take the shortest form, floats the narrowest exact
// width, and nothing is ever written with an indefinite length, a tag or a byte string. Each head, key and float goes
// straight to the sink.
//
// A sink that refuses a write keeps that first error and takes nothing more, so a record writer need not test every
// call: it writes on and hands `status()` (or the encoder reads the sink) once at the end. The bytes after a failure
// are discarded with the whole output, so this is the same as stopping at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../base/interrupt.hpp"
#include "cbor.hpp"
#include "error.hpp"

namespace sorvan::io {

class GzipEncoder;

// Where written CBOR goes: a byte vector as it is, or the gzip member of a saved state. Both poll for a stop
// (interrupt::Work) by the bytes written, the member as it compresses them, so that the encoding of a wide model stops
// as promptly as any long call.
class CborSink {
public:
    explicit CborSink(std::vector<std::uint8_t>& out) : out_(&out) {}
    explicit CborSink(GzipEncoder& gzip) : gzip_(&gzip) {}

    void write(std::span<const std::uint8_t> bytes);
    // Success, or the first write the sink refused.
    Status status() const;

private:
    std::vector<std::uint8_t>* out_ = nullptr;
    GzipEncoder* gzip_ = nullptr;
    std::optional<CborError> error_;
    interrupt::Work work_;
};

class RecordWriter {
public:
    explicit RecordWriter(CborSink& sink) : sink_(&sink) {}

    void write_head(Major major, std::uint64_t arg);
    void write_unsigned(std::uint64_t n) { write_head(Major::Unsigned, n); }
    void write_signed(std::int64_t n);
    void write_float(double x);
    // Widened exactly to double first, so it never takes the 8-byte width.
    void write_float(float x) { write_float(static_cast<double>(x)); }
    void write_text(std::string_view s);
    // A map key, or a variant name: a text string.
    void write_key(std::string_view name) { write_text(name); }
    // The caller then writes exactly `count` items, or `count` key-value pairs.
    void begin_array(std::uint64_t count) { write_head(Major::Array, count); }
    void begin_map(std::uint64_t count) { write_head(Major::Map, count); }
    void write_bool(bool b);
    void write_null();

    void write_unit_variant(std::string_view name) { write_text(name); }
    // a1 and the name; the caller writes the payload.
    void begin_newtype_variant(std::string_view name);
    // a1, the name and a map head of `field_count`; the caller writes the fields.
    void begin_struct_variant(std::string_view name, std::uint64_t field_count);

    // A float array, each element in its narrowest width.
    void write_float_array(std::span<const double> values);
    void write_float_array(std::span<const float> values);

    Status status() const { return sink_->status(); }

private:
    void put(std::span<const std::uint8_t> bytes) { sink_->write(bytes); }

    CborSink* sink_;
};

}  // namespace sorvan::io
