#pragma once

#include <cstddef>

namespace tolv::testing
{

/** Counts the heap allocations the calling thread makes while the counter lives. Outside the
    sanitizer builds every malloc-family call counts (JUCE allocates with malloc directly); in
    them, where the sanitizer owns malloc, every operator new. */
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter() noexcept;
    ~ScopedAllocationCounter();

    ScopedAllocationCounter (const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator= (const ScopedAllocationCounter&) = delete;

    std::size_t count() const noexcept { return allocations; }

private:
    std::size_t allocations = 0;
    std::size_t* previous = nullptr;
};

} // namespace tolv::testing
