/*
 * Compresses bytes into one gzip member and unpacks such a member, with zlib doing the raw deflate
 * work and the checksum. The encoder gathers input in a stage, deflates each full stage onto its
 * output vector, and finish() flushes the rest and appends the trailer. The decoder reads from a
 * span it does not copy, and next() hands out its output a buffer at a time. Both keep a running
 * CRC and length of the uncompressed bytes, which trailer_matches() compares with the stored ones.
 */
#include "gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace sorvan::io {
namespace {

constexpr std::array<std::uint8_t, 10> kHeader{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
constexpr std::size_t kStageSize = 16384;
constexpr std::size_t kOutStep = 16384;
// zlib counts in uInt; larger spans go in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

constexpr std::uint8_t kFlagHcrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kFlagsReserved = 0xe0;

// Plain descriptions: the user reads them inside "Io(...)".
CborError compressor_failed() { return CborError::io("corrupt deflate stream"); }
CborError bad_header() { return CborError::io("invalid gzip header"); }
CborError corrupt_data() { return CborError::io("corrupt deflate stream"); }
CborError data_ends_early() { return CborError::io("the compressed data ends early"); }

// Extends a running CRC piece by piece. An empty span returns it unchanged, whereas crc32 itself
// would return 0 for a null pointer.
std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    uLong c = crc;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kMaxPiece);
        c = crc32(c, bytes.data(), static_cast<uInt>(n));
        bytes = bytes.subspan(n);
    }
    return static_cast<std::uint32_t>(c);
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

void detail::DeflateEnd::operator()(z_stream_s* z) const noexcept {
    deflateEnd(z);
    delete z;
}

void detail::InflateEnd::operator()(z_stream_s* z) const noexcept {
    inflateEnd(z);
    delete z;
}

