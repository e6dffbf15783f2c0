#pragma once
// The bytes operator new has handed out in this test program and not taken back, and their peak: every operator new
// and delete of the program goes through a counting replacement (heap_peak.cpp), on every thread. For tests that
// compare what a step allocates at its peak with what the library says it will take.

#include <cstddef>

namespace sorvan::heap_peak {

std::size_t live() noexcept;
std::size_t peak() noexcept;
// The peak starts again from what is live now.
void reset() noexcept;

}  // namespace sorvan::heap_peak
