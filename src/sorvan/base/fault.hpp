#pragma once
// Internal precondition failures of the numeric core, and allocations a setting asks for that cannot be made.
//
// A broken invariant is never a user error: it throws ProgramFault, which the binding turns into an exception
// that `except Exception` does not catch. User errors travel as values (see expected.hpp).

#include <new>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sorvan {

class ProgramFault : public std::logic_error {
public:
    ProgramFault(std::string message, std::source_location where)
        : std::logic_error(std::move(message)), where_(where) {}
    // Where the fault was raised; kept out of the message text, which is part of the contract.
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

// An allocation that a setting asks for and that cannot be made: a std::bad_alloc whose message names the setting,
// which the binding raises as MemoryError with that message.
class AllocationRefused : public std::bad_alloc {
public:
    explicit AllocationRefused(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

[[noreturn]] void fault(std::string_view message, std::source_location where = std::source_location::current());

// Faults with `message` unless `ok`.
inline void require(bool ok, std::string_view message,
                    std::source_location where = std::source_location::current()) {
    if (!ok) fault(message, where);
}

}  // namespace sorvan