GzipEncoder::GzipEncoder() {
    // A plain unique_ptr holds the zeroed struct until the init succeeds, so a failed init is not
    // followed by deflateEnd. The zeroed fields select zlib's default allocator.
    auto z = std::make_unique<z_stream>();
    // Raw deflate (negative window bits): the member's header and trailer are written here.
    if (deflateInit2(z.get(), 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    z_.reset(z.release());
    out_.assign(kHeader.begin(), kHeader.end());
    staged_.reserve(kStageSize);
}

Status GzipEncoder::write(std::span<const std::uint8_t> bytes) {
    // The gzip trailer stores the length modulo 2^32, so only the low 32 bits count.
    size_ += static_cast<std::uint32_t>(bytes.size());
    while (!bytes.empty()) {
        // For 20000 bytes into an empty stage, the first turn stages and deflates 16384 and the
        // second leaves 3616 waiting for a later write or finish().
        const std::size_t n = std::min(bytes.size(), kStageSize - staged_.size());
        staged_.insert(staged_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (staged_.size() == kStageSize) {
            if (Status s = deflate_staged(Z_NO_FLUSH); !s) return s;
        }
    }
    return {};
}

Status GzipEncoder::deflate_staged(int flush) {
    work_(staged_.size());
    crc_ = crc_update(crc_, staged_);
    z_->next_in = staged_.data();
    z_->avail_in = static_cast<uInt>(staged_.size());
    for (;;) {
        // Each turn grows out_ by one step, then cuts it back to what deflate wrote: from 10
        // bytes, 100 written leave avail_out at 16284 and a size of 110. The pointer is set anew
        // because resize may move the vector.
        const std::size_t had = out_.size();
        out_.resize(had + kOutStep);
        z_->next_out = out_.data() + had;
        z_->avail_out = static_cast<uInt>(kOutStep);
        const int rc = deflate(z_.get(), flush);
        out_.resize(had + kOutStep - z_->avail_out);
        if (rc == Z_STREAM_ERROR) return compressor_failed();
        // Finishing lasts until zlib reports the stream's end. Otherwise all input must be taken
        // with room left over, since a full buffer may mean that more output is pending.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : z_->avail_in == 0 && z_->avail_out != 0) break;
    }
    staged_.clear();
    return {};
}

// Deflates even an empty stage, because the final block must still be written. out_ is moved away,
// so the encoder is spent afterwards.
Result<std::vector<std::uint8_t>> GzipEncoder::finish() {
    if (Status s = deflate_staged(Z_FINISH); !s) return std::move(s).error();
    put_le32(out_, crc_);
    put_le32(out_, size_);
    return std::move(out_);
}

GzipDecoder::GzipDecoder(std::span<const std::uint8_t> member) : in_(member) {
    auto z = std::make_unique<z_stream>();
    if (inflateInit2(z.get(), -15) != Z_OK) throw std::bad_alloc();
    z_.reset(z.release());
}

Status GzipDecoder::read_header() {
    std::size_t at = kHeader.size();
    if (in_.size() < at || in_[0] != 0x1f || in_[1] != 0x8b || in_[2] != 0x08) return bad_header();
    const std::uint8_t flags = in_[3];
    if (flags & kFlagsReserved) return bad_header();
    if (flags & kFlagExtra) {
        if (in_.size() < at + 2) return bad_header();
        const std::size_t len = std::size_t{in_[at]} | std::size_t{in_[at + 1]} << 8;
        at += 2;
        // at never exceeds the input size here, so the subtraction cannot wrap, whatever length
        // the field claims.
        if (in_.size() - at < len) return bad_header();
        at += len;
    }
    // Name and comment come in this order, each ended by a zero byte; at moves just past that
    // byte.
    for (const std::uint8_t field : {kFlagName, kFlagComment}) {
        if (!(flags & field)) continue;
        const auto end = std::find(in_.begin() + static_cast<std::ptrdiff_t>(at), in_.end(), std::uint8_t{0});
        if (end == in_.end()) return bad_header();
        at = static_cast<std::size_t>(end - in_.begin()) + 1;
    }
    if (flags & kFlagHcrc) {
        if (in_.size() < at + 2) return bad_header();
        const std::uint32_t crc = crc_update(0, in_.first(at));
        if ((crc & 0xffff) != (std::uint32_t{in_[at]} | std::uint32_t{in_[at + 1]} << 8)) return bad_header();
        at += 2;
    }
    body_at_ = at;
    header_read_ = true;
    return {};
}

// The span views buf_ and holds only until the next call that inflates; an empty one means the
// data has ended. Turns that take input but yield no output stay in the loop, so empty never means
// "not yet".
Result<std::span<const std::uint8_t>> GzipDecoder::next() {
    if (!header_read_) {
        if (Status s = read_header(); !s) return std::move(s).error();
    }
    while (!ended_) {
        const std::size_t rest = in_.size() - body_at_;
        const std::size_t piece = std::min(rest, kMaxPiece);
        z_->next_in = const_cast<Bytef*>(in_.data() + body_at_);
        z_->avail_in = static_cast<uInt>(piece);
        z_->next_out = buf_.data();
        z_->avail_out = static_cast<uInt>(buf_.size());
        const int rc = inflate(z_.get(), Z_NO_FLUSH);
        const std::size_t consumed = piece - z_->avail_in;
        const std::size_t produced = buf_.size() - z_->avail_out;
        // Once the stream ends, body_at_ stands on the first trailer byte, as inflate leaves what
        // follows the last block untaken.
        body_at_ += consumed;
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc == Z_STREAM_END) {
            ended_ = true;
        } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
            return corrupt_data();
        } else if (produced == 0 && consumed == 0) {
            // No progress with room to write: the input is used up before the deflate data ends.
            return body_at_ == in_.size() ? data_ends_early() : corrupt_data();
        }
        if (produced > 0) {
            const auto out = std::span<const std::uint8_t>(buf_.data(), produced);
            crc_ = crc_update(crc_, out);
            size_ += static_cast<std::uint32_t>(produced);
            return out;
        }
    }
    return std::span<const std::uint8_t>();
}

// Drains and drops whatever the caller has not read, so that crc_ and size_ cover the full data. A
// mismatch gives false; a corrupt or short member gives an error.
Result<bool> GzipDecoder::trailer_matches() {
    interrupt::Work work;
    for (;;) {
        auto chunk = next();
        if (!chunk) return std::move(chunk).error();
        if (chunk->empty()) break;
        work(chunk->size());
    }
    // A member cut inside its trailer ends early, as one cut inside its data does.
    if (in_.size() - body_at_ < 8) return data_ends_early();
    const std::uint8_t* t = in_.data() + body_at_;
    return get_le32(t) == crc_ && get_le32(t + 4) == size_;
}

}  // namespace sorvan::io
