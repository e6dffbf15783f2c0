/*
 * Counts the borrows that calls in progress hold on each array, and turns constraint arrays into
 * index pairs. Constructing a borrow raises the count and takes a reference; reset undoes both,
 * and destruction and move assignment go through it.
 */
#include "ndarray.hpp"

#include <string>
#include <unordered_map>

namespace sorvan::python {

namespace {

// Arrays borrowed by calls in progress, with their borrow counts. Only touched with the interpreter lock held;
// never destroyed, so no exit-time ordering matters.
std::unordered_map<PyObject*, std::size_t>& registry() {
    static auto* map = new std::unordered_map<PyObject*, std::size_t>();
    return *map;
}

}  // namespace

ArrayBorrow::ArrayBorrow(PyObject* array) {
    auto& map = registry();
    ++map[array];  // may throw bad_alloc before the reference is taken
    ref_ = Ref::borrow(array);
}

ArrayBorrow& ArrayBorrow::operator=(ArrayBorrow&& o) noexcept {
    if (this != &o) {
        // Ends the borrow held so far; the incoming one keeps its count, since only the reference
        // changes hands.
        reset();
        ref_ = std::move(o.ref_);
    }
    return *this;
}

ArrayBorrow::~ArrayBorrow() { reset(); }

void ArrayBorrow::reset() noexcept {
    if (!ref_) return;
    auto& map = registry();
    auto it = map.find(ref_.get());
    // The entry goes before the reference: dropping the last one may free the array, and a new
    // object at that address would inherit the count.
    if (it != map.end() && --it->second == 0) map.erase(it);
    ref_ = Ref();
}

std::size_t borrow_count(PyObject* array) {
    const auto& map = registry();
    auto it = map.find(array);
    return it == map.end() ? 0 : it->second;
}

// Expects a 2-D array, since axis 1 is read at once. Rows [[3, 5], [7, 9]] gather to 3, 5, 7, 9
// and become (3, 5) and (7, 9).
std::vector<std::pair<std::int64_t, std::int64_t>> pairs_from(const ArrayArg<std::int64_t>& array) {
    if (array.shape(1) != 2) raise_value_error("constraint arrays must have shape (m, 2)");
    const rows::Strided layout = array.strided();
    std::vector<std::int64_t> flat(layout.n * 2);
    rows::gather<std::int64_t, std::int64_t>(layout, std::span<std::int64_t>(flat));
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs(layout.n);
    for (std::size_t i = 0; i < layout.n; ++i) pairs[i] = {flat[2 * i], flat[2 * i + 1]};
    return pairs;
}

namespace detail {

void raise_wrong_array(PyObject* obj, const WantedArray& wanted) {
    std::string message = "argument '";
    message += wanted.name;
    message += "': expected a ";
    // For ANY_NDIM the count is left out: "expected a NumPy array of dtype ...".
    if (wanted.ndim != ANY_NDIM) {
        message += std::to_string(wanted.ndim);
        message += "-D ";
    }
    message += "NumPy array of dtype ";
    message += wanted.dtype;
    raise_type_error(with_received(message, obj, wanted));
}

void raise_not_contiguous() { raise_type_error("The given array is not contiguous or is misaligned."); }

}  // namespace detail
}  // namespace sorvan::python
