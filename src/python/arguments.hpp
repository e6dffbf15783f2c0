#pragma once
// Keyword operations that need the interpreter: values that may be text or a number, and the compression
// warnings. The data-free checks themselves live in sorvan/keywords.hpp.

#include <cstdint>
#include <optional>
#include <span>

#include "kit/python.hpp"
#include "sorvan/method.hpp"

namespace sorvan::python {

// min_samples as passed (nullptr when omitted): None and "auto" give 0, else an integer of at least 1.
std::uint64_t parse_min_samples(PyObject* obj);

struct Balance {
    std::optional<double> value;  // a positive multiple of the n / max_leaves ideal
    bool automatic = false;       // "auto": the tree decides
};

// balance as passed (nullptr when omitted): None, "auto" or a number > 0.
Balance parse_balance(PyObject* obj);

// Issue the UserWarning when its condition holds; throw PythonError when the warning filters turn it into an
// exception. The leaf-budget warning concerns only the heads whose row says `budgeted`.
void warn_leaf_budget(const Kind& kind, std::uint64_t leaves, std::uint64_t n_clusters, std::uint64_t max_leaves);
void warn_no_compression(std::uint64_t leaves, std::uint64_t n, std::uint64_t max_leaves);
void warn_auto_k_ceiling(const Kind& kind, std::uint64_t n_clusters, std::uint64_t auto_k_max,
                         std::span<const std::int64_t> labels, std::uint64_t n_leaves);

}  // namespace sorvan::python
