#pragma once
// One gzip member (RFC 1952) in memory, in both directions, streamed through fixed-size buffers. The encoder polls for
// a stop (interrupt::Work) by the bytes it compresses.
//
// The encoder writes the fixed header 1f 8b 08 00 00 00 00 00 00 ff (no name, no time stamp, so equal input gives
// equal bytes), raw deflate at level 6, then CRC-32 and length. The decoder honours every optional header field,
// checks a header CRC when one is flagged, and hands out the decompressed bytes a buffer at a time; its header is
// parsed by the first read, so a bad header surfaces as the first read's error. Failures of the compressed data are
// Io errors whose descriptions are ours: "invalid gzip header", "corrupt deflate stream", "the compressed data ends
// early".

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "../base/interrupt.hpp"
#include "error.hpp"

struct z_stream_s;

namespace sorvan::io {

namespace detail {
struct DeflateEnd {
    void operator()(z_stream_s* z) const noexcept;
};
struct InflateEnd {
    void operator()(z_stream_s* z) const noexcept;
};
}  // namespace detail

class GzipEncoder {
public:
    // Throws std::bad_alloc when zlib cannot allocate its state.
    GzipEncoder();
    GzipEncoder(const GzipEncoder&) = delete;
    GzipEncoder& operator=(const GzipEncoder&) = delete;

    // Compresses `bytes` after those written before; the error is that of the compressor.
    Status write(std::span<const std::uint8_t> bytes);
    // The whole member: the last deflate block and the trailer appended.
    Result<std::vector<std::uint8_t>> finish();

private:
    Status deflate_staged(int flush);

    std::unique_ptr<z_stream_s, detail::DeflateEnd> z_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> staged_;
    std::uint32_t crc_ = 0;
    std::uint32_t size_ = 0;  // modulo 2^32, as the trailer holds it
    interrupt::Work work_;    // the bytes compressed, polled by
};

class GzipDecoder {
public:
    static constexpr std::size_t kBufferSize = 8192;

    // Reads `member`, which must outlive the decoder. Throws std::bad_alloc when zlib cannot allocate its state.
    explicit GzipDecoder(std::span<const std::uint8_t> member);
    explicit GzipDecoder(std::vector<std::uint8_t>&&) = delete;  // the member would not outlive the decoder
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    // The next decompressed bytes, at most kBufferSize, valid until the next call; empty once the deflate data has
    // ended. An error ends the stream.
    Result<std::span<const std::uint8_t>> next();

    // Reads what is left of the deflate data (polling for a stop by the bytes it gives) and compares the trailer
    // with the CRC-32 and length of everything decompressed; a member cut short before or inside its trailer fails
    // with "the compressed data ends early". Bytes after the member are not looked at.
    Result<bool> trailer_matches();

private:
    Status read_header();

    std::span<const std::uint8_t> in_;
    std::unique_ptr<z_stream_s, detail::InflateEnd> z_;
    std::array<std::uint8_t, kBufferSize> buf_;
    std::size_t body_at_ = 0;  // first byte of the deflate data once the header is read
    bool header_read_ = false;
    bool ended_ = false;
    std::uint32_t crc_ = 0;
    std::uint32_t size_ = 0;
};

}  // namespace sorvan::io
