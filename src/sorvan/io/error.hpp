#pragma once
// The error of the record codec, and the result types that carry it.
//
// A read fails in one of four kinds, and the kind with its fields is the text the user sees after "deserialize
// failed: ": Io(...) when the byte source fails or ends, Syntax(offset) for malformed CBOR, Semantic(None, "...")
// for well-formed CBOR of the wrong type, shape or value (Semantic(Some(offset), "...") where a reader ties the
// message to a head), and RecursionLimitExceeded when the nesting budget is spent. A write fails only as Io. A read
// that holds its lists within the sizes its record gives (RecordReader::limit) also refuses a list that outgrows them
// as Corrupt, whose text is the whole message the caller reports ("corrupt model: ...").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../base/expected.hpp"

namespace sorvan::io {

class CborError {
public:
    enum class Kind { Io, Syntax, Semantic, RecursionLimitExceeded, Corrupt };

    // A failure of the byte source or sink; `description` is rendered inside Io(...).
    static CborError io(std::string description);
    // The source ended inside an item.
    static CborError end_of_input();
    static CborError syntax(std::uint64_t offset);
    static CborError semantic(std::string message);
    static CborError semantic_at(std::uint64_t offset, std::string message);
    static CborError recursion_limit();
    // `message` is reported as it is, "corrupt model: ..." included.
    static CborError corrupt(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The offset of a syntax error, or of a semantic error tied to a head.
    std::optional<std::uint64_t> offset() const noexcept { return offset_; }
    // The message of a semantic error, or the description of an Io error.
    const std::string& text() const noexcept { return text_; }

    // Io(...), Syntax(12), Semantic(None, "missing field `w`"), RecursionLimitExceeded, or a Corrupt error's text.
    std::string render() const;

    bool operator==(const CborError&) const = default;

private:
    CborError(Kind kind, std::optional<std::uint64_t> offset, std::string text)
        : kind_(kind), offset_(offset), text_(std::move(text)) {}

    Kind kind_;
    std::optional<std::uint64_t> offset_;
    std::string text_;
};

// "invalid type: {found}, expected {expected}".
CborError invalid_type(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}".
CborError invalid_length(std::uint64_t n, std::string_view expected);
CborError missing_field(std::string_view name);
CborError duplicate_field(std::string_view name);

// Success, or the first error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(CborError error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const CborError& error() const& { return *error_; }
    CborError&& error() && { return std::move(*error_); }

private:
    std::optional<CborError> error_;
};

}  // namespace sorvan::io

namespace sorvan {
template <>
struct StatusOf<io::CborError> {
    using type = io::Status;
};
}  // namespace sorvan

namespace sorvan::io {

// A value, or the first error.
template <class T>
using Result = Expected<T, CborError>;

}  // namespace sorvan::io
