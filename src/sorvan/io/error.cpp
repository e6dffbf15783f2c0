/*
 * Builds the codec's errors and turns them into the text a user sees. Named constructors fix which
 * of kind, offset and text an error carries, and render() relies on that pairing. The free helpers
 * at the end only word a message and pass it to semantic(), so their errors carry no offset.
 */
#include "error.hpp"

#include <string>

#include "text.hpp"

namespace sorvan::io {

CborError CborError::io(std::string description) { return {Kind::Io, std::nullopt, std::move(description)}; }

CborError CborError::end_of_input() {
    // An early end has no kind of its own: only this text tells it from another Io error, in
    // render() and in operator== alike.
    return io(R"(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" })");
}

CborError CborError::syntax(std::uint64_t offset) { return {Kind::Syntax, offset, {}}; }

CborError CborError::semantic(std::string message) { return {Kind::Semantic, std::nullopt, std::move(message)}; }

CborError CborError::semantic_at(std::uint64_t offset, std::string message) {
    return {Kind::Semantic, offset, std::move(message)};
}

CborError CborError::recursion_limit() { return {Kind::RecursionLimitExceeded, std::nullopt, {}}; }

CborError CborError::corrupt(std::string message) { return {Kind::Corrupt, std::nullopt, std::move(message)}; }

std::string CborError::render() const {
    switch (kind_) {
        case Kind::Io: return "Io(" + text_ + ")";
        // Dereferencing without a test holds because the constructor is private and syntax()
        // always sets the offset.
        case Kind::Syntax: return "Syntax(" + std::to_string(*offset_) + ")";
        case Kind::Semantic: {
            const std::string where = offset_ ? "Some(" + std::to_string(*offset_) + ")" : "None";
            return "Semantic(" + where + ", " + quote(text_) + ")";
        }
        // Returned without a wrapper or quoting, since the message is already the whole report.
        case Kind::Corrupt: return text_;
        case Kind::RecursionLimitExceeded: break;
    }
    return "RecursionLimitExceeded";
}

CborError invalid_type(std::string_view found, std::string_view expected) {
    std::string m = "invalid type: ";
    m += found;
    m += ", expected ";
    m += expected;
    return CborError::semantic(std::move(m));
}

// A pair that ends after one item gives n = 1, rendered as Semantic(None, "invalid length 1,
// expected a tuple of size 2").
CborError invalid_length(std::uint64_t n, std::string_view expected) {
    std::string m = "invalid length " + std::to_string(n) + ", expected ";
    m += expected;
    return CborError::semantic(std::move(m));
}

CborError missing_field(std::string_view name) {
    std::string m = "missing field `";
    m += name;
    m += '`';
    return CborError::semantic(std::move(m));
}

CborError duplicate_field(std::string_view name) {
    std::string m = "duplicate field `";
    m += name;
    m += '`';
    return CborError::semantic(std::move(m));
}

}  // namespace sorvan::io
