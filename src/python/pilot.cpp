// canonical_pilot_rows: an order-free pilot subsample for the threshold estimate of the Python package.

#include <cstdint>
#include <string>

#include "functions.hpp"
#include "kit/kit.hpp"
#include "sorvan/labelling/room.hpp"
#include "sorvan/summary/order.hpp"

namespace sorvan::python {
namespace {

// Argument matching and the docstring both read this one signature, so the two cannot drift apart.
constexpr Signature PILOT_SIG{"canonical_pilot_rows", std::array{Param{"data"}, Param{"cap"}}};

constexpr const char* PILOT_DOC =
    "Row indices of a pilot subsample that is a function of the row *multiset*, not of the order.\n"
    "\n"
    "Drawing the pilot subsample of the threshold estimate by position makes the estimate depend on the row\n"
    "order: on a 4-blob probe one permutation of the rows moved the pilot threshold from 8.279 to 7.651 and the\n"
    "tree from 276 to 294 leaves, which voids the guarantee of canonical_order.\n"
    "\n"
    "This function walks the canonical order instead (Morton keys of a fixed projection, ties broken\n"
    "lexicographically on the row content) and takes `cap` rows evenly spaced along it. A permutation of the\n"
    "input changes the positions returned but not the rows they name, which come back in canonical order.";

// Orders all the rows first, then thins that permutation to min(cap, n) indices, so even a small
// cap pays for ordering the whole input.
PyObject* canonical_pilot_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded({nullptr, "canonical_pilot_rows"}, [&] {
        const auto a = parse(PILOT_SIG, args, nargs, kwnames);
        const std::uint64_t cap = to_u64(a[1], "cap");
        // Refused before the array is converted; past this point an empty pick can only come from
        // empty input.
        if (cap == 0) raise_value_error("cap must be at least 1");
        const Rows<double> rows = flat_as<double>(a[0], rows::Mode::AsGiven);
        // The picks take the permutation's place: nothing comes after the order.
        auto order = room::copied(order::peak_bytes(rows.n(), rows.dim(), sizeof(double)), "data",
                                  room::canonical_order_text(rows.n()), 0.0, [&] {
                                      return order::canonical_permutation<double>(rows.as_slice(), rows.n(),
                                                                                  rows.dim());
                                  });
        if (!order) raise_value_error(order.error());
        order::Permutation picked = std::move(*order);
        // Position i * n / m never lies before i, so the picks compact the permutation in place; n < 2^32 keeps
        // the product inside 64 bits.
        const std::uint64_t n = picked.size();
        // With cap at or above n, m equals n and every index comes back in canonical order. With
        // no rows m is 0, so the loop and its division by m never run.
        const std::uint64_t m = cap < n ? cap : n;
        // For n = 10 and m = 4 the positions read are 0, 2, 5 and 7. Ascending i matters: position
        // 2 is read at i = 1, before i = 2 overwrites it.
        for (std::uint64_t i = 0; i < m; ++i) picked[i] = picked[i * n / m];
        picked.resize(m);
        return to_array(std::move(picked)).release();
    });
}

}  // namespace

// The method definition keeps the raw pointer from doc.c_str(), so the string must be static too
// and be initialised before it.
PyMethodDef* canonical_pilot_rows_def() {
    static const std::string doc = docstring(PILOT_SIG, PILOT_DOC);
    static PyMethodDef def = method_def("canonical_pilot_rows", canonical_pilot_rows, doc.c_str());
    return &def;
}

}  // namespace sorvan::python
