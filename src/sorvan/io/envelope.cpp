/*
 * Frames a record as the second element of a versioned pair, writing it through gzip and reading
 * it from gzip or bare CBOR. A writer begins the pair on construction, the caller adds the record,
 * and finish collects the compressed member. A reader must be opened first, then the caller reads
 * the record's fields, and close ends the read with the version that open returned. Opening takes
 * two nesting levels, which closing gives back.
 */
#include "envelope.hpp"

#include <utility>

namespace sorvan::io {

bool is_gzip(std::span<const std::uint8_t> bytes) noexcept {
    return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
}

Error deserialize_failed(const CborError& e) {
    if (e.kind() == CborError::Kind::Corrupt) return Error{e.text()};
    return Error{"deserialize failed: " + e.render()};
}

// The array declares its length up front, so exactly one more item, the record, must follow and no
// end mark is written.
void begin_state(RecordWriter& w) {
    w.begin_array(2);
    w.write_unsigned(kModelVersion);
}

// sink_ is built on gzip_ and writer_ on sink_, so the order in which the class declares them
// matters.
EnvelopeWriter::EnvelopeWriter() : sink_(gzip_), writer_(sink_) { begin_state(writer_); }

Expected<std::vector<std::uint8_t>> EnvelopeWriter::finish() {
    // Looked at before the compressor is finished, so a failed write is reported as such and no
    // member is returned.
    if (Status s = sink_.status(); !s) return Error{"serialize failed: " + s.error().render()};
    Result<std::vector<std::uint8_t>> member = gzip_.finish();
    if (!member) return Error{"compress failed: " + member.error().text()};
    return std::move(member).value();
}

EnvelopeReader::EnvelopeReader(std::span<const std::uint8_t> bytes) {
    if (is_gzip(bytes)) {
        // The decoder is made first because the reader draws from it. For bare CBOR gzip_ stays
        // empty, which is how close knows there is no trailer to check.
        gzip_.emplace(bytes);
        reader_.emplace(*gzip_);
    } else {
        reader_.emplace(bytes);
    }
}

Result<EnvelopeReader::Start> EnvelopeReader::open() {
    constexpr std::string_view kPair = "a tuple of size 2";
    RecordReader& r = *reader_;
    Result<Head> outer = r.pull_head_skipping_tags();
    if (!outer) return std::move(outer).error();
    if (!outer->is(Major::Array)) return invalid_type(describe(*outer), "array");
    if (Status s = r.enter(); !s) return std::move(s).error();
    RecordReader::Container items = RecordReader::container(*outer);
    // Nothing after the record is read, so an array that declares more than the pair is refused rather than taken
    // for what it says it is.
    if (!items.indefinite && items.remaining > 2) return invalid_length(items.remaining, kPair);
    std::uint32_t version = 0;
    for (std::uint64_t k = 0; k < 2; ++k) {
        Result<bool> more = r.next_item(items);
        if (!more) return std::move(more).error();
        if (!*more) return invalid_length(k, kPair);
        // The second round only makes sure that a record follows and leaves it unread. An array
        // holding just the version fails above with length 1.
        if (k == 1) break;
        Result<std::uint32_t> v = r.read_u32();
        if (!v) return std::move(v).error();
        version = *v;
    }
    Result<Head> record = r.pull_head_skipping_tags();
    if (!record) return std::move(record).error();
    if (!record->is(Major::Map)) return invalid_type(describe(*record), "map");
    if (Status s = r.enter(); !s) return std::move(s).error();
    // The version is handed on unjudged; close compares it.
    return Start{version, RecordReader::container(*record)};
}

std::optional<std::string> EnvelopeReader::close(std::uint32_t version) {
    // One leave for each enter in open: the record map, then the outer array.
    reader_->leave();
    reader_->leave();
    if (gzip_) {
        // Comes before the version test, so a damaged member is reported as corrupt even when its
        // version number is also wrong.
        Result<bool> matches = gzip_->trailer_matches();
        if (!matches) return deserialize_failed(matches.error()).message;
        if (!*matches) return "corrupt model: the gzip trailer does not match the data";
    }
    if (version != kModelVersion) {
        return "unsupported model version " + std::to_string(version) + " (this build expects " +
               std::to_string(kModelVersion) + ")";
    }
    return std::nullopt;
}

}  // namespace sorvan::io
