// Test and benchmark helper: counts the process's heap allocations at malloc
// itself (through the address sanitizer's allocation hook when it owns
// malloc), so that an allocation shows whichever allocator makes it. Include
// it from one file of a test or benchmark program only.
#ifndef QUARN_HEAP_ALLOCATIONS_TESTLIB_H
#define QUARN_HEAP_ALLOCATIONS_TESTLIB_H

#include <cstddef>
#include <cstdlib> // the library's own declarations first, so that ours match them

static long heap_allocations = 0;

#if defined(QUARN_ASAN)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
static void heapAllocationCounted(const volatile void *, size_t)
{
    heap_allocations++;
}
static void heapFreeIgnored(const volatile void *) {}
// Nonzero once counting is on.
static const int heap_allocations_counted =
    __sanitizer_install_malloc_and_free_hooks(heapAllocationCounted, heapFreeIgnored);
#else
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
extern "C" void *malloc(size_t size)
{
    heap_allocations++;
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t n, size_t size)
{
    heap_allocations++;
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t size)
{
    heap_allocations++;
    return __libc_realloc(p, size);
}
static const int heap_allocations_counted = 1;
#endif

#endif
