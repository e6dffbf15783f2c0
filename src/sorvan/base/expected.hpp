#pragma once
// A value or an error. The core reports caller errors as an `Error`, a user-facing message that the binding raises as
// ValueError; the record codec uses the same template with its own error kind (io/error.hpp).

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace sorvan {

struct Error {
    std::string message;
};

// Success or an error message, for operations without a result.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : message_(std::move(error.message)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const std::string& error() const noexcept { return message_; }

private:
    std::string message_;
    bool failed_ = false;
};

// The success-or-error type that goes with an error type: what `Expected::into` returns (the record codec names
// `io::Status` for `io::CborError`).
template <class E>
struct StatusOf;
template <>
struct StatusOf<Error> {
    using type = Status;
};

// A value or an error of type E. For an `Error`, `error()` gives its message.
template <class T, class E = Error>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    const auto& error() const& {
        if constexpr (std::is_same_v<E, Error>) {
            return std::get<1>(v_).message;
        } else {
            return std::get<1>(v_);
        }
    }
    E&& error() &&
        requires(!std::is_same_v<E, Error>)
    {
        return std::get<1>(std::move(v_));
    }

    // Moves the value into `out`, or passes the error on: `return r.read_float().into(feature.w);`.
    template <class U, class S = typename StatusOf<E>::type>
    S into(U& out) && {
        if (!ok()) return std::get<1>(std::move(v_));
        out = std::move(*this).value();
        return {};
    }

private:
    std::variant<T, E> v_;
};

}  // namespace sorvan
