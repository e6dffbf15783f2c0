/*
 * Puts the global operator new and delete on top of malloc and free, with two atomic counters in
 * between. The new forms go through make, which allocates and hands the block to add; the delete
 * forms go through take, which subtracts the block and frees it. Both sides measure a block with
 * malloc_usable_size, so what is added for it is what is later subtracted, even where the
 * allocator rounded the request up.
 */
#include "heap_peak.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace sorvan::heap_peak {
namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Raises the live count first and then tries to lift the peak to the sum this thread saw. With 100
// live, a peak of 120 and a block of 50, now is 150 and the peak becomes 150.
void add(void* p) noexcept {
    const std::size_t size = malloc_usable_size(p);
    const std::size_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t seen = peak_bytes.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once another thread has stored a peak at
    // least as high as now.
    while (now > seen && !peak_bytes.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

void take(void* p) noexcept {
    // The size has to be read before free, since the pointer is invalid afterwards.
    if (p != nullptr) live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

void* make(std::size_t size, std::size_t align) noexcept {
    // malloc(0) may return null, which make_or_throw would report as bad_alloc.
    if (size == 0) size = 1;
    // The plain forms pass align 0 and so use malloc. aligned_alloc gets a multiple of the
    // alignment: 100 bytes at 64 become (100 + 63) / 64 * 64 = 128.
    void* p = align <= alignof(std::max_align_t) ? std::malloc(size)
                                                 : std::aligned_alloc(align, (size + align - 1) / align * align);
    if (p != nullptr) add(p);
    return p;
}

void* make_or_throw(std::size_t size, std::size_t align) {
    void* p = make(size, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

std::size_t live() noexcept { return live_bytes.load(); }
std::size_t peak() noexcept { return peak_bytes.load(); }
void reset() noexcept { peak_bytes.store(live_bytes.load()); }

}  // namespace sorvan::heap_peak

using sorvan::heap_peak::make;
using sorvan::heap_peak::make_or_throw;
using sorvan::heap_peak::take;

void* operator new(std::size_t size) { return make_or_throw(size, 0); }
void* operator new[](std::size_t size) { return make_or_throw(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return make(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return make(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return make_or_throw(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return make_or_throw(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return make(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return make(size, static_cast<std::size_t>(a));
}
// free accepts blocks from both malloc and aligned_alloc, so the delete forms can ignore their
// size and alignment arguments.
void operator delete(void* p) noexcept { take(p); }
void operator delete[](void* p) noexcept { take(p); }
void operator delete(void* p, std::size_t) noexcept { take(p); }
void operator delete[](void* p, std::size_t) noexcept { take(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { take(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { take(p); }
void operator delete(void* p, std::align_val_t) noexcept { take(p); }
void operator delete[](void* p, std::align_val_t) noexcept { take(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { take(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { take(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { take(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { take(p); }
