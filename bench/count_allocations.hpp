// Counts allocations for a benchmark by replacing the global operator new. Include it in exactly
// one file of a benchmark executable, and define `bench::note_allocation` there: it counts one
// allocation the way the benchmark reads the count (`++bench::t_allocations` for the benchmark's
// own thread, or a process-wide count when the work runs on other threads too). It stays in the
// header so the count is inlined into operator new.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {

void note_allocation() noexcept;

// Per thread, so counting costs no locked instruction; a benchmark reads its own thread's.
inline thread_local std::uint64_t t_allocations = 0;

}  // namespace bench

void* operator new(std::size_t size) {
    bench::note_allocation();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// GCC 12 takes free() in a replaced operator delete for a mismatch with the library's new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
