/*
 * Counts the heap allocations of the current thread while a ScopedAllocationCounter lives, adding
 * to its allocations field; frees are not counted. Under ASan or TSan it counts at the replaced
 * operator new forms. Otherwise it replaces the C allocation functions, which forward to the C
 * library's own entry points. Counters nest per thread: each saves the active one and restores it
 * when it ends.
 */
#include "AllocationCounter.h"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace
{
// Per thread, so other threads' allocations are never counted; null means no counter is active.
thread_local std::size_t* activeCounter = nullptr;

void countAllocation() noexcept
{
    if (activeCounter != nullptr)
        ++*activeCounter;
}
} // namespace

namespace tolv::testing
{
// The newest counter takes over. Example: outer counts 1, inner starts and counts 2, inner ends, 1
// more follows: outer holds 2, inner 2.
ScopedAllocationCounter::ScopedAllocationCounter() noexcept
    : previous (activeCounter)
{
    activeCounter = &allocations;
}

ScopedAllocationCounter::~ScopedAllocationCounter()
{
    // Hands counting back to the enclosing counter, or to none.
    activeCounter = previous;
}
} // namespace tolv::testing

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// The sanitizer owns malloc; count at operator new instead, which it lets a program replace.
namespace
{
void* allocateOrThrow (std::size_t size)
{
    countAllocation();

    // A request of 0 bytes asks malloc for 1, so a successful call always returns a distinct
    // non-null pointer.
    if (void* memory = std::malloc (size == 0 ? 1 : size))
        return memory;

    throw std::bad_alloc();
}

void* allocateAlignedOrThrow (std::size_t size, std::align_val_t alignment)
{
    countAllocation();
    const auto align = static_cast<std::size_t> (alignment);

    // aligned_alloc wants a size that is a multiple of the alignment: size 100 at alignment 64
    // becomes 128.
    if (void* memory = std::aligned_alloc (align, (size + align - 1) / align * align))
        return memory;

    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return allocateOrThrow (size); }
void* operator new[] (std::size_t size) { return allocateOrThrow (size); }
void* operator new (std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow (size, alignment); }
// The nothrow forms return malloc's null on failure instead of throwing.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { countAllocation(); return std::malloc (size == 0 ? 1 : size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { countAllocation(); return std::malloc (size == 0 ? 1 : size); }
// Every new form above takes its memory from malloc or aligned_alloc, so free releases all of
// them.
void operator delete (void* memory) noexcept { std::free (memory); }
void operator delete[] (void* memory) noexcept { std::free (memory); }
void operator delete (void* memory, std::size_t) noexcept { std::free (memory); }
void operator delete[] (void* memory, std::size_t) noexcept { std::free (memory); }
void operator delete (void* memory, std::align_val_t) noexcept { std::free (memory); }
void operator delete[] (void* memory, std::align_val_t) noexcept { std::free (memory); }
void operator delete (void* memory, std::size_t, std::align_val_t) noexcept { std::free (memory); }
void operator delete[] (void* memory, std::size_t, std::align_val_t) noexcept { std::free (memory); }

#else

// Every allocation of the process, operator new included, goes through these: the program's
// definitions take the place of the C library's, which they forward to.
extern "C"
{
// The C library's own allocation entry points, which the definitions below forward to after
// counting.
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);

void* malloc (std::size_t size) noexcept
{
    countAllocation();
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size) noexcept
{
    countAllocation();
    return __libc_calloc (count, size);
}

void* realloc (void* memory, std::size_t size) noexcept
{
    // Counted on every call, whether the block grows, shrinks or is new.
    countAllocation();
    return __libc_realloc (memory, size);
}

void* aligned_alloc (std::size_t alignment, std::size_t size) noexcept
{
    countAllocation();
    return __libc_memalign (alignment, size);
}

void* memalign (std::size_t alignment, std::size_t size) noexcept
{
    countAllocation();
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** memory, std::size_t alignment, std::size_t size) noexcept
{
    countAllocation();
    *memory = __libc_memalign (alignment, size);
    // Reports failure through the return value, as posix_memalign does, and not through errno.
    return *memory != nullptr ? 0 : ENOMEM;
}
}

#endif
