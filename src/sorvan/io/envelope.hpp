#pragma once
// The state envelope: the one persisted form of an estimator.
//
// `encode` writes one gzip member holding the CBOR array [2, record], written head by head straight into the
// compressor. `decode` reads a gzip member when the bytes start 1f 8b and bare CBOR otherwise, with one record
// reader and one nesting budget for the whole state (the outer array takes the first level, the record map the
// second). The outer array holds the pair alone: a definite one that declares more items is refused ("invalid
// length {n}, expected a tuple of size 2"); nothing of an indefinite one is read after the record. For gzip input
// the rest of the member is then read and its trailer checked, so a damaged member whose record still parses is
// refused; bytes after the member stay unread. The version is looked at only after the whole record has been read.
//
// Messages: "serialize failed: {}", "compress failed: {}", "deserialize failed: {}" around the rendered codec
// error, "corrupt model: the gzip trailer does not match the data" and "unsupported model version {} (this build
// expects 2)".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../base/expected.hpp"
#include "gzip.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace sorvan::io {

inline constexpr std::uint32_t kModelVersion = 2;

// True when `bytes` are read as a gzip member: at least two bytes, the first two 1f 8b.
bool is_gzip(std::span<const std::uint8_t> bytes) noexcept;

// The writing side of one encode: the member's compressor with [2, ...] begun.
class EnvelopeWriter {
public:
    EnvelopeWriter();
    // The writer positioned where the record goes; the record is the array's second and last element.
    RecordWriter& writer() noexcept { return writer_; }
    // The member, or the message of the first write or compression failure.
    Expected<std::vector<std::uint8_t>> finish();

private:
    GzipEncoder gzip_;
    CborSink sink_;
    RecordWriter writer_;
};

// The reading side of one decode.
class EnvelopeReader {
public:
    struct Start {
        std::uint32_t version;
        RecordReader::Container record;  // the record map, its head read and its level taken
    };

    // `bytes` must outlive the reader.
    explicit EnvelopeReader(std::span<const std::uint8_t> bytes);
    RecordReader& reader() noexcept { return *reader_; }
    // Reads the outer array (tags dropped), the version and the head of the record map (tags dropped).
    Result<Start> open();
    // After the record: gives both levels back, checks the gzip trailer, then the version. The failure message, if
    // any.
    std::optional<std::string> close(std::uint32_t version);

private:
    std::optional<GzipDecoder> gzip_;
    std::optional<RecordReader> reader_;
};

// "deserialize failed: " and the rendered error; a Corrupt error's own message.
Error deserialize_failed(const CborError& e);

// The head of the state: [2, and the record to follow.
void begin_state(RecordWriter& w);

// `write_record(RecordWriter&)` writes the record (a definite map).
template <class WriteRecord>
Expected<std::vector<std::uint8_t>> encode(WriteRecord&& write_record) {
    EnvelopeWriter out;
    write_record(out.writer());
    return out.finish();
}

// `encode` without the gzip member: the bare CBOR that `decode` reads as well.
template <class WriteRecord>
Expected<std::vector<std::uint8_t>> encode_bare(WriteRecord&& write_record) {
    std::vector<std::uint8_t> out;
    CborSink sink(out);
    RecordWriter w(sink);
    begin_state(w);
    write_record(w);
    if (Status s = sink.status(); !s) return Error{"serialize failed: " + s.error().render()};
    return out;
}

// `read_record(RecordReader&, RecordReader::Container)` reads the fields of the record map, whose head has been
// read, and returns Result<T>. Checks that follow the reading (the loaded trees) are the caller's.
template <class T, class ReadRecord>
Expected<T> decode(std::span<const std::uint8_t> bytes, ReadRecord&& read_record) {
    EnvelopeReader in(bytes);
    Result<EnvelopeReader::Start> start = in.open();
    if (!start) return deserialize_failed(start.error());
    Result<T> record = read_record(in.reader(), start->record);
    if (!record) return deserialize_failed(record.error());
    if (std::optional<std::string> failure = in.close(start->version)) return Error{std::move(*failure)};
    return std::move(record).value();
}

// `decode`, with the record read twice so that no list is held beyond what the record's sizes allow, in any key
// order: the first pass holds no list and surveys the record (RecordReader::survey); the sizes it noted must agree
// (ListLimits::disagreement), else the record is refused holding nothing; `admit(survey)` may then refuse (by
// throwing) what the second pass would hold; the second holds each list within `make_limits(survey)`, a ListLimits
// (RecordReader::limit). When the first pass fails, the record is read once more holding no list and bounding none,
// so that the failure reported is the first one in the order of the input (a record cut off ends with the end of
// the input), as a single read would report it.
template <class T, class MakeLimits, class Admit, class ReadRecord>
Expected<T> decode_within(std::span<const std::uint8_t> bytes, MakeLimits&& make_limits, Admit&& admit,
                          ReadRecord&& read_record) {
    Survey survey;
    std::optional<CborError> surveyed;
    {
        EnvelopeReader in(bytes);
        in.reader().survey(survey);
        Result<EnvelopeReader::Start> start = in.open();
        if (!start) return deserialize_failed(start.error());
        Result<T> record = read_record(in.reader(), start->record);
        survey.complete = record.ok();
        if (!record) surveyed = std::move(record).error();
    }
    if (surveyed) {
        EnvelopeReader in(bytes);
        in.reader().hold_nothing();
        Result<EnvelopeReader::Start> start = in.open();
        if (!start) return deserialize_failed(start.error());
        Result<T> record = read_record(in.reader(), start->record);
        // A read stricter than the survey fails at the survey's failure or before it.
        if (record) return deserialize_failed(*surveyed);
        return deserialize_failed(record.error());
    }
    const auto limits = make_limits(std::as_const(survey));
    if (std::optional<std::string> disagree = limits.disagreement()) return Error{std::move(*disagree)};
    admit(std::as_const(survey));
    EnvelopeReader in(bytes);
    in.reader().limit(limits);
    Result<EnvelopeReader::Start> start = in.open();
    if (!start) return deserialize_failed(start.error());
    Result<T> record = read_record(in.reader(), start->record);
    if (!record) return deserialize_failed(record.error());
    if (std::optional<std::string> failure = in.close(start->version)) return Error{std::move(*failure)};
    return std::move(record).value();
}

}  // namespace sorvan::io
