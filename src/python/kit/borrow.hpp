#pragma once
// Per-object borrow flags.
//
// Estimator objects are guarded by a flag instead of a lock: a mutating call borrows exclusively, a reader borrows
// shared, and a conflicting call fails at once with RuntimeError. The flag is read and written only with the
// interpreter lock held, and a borrow stays held while the lock is released inside the call.

#include <cstddef>

#include "errors.hpp"

namespace sorvan::python {

struct BorrowFlag {
    // 0 free, > 0 number of shared borrows, -1 borrowed exclusively.
    std::ptrdiff_t state = 0;
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
        if (flag.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++flag.state;
    }
    ~SharedBorrow() { --flag_->state; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag* flag_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
        if (flag.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
        flag.state = -1;
    }
    ~ExclusiveBorrow() { flag_->state = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag* flag_;
};

}  // namespace sorvan::python
