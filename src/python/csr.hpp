#pragma once
// CSR arguments: the stored values (1-D float64), column indices and row pointers (1-D int64) and the column count
// of a sparse matrix, taken as they are (nothing is converted) and borrowed read-only for the call.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "sorvan/labelling/room.hpp"
#include "sorvan/labelling/sparse.hpp"

namespace sorvan::python {

// A CSR matrix whose index arrays the call owns. Another thread may write the caller's arrays during the call
// (while the lock is released, or through NumPy code that releases it), and every position the work reads comes
// from `indices` and `indptr`: so both are copied once, before the checks, and the checks and the work read the
// copies. The stored values are read in place: what a call summarises goes through a checked copy, so a value
// changed meanwhile that no checked row holds is refused as it is read (bounds::RowsChanged), and a value changed
// where the call only labels changes only the result.
class CsrRows {
public:
    CsrRows(std::span<const double> data, std::span<const std::int64_t> indices,
            std::span<const std::int64_t> indptr, std::uint64_t n_features, double left)
        : indices_(indices.begin(), indices.end()),
          indptr_(indptr.begin(), indptr.end()),
          view_{data, indices_, indptr_, n_features},
          left_(left) {}
    CsrRows(const CsrRows&) = delete;
    CsrRows& operator=(const CsrRows&) = delete;

    const sparse::Csr& view() const noexcept { return view_; }
    // What the copy's check left the rest of the call (room::left_by_copy).
    double left() const noexcept { return left_; }

private:
    std::vector<std::int64_t> indices_;
    std::vector<std::int64_t> indptr_;
    sparse::Csr view_;
    double left_;
};

struct CsrArgs {
    ArrayArg<double> data;
    ArrayArg<std::int64_t> indices;
    ArrayArg<std::int64_t> indptr;
    std::uint64_t n_features;

    // The matrix with its index arrays copied (CsrRows); TypeError for an array that is not contiguous and
    // aligned, checked in the order data, indices, indptr. The copy comes before any figure of `call`, so it is
    // measured first (room::require_copy), with the values' copy the call makes next when it scales the rows to
    // unit length (`scaled`), and `after`, what the call takes beyond them as asked where it knows. A call that
    // `sums` repeated columns in a copy of its own (sparse::OwnedCsr) checks that copy as it makes it; a refusal
    // here names it too where some row repeats a column.
    CsrRows rows(std::string_view call, bool scaled = false, std::optional<double> after = std::nullopt,
                 bool sums = false) const {
        const std::span<const double> values = data.contiguous();
        const std::span<const std::int64_t> columns = indices.contiguous();
        const std::span<const std::int64_t> pointers = indptr.contiguous();
        const double copy = 8.0 * static_cast<double>(columns.size() + pointers.size()) +
                            (scaled ? 8.0 * static_cast<double>(values.size()) : 0.0);
        std::string what = "a copy of its " + std::to_string(columns.size()) + " column indices and " +
                           std::to_string(pointers.size()) + " row pointers";
        what += scaled ? ", and one of its values scaled to unit length, take" : " takes";
        const std::optional<double> room = room::require_copy(copy, call, what, after, room::probe_memory, [&] {
            // The values scaled to unit length are then written into that copy, not into one of their own.
            const double scaled_copy = scaled ? 8.0 * static_cast<double>(values.size()) : 0.0;
            return sums ? std::max(sparse::summed_copy_bytes(columns, pointers) - scaled_copy, 0.0) : 0.0;
        });
        const double left = room::left_by_copy(copy, room);
        return room::copying(copy, call, what, after,
                             [&] { return CsrRows(values, columns, pointers, n_features, left); });
    }
};

// TypeError naming the argument for anything but the dtypes above (ValueError for a negative n_features).
inline CsrArgs csr_args(PyObject* data, PyObject* indices, PyObject* indptr, PyObject* n_features) {
    auto values = array_arg<double>(data, "data", 1);
    auto columns = array_arg<std::int64_t>(indices, "indices", 1);
    auto pointers = array_arg<std::int64_t>(indptr, "indptr", 1);
    return {std::move(values), std::move(columns), std::move(pointers), to_usize(n_features, "n_features")};
}

}  // namespace sorvan::python
