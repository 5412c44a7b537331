// This test program's malloc family: glibc's own, counting every call made on a device thread
// while it renders a block. JUCE's buffers come from malloc and C++'s new goes through it, so
// nothing the playback callback allocates escapes the count.

#include "PlaybackTestSupport.h"

#include <cstddef>

extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);

namespace
{
void countAllocation()
{
    if (tolv::app::test::renderingBlock)
        tolv::app::test::allocationsWhileRendering.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

void* malloc (std::size_t size)
{
    countAllocation();
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size)
{
    countAllocation();
    return __libc_calloc (count, size);
}

void* realloc (void* pointer, std::size_t size)
{
    countAllocation();
    return __libc_realloc (pointer, size);
}
}
